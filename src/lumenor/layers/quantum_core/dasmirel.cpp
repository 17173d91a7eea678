// Quantum pooling: narrows feature batches by a whole factor, each window of adjacent features
// collapsing to its mean, maximum or sum.
#include "lumenor/kit/kit.hpp"

#include "../layer_config.hpp"
#include "sync_call.hpp"

#include <string>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::layers {
namespace {

/// A plain int (a bool or an int subclass is refused).
template <kit::fixed_string Name, auto Default = kit::required>
using PlainInt = kit::Exact<Name, Default, nb::int_, &PyLong_Type, "int">;

// Works out output_qubits by Python floor division on the given objects, so 8 qubits with a pool
// of 2 give 4, and a pool of 0 ends in Python's own ZeroDivisionError. The pooling type and
// aggregation are stored without a check of their text; an unknown one is refused when a batch is
// pooled.
void pooling_init(nb::handle self, PlainInt<"n_qubits"> n, PlainInt<"pool_size", 2> pool,
                  kit::Str<"pooling_type", "measurement"_fs> type,
                  kit::Str<"aggregation", "mean"_fs> agg, kit::Str<"backend", "ionq"_fs> backend,
                  kit::Any<"backend_instance", kit::none> instance) {
    // The checks come first so that a refused configuration leaves no attribute behind.
    nb::object out = nb::steal(kit::check(PyNumber_FloorDivide(n.object.ptr(), pool.object.ptr())));
    // A remainder would leave the last window short: 7 qubits with a pool of 2 leave 1 and raise
    // ValueError.
    nb::object rest = nb::steal(kit::check(PyNumber_Remainder(n.object.ptr(), pool.object.ptr())));
    if (!rest.equal(nb::int_(0)))
        kit::raise_value_error("n_qubits (" + kit::str(n.object) +
                               ") must be divisible by pool_size (" + kit::str(pool.object) + ")");
    LUMENOR_SET(self, "n_qubits", n.object);
    LUMENOR_SET(self, "pool_size", pool.object);
    LUMENOR_SET(self, "pooling_type", type.object);
    LUMENOR_SET(self, "aggregation", agg.object);
    LUMENOR_SET(self, "backend", backend.object);
    LUMENOR_SET(self, "backend_instance", instance.object);
    LUMENOR_SET(self, "output_qubits", out);
    LUMENOR_SET(self, "executor", nb::none());
}

// Folds (batch, features) into (batch, features // pool, pool) and reduces the last axis, so a (2,
// 8) batch with a pool of 2 becomes (2, 4, 2) and then (2, 4). The values of a window are adjacent
// because reshape fills the last axis first.
nb::object measurement_pooling(nb::handle self, nb::handle inputs) {
    nb::object shape = inputs.attr("shape");
    nb::object batch = shape[0];
    nb::object features = shape[1];
    nb::object pool = LUMENOR_GET(self, "pool_size");
    // The width comes from the batch itself, not from n_qubits. When it is no multiple of the
    // pool, as 7 with 2, the floor gives 3 windows of 2 and numpy refuses the reshape, since 6
    // places cannot hold 7 values.
    nb::object out_features =
        nb::steal(kit::check(PyNumber_FloorDivide(features.ptr(), pool.ptr())));
    nb::object windows = inputs.attr("reshape")(nb::make_tuple(batch, out_features, pool));
    nb::object agg = LUMENOR_GET(self, "aggregation");
    // The accepted texts are also the names of the numpy functions that get called, so a new entry
    // must exist in numpy under that same name and take an axis argument.
    for (const char *name : {"mean", "max", "sum"})
        if (agg.equal(nb::str(name)))
            return kit::import_cached("numpy").attr(name)(windows, "axis"_a = 2);
    kit::raise_value_error("Unknown aggregation: " + kit::str(agg));
}

kit::Coro measurement_async(nb::object self, nb::object inputs) {
    co_return measurement_pooling(self, inputs);
}

// Goes through the Python attribute rather than calling measurement_pooling directly, so a
// subclass that overrides _measurement_pooling changes this path as well.
kit::Coro partial_trace_async(nb::object self, nb::object inputs, nb::object training) {
    nb::object r = co_await self.attr("_measurement_pooling")(inputs, training);
    co_return r;
}

// The pooling type is read when the call runs, so a later change of the attribute applies to the
// next batch. Both known types end in the same window reduction, one of them through a further
// await.
kit::Coro call_async(nb::object self, nb::object inputs, nb::object training) {
    nb::object type = LUMENOR_GET(self, "pooling_type");
    if (type.equal(nb::str("partial_trace"))) {
        nb::object r = co_await self.attr("_partial_trace_pooling")(inputs, training);
        co_return r;
    }
    if (type.equal(nb::str("measurement"))) {
        nb::object r = co_await self.attr("_measurement_pooling")(inputs, training);
        co_return r;
    }
    kit::raise_value_error("Unknown pooling type: " + kit::str(type));
}

using lumenor::layers::call_sync;

nb::object get_config(nb::handle self) {
    return config_of(
        self, {"n_qubits", "pool_size", "pooling_type", "aggregation", "backend", "output_qubits"});
}

}  // namespace
}  // namespace lumenor::layers

using namespace lumenor::layers;

LUMENOR_MODULE(m) {
    m.doc() = "Quantum pooling of feature batches.";
    kit::import_cached("numpy");
    kit::ClassBuilder(m, "QuantumPooling")
        .doc(
            "Narrows each row by `pool_size`: every window of adjacent features becomes its mean,\n"
            "max or sum (`aggregation`). \"measurement\" and \"partial_trace\" pooling reduce "
            "alike;\n"
            "no circuit runs.\n\n"
            "    pool = QuantumPooling(8, pool_size=2)\n"
            "    pool(features)           # (batch, 8) -> (batch, 4)")
        .def("__init__", &pooling_init)
        .def(
            "call_async",
            [](nb::handle self, kit::Any<"inputs"> x, kit::Bool<"training", false> t) {
                return call_async(nb::borrow(self), x.object, nb::bool_(t.value));
            },
            kit::coroutine, "The pooled batch.")
        .def(
            "_partial_trace_pooling",
            [](nb::handle self, kit::Any<"inputs"> x, kit::Bool<"training", false> t) {
                return partial_trace_async(nb::borrow(self), x.object, nb::bool_(t.value));
            },
            kit::coroutine)
        .def(
            "_measurement_pooling",
            [](nb::handle self, kit::Any<"inputs"> x, kit::Bool<"training", false>) {
                // The training flag is accepted, as in the sibling methods, but not passed on: the
                // reduction is the same in both modes.
                return measurement_async(nb::borrow(self), x.object);
            },
            kit::coroutine,
            "The window reduction over the last axis of (batch, features // pool_size, pool_size).")
        .def("get_config", &get_config, kit::plain, "The layer's settings.")
        .def("__call__", &call_sync, kit::plain,
             "The pooled batch, run on this thread's event loop (not from inside it).")
        .finish();
}
