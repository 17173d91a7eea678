# lumenor_add_module(<dotted name> <sources...>): one extension module per import path.
#
#   lumenor_add_module(backends.korvain korvain.cpp)
#
# builds `lumenor.backends.korvain` from the listed sources (relative to the calling
# CMakeLists.txt), names the target by the full import path (short names repeat across
# subpackages), links the domain helpers, the kit and the core, and installs the module
# next to its package.

set(LUMENOR_MODULE_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# The kit's code that is not a template (kit/src), compiled once into a static library that
# every module links, instead of once in every module. It is compiled as the modules are:
# nanobind's and Python's headers and definitions (through nanobind's library, the one every
# module links), hidden visibility, no stack protector, the same warnings. Each module is a
# shared object of its own with hidden symbols, so each still holds its own copy of the
# kit's state (cached imports, the module handle, the types the kit makes).
if(NOT TARGET nanobind-static)
  nanobind_build_library(nanobind-static)
endif()
file(GLOB lumenor_kit_runtime_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/kit/src/*.cpp")
add_library(lumenor_kit_runtime STATIC ${lumenor_kit_runtime_sources})
set_target_properties(lumenor_kit_runtime PROPERTIES
  POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden)
target_link_libraries(lumenor_kit_runtime PUBLIC lumenor_kit lumenor_core PRIVATE nanobind-static)
target_compile_options(lumenor_kit_runtime PRIVATE ${LUMENOR_MODULE_WARNINGS})
nanobind_disable_stack_protector(lumenor_kit_runtime)

function(lumenor_add_module dotted)
  if(NOT dotted MATCHES "^[a-z_][a-z0-9_]*(\\.[a-z_][a-z0-9_]*)+$")
    message(FATAL_ERROR
      "lumenor_add_module(${dotted}): give the import path below 'lumenor', "
      "e.g. lumenor_add_module(backends.korvain korvain.cpp)")
  endif()
  if(NOT ARGN)
    message(FATAL_ERROR "lumenor_add_module(${dotted}): list the module's sources after its name")
  endif()

  set(path "lumenor.${dotted}")
  if(LUMENOR_ONLY AND NOT dotted IN_LIST LUMENOR_ONLY)
    return()
  endif()

  string(REGEX REPLACE "^(.*)\\.([^.]+)$" "\\1" package "${path}")
  string(REGEX REPLACE "^.*\\.([^.]+)$" "\\1" short "${path}")
  string(REPLACE "." "/" package_dir "${package}")

  set(sources "")
  foreach(src IN LISTS ARGN)
    if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
      message(FATAL_ERROR "lumenor_add_module(${dotted}): no source ${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endif()
    list(APPEND sources "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
  endforeach()

  nanobind_add_module(${path} NOMINSIZE ${sources})
  set_target_properties(${path} PROPERTIES OUTPUT_NAME "${short}")
  target_compile_definitions(${path} PRIVATE
    LUMENOR_MODULE_NAME=${short}
    LUMENOR_MODULE_PATH="${path}")
  target_link_libraries(${path} PRIVATE lumenor_domain lumenor_kit_runtime lumenor_kit lumenor_core)
  target_compile_options(${path} PRIVATE ${LUMENOR_MODULE_WARNINGS})
  lumenor_share_precompiled_header(${path})

  if(LUMENOR_STAGE_DIR)
    set_target_properties(${path} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY "${LUMENOR_STAGE_DIR}/${package_dir}")
  else()
    set_target_properties(${path} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/modules/${package_dir}")
  endif()
  install(TARGETS ${path} LIBRARY DESTINATION "${package_dir}")
endfunction()

# Links every Python file of src/lumenor into the stage tree, so that the stage is an
# importable package that always shows the sources as they are.
function(lumenor_stage_python_files)
  if(NOT LUMENOR_STAGE_DIR)
    return()
  endif()
  set(src_root "${PROJECT_SOURCE_DIR}/src")
  file(GLOB_RECURSE py_files CONFIGURE_DEPENDS RELATIVE "${src_root}" "${src_root}/lumenor/*.py")
  foreach(rel IN LISTS py_files)
    get_filename_component(dir "${LUMENOR_STAGE_DIR}/${rel}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(CREATE_LINK "${src_root}/${rel}" "${LUMENOR_STAGE_DIR}/${rel}" SYMBOLIC)
  endforeach()
endfunction()

# Every module includes the kit, nanobind and Python.h: their parse is a large part of the front
# end's time. They compile once into a precompiled header that every module reuses. Its donor is
# a module of its own with the modules' flags but none of their per-module definitions (the
# compiler refuses a precompiled header made under a macro defined differently), which is also
# why modules define no <target>_EXPORTS symbol. LUMENOR_PCH=OFF compiles each module from the
# headers instead.
function(lumenor_share_precompiled_header target)
  set_target_properties(${target} PROPERTIES DEFINE_SYMBOL "")
  if(NOT LUMENOR_PCH)
    return()
  endif()
  if(NOT TARGET lumenor_pch)
    set(source "${CMAKE_BINARY_DIR}/lumenor_pch.cpp")
    file(CONFIGURE OUTPUT "${source}" CONTENT "// The donor of the modules' precompiled header.\n")
    nanobind_add_module(lumenor_pch NOMINSIZE "${source}")
    set_target_properties(lumenor_pch PROPERTIES DEFINE_SYMBOL "" EXCLUDE_FROM_ALL ON
                          LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/pch")
    target_link_libraries(lumenor_pch PRIVATE lumenor_domain lumenor_kit_runtime lumenor_kit lumenor_core)
    target_compile_options(lumenor_pch PRIVATE ${LUMENOR_MODULE_WARNINGS})
    target_precompile_headers(lumenor_pch PRIVATE
      "${PROJECT_SOURCE_DIR}/kit/include/lumenor/kit/prelude.hpp")
    if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
      target_compile_options(lumenor_pch PRIVATE -fpch-preprocess)
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM lumenor_pch)
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    # ccache caches compiles that use a precompiled header only with -fpch-preprocess and
    # sloppiness pch_defines,time_macros (the Makefile sets CCACHE_SLOPPINESS).
    target_compile_options(${target} PRIVATE -fpch-preprocess)
  endif()
endfunction()
