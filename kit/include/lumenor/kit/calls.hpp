// Calls with keywords gathered as the interpreter gathers `f(a=1, **mapping)`.
#pragma once

#include "lumenor/kit/python.hpp"

#include <string>

namespace lumenor::kit {

/// How the interpreter names a callable in call errors: "module.Qualname()", or
/// "Qualname()" for builtins, or the object's text when it has no qualified name.
std::string callable_text(nb::handle callable);

/// `callable(**keywords, **mapping)`: the entries of `mapping` (a dict, or any mapping with
/// `keys()`) join `keywords` (not changed), with the interpreter's TypeErrors for a mapping
/// that is none ("argument after ** must be a mapping, not int"), a key that is not text
/// ("keywords must be strings") and a key given twice ("... got multiple values for keyword
/// argument 'key'").
nb::object call_with_keywords(nb::handle callable, nb::handle keywords, nb::handle mapping);

}  // namespace lumenor::kit
