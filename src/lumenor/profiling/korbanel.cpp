// Static performance analysis of a circuit: the mix of gate kinds, how evenly the qubits are
// used, a parallelism score, the memory of a state-vector simulation, four efficiency ratios, a
// comparison of two circuits and fixed optimisation suggestions.
//
// A gate's qubits are its `targets` alone. `analyze_circuit` reaches its steps through the
// analyzer object, so a subclass's versions are used. The memory estimate is an exact int.
#include "profiling_common.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace lumenor::profiling {
namespace {

// Two routes lead to one result dictionary. `analyze` first tries a fused route that scans the
// gates once, and when that gives back null it calls five step methods by name on the analyzer.
// Both routes finish their figures in the same `_dict` and `_of` helpers, except memory, whose
// formula stands in two functions. The fused route depends on the static handles that the module
// body fills after the class is built. `compare` and `suggestions` work from the finished
// dictionary of `analyze_circuit`, so they follow a subclass that changes it.
constexpr double inf = std::numeric_limits<double>::infinity();

// Compares by Python's own rules, so ints, floats and NumPy scalars can be mixed freely. An object
// compared with itself counts as equal here without its `__eq__` being asked.
bool cmp(nb::handle a, nb::handle b, int op) {
    return kit::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), op)) == 1;
}
// Goes through the general item protocol instead of the dict functions, so a subclass may return
// another mapping from `analyze_circuit`. A key that is absent surfaces as the mapping's own
// Python error.
nb::object get(nb::handle d, const char *key) {
    nb::object k = nb::str(key);
    return nb::steal(kit::check(PyObject_GetItem(d.ptr(), k.ptr())));
}

nb::dict distribution_dict(const rd::KeyCounts &counts, int64_t single, int64_t two);

// The first callback gets the gate's fields directly, the second reads a gate of another kind
// through its attributes; both must count alike. A gate with targets [0] and controls [1] counts
// as a single-qubit gate, and one with no target or three targets enters the kind counts but
// neither width count.
nb::dict gate_distribution(nb::handle circuit) {
    rd::Gates gates(circuit);
    rd::KeyCounts counts;
    int64_t single = 0, two = 0;
    rd::scan(
        gates,
        [&](const lumenor::domain::CoreGateFields &f, Py_ssize_t) {
            counts.add(f.gate_type);
            Py_ssize_t n = PyList_GET_SIZE(f.targets.ptr());
            // The comparison adds 0 or 1, so no branch is needed.
            single += n == 1;
            two += n == 2;
        },
        [&](nb::handle gate, Py_ssize_t) {
            counts.add(rd::gate_type(gate));
            const Py_ssize_t n = rd::target_count(gate);
            single += n == 1;
            two += n == 2;
        });
    return distribution_dict(counts, single, two);
}

// Shared by the step method and the fused route, so both give the same keys and the same tie rule.
nb::dict distribution_dict(const rd::KeyCounts &counts, int64_t single, int64_t two) {
    nb::dict gc = counts.dict();
    nb::object most = nb::none(), top;
    nb::object items = nb::steal(kit::check(PyDict_Items(gc.ptr())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::handle pair = PyList_GET_ITEM(items.ptr(), i);
        nb::handle v = PyTuple_GET_ITEM(pair.ptr(), 1);
        // The strict comparison keeps the earlier kind on a tie: with counts 3, 5, 5 the second
        // entry wins and the third does not replace it. `top` starts out invalid, so the first
        // entry is taken whatever its count, and an empty dictionary leaves the winner as None.
        if (!top.is_valid() || cmp(v, top, Py_GT)) {
            top = nb::borrow(v);
            most = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0));
        }
    }
    nb::dict d;
    d["gate_counts"] = gc;
    d["single_qubit_gates"] = single;
    d["two_qubit_gates"] = two;
    // 6 single-qubit and 4 two-qubit gates give 1.5. Without two-qubit gates the ratio is
    // infinity, even when there are no single-qubit gates either.
    d["single_to_two_ratio"] = two > 0 ? (double) single / (double) two : inf;
    d["most_common_gate"] = most;
    d["unique_gate_types"] = PyDict_GET_SIZE(gc.ptr());
    return d;
}

/// The int value of `range(n)`'s argument.
Py_ssize_t range_size(nb::handle n) {
    // Follows `range`: an int or an object with `__index__` is accepted, anything else is a
    // TypeError in `range`'s words, and a negative count becomes 0, so -3 gives no qubits.
    PyObject *o = n.ptr();
    if (!PyLong_Check(o) && !(Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_index))
        kit::raise_type_error("'" + kit::py_type_name(n) +
                              "' object cannot be interpreted as an integer");
    // A value too large for the platform's size type raises OverflowError here instead of being
    // cut to the largest size.
    Py_ssize_t v = PyNumber_AsSsize_t(o, PyExc_OverflowError);
    // -1 is both a possible value and the error mark, so the pending exception decides which it
    // is.
    if (v == -1 && PyErr_Occurred())
        kit::raise_current();
    return v < 0 ? 0 : v;
}

// The key is wrapped in a tuple of one because Python spreads a bare tuple over the exception's
// arguments; a key such as (0, 1) would otherwise arrive as two arguments. If the wrapping itself
// fails, that error is already set and is the one raised.
[[noreturn]] void key_error(PyObject *key) {
    PyObject *args = PyTuple_Pack(1, key);
    if (args) {
        PyErr_SetObject(PyExc_KeyError, args);
        Py_DECREF(args);
    }
    kit::raise_current();
}

nb::dict utilization_dict(const std::vector<int64_t> &usage);

// Counts how often each qubit stands among the gates' targets. Exact ints are checked against the
// range directly; other objects are looked up in a dictionary of the valid indices, so Python's
// hashing and equality decide what they match.
nb::dict qubit_utilization(nb::handle circuit) {
    nb::object nq = LUMENOR_GET(circuit, "n_qubits");
    const Py_ssize_t n = range_size(nq);
    // Starting each counter at 0 is what lets unused qubits show up as idle later.
    std::vector<int64_t> usage((size_t) n, 0);
    nb::object keys;  // {0: 0, 1: 1, ...} for keys that are not plain ints, made when needed
    rd::Gates gates(circuit);
    auto count = [&](nb::handle seq) {
        for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(seq.ptr()); ++k) {
            PyObject *q = PySequence_Fast_GET_ITEM(seq.ptr(), k);
            Py_ssize_t slot = -1;
            // The exact check sends bools and NumPy integers to the dictionary below. There True
            // and 1.0 both match the key 1 and count for qubit 1.
            if (PyLong_CheckExact(q)) {
                int overflow = 0;
                long long v = PyLong_AsLongLongAndOverflow(q, &overflow);
                // Negative indices do not wrap round. In a circuit of 3 qubits the targets -1 and
                // 3 both raise KeyError.
                if (!overflow && v >= 0 && v < n)
                    slot = (Py_ssize_t) v;
                else
                    key_error(q);
            } else {
                // Built on the first unusual key and kept for the rest of the scan, so a circuit
                // with plain ints does not pay for it.
                if (!keys.is_valid()) {
                    keys = nb::steal(kit::check(PyDict_New()));
                    for (Py_ssize_t j = 0; j < n; ++j) {
                        nb::object key = nb::int_(j);
                        kit::check(PyDict_SetItem(keys.ptr(), key.ptr(), key.ptr()));
                    }
                }
                // The result is a borrowed reference. Null can mean that the key is absent or that
                // hashing or comparing it failed, so the pending error is looked at before
                // KeyError is raised.
                PyObject *hit = PyDict_GetItemWithError(keys.ptr(), q);
                if (!hit) {
                    if (PyErr_Occurred())
                        kit::raise_current();
                    key_error(q);
                }
                slot = PyLong_AsSsize_t(hit);
            }
            // A qubit named twice in one gate is counted twice: targets [0, 0] add 2 to qubit 0.
            ++usage[(size_t) slot];
        }
    };
    rd::scan(
        gates, [&](const lumenor::domain::CoreGateFields &f, Py_ssize_t) { count(f.targets); },
        [&](nb::handle gate, Py_ssize_t) {
            // `t` keeps the targets alive while `count` walks over borrowed items.
            nb::object t = rd::targets(gate);
            count(rd::stable_seq(t, "targets must be iterable"));
        });
    return utilization_dict(usage);
}

// Turns the counters into the reported figures for both routes. The position in `usage` is the
// qubit index.
nb::dict utilization_dict(const std::vector<int64_t> &usage) {
    const Py_ssize_t n = (Py_ssize_t) usage.size();
    nb::dict per_qubit;
    nb::list values;
    int64_t total = 0, idle = 0, hi = 0, lo = 0;
    for (Py_ssize_t j = 0; j < n; ++j) {
        int64_t u = usage[(size_t) j];
        per_qubit[nb::int_(j)] = u;
        values.append(u);
        total += u;
        idle += u == 0;
        // Qubit 0 seeds both extremes. Without that, `lo` would stay at its initial 0 and report
        // an idle qubit where there is none.
        hi = j ? std::max(hi, u) : u;
        lo = j ? std::min(lo, u) : u;
    }
    double uniformity = 0.0;
    if (n > 0) {
        // NumPy rejects or warns about an empty mean, hence the test on `n` before it; with no
        // qubits the uniformity stays 0.0.
        double mean = kit::convert::real(rd::call(kit::import_cached("numpy", "mean"), values));
        if (mean > 0) {
            double sd = kit::convert::real(rd::call(kit::import_cached("numpy", "std"), values));
            // One minus the population standard deviation over the mean. Usage [4, 2] has mean 3
            // and deviation 1, which gives about 0.67; equal usage gives 1.0. The value is not
            // clamped: [4, 0, 0, 0] has mean 1 and deviation 1.73, which gives about -0.73. A mean
            // of 0 skips the division.
            uniformity = 1.0 - sd / mean;
        }
    }
    nb::dict d;
    d["qubit_usage"] = per_qubit;
    // Without qubits this is the int 0, not a float.
    d["avg_gates_per_qubit"] =
        n > 0 ? nb::object(nb::float_((double) total / (double) n)) : nb::object(nb::int_(0));
    d["max_gates_on_qubit"] = hi;
    d["min_gates_on_qubit"] = lo;
    d["idle_qubits"] = idle;
    d["utilization_uniformity"] = uniformity;
    return d;
}

nb::object parallelism_of(nb::handle depth, Py_ssize_t n, nb::handle nq);

// A depth of 0 ends the work before the gates are counted or `n_qubits` is read, so an object
// lacking those can still be scored 0.0.
nb::object parallelism(nb::handle circuit) {
    nb::object depth = LUMENOR_GET(circuit, "depth");
    nb::object zero = nb::int_(0);
    if (cmp(depth, zero, Py_EQ))
        return nb::float_(0.0);
    Py_ssize_t n = rd::gate_count(circuit);
    if (n == 0)
        return nb::float_(0.0);
    return parallelism_of(depth, n, LUMENOR_GET(circuit, "n_qubits"));
}

// Repeats the tests for zero because the fused route calls it directly. With 6 gates, depth 3 and
// 4 qubits there are 2 gates per layer, and the score is 0.5.
nb::object parallelism_of(nb::handle depth, Py_ssize_t n, nb::handle nq) {
    nb::object zero = nb::int_(0);
    if (cmp(depth, zero, Py_EQ) || n == 0)
        return nb::float_(0.0);
    nb::object per_layer = num(nb::int_(n), depth, PyNumber_TrueDivide);
    // Guards the second division; a circuit without qubits scores 0.0.
    if (!cmp(nq, zero, Py_GT))
        return nb::float_(0.0);
    nb::object ratio = num(per_layer, nq, PyNumber_TrueDivide);
    nb::object one = nb::float_(1.0);
    // Caps the score: 5 gates in one layer over 2 qubits would give 2.5 and return 1.0.
    return cmp(one, ratio, Py_LT) ? one : ratio;
}

// The fused route's form of the memory formula. 3 qubits and 10 gates give 8 * 16 + 1000 = 1128.
nb::object memory_of(nb::handle nq, Py_ssize_t n_gates) {
    // The power is taken on Python ints, which grow as needed: 64 qubits give 2**68 bytes for the
    // amplitudes, beyond a 64-bit integer.
    nb::object states = nb::steal(kit::check(PyNumber_Power(nb::int_(2).ptr(), nq.ptr(), Py_None)));
    nb::object bytes = num(num(states, nb::int_(16), PyNumber_Multiply),
                           nb::int_((int64_t) n_gates * 100), PyNumber_Add);
    return rd::int_result(bytes);
}

// The step's form of the same sum as `memory_of`. A change to the figures per amplitude or per
// gate has to be made in both, or the two routes of `analyze` would disagree.
nb::object memory(nb::handle circuit) {
    nb::object nq = LUMENOR_GET(circuit, "n_qubits");
    nb::object states = nb::steal(kit::check(PyNumber_Power(nb::int_(2).ptr(), nq.ptr(), Py_None)));
    nb::object bytes = num(num(states, nb::int_(16), PyNumber_Multiply),
                           nb::int_((int64_t) rd::gate_count(circuit) * 100), PyNumber_Add);
    return rd::int_result(bytes);
}

nb::dict efficiency_of(nb::handle n, nb::handle q, nb::handle d);

nb::dict efficiency(nb::handle circuit) {
    nb::object n = nb::int_(rd::gate_count(circuit));
    nb::object q = LUMENOR_GET(circuit, "n_qubits"), d = LUMENOR_GET(circuit, "depth");
    return efficiency_of(n, q, d);
}

// With 6 gates, 4 qubits and depth 3 the results are 1.5 gates per qubit, 2.0 per layer, a depth
// ratio of 0.5 and a sparsity of 0.5.
nb::dict efficiency_of(nb::handle n, nb::handle q, nb::handle d) {
    nb::object zero = nb::int_(0);
    // A denominator of zero or below gives 0.0 instead of a division error, so an empty circuit
    // passes through.
    auto ratio = [&](nb::handle a, nb::handle b) -> nb::object {
        return cmp(b, zero, Py_GT) ? num(a, b, PyNumber_TrueDivide) : nb::object(nb::float_(0.0));
    };
    nb::dict out;
    out["gates_per_qubit"] = ratio(n, q);
    out["gates_per_depth"] = ratio(n, d);
    out["depth_to_gates_ratio"] = ratio(d, n);
    nb::object area = num(q, d, PyNumber_Multiply);
    // The share of qubit-layer cells left over when each gate fills one cell: 6 gates in 4 * 3
    // cells leave 0.5. More gates than cells make it negative, since nothing clamps it.
    out["sparsity"] =
        cmp(area, zero, Py_GT)
            ? num(nb::float_(1.0), num(n, area, PyNumber_TrueDivide), PyNumber_Subtract)
            : nb::object(nb::float_(0.0));
    return out;
}

// These must be the names that `analyze` calls. The module body pairs `steps[k]` with
// `step_names[k]`, so a step added here also needs both array sizes and that loop's bound changed.
const char *const step_names[5] = {"_analyze_gate_distribution", "_analyze_qubit_utilization",
                                   "_estimate_parallelism", "_estimate_memory",
                                   "_compute_efficiency_metrics"};
kit::OwnMethod steps[5];  ///< the analyzer's own steps
// A reference kept for the life of the process; the type test in the fused route compares against
// it.
PyObject *circuit_class = nullptr;
kit::OwnMethod model_depth;  ///< the model's own `depth` property

/// The analysis in one pass over the gates, for the model's own circuit of the model's own gates
/// with qubits in range, while the analyzer's steps are the class's own: the same dictionary as
/// the steps give, the model's depth computed beside the counts (the three reads of the steps
/// give one value, since nothing runs between them). Null when any condition fails.
nb::object analyze_in_one_pass(nb::handle self, nb::handle circuit) {
    // The exact type is required, because a subclass of the circuit may compute its gates or depth
    // in its own way. A `depth` replaced on the class itself also ends the fused route.
    if (Py_TYPE(circuit.ptr()) != (PyTypeObject *) circuit_class ||
        !model_depth.is_own_by(circuit_class))
        return nb::object();
    // One replaced step is enough to send the whole analysis through the method calls.
    for (const kit::OwnMethod &step : steps)
        if (!step.is_own(self))
            return nb::object();
    nb::object nq = LUMENOR_GET(circuit, "n_qubits");
    nb::object gates_obj = LUMENOR_GET(circuit, "gates");
    // Exact types are required before the raw list macros and the integer conversion below are
    // used on them.
    if (!PyLong_CheckExact(nq.ptr()) || !PyList_CheckExact(gates_obj.ptr()))
        return nb::object();
    const int64_t n = kit::convert::int64(nq);
    // The two vectors below take 16 bytes per qubit, 256 MiB at this limit of 16,777,216 qubits.
    // Larger circuits go to the steps.
    if (n < 0 || n > (1 << 24))
        return nb::object();
    rd::Gates gates(gates_obj, 0);
    rd::KeyCounts counts;
    int64_t single = 0, two = 0, depth = 0;
    // `level[q]` is the last layer that qubit q takes part in, 0 before its first gate.
    std::vector<int64_t> usage((size_t) n, 0), level((size_t) n, 0);
    bool ok = true;
    // Answers false instead of raising. The steps then meet the same qubit and either accept it,
    // as with 1.0, or raise the proper error.
    auto qubit = [&](PyObject *q, int64_t &v) {
        if (!PyLong_CheckExact(q))
            return false;
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(q, &overflow);
        return !overflow && v >= 0 && v < n;
    };
    rd::scan(
        gates,
        [&](const lumenor::domain::CoreGateFields &f, Py_ssize_t) {
            // The scan goes on after a failure, so the remaining gates are passed over here.
            if (!ok)
                return;
            counts.add(f.gate_type);
            PyObject *t = f.targets.ptr();
            const Py_ssize_t m = PyList_GET_SIZE(t);
            single += m == 1;
            two += m == 2;
            // Controls that are absent or not held in a list count as none.
            PyObject *c = f.controls.is_valid() && PyList_Check(f.controls.ptr()) ? f.controls.ptr()
                                                                                  : nullptr;
            const Py_ssize_t mc = c ? PyList_GET_SIZE(c) : 0;
            int64_t latest = 0, v;
            // Finds the latest layer among the gate's qubits before a level is written. With
            // levels [1, 0], a gate on target 1 with control 0 sees 1 and puts both qubits in
            // layer 2.
            for (Py_ssize_t k = 0; k < m; ++k) {
                if (!qubit(PyList_GET_ITEM(t, k), v)) {
                    ok = false;
                    return;
                }
                ++usage[(size_t) v];
                latest = std::max(latest, level[(size_t) v]);
            }
            // Controls delay the gate and so affect the depth, but they add nothing to the usage
            // counts.
            for (Py_ssize_t k = 0; k < mc; ++k) {
                if (!qubit(PyList_GET_ITEM(c, k), v)) {
                    ok = false;
                    return;
                }
                latest = std::max(latest, level[(size_t) v]);
            }
            if (m + mc == 0)
                return;  // the model's depth passes over a gate without qubits
            // The conversions need no new check, since each of these objects passed `qubit` above.
            for (Py_ssize_t k = 0; k < m; ++k)
                level[(size_t) PyLong_AsLongLong(PyList_GET_ITEM(t, k))] = latest + 1;
            for (Py_ssize_t k = 0; k < mc; ++k)
                level[(size_t) PyLong_AsLongLong(PyList_GET_ITEM(c, k))] = latest + 1;
            depth = std::max(depth, latest + 1);
        },
        [&](nb::handle, Py_ssize_t) { ok = false; });
    // A gate of another kind also clears `ok`. The partial counts are dropped and the caller
    // starts afresh with the steps.
    if (!ok || PyErr_Occurred())
        return nb::object();
    const Py_ssize_t n_gates = PyList_GET_SIZE(gates_obj.ptr());
    nb::object d_obj = nb::int_(depth), n_obj = nb::int_(n_gates);
    nb::dict d;
    // The keys go in in the same order as in `analyze`, so the two routes give dictionaries that
    // also iterate alike.
    d["n_qubits"] = nq;
    d["n_gates"] = n_obj;
    d["depth"] = d_obj;
    d["gate_distribution"] = distribution_dict(counts, single, two);
    d["qubit_utilization"] = utilization_dict(usage);
    d["parallelism_score"] = parallelism_of(d_obj, n_gates, nq);
    d["memory_estimate"] = memory_of(nq, n_gates);
    d["efficiency"] = efficiency_of(n_obj, nq, d_obj);
    return d;
}

// The fused result is used when there is one. Otherwise the three plain figures are read first, so
// a circuit lacking one of them fails before a step runs.
nb::dict analyze(nb::handle self, nb::handle circuit) {
    if (nb::object fused = analyze_in_one_pass(self, circuit); fused.is_valid())
        return nb::borrow<nb::dict>(fused);
    nb::dict d;
    d["n_qubits"] = LUMENOR_GET(circuit, "n_qubits");
    d["n_gates"] = rd::gate_count(circuit);
    d["depth"] = LUMENOR_GET(circuit, "depth");
    // Called by name on `self`, which is how a subclass's step gets its turn; whatever it returns
    // is stored as it is.
    d["gate_distribution"] =
        rd::call_method(self, LUMENOR_INTERN("_analyze_gate_distribution"), circuit);
    d["qubit_utilization"] =
        rd::call_method(self, LUMENOR_INTERN("_analyze_qubit_utilization"), circuit);
    d["parallelism_score"] =
        rd::call_method(self, LUMENOR_INTERN("_estimate_parallelism"), circuit);
    d["memory_estimate"] = rd::call_method(self, LUMENOR_INTERN("_estimate_memory"), circuit);
    d["efficiency"] = rd::call_method(self, LUMENOR_INTERN("_compute_efficiency_metrics"), circuit);
    return d;
}

// Both circuits go through `analyze_circuit` before a difference is taken, so an error in the
// second leaves no partial result.
nb::dict compare(nb::handle self, nb::handle c1, nb::handle c2) {
    nb::object a1 = rd::call_method(self, LUMENOR_INTERN("analyze_circuit"), c1);
    nb::object a2 = rd::call_method(self, LUMENOR_INTERN("analyze_circuit"), c2);
    auto diff = [&](const char *k) { return num(get(a2, k), get(a1, k), PyNumber_Subtract); };
    // The sign is opposite to that of `diff`: going from 10 gates to 8 gives a difference of -2
    // and a reduction of 20.0 percent. A first value of zero gives 0.0, whatever the second is.
    auto reduction = [&](const char *k) -> nb::object {
        nb::object first = get(a1, k), zero = nb::int_(0);
        if (!cmp(first, zero, Py_GT))
            return nb::float_(0.0);
        return num(num(num(first, get(a2, k), PyNumber_Subtract), nb::int_(100), PyNumber_Multiply),
                   first, PyNumber_TrueDivide);
    };
    nb::dict diffs;
    diffs["gate_count_diff"] = diff("n_gates");
    diffs["depth_diff"] = diff("depth");
    diffs["memory_diff"] = diff("memory_estimate");
    diffs["parallelism_diff"] = diff("parallelism_score");
    diffs["gate_reduction_pct"] = reduction("n_gates");
    diffs["depth_reduction_pct"] = reduction("depth");
    nb::dict d;
    d["circuit1"] = a1;
    d["circuit2"] = a2;
    d["differences"] = diffs;
    return d;
}

// The tests are independent and the messages keep this order. An empty circuit with 2 qubits gets
// three: low parallelism, 2 idle qubits and uneven use, since its score and uniformity are both
// 0.0.
nb::list suggestions(nb::handle self, nb::handle circuit) {
    nb::object a = rd::call_method(self, LUMENOR_INTERN("analyze_circuit"), circuit);
    nb::list out;
    auto add = [&](const std::string &s) { out.append(nb::str(s.c_str())); };
    nb::object util = get(a, "qubit_utilization"), dist = get(a, "gate_distribution"),
               eff = get(a, "efficiency");
    // The limits are strict throughout, so a score of exactly 0.3 adds nothing.
    if (cmp(get(a, "parallelism_score"), nb::float_(0.3), Py_LT))
        add("Low parallelism detected. Consider reordering gates to increase parallel execution.");
    nb::object idle = get(util, "idle_qubits");
    if (cmp(idle, nb::int_(0), Py_GT))
        add(kit::format("{}", idle) + " idle qubits detected. Consider reducing circuit width.");
    if (cmp(get(util, "utilization_uniformity"), nb::float_(0.5), Py_LT))
        add("Uneven qubit utilization. Some qubits are used much more than others.");
    // A ratio above 0.5 means fewer than two gates per layer on average.
    if (cmp(get(eff, "depth_to_gates_ratio"), nb::float_(0.5), Py_GT))
        add("High depth-to-gates ratio. Circuit may benefit from gate commutation optimizations.");
    // Compares the plain counts, so 3 against 3 adds nothing.
    if (cmp(get(dist, "two_qubit_gates"), get(dist, "single_qubit_gates"), Py_GT))
        add("High ratio of two-qubit gates. These are typically more expensive to execute.");
    // The limit is a decimal gigabyte. The amplitudes alone cross it at 26 qubits, where
    // 1,073,741,824 bytes print as 1.07 GB; 25 qubits need about half of that.
    nb::object mem = get(a, "memory_estimate"), limit = nb::float_(1e9);
    if (cmp(mem, limit, Py_GT))
        add("Large memory requirement (" +
            kit::format("{:.2f}", num(mem, limit, PyNumber_TrueDivide)) +
            " GB). Consider circuit splitting.");
    return out;
}

}  // namespace
}  // namespace lumenor::profiling

using namespace lumenor::profiling;

LUMENOR_MODULE(m) {
    m.doc() = "Static performance analysis of circuits: gate mix, qubit utilisation, parallelism,\n"
              "memory, efficiency ratios, comparisons and optimisation suggestions.";
    // Has to run before the circuit class is read from the module below.
    load_profiling_names(m);

    kit::RecordBuilder(m, "PerformanceMetrics")
        .doc("Performance metrics for circuit analysis.")
        .field("execution_time", kit::Kind::real)
        .field("memory_estimate", kit::Kind::integer)
        .field("gate_efficiency", kit::Kind::real)
        .field("qubit_utilization", kit::Kind::real)
        .field("parallelism_score", kit::Kind::real)
        .finish();

    using Circuit = kit::Any<"circuit">;
    // The reference is released on purpose, so the static pointer stays valid after this function
    // ends.
    circuit_class = nb::object(m.attr("UnifiedCircuit")).release().ptr();
    model_depth = kit::OwnMethod(circuit_class, "depth");
    nb::object analyzer =
        kit::ClassBuilder(m, "PerformanceAnalyzer")
            .doc("Analyzer for quantum circuit performance characteristics.")
            .def("__init__",
                 [](nb::handle self, kit::Float<"tolerance", 1e-10> tolerance) {
                     LUMENOR_SET(self, "tolerance", nb::float_(tolerance.value));
                     LUMENOR_SET(self, "metrics_history", nb::list());
                 })
            .def(
                "analyze_circuit",
                [](nb::handle self, Circuit c) { return analyze(self, c.object); }, kit::plain,
                "Counts, depth, gate distribution, qubit utilisation, parallelism, memory and "
                "efficiency.")
            .def(
                "_analyze_gate_distribution",
                [](nb::handle, Circuit c) { return gate_distribution(c.object); }, kit::plain,
                "Gate counts by kind, single- and two-qubit counts and their ratio.")
            .def(
                "_analyze_qubit_utilization",
                [](nb::handle, Circuit c) { return qubit_utilization(c.object); }, kit::plain,
                "Gates per qubit (targets), idle qubits and the uniformity of use.")
            .def(
                "_estimate_parallelism",
                [](nb::handle, Circuit c) { return parallelism(c.object); }, kit::plain,
                "Gates per layer over the qubit count, at most 1.0.")
            .def(
                "_estimate_memory", [](nb::handle, Circuit c) { return memory(c.object); },
                kit::plain, "Bytes: 16 per amplitude of 2**n_qubits plus 100 per gate.")
            .def(
                "_compute_efficiency_metrics",
                [](nb::handle, Circuit c) { return efficiency(c.object); }, kit::plain,
                "Gates per qubit and per layer, depth per gate and sparsity.")
            .def(
                "compare_circuits",
                [](nb::handle self, kit::Any<"circuit1"> a, kit::Any<"circuit2"> b) {
                    return compare(self, a.object, b.object);
                },
                kit::plain, "Both analyses and their differences (second minus first).")
            .def(
                "suggest_optimizations",
                [](nb::handle self, Circuit c) { return suggestions(self, c.object); }, kit::plain,
                "Fixed suggestions for the weaknesses the analysis shows.")
            .finish();
    // Taken once the class is finished, as the methods do not exist before. These records are what
    // the fused route compares an analyzer's steps with.
    for (int k = 0; k < 5; ++k)
        steps[k] = kit::OwnMethod(analyzer, step_names[k]);

    kit::def(
        m, "analyze_performance",
        [](Circuit c) {
            // The class is looked up among the module's names at the time of the call, so a
            // replacement installed there is the one used.
            nb::object a = rd::call(rd::global(LUMENOR_INTERN("PerformanceAnalyzer")));
            return rd::call_method(a, LUMENOR_INTERN("analyze_circuit"), c.object);
        },
        kit::plain, "PerformanceAnalyzer().analyze_circuit(circuit).");
}
