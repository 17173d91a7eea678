// The configuration of the layers' `get_config`: named attributes of the layer, read as they
// are now, in the order given.
#pragma once

#include "lumenor/kit/kit.hpp"

#include <initializer_list>

namespace lumenor::layers {

/// `{name: getattr(layer, name) for name in names}`: a new dict at each call.
inline nanobind::dict config_of(nanobind::handle layer, std::initializer_list<const char *> names) {
    nanobind::dict out;
    for (const char *name : names)
        out[name] = nanobind::getattr(layer, name);
    return out;
}

}  // namespace lumenor::layers
