// The synchronous call of the quantum-core layers: `call_async` run to completion on the
// thread's event loop (made and installed when the thread has none, never replaced when
// closed), refused inside a running loop.
#pragma once

#include "lumenor/kit/kit.hpp"
#include "lumenor/kit/run_sync.hpp"

namespace lumenor::layers {

namespace kit = lumenor::kit;
namespace nb = nanobind;

inline constexpr const char *sync_in_async_message =
    "Cannot use synchronous call in async context. Use 'await layer.call_async(inputs)' instead.";

inline nb::object call_sync(nb::handle self, kit::Any<"inputs"> inputs,
                            kit::Bool<"training", false> training) {
    nb::handle asyncio = kit::import_cached("asyncio");
    if (!kit::running_loop().is_none())
        kit::raise_runtime_error(sync_in_async_message);
    nb::object loop;
    try {
        kit::detail::QuietDeprecations quiet;
        loop = asyncio.attr("get_event_loop_policy")().attr("get_event_loop")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_RuntimeError))
            throw;
    }
    if (!loop.is_valid()) {
        loop = asyncio.attr("new_event_loop")();
        asyncio.attr("set_event_loop")(loop);
    }
    if (kit::truthy(loop.attr("is_running")()))
        kit::raise_runtime_error(sync_in_async_message);
    nb::object coro = self.attr("call_async")(inputs.object, nb::bool_(training.value));
    try {
        return loop.attr("run_until_complete")(coro);
    } catch (...) {
        kit::detail::discard(coro);  // a closed loop never started it
        throw;
    }
}

}  // namespace lumenor::layers
