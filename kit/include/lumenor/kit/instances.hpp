// New instances of nanobind classes, made where a failing allocation stays an exception.
//
// nanobind registers each instance it makes in a table of its own, and the table grows inside
// functions that may not throw: converting a C++ value (`nb::cast(T{...})`, a binding that
// returns a `T` by value) ends the process with std::terminate when that growth finds no
// memory. `native_instance` makes the instance through `nb::inst_alloc`, from which the
// failure comes out as `std::bad_alloc` (a MemoryError at the entry point), then constructs
// the value in place; a constructor that throws leaves an instance that is released unbuilt.
#pragma once

#include <nanobind/nanobind.h>

#include <new>
#include <utility>

namespace lumenor::kit {

namespace nb = nanobind;

/// `cls(...)` holding `T(args...)`; `cls` is the nanobind class bound to `T` (or a subclass).
template <typename T, typename... Args>
nb::object native_instance(nb::handle cls, Args &&...args) {
    nb::object inst = nb::inst_alloc(cls);
    new (nb::inst_ptr<T>(inst)) T(std::forward<Args>(args)...);
    nb::inst_mark_ready(inst);
    return inst;
}

}  // namespace lumenor::kit
