// The adaptive batch-size scheduler (queue depth, circuit complexity and recorded latencies,
// smoothed over calls) and the weighted gate-cost complexity estimate of Cirq circuits.
#include "lumenor/kit/kit.hpp"

#include <algorithm>
#include <string>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace lumenor::optimization {
namespace {

// Reads the attribute through Python at call time, so a value assigned to the instance from Python
// takes effect at the next use. kit::check sees the null of a missing attribute before nb::steal
// takes over the new reference.
int64_t get_int(nb::handle self, const char *name) {
    return kit::convert::int64(nb::steal(kit::check(PyObject_GetAttrString(self.ptr(), name))));
}
double get_real(nb::handle self, const char *name) {
    return kit::convert::real(nb::steal(kit::check(PyObject_GetAttrString(self.ptr(), name))));
}
/// Truncation toward zero of a float, as int() does (ValueError / OverflowError for nan / inf).
int64_t trunc_int(double v) {
    return kit::convert::int64(nb::steal(kit::check(PyLong_FromDouble(v))));
}
// Calls a numpy function by name with one argument and brings the result back as a C++ double.
// get_batch_size uses it for exp and mean.
double np_call(const char *fn, nb::handle arg) {
    return kit::convert::real(kit::import_cached("numpy", fn)(arg));
}

// ---------------------------------------------------------------------------------------------
// AdaptiveBatchScheduler

void scheduler_init(nb::handle self, kit::Int<"min_batch_size", 1> min_batch,
                    kit::Int<"max_batch_size", 100> max_batch,
                    kit::Float<"target_latency_ms", 100.0> target,
                    kit::Float<"learning_rate", 0.1> rate,
                    kit::Int<"history_size", 100> history_size) {
    // A deque with maxlen drops its oldest record when a new one is appended to a full one, so
    // record_execution needs no trimming of its own.
    nb::object history =
        kit::import_cached("collections", "deque")("maxlen"_a = history_size.object);
    LUMENOR_SET(self, "min_batch_size", min_batch.object);
    LUMENOR_SET(self, "max_batch_size", max_batch.object);
    LUMENOR_SET(self, "target_latency_ms", nb::float_(target.value));
    LUMENOR_SET(self, "learning_rate", nb::float_(rate.value));
    LUMENOR_SET(self, "history_size", history_size.object);
    LUMENOR_SET(self, "current_batch_size", min_batch.object);
    LUMENOR_SET(self, "history", history);
    LUMENOR_SET(self, "total_batches", nb::int_(0));
    LUMENOR_SET(self, "total_circuits", nb::int_(0));
    // Starts as an int and turns into a float at the first record, because record_execution adds a
    // float latency to it.
    LUMENOR_SET(self, "total_time_ms", nb::int_(0));
}

// Collects one field of the records, oldest first. The key decides which field: scheduler_stats
// uses it for throughput as well as latency.
nb::object latencies(nb::handle history, const char *key) {
    nb::list values;
    for (nb::handle record : history)
        values.append(record[key]);
    return values;
}

// Queue depth picks a base size, complexity and recorded latency scale it, the limits clamp it,
// and the stored size then moves part of the way towards it. A call changes current_batch_size, so
// two calls with the same arguments can return different sizes.
int64_t get_batch_size(nb::handle self, kit::Int<"queue_depth"> depth_arg,
                       kit::Float<"circuit_complexity", kit::none> complexity) {
    const int64_t depth = depth_arg.value();
    const int64_t lo = get_int(self, "min_batch_size"), hi = get_int(self, "max_batch_size");
    int64_t base;
    // With limits 1 and 100, depth 5 gives min(5, 2) = 2, depth 30 gives min(30, 50) = 30, depth
    // 80 gives 80 and depth 500 gives 100.
    if (depth == 0)
        base = lo;
    else if (depth < 10)
        base = (int64_t) std::min<__int128>(depth, 2 * (__int128) lo);  // as Python's integers
    else if (depth < 50)
        base = std::min(depth, hi >> 1);  // floor division by 2 (an arithmetic shift in C++20)
    else
        base = std::min(depth, hi);
    // The factor decays exponentially: complexity 50 gives exp(-0.5), about 0.607, so a base of 80
    // becomes 48.5 and is cut to 48. Complexity 0 leaves the base as it is.
    if (!complexity.is_none()) {
        double factor = np_call("exp", nb::float_(-complexity.value / 100.0));
        base = trunc_int(double(base) * factor);
    }
    nb::object history = LUMENOR_GET(self, "history");
    // Latency feedback needs at least 11 records, so a history_size of 10 or less keeps it
    // switched off. The mean covers the whole deque, not a recent part of it.
    if (nb::len(history) > 10) {
        double avg = np_call("mean", latencies(history, "latency_ms"));
        double target = get_real(self, "target_latency_ms");
        // Between half and one and a half times the target nothing changes. With target 100, a
        // mean of 160 turns a base of 48 into 38, and a mean of 40 turns it into 57.
        if (avg > target * 1.5)
            base = trunc_int(double(base) * 0.8);
        else if (avg < target * 0.5)
            base = trunc_int(double(base) * 1.2);
    }
    // The upper limit is applied first and the lower one last, so lo wins if the two limits cross.
    base = std::max(lo, std::min(base, hi));
    const double rate = get_real(self, "learning_rate");
    const int64_t current = get_int(self, "current_batch_size");
    // An exponential moving average cut to a whole number. With rate 0.1 and base 100, a current
    // size of 1 gives 0.9 + 10 = 10.9, stored as 10; the next call gives 9 + 10 = 19.
    int64_t smoothed = trunc_int((1.0 - rate) * double(current) + rate * double(base));
    LUMENOR_SET(self, "current_batch_size", nb::int_(smoothed));
    // The stored size stays unclamped and just the returned one is raised to lo. If min_batch_size
    // was raised from 1 to 20, a current size of 1 and a base of 20 store 2 but return 20.
    return std::max(smoothed, lo);
}

void record_execution(nb::handle self, kit::Int<"batch_size"> batch,
                      kit::Float<"latency_ms"> latency,
                      kit::Float<"circuit_complexity", kit::none> complexity) {
    nb::object lat = nb::float_(latency.value);
    nb::object seconds =
        nb::steal(kit::check(PyNumber_TrueDivide(lat.ptr(), nb::float_(1000.0).ptr())));
    // Circuits per second: 10 circuits in 200 ms are 10 / 0.2 = 50. A latency of 0 raises
    // ZeroDivisionError here, before the history or the totals have changed.
    nb::object throughput =
        nb::steal(kit::check(PyNumber_TrueDivide(batch.object.ptr(), seconds.ptr())));
    nb::dict record;
    record["batch_size"] = batch.object;
    record["latency_ms"] = lat;
    record["circuit_complexity"] =
        complexity.is_none() ? nb::none() : nb::object(nb::float_(complexity.value));
    record["timestamp"] = kit::wall_clock_object();
    record["throughput"] = throughput;
    LUMENOR_GET(self, "history").attr("append")(record);
    // Adds with Python numbers rather than C++ ones, so the totals cannot overflow a 64-bit
    // integer.
    auto add = [&](const char *name, nb::handle by) {
        nb::object v = nb::steal(kit::check(PyObject_GetAttrString(self.ptr(), name)));
        kit::check(PyObject_SetAttrString(
            self.ptr(), name, nb::steal(kit::check(PyNumber_Add(v.ptr(), by.ptr()))).ptr()));
    };
    add("total_batches", nb::int_(1));
    add("total_circuits", batch.object);
    add("total_time_ms", lat);
}

// Combines two time spans: the totals come from running counters that go back to the last reset,
// while the recent averages come from the records still in the deque.
nb::object scheduler_stats(nb::handle self) {
    nb::object history = LUMENOR_GET(self, "history");
    nb::dict out;
    // Without records the result has just these four keys; total_time_sec, the recent averages and
    // history_size are absent, and numpy is not asked for the mean of an empty list.
    if (nb::len(history) == 0) {
        out["total_batches"] = 0;
        out["total_circuits"] = 0;
        out["avg_throughput"] = 0;
        out["current_batch_size"] = LUMENOR_GET(self, "current_batch_size");
        return out;
    }
    // A deque cannot be sliced, so the records are copied to a list first.
    nb::list all = nb::list(history);
    Py_ssize_t n = PyList_GET_SIZE(all.ptr());
    // The newest 20 records at most: 50 records give the slice 30 to 50, and 5 records give 0 to
    // 5.
    nb::object recent =
        nb::steal(kit::check(PyList_GetSlice(all.ptr(), std::max<Py_ssize_t>(0, n - 20), n)));
    nb::object total_time = LUMENOR_GET(self, "total_time_ms");
    nb::object circuits = LUMENOR_GET(self, "total_circuits");
    nb::object seconds =
        nb::steal(kit::check(PyNumber_TrueDivide(total_time.ptr(), nb::int_(1000).ptr())));
    out["total_batches"] = LUMENOR_GET(self, "total_batches");
    out["total_circuits"] = circuits;
    out["total_time_sec"] = seconds;
    // Guards the division by seconds. 500 circuits in 2000 ms give 250 per second.
    if (kit::check(PyObject_RichCompareBool(total_time.ptr(), nb::int_(0).ptr(), Py_GT)))
        out["avg_throughput"] =
            nb::steal(kit::check(PyNumber_TrueDivide(circuits.ptr(), seconds.ptr())));
    else
        out["avg_throughput"] = 0;
    out["current_batch_size"] = LUMENOR_GET(self, "current_batch_size");
    out["recent_avg_latency_ms"] =
        kit::import_cached("numpy", "mean")(latencies(recent, "latency_ms"));
    out["recent_avg_throughput"] =
        kit::import_cached("numpy", "mean")(latencies(recent, "throughput"));
    // The number of records held now, not the configured capacity of the same name.
    out["history_size"] = n;
    return out;
}

void scheduler_reset(nb::handle self) {
    LUMENOR_SET(self, "current_batch_size", LUMENOR_GET(self, "min_batch_size"));
    // Emptied in place, so the deque keeps its maxlen.
    LUMENOR_GET(self, "history").attr("clear")();
    LUMENOR_SET(self, "total_batches", nb::int_(0));
    LUMENOR_SET(self, "total_circuits", nb::int_(0));
    LUMENOR_SET(self, "total_time_ms", nb::int_(0));
}

// ---------------------------------------------------------------------------------------------
// CircuitComplexityEstimator

void estimator_init(nb::handle self) {
    // Built anew for each estimator, so a cost changed on one instance does not reach another.
    nb::dict costs;
    // The explicit std::pair in the first element fixes the element type; the plain braces after
    // it could not be deduced alone.
    for (auto [name, cost] : {std::pair{"X", 1},
                              {"Y", 1},
                              {"Z", 1},
                              {"H", 1},
                              {"RX", 2},
                              {"RY", 2},
                              {"RZ", 2},
                              {"CNOT", 10},
                              {"CZ", 10},
                              {"SWAP", 15},
                              {"TOFFOLI", 50}})
        costs[name] = cost;
    LUMENOR_SET(self, "gate_costs", costs);
}

// Sums a cost per operation and scales the sum by the qubit count. H and CNOT on two qubits cost 1
// + 10 = 11, times log2(3), which is about 17.43.
nb::object estimate(nb::handle self, kit::Any<"circuit"> circuit) {
    try {
        nb::object qubits = circuit.object.attr("all_qubits")();
        const Py_ssize_t n = kit::py_len(qubits);
        nb::object costs = LUMENOR_GET(self, "gate_costs");
        nb::object weighted = nb::int_(0);
        nb::object five = nb::int_(5);
        for (nb::handle moment : circuit.object) {
            for (nb::handle op : moment) {
                std::string text = kit::str(LUMENOR_GET(op, "gate"));
                // Cuts the arguments off the gate's text, so "RX(0.5)" is looked up as "RX".
                // Without a parenthesis find returns npos and the whole text is the name. The
                // lookup is case-sensitive, and a name outside the table costs 5.
                std::string name = text.substr(0, text.find('('));
                nb::object cost = costs.attr("get")(nb::str(name.c_str(), name.size()), five);
                weighted = nb::steal(kit::check(PyNumber_Add(weighted.ptr(), cost.ptr())));
            }
        }
        // Adding 1 keeps the logarithm defined for a circuit without qubits, where log2(1) = 0;
        // one qubit gives a factor of 1.
        nb::object scale = kit::import_cached("numpy", "log2")(n + 1);
        return nb::steal(kit::check(PyNumber_Multiply(weighted.ptr(), scale.ptr())));
    } catch (nb::python_error &e) {
        // The try block spans the whole walk, so a failure at the last operation also discards the
        // sum so far. Errors that kit::is_ordinary rejects go on to the caller.
        if (!kit::is_ordinary(e))
            throw;
        return nb::float_(50.0);
    }
}

}  // namespace
}  // namespace lumenor::optimization

using namespace lumenor::optimization;

LUMENOR_MODULE(m) {
    m.doc() = "Adaptive batch sizes and circuit complexity estimates.";
    m.attr("np") = kit::import_cached("numpy");
    m.attr("deque") = kit::import_cached("collections", "deque");
    kit::ClassBuilder(m, "AdaptiveBatchScheduler")
        .doc("Recommends batch sizes from the queue depth, circuit complexity and recorded "
             "latencies,\n"
             "smoothed over calls.\n\n"
             "    scheduler = AdaptiveBatchScheduler(min_batch_size=1, max_batch_size=100)\n"
             "    n = scheduler.get_batch_size(queue_depth, circuit_complexity=None)\n"
             "    scheduler.record_execution(n, latency_ms)")
        .def("__init__", &scheduler_init)
        .def("get_batch_size", &get_batch_size, kit::plain,
             "The recommended size of the next batch.")
        .def("record_execution", &record_execution, kit::plain, "Records one executed batch.")
        .def("stats", &scheduler_stats, kit::plain, "Totals and recent averages.")
        .def("reset", &scheduler_reset, kit::plain,
             "Back to the starting state; the configuration stays.")
        .finish();
    kit::ClassBuilder(m, "CircuitComplexityEstimator")
        .doc("Weighted gate count of a Cirq circuit times log2(n_qubits + 1); 50.0 when the "
             "circuit\n"
             "cannot be read.")
        .def("__init__", &estimator_init)
        .def("estimate", &estimate, kit::plain, "The complexity figure of a circuit.")
        .finish();
}
