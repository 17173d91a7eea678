// The entry point of an extension module. Kept apart from the rest of the kit, which every
// module shares as one precompiled header: this is the only kit code that names the module
// being built (LUMENOR_MODULE_NAME and LUMENOR_MODULE_PATH come from lumenor_add_module()), and
// the compiler refuses a precompiled header that mentions a macro defined differently.
#pragma once

#include "lumenor/kit/module.hpp"

// nanobind's own module entry turns every error of the body into "Encountered an error while
// initializing the extension." (the cause chained to it). The entry below is the same, except
// that a missing optional package is raised as a ModuleNotFoundError that names it.
#if NB_VERSION_MAJOR == 3
#define LUMENOR_NB_MODULE_IMPL(name, variable) LUMENOR_NB_MODULE_IMPL2(name, variable)
#define LUMENOR_NB_MODULE_IMPL2(name, variable)                                                    \
    static void nanobind_##name##_exec_impl(nanobind::module_);                                    \
    static int nanobind_##name##_exec(PyObject *m) {                                               \
        nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);                   \
        if (!nanobind::detail::internals)                                                          \
            return -1;                                                                             \
        try {                                                                                      \
            nanobind_##name##_exec_impl(nanobind::borrow<nanobind::module_>(m));                   \
            return 0;                                                                              \
        } catch (nanobind::python_error & e) {                                                     \
            if (::lumenor::kit::detail::name_missing_package(e, LUMENOR_MODULE_PATH))              \
                return -1;                                                                         \
            e.restore();                                                                           \
            nanobind::chain_error(PyExc_ImportError,                                               \
                                  "Encountered an error while initializing the extension.");       \
        } catch (const std::exception &e) {                                                        \
            PyErr_SetString(PyExc_ImportError, e.what());                                          \
        }                                                                                          \
        return -1;                                                                                 \
    }                                                                                              \
    static PyObject *nanobind_##name##_def = nullptr;                                              \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);                           \
    extern "C" PyObject *PyInit_##name(void) {                                                     \
        nanobind::detail::init_singletons();                                                       \
        if (!nanobind::detail::nb_backend_init(#name))                                             \
            return nullptr;                                                                        \
        if (!nanobind_##name##_def)                                                                \
            nanobind_##name##_def = NB_CALL(module_new)(                                           \
                #name, nullptr, (void *) nanobind_##name##_exec, NB_ABI_MINOR_TAG);                \
        return nanobind_##name##_def;                                                              \
    }                                                                                              \
    void nanobind_##name##_exec_impl(nanobind::module_ variable)
#define LUMENOR_NB_MODULE(name, variable) LUMENOR_NB_MODULE_IMPL(name, variable)
#else
#define LUMENOR_NB_MODULE(name, variable) NB_MODULE(name, variable)
#endif

/// The body of an extension module: `LUMENOR_MODULE(m) { ... kit calls on m ... }`. The module's
/// name and path come from lumenor_add_module() (LUMENOR_MODULE_NAME, LUMENOR_MODULE_PATH).
#define LUMENOR_MODULE(m)                                                                          \
    const char ::lumenor::kit::detail::module_path_text[] = LUMENOR_MODULE_PATH;                   \
    static void lumenor_module_body_(::nanobind::module_ &m);                                      \
    LUMENOR_NB_MODULE(LUMENOR_MODULE_NAME, lumenor_module_) {                                      \
        ::lumenor::kit::detail::this_module_slot() = lumenor_module_.ptr();                        \
        ::lumenor::kit::detail::watch_exit();                                                      \
        lumenor_module_.attr("logger") = ::lumenor::kit::logger().handle();                        \
        lumenor_module_body_(lumenor_module_);                                                     \
        ::lumenor::kit::detail::sign_native_classes(lumenor_module_);                              \
    }                                                                                              \
    static void lumenor_module_body_(::nanobind::module_ &m)
