# lumenor_native_test_suite(<target> <sources...>): a GoogleTest executable for C++ code that works
# on the Python API (the kit's non-template code, the domain helpers). It runs an embedded
# interpreter of its own, the one the build is for (kit/tests/support/embedded_python.cpp), and
# links what a module links: the kit's runtime library, nanobind's library, the domain helpers.
#
# Code that never touches the interpreter can sit in the same executable: the interpreter starts
# before the first test and ends after the last.
#
# The sanitizer build runs these suites with LeakSanitizer on, as every C++ suite; the
# interpreter's own allocations that outlive Py_FinalizeEx (the runtime state, interned text,
# extension modules such as numpy's, which are never unloaded) are not ours, and are named in
# kit/tests/support/lsan.supp. A leak whose stack passes through none of them is still reported.

find_package(GTest REQUIRED)
include(GoogleTest)

function(lumenor_native_test_suite target)
  if(NOT TARGET Python::Python)
    find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Embed)
  endif()
  set(support "${PROJECT_SOURCE_DIR}/kit/tests/support")
  add_executable(${target} ${ARGN} "${support}/embedded_python.cpp")
  target_include_directories(${target} PRIVATE "${support}")
  target_link_libraries(${target} PRIVATE
    lumenor_domain lumenor_kit_runtime lumenor_kit lumenor_core nanobind-static
    Python::Python GTest::gtest)
  # The suite's own module (the kit's module state, nanobind's internals), and the interpreter
  # the build is for, whose virtual environment provides numpy.
  target_compile_definitions(${target} PRIVATE
    LUMENOR_MODULE_NAME=lumenor_native_tests
    LUMENOR_MODULE_PATH="lumenor_native_tests"
    LUMENOR_TEST_PYTHON="${Python_EXECUTABLE}")
  # Hidden symbols, as the modules and the kit's runtime are compiled (nanobind's types are).
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  # As for the core's suite: -O1 compiles the many instantiations of the kit's templates in half
  # the time of -O3; the sanitizer build keeps its own flags.
  if(NOT LUMENOR_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "LSAN_OPTIONS=suppressions=${support}/lsan.supp:print_suppressions=0")
endfunction()
