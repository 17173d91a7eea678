// Structure metrics of one circuit: entangling gates and their share, a parallelism score,
// parallel layers by earliest start, the critical path, per-qubit use and idle gaps, and the
// qubit pairs that must interact.
//
// A gate's qubit list is its targets followed by its controls (when they test true). The
// entangling count and the layers are kept from their first computation on; everything else
// is read afresh. Operations reach one another, and `compute_circuit_depth`, through Python
// look-ups.
#include "lumenor/domain/circuit_read.hpp"

#include <algorithm>
#include <vector>

namespace nb = nanobind;
namespace kit = lumenor::kit;
namespace rd = lumenor::domain::read;

namespace lumenor::analysis {
namespace {

// The attribute is read again at each use. Assigning another circuit therefore changes the
// uncached metrics at once, while a count or layer list already kept still describes the former
// circuit.
nb::object circuit_of(nb::handle self) { return LUMENOR_GET(self, "circuit"); }
nb::object size_of(nb::handle v);

// The function is looked up by name at call time, so replacing the module attribute changes the
// depth used here. That is why summary_in_one_pass compares the current global with own_depth
// before it skips this call.
nb::object depth_of(nb::handle circuit) {
    return rd::call(rd::global(LUMENOR_INTERN("compute_circuit_depth")), circuit);
}

bool is_zero(nb::handle v) {
    nb::object zero = nb::int_(0);
    return kit::check(PyObject_RichCompareBool(v.ptr(), zero.ptr(), Py_EQ)) == 1;
}

// None marks "not computed yet", so a count of 0 is kept like any other. The result is stored
// after the whole scan; a scan that raises leaves None behind and the next call starts over.
nb::object entangling(nb::handle self) {
    nb::object cached = LUMENOR_GET(self, "_entangling_gates");
    if (!cached.is_none())
        return cached;
    rd::Gates gates(circuit_of(self));
    int64_t n = 0;
    rd::scan(
        gates,
        [&](const lumenor::domain::CoreGateFields &f, Py_ssize_t) {
            // The condition adds 0 or 1, so a gate with several targets and controls as well still
            // counts once.
            n += PyList_GET_SIZE(f.targets.ptr()) > 1 || rd::core_controls(f);
        },
        [&](nb::handle gate, Py_ssize_t) {
            if (rd::target_count(gate) > 1 || rd::controls_if_any(gate).is_valid())
                ++n;
        });
    nb::object v = nb::int_(n);
    LUMENOR_SET(self, "_entangling_gates", v);
    return v;
}

nb::list layers_from_steps(const std::vector<int64_t> &step);

// Greedy earliest-start scheduling: a gate lands one step after the latest gate that shares a
// qubit with it. Gates on (0), (1), (0,1), (2) get steps 1, 1, 2, 1, which gives the layers [[0,
// 1, 3], [2]].
nb::object layers(nb::handle self) {
    nb::object cached = LUMENOR_GET(self, "_parallel_layers");
    if (!cached.is_none())
        return cached;
    nb::object circuit = circuit_of(self);
    nb::object gates_obj = LUMENOR_GET(circuit, "gates");
    // Without gates the empty list is stored as well, and n_qubits is not read, so a bad qubit
    // count goes unnoticed on this path.
    if (!kit::truthy(gates_obj)) {
        nb::list empty;
        LUMENOR_SET(self, "_parallel_layers", empty);
        return nb::object(empty);
    }
    rd::Gates gates(std::move(gates_obj), 0);
    const Py_ssize_t n = rd::list_size(LUMENOR_GET(circuit, "n_qubits"));
    // avail[p] is the step of the last gate placed on qubit p, with 0 for a qubit not used yet.
    // step[i] is the step of gate i, starting at 1.
    std::vector<int64_t> avail((size_t) n, 0), step;
    std::vector<Py_ssize_t> pos;
    step.reserve((size_t) gates.size());
    // The maximum over all the gate's qubits must be known before avail is written, hence two
    // loops. A qubit listed twice does no harm, because both writes store the same latest + 1.
    auto place = [&] {
        // A gate without qubits has no start time, and pos[0] below would read past the end. The
        // message is the one Python's own max() gives for an empty sequence.
        if (pos.empty())
            kit::raise_value_error("max() arg is an empty sequence");
        int64_t latest = avail[(size_t) pos[0]];
        for (Py_ssize_t p : pos)
            latest = std::max(latest, avail[(size_t) p]);
        for (Py_ssize_t p : pos)
            avail[(size_t) p] = latest + 1;
        step.push_back(latest + 1);
    };
    rd::scan_qubits(gates, [&](const std::vector<PyObject *> &qs, Py_ssize_t) {
        // pos is shared with place and reused for the next gate to save allocations, so it must be
        // emptied first or the previous gate's qubits would delay this one.
        pos.clear();
        for (PyObject *q : qs)
            pos.push_back(rd::list_index(q, n));
        place();
    });
    nb::list out = layers_from_steps(step);
    // The stored list and the returned list are one object. A caller who edits it also changes
    // what later calls return and the layer count in the summary.
    LUMENOR_SET(self, "_parallel_layers", out);
    return nb::object(out);
}

/// Gate indices grouped by time step (1, 2, ...), ascending within each layer.
nb::list layers_from_steps(const std::vector<int64_t> &step) {
    // The highest step is the number of layers. No layer comes out empty, since a gate at step s >
    // 1 was pushed there by another gate at step s - 1.
    int64_t count = step.empty() ? 0 : *std::max_element(step.begin(), step.end());
    // Counting sort in two passes: first the size of each layer, so that its list can be created
    // at full length, then the indices.
    std::vector<Py_ssize_t> sizes((size_t) count, 0);
    for (int64_t s : step)
        ++sizes[(size_t) (s - 1)];
    // PyList_New leaves the slots null and PyList_SET_ITEM takes over the reference without
    // releasing an old value. Each slot must therefore be filled exactly once before the list is
    // handed out; the sizes counted above ensure this.
    nb::list out = nb::steal<nb::list>(kit::check(PyList_New((Py_ssize_t) count)));
    for (int64_t l = 0; l < count; ++l)
        PyList_SET_ITEM(out.ptr(), (Py_ssize_t) l, kit::check(PyList_New(sizes[(size_t) l])));
    // From here on sizes[l] is the next free slot of layer l. With steps 1, 1, 2, 1 the sizes were
    // 3 and 1, and gate 3 goes into slot 2 of the first layer.
    std::fill(sizes.begin(), sizes.end(), 0);
    for (size_t i = 0; i < step.size(); ++i) {
        size_t l = (size_t) (step[i] - 1);
        PyList_SET_ITEM(PyList_GET_ITEM(out.ptr(), (Py_ssize_t) l), sizes[l]++,
                        kit::check(PyLong_FromSize_t(i)));
    }
    return out;
}

nb::dict usage_dict(const std::vector<int64_t> &counts, const std::vector<int64_t> &idle,
                    nb::handle n_obj);

// Idle time is measured in positions in the gate list, not in parallel layers. A qubit used by
// gates 0, 3 and 4 has a count of 3 and an idle time of 2 + 0 = 2. Gates before its first use and
// after its last one add nothing.
nb::dict qubit_usage(nb::handle circuit) {
    rd::Gates gates(LUMENOR_GET(circuit, "gates"), 0);
    nb::object n_obj = LUMENOR_GET(circuit, "n_qubits");
    const Py_ssize_t n = rd::list_size(n_obj);
    // last holds the index of the qubit's previous gate. It starts at -1 because 0 is a valid gate
    // index.
    std::vector<int64_t> counts((size_t) n, 0), idle((size_t) n, 0), last((size_t) n, -1);
    auto use = [&](PyObject *q, int64_t s) {
        size_t p = (size_t) rd::list_index(q, n);
        ++counts[p];
        if (last[p] >= 0)
            idle[p] += s - last[p] - 1;
        last[p] = s;
    };
    rd::scan_qubits(gates, [&](const std::vector<PyObject *> &qs, Py_ssize_t s) {
        for (PyObject *q : qs)
            use(q, s);
    });
    return usage_dict(counts, idle, n_obj);
}

nb::dict usage_dict(const std::vector<int64_t> &counts, const std::vector<int64_t> &idle,
                    nb::handle n_obj) {
    auto to_list = [](const std::vector<int64_t> &v) {
        nb::list l = nb::steal<nb::list>(kit::check(PyList_New((Py_ssize_t) v.size())));
        for (size_t i = 0; i < v.size(); ++i)
            PyList_SET_ITEM(l.ptr(), (Py_ssize_t) i, kit::check(PyLong_FromLongLong(v[i])));
        return l;
    };
    int64_t active = 0;
    for (int64_t c : counts)
        active += c > 0;
    nb::dict d;
    d["gate_counts_per_qubit"] = to_list(counts);
    d["idle_time_per_qubit"] = to_list(idle);
    // The circuit's own n_qubits object is passed through, not the converted count, so its Python
    // type is kept.
    d["total_qubits"] = n_obj;
    d["active_qubits"] = active;
    return d;
}

/// (a, b) ordered by value.
nb::object ordered_pair(PyObject *a, PyObject *b) {
    bool swap;
    // Exact ints are compared in C for speed. On overflow the conversion returns -1 and sets the
    // flag without raising, so x and y mean nothing then and Python's comparison decides instead.
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
        int oa = 0, ob = 0;
        long long x = PyLong_AsLongLongAndOverflow(a, &oa),
                  y = PyLong_AsLongLongAndOverflow(b, &ob);
        swap = (oa || ob) ? kit::check(PyObject_RichCompareBool(b, a, Py_LT)) == 1 : y < x;
    } else {
        // Other types, including bool and int subclasses, are ordered by their own "<", which may
        // run Python code or raise.
        swap = kit::check(PyObject_RichCompareBool(b, a, Py_LT)) == 1;
    }
    // PyTuple_Pack takes its own references, so a and b may be borrowed from the gate's lists.
    // Equal values are not swapped.
    return nb::steal(kit::check(swap ? PyTuple_Pack(2, b, a) : PyTuple_Pack(2, a, b)));
}

// A gate with exactly two targets yields that one pair and its controls are ignored. Otherwise
// each control is paired with each target: targets [2] with controls [0, 1] give (0, 2) and (1,
// 2). Targets are not paired among themselves in that case, so three targets without controls give
// nothing.
nb::object connectivity(nb::handle circuit) {
    rd::Gates gates(circuit);
    nb::object pairs = nb::steal(kit::check(PySet_New(nullptr)));
    // Pairs of small qubit numbers are collected by value and made into tuples once.
    std::vector<uint8_t> seen;
    std::vector<std::pair<int64_t, int64_t>> found;
    constexpr int64_t small = 1024;
    auto add = [&](PyObject *a, PyObject *b) {
        if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
            int oa = 0, ob = 0;
            long long x = PyLong_AsLongLongAndOverflow(a, &oa),
                      y = PyLong_AsLongLongAndOverflow(b, &ob);
            // Both bounds matter, since the values index the table directly. A pair that fails
            // here takes the slower route through ordered_pair and the set.
            if (!oa && !ob && x >= 0 && y >= 0 && x < small && y < small) {
                if (y < x)
                    std::swap(x, y);
                // The table has 1024 * 1024 one-byte marks, so it is allocated when the first
                // small pair turns up and not for circuits without one.
                if (seen.empty())
                    seen.assign((size_t) (small * small), 0);
                // With x <= y < 1024 the slot is unique to the pair: (3, 5) and (5, 3) both map to
                // 3 * 1024 + 5 = 3077.
                uint8_t &mark = seen[(size_t) (x * small + y)];
                if (!mark) {
                    mark = 1;
                    found.emplace_back(x, y);
                }
                return;
            }
        }
        // Duplicates on this route are dropped by the set itself. It compares tuples by value, so
        // a pair that equals one in found also ends up in the result once.
        nb::object p = ordered_pair(a, b);
        kit::check(PySet_Add(pairs.ptr(), p.ptr()));
    };
    auto gate_pairs = [&](nb::handle ts, nb::handle cs) {
        const Py_ssize_t m = PySequence_Fast_GET_SIZE(ts.ptr());
        if (m == 2) {
            add(PySequence_Fast_GET_ITEM(ts.ptr(), 0), PySequence_Fast_GET_ITEM(ts.ptr(), 1));
            return;
        }
        if (!cs.is_valid() || m == 0)
            return;
        for (Py_ssize_t a = 0; a < PySequence_Fast_GET_SIZE(cs.ptr()); ++a)
            for (Py_ssize_t b = 0; b < m; ++b)
                add(PySequence_Fast_GET_ITEM(cs.ptr(), a), PySequence_Fast_GET_ITEM(ts.ptr(), b));
    };
    rd::scan(
        gates,
        [&](const lumenor::domain::CoreGateFields &f, Py_ssize_t) {
            // With two targets the controls would not be used, so they are not even read. The
            // general path below applies the same rule; keep both in step with gate_pairs.
            PyObject *c = PyList_GET_SIZE(f.targets.ptr()) == 2 ? nullptr : rd::core_controls(f);
            gate_pairs(f.targets, c ? nb::handle(c) : nb::handle());
        },
        [&](nb::handle gate, Py_ssize_t) {
            nb::object t = rd::targets(gate);
            nb::object ts = rd::stable_seq(t, "targets must be iterable");
            // cs is declared outside the branch so that it still owns the controls while
            // gate_pairs works on borrowed items. Left empty, it tells gate_pairs that there are
            // no controls.
            nb::object cs;
            if (PySequence_Fast_GET_SIZE(ts.ptr()) != 2) {
                nb::object c = rd::controls_if_any(gate);
                if (c.is_valid())
                    cs = rd::stable_seq(c, "controls must be iterable");
            }
            gate_pairs(ts, cs);
        });
    for (auto &[x, y] : found) {
        nb::object p = nb::make_tuple(x, y);
        kit::check(PySet_Add(pairs.ptr(), p.ptr()));
    }
    return pairs;
}

// These names must match the methods defined on the class below, and the 7 in own_ops and in the
// module's closing loop must match their number. An operation that summary starts to use belongs
// here too, or an override of it would be bypassed by the one-pass route.
const char *const metric_ops[] = {
    "count_entangling_gates",           "compute_entanglement_measure",
    "compute_parallelism_score",        "find_parallel_layers",
    "compute_critical_path_length",     "analyze_qubit_usage",
    "compute_connectivity_requirements"};
kit::OwnMethod own_ops[7];
nb::handle own_depth;  ///< complexity's compute_circuit_depth
PyObject *circuit_class = nullptr;

/// The summary in one pass over the gates, for the model's own circuit of the model's own gates
/// with qubits in range, while every operation is the class's own and `compute_circuit_depth`
/// the module's own: the same dictionary and cache fills as the operations one by one give.
/// Null when any condition fails (the operations then run one by one and raise what they raise).
nb::object summary_in_one_pass(nb::handle self) {
    // One overridden operation is enough to give up, because the single pass would not call it and
    // its result would be missing from the summary.
    for (const kit::OwnMethod &own : own_ops)
        if (!own.is_own(self))
            return nb::object();
    if (rd::global(LUMENOR_INTERN("compute_circuit_depth")).ptr() != own_depth.ptr())
        return nb::object();
    nb::object circuit = circuit_of(self);
    // The type must match exactly. A subclass may compute its attributes differently, so it goes
    // through the separate operations.
    if (Py_TYPE(circuit.ptr()) != (PyTypeObject *) circuit_class)
        return nb::object();
    nb::object nq = LUMENOR_GET(circuit, "n_qubits");
    nb::object gates_obj = LUMENOR_GET(circuit, "gates");
    // An empty gate list is left to the separate operations, which answer 0.0 for the two ratios.
    // Past this point total is at least 1 and the divisions below cannot fail on zero.
    if (!PyLong_CheckExact(nq.ptr()) || !PyList_CheckExact(gates_obj.ptr()) ||
        PyList_GET_SIZE(gates_obj.ptr()) == 0)
        return nb::object();
    const int64_t n = kit::convert::int64(nq);
    constexpr int64_t small = 1024;
    // The limit keeps the n * n table of pair marks to at most 1024 * 1024 bytes.
    if (n <= 0 || n > small)
        return nb::object();
    rd::Gates gates(gates_obj, 0);
    const Py_ssize_t n_gates = gates.size();
    std::vector<int64_t> avail((size_t) n, 0), step, counts((size_t) n, 0), idle((size_t) n, 0),
        last((size_t) n, -1);
    step.reserve((size_t) n_gates);
    std::vector<uint8_t> seen((size_t) (n * n), 0);
    int64_t entangling = 0, pairs = 0;
    bool ok = true;
    // Holds one gate's qubits, targets first and controls from index mt on. The size check in the
    // scan must come before the loop that fills it.
    int64_t qs[64];
    // Accepts exact ints in 0..n-1 and nothing else, since the results index the vectors directly.
    // Whatever it refuses, such as a bool or a negative number, is left to the general path.
    auto value = [&](PyObject *q, int64_t &v) {
        if (!PyLong_CheckExact(q))
            return false;
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(q, &overflow);
        return !overflow && v >= 0 && v < n;
    };
    // Counts unordered pairs without building tuples: only the first sighting of a pair finds its
    // mark at 0. The total equals the size of the set that connectivity would return.
    auto pair = [&](int64_t a, int64_t b) {
        if (b < a)
            std::swap(a, b);
        uint8_t &mark = seen[(size_t) (a * n + b)];
        pairs += !mark;
        mark = 1;
    };
    rd::scan(
        gates,
        [&](const lumenor::domain::CoreGateFields &f, Py_ssize_t i) {
            // The scan goes on after a failure, so the remaining gates are skipped here. The
            // half-filled totals are dropped after the scan.
            if (!ok)
                return;
            PyObject *t = f.targets.ptr();
            PyObject *c = rd::core_controls(f);
            const Py_ssize_t mt = PyList_GET_SIZE(t), mc = c ? PyList_GET_SIZE(c) : 0;
            // A gate without qubits is refused so that the general path can deal with it, and more
            // than 64 qubits would overrun qs.
            if (mt + mc == 0 || mt + mc > 64 || (c && !PyList_Check(c))) {
                ok = false;
                return;
            }
            for (Py_ssize_t k = 0; k < mt + mc; ++k)
                if (!value(k < mt ? PyList_GET_ITEM(t, k) : PyList_GET_ITEM(c, k - mt), qs[k])) {
                    ok = false;
                    return;
                }
            entangling += mt > 1 || mc > 0;
            // Merges the work of layers and qubit_usage for one gate. As in place, avail is
            // written in a second loop, once latest covers all the gate's qubits.
            int64_t latest = avail[(size_t) qs[0]];
            for (Py_ssize_t k = 0; k < mt + mc; ++k) {
                const size_t p = (size_t) qs[k];
                latest = std::max(latest, avail[p]);
                ++counts[p];
                if (last[p] >= 0)
                    idle[p] += i - last[p] - 1;
                last[p] = i;
            }
            for (Py_ssize_t k = 0; k < mt + mc; ++k)
                avail[(size_t) qs[k]] = latest + 1;
            step.push_back(latest + 1);
            // The same pair rule as gate_pairs in connectivity; a change to one must be made in
            // the other, or the summary would depend on which route ran.
            if (mt == 2)
                pair(qs[0], qs[1]);
            else if (mc > 0 && mt > 0)
                for (Py_ssize_t a = 0; a < mc; ++a)
                    for (Py_ssize_t b = 0; b < mt; ++b)
                        pair(qs[mt + a], qs[b]);
        },
        [&](nb::handle, Py_ssize_t) { ok = false; });
    if (!ok || PyErr_Occurred())
        return nb::object();
    // The latest step in use is the depth of this schedule. It stands in for a call to
    // compute_circuit_depth, which is why that function had to be the module's own.
    const int64_t depth = *std::max_element(avail.begin(), avail.end());
    nb::object total = nb::int_(n_gates);
    // A value already kept wins over the one just counted, as it would with
    // count_entangling_gates, even if the gates have changed since. The caches are written only
    // here, after the scan has succeeded, so a refused pass leaves them untouched.
    nb::object ent = LUMENOR_GET(self, "_entangling_gates");
    if (ent.is_none()) {
        ent = nb::int_(entangling);
        LUMENOR_SET(self, "_entangling_gates", ent);
    }
    nb::object layers = LUMENOR_GET(self, "_parallel_layers");
    if (layers.is_none()) {
        layers = layers_from_steps(step);
        LUMENOR_SET(self, "_parallel_layers", layers);
    }
    nb::object one = nb::float_(1.0), d_obj = nb::int_(depth);
    nb::dict d;
    d["total_gates"] = total;
    d["entangling_gates"] = ent;
    d["entanglement_measure"] = nb::steal(kit::check(PyNumber_TrueDivide(ent.ptr(), total.ptr())));
    // Four gates on (0), (1), (0,1), (2) have depth 2, so the score is 1.0 - 2/4 = 0.5. At least
    // one gate was placed, so depth is 1 or more and the zero-depth case of
    // compute_parallelism_score cannot arise.
    d["parallelism_score"] = nb::steal(kit::check(PyNumber_Subtract(
        one.ptr(), nb::steal(kit::check(PyNumber_TrueDivide(d_obj.ptr(), total.ptr()))).ptr())));
    d["critical_path_length"] = d_obj;
    d["qubit_usage"] = usage_dict(counts, idle, nq);
    d["connectivity_requirements"] = pairs;
    d["parallel_layers"] = size_of(layers);
    return d;
}

nb::object size_of(nb::handle v) { return nb::int_(kit::py_len(v)); }

}  // namespace
}  // namespace lumenor::analysis

using namespace lumenor::analysis;

LUMENOR_MODULE(m) {
    m.doc() = "Structure metrics of circuits: entangling gates, parallelism, parallel layers,\n"
              "critical path, qubit usage and connectivity requirements.";
    m.attr("np") = nb::module_::import_("numpy");
    rd::load_core_model(m);
    // Stored as a module attribute because depth_of finds it by that name. The reference taken at
    // the end of this function records the original for later comparison.
    m.attr("compute_circuit_depth") =
        nb::module_::import_("lumenor.analysis.complexity").attr("compute_circuit_depth");

    using Circuit = kit::Any<"circuit">;
    nb::object cls =
        kit::ClassBuilder(m, "CircuitMetrics")
            .doc("Structure metrics of one circuit. The entangling count and the parallel layers "
                 "are\n"
                 "kept from their first computation on.")
            .def("__init__",
                 [](nb::handle self, Circuit circuit) {
                     // The circuit is stored as given and nothing is computed yet. Running
                     // __init__ again resets both caches to None.
                     LUMENOR_SET(self, "circuit", circuit.object);
                     LUMENOR_SET(self, "_entangling_gates", nb::none());
                     LUMENOR_SET(self, "_parallel_layers", nb::none());
                 })
            .def(
                "count_entangling_gates", [](nb::handle self) { return entangling(self); },
                kit::plain, "The number of gates with more than one target or with controls; kept.")
            .def(
                "compute_entanglement_measure",
                [](nb::handle self) -> nb::object {
                    // The gate count is checked first, so a circuit without gates returns 0.0
                    // without calling count_entangling_gates or filling its cache.
                    Py_ssize_t n = rd::gate_count(circuit_of(self));
                    if (n == 0)
                        return nb::float_(0.0);
                    // Called through the instance and not as entangling(self), so that a
                    // subclass's own count_entangling_gates is used.
                    nb::object count =
                        rd::call_method(self, LUMENOR_INTERN("count_entangling_gates"));
                    nb::object total = nb::int_(n);
                    return nb::steal(kit::check(PyNumber_TrueDivide(count.ptr(), total.ptr())));
                },
                kit::plain, "The share of entangling gates among all gates; 0.0 without gates.")
            .def(
                "compute_parallelism_score",
                [](nb::handle self) -> nb::object {
                    nb::object circuit = circuit_of(self);
                    Py_ssize_t n = rd::gate_count(circuit);
                    if (n == 0)
                        return nb::float_(0.0);
                    nb::object d = depth_of(circuit);
                    // A depth of zero in spite of gates yields 0.0; the formula below would give
                    // 1.0.
                    if (is_zero(d))
                        return nb::float_(0.0);
                    nb::object total = nb::int_(n), one = nb::float_(1.0);
                    nb::object ratio =
                        nb::steal(kit::check(PyNumber_TrueDivide(d.ptr(), total.ptr())));
                    return nb::steal(kit::check(PyNumber_Subtract(one.ptr(), ratio.ptr())));
                },
                kit::plain, "1 - depth / gates; 0.0 without gates.")
            .def(
                "find_parallel_layers", [](nb::handle self) { return layers(self); }, kit::plain,
                "Gate indices grouped by earliest time step; kept (the same list at every call).")
            .def(
                "compute_critical_path_length",
                [](nb::handle self) { return rd::int_result(depth_of(circuit_of(self))); },
                kit::plain, "compute_circuit_depth of the circuit.")
            .def(
                "analyze_qubit_usage",
                [](nb::handle self) { return qubit_usage(circuit_of(self)); }, kit::plain,
                "Gate counts and idle gaps per qubit, the qubit count and the active qubits.")
            .def(
                "compute_connectivity_requirements",
                [](nb::handle self) { return connectivity(circuit_of(self)); }, kit::plain,
                "The set of qubit pairs (a, b), a <= b, that some gate makes interact.")
            .def(
                "summary",
                [](nb::handle self) -> nb::object {
                    // A null result means that the shortcut does not apply, not that the summary
                    // failed. The operations below then start from the beginning.
                    if (nb::object fused = summary_in_one_pass(self); fused.is_valid())
                        return fused;
                    nb::dict d;
                    d["total_gates"] = rd::gate_count(circuit_of(self));
                    // This call fills the cache that compute_entanglement_measure reads next, so
                    // the class's own methods scan the gates for this count once.
                    d["entangling_gates"] =
                        rd::call_method(self, LUMENOR_INTERN("count_entangling_gates"));
                    d["entanglement_measure"] =
                        rd::call_method(self, LUMENOR_INTERN("compute_entanglement_measure"));
                    d["parallelism_score"] =
                        rd::call_method(self, LUMENOR_INTERN("compute_parallelism_score"));
                    d["critical_path_length"] =
                        rd::call_method(self, LUMENOR_INTERN("compute_critical_path_length"));
                    d["qubit_usage"] = rd::call_method(self, LUMENOR_INTERN("analyze_qubit_usage"));
                    // The summary holds only the number of pairs and, below, of layers; the
                    // collections themselves come from the separate operations.
                    d["connectivity_requirements"] = size_of(
                        rd::call_method(self, LUMENOR_INTERN("compute_connectivity_requirements")));
                    d["parallel_layers"] =
                        size_of(rd::call_method(self, LUMENOR_INTERN("find_parallel_layers")));
                    return d;
                },
                kit::plain, "All the metrics in one new dictionary.")
            .finish();

    // Builds the module-level form of a method. The returned function keeps just the pointer op,
    // so op must outlive the module; the string literals passed here do. Each call makes a new
    // metrics object, so no cached value carries over from one call to the next.
    auto via = [](const char *op) {
        return [op](Circuit circuit) {
            nb::object metrics =
                rd::call(rd::global(LUMENOR_INTERN("CircuitMetrics")), circuit.object);
            nb::object name = nb::steal(kit::check(PyUnicode_InternFromString(op)));
            return rd::call_method(metrics, name.ptr());
        };
    };
    kit::def(m, "compute_entanglement_measure", via("compute_entanglement_measure"), kit::plain,
             "CircuitMetrics(circuit).compute_entanglement_measure().");
    kit::def(m, "compute_parallelism_score", via("compute_parallelism_score"), kit::plain,
             "CircuitMetrics(circuit).compute_parallelism_score().");
    // Written out instead of using via because the result has to pass through rd::int_result.
    kit::def(
        m, "compute_critical_path_length",
        [](Circuit circuit) {
            nb::object metrics =
                rd::call(rd::global(LUMENOR_INTERN("CircuitMetrics")), circuit.object);
            return rd::int_result(
                rd::call_method(metrics, LUMENOR_INTERN("compute_critical_path_length")));
        },
        kit::plain, "CircuitMetrics(circuit).compute_critical_path_length().");
    kit::def(m, "analyze_circuit_structure", via("summary"), kit::plain,
             "CircuitMetrics(circuit).summary().");
    // Must run after finish(), when the class has its methods, and while they are still the
    // original ones: this records what is_own later compares against.
    for (int k = 0; k < 7; ++k)
        own_ops[k] = kit::OwnMethod(cls, metric_ops[k]);
    // release() gives up ownership without dropping the reference, so both objects stay alive for
    // good. The pointer comparisons in summary_in_one_pass rely on that, since the address of a
    // freed object could be reused by another.
    own_depth = nb::object(m.attr("compute_circuit_depth")).release();
    circuit_class = nb::object(m.attr("UnifiedCircuit")).release().ptr();
}
