// The entry point of an extension module. Kept apart from the rest of the kit, which every
// module shares as one precompiled header: this is the only kit code that names the module
// being built (LUMENOR_MODULE_NAME and LUMENOR_MODULE_PATH come from lumenor_add_module()), and
// the compiler refuses a precompiled header that mentions a macro defined differently.
#pragma once

#include "lumenor/kit/module.hpp"

/// The body of an extension module: `LUMENOR_MODULE(m) { ... kit calls on m ... }`. The module's
/// name and path come from lumenor_add_module() (LUMENOR_MODULE_NAME, LUMENOR_MODULE_PATH).
#define LUMENOR_MODULE(m)                                                                         \
    const char ::lumenor::kit::detail::module_path_text[] = LUMENOR_MODULE_PATH;                  \
    static void lumenor_module_body_(::nanobind::module_ &m);                                     \
    NB_MODULE(LUMENOR_MODULE_NAME, lumenor_module_) {                                             \
        ::lumenor::kit::detail::this_module_slot() = lumenor_module_.ptr();                       \
        lumenor_module_.attr("logger") = ::lumenor::kit::logger().handle();                      \
        lumenor_module_body_(lumenor_module_);                                                    \
    }                                                                                             \
    static void lumenor_module_body_(::nanobind::module_ &m)
