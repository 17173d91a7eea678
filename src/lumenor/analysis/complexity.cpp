// Size and depth figures of a circuit: gate counts by kind, the circuit depth (as-soon-as-
// possible layering over targets and controls), width, T count and T-depth, CNOT count and
// CNOT depth, single- and two-qubit counts, and their summary.
//
// `CircuitComplexity` keeps the counts, the depth, the T-depth and the CNOT depth from their
// first request on (a cached 0 stays cached, nothing is invalidated): a changed circuit needs
// a new analyser. Its operations reach one another and the module functions through Python
// look-ups, so subclasses and replaced module globals are seen.
#include "lumenor/domain/circuit_read.hpp"

#include <algorithm>
#include <vector>

namespace nb = nanobind;
namespace kit = lumenor::kit;
namespace rd = lumenor::domain::read;
using Kind = lumenor::core::GateKind;

namespace lumenor::analysis {
namespace {

/// compute_circuit_depth: each gate one layer after the latest gate on any of its qubits.
nb::object circuit_depth(nb::handle circuit) {
    // The attribute is read once and then moved into rd::Gates. A falsy gates value returns 0
    // before n_qubits is touched, so a circuit with no gates and no qubits gives 0 instead of
    // reaching the empty-level error at the end.
    nb::object gates_obj = LUMENOR_GET(circuit, "gates");
    if (!kit::truthy(gates_obj))
        return nb::int_(0);
    rd::Gates gates(std::move(gates_obj), 0);
    const Py_ssize_t n = rd::list_size(LUMENOR_GET(circuit, "n_qubits"));
    // level[q] is the last layer in use on qubit q, 0 while it is untouched. With three qubits and
    // gates on (0), (0, 1) and (2), the levels go 1,0,0 then 2,2,0 then 2,2,1, so the depth is 2.
    std::vector<int64_t> level((size_t) n, 0);
    std::vector<Py_ssize_t> pos;
    // Works in two passes because the new layer depends on the old level of every qubit of the
    // gate. Writing during the first pass would let a qubit listed twice push the gate up by two
    // layers instead of one.
    auto place = [&] {
        // A gate without qubits has no layer to follow, so it raises ValueError with the text of
        // Python's max(); without this test pos[0] would read an empty vector.
        if (pos.empty())
            kit::raise_value_error("max() arg is an empty sequence");
        int64_t earliest = level[(size_t) pos[0]];
        for (Py_ssize_t p : pos)
            earliest = std::max(earliest, level[(size_t) p]);
        for (Py_ssize_t p : pos)
            level[(size_t) p] = earliest + 1;
    };
    rd::scan_qubits(gates, [&](const std::vector<PyObject *> &qs, Py_ssize_t) {
        pos.clear();
        // All positions are resolved before place() runs, and place() indexes level without a
        // bounds check, so it relies on rd::list_index to yield only positions from 0 to n-1.
        for (PyObject *q : qs)
            pos.push_back(rd::list_index(q, n));
        place();
    });
    // Reached with zero qubits but a truthy gates value. max_element would then return end(),
    // which must not be dereferenced.
    if (level.empty())
        kit::raise_value_error("max() arg is an empty sequence");
    return nb::int_(*std::max_element(level.begin(), level.end()));
}

/// The depth of the gates of one kind over their targets alone.
nb::object kind_depth(nb::handle circuit, nb::handle want) {
    rd::Gates gates(circuit);
    // Holds owning references, since each gate object is released at the end of its loop pass
    // while its targets are needed later.
    std::vector<nb::object> placed;  // the targets of the gates of that kind, in order
    for (Py_ssize_t i = 0; i < gates.size(); ++i) {
        nb::object gate = gates.at(i);
        nb::object type = rd::gate_type(gate);
        if (rd::kind_equals(type.ptr(), want.ptr()))
            placed.push_back(rd::targets(gate));
    }
    // Decided before n_qubits is read, so a circuit without a gate of the wanted kind gives 0
    // whatever its width.
    if (placed.empty())
        return nb::int_(0);
    const Py_ssize_t n = rd::list_size(LUMENOR_GET(circuit, "n_qubits"));
    std::vector<int64_t> level((size_t) n, 0);
    std::vector<Py_ssize_t> pos;
    int64_t depth = 0;
    // Same layering as circuit_depth, but controls take no part. Two CNOTs with control 0 and
    // targets 1 and 2 both land in layer 1, giving depth 1; if both target 1, the depth is 2.
    for (nb::object &t : placed) {
        // The PySequence_Fast macros below need the sequence object this returns, and the items
        // they give are borrowed from it, so seq has to outlive the inner loop.
        nb::object seq = rd::stable_seq(t, "targets must be iterable");
        const Py_ssize_t m = PySequence_Fast_GET_SIZE(seq.ptr());
        if (m == 0)
            kit::raise_value_error("max() arg is an empty sequence");
        pos.clear();
        int64_t earliest = 0;
        for (Py_ssize_t k = 0; k < m; ++k) {
            Py_ssize_t p = rd::list_index(PySequence_Fast_GET_ITEM(seq.ptr(), k), n);
            earliest = k ? std::max(earliest, level[(size_t) p]) : level[(size_t) p];
            pos.push_back(p);
        }
        // earliest is final by now, so a target listed twice is written twice with the same value
        // and the gate still takes one layer.
        for (Py_ssize_t p : pos)
            level[(size_t) p] = earliest + 1;
        // Levels only ever grow, so a running maximum equals the final one and no last scan over
        // level is needed.
        depth = std::max(depth, earliest + 1);
    }
    return nb::int_(depth);
}

/// The T-depth; the tally keys qubits as a dictionary would: small whole numbers by value,
/// anything else through a dictionary.
nb::object t_depth(nb::handle circuit) {
    // No layering happens here: each T gate adds one to the tally of its first target, and the
    // largest tally is the result. T gates on qubits 0, 0 and 1 give tallies 2 and 1, hence 2;
    // gates of other kinds in between change nothing.
    rd::Gates gates(circuit);
    nb::handle t_member = rd::member(Kind::T);
    std::vector<int64_t> by_value;  // counts of qubits 0 .. size-1
    nb::object others;              // counts of any other key
    int64_t depth = 0;
    bool any = false;
    for (Py_ssize_t i = 0; i < gates.size(); ++i) {
        nb::object gate = gates.at(i);
        nb::object type = rd::gate_type(gate);
        if (!rd::kind_equals(type.ptr(), t_member.ptr()))
            continue;
        nb::object t = rd::targets(gate);
        nb::object first;
        // Lists take a direct path, where the item is borrowed and needs its own reference, and
        // emptiness must be tested by hand because PyList_GET_ITEM checks nothing.
        // PySequence_GetItem returns a new reference and reports its own errors.
        if (PyList_Check(t.ptr())) {
            if (PyList_GET_SIZE(t.ptr()) == 0)
                rd::index_error();
            first = nb::borrow(PyList_GET_ITEM(t.ptr(), 0));
        } else {
            first = nb::steal(kit::check(PySequence_GetItem(t.ptr(), 0)));
        }
        any = true;
        PyObject *q = first.ptr();
        int64_t count;
        // These starting values mean "not a small whole number", so a key that is neither int nor
        // float falls through to the dictionary.
        long long v = -1;
        int overflow = 1;
        if (PyLong_Check(q)) {
            v = PyLong_AsLongLongAndOverflow(q, &overflow);
        } else if (PyFloat_Check(q)) {  // 1.0 and 1 are one key
            double d = PyFloat_AS_DOUBLE(q);
            // The range test comes first because converting an out-of-range double to long long is
            // undefined. NaN fails d >= 0, and 2.5 fails the comparison with its truncated value
            // 2; both go to the dictionary.
            if (d >= 0 && d < (1 << 20) && d == (double) (long long) d) {
                v = (long long) d;
                overflow = 0;
            }
        }
        // The limit of 1048576 keeps one huge qubit number from allocating a huge vector. Ints and
        // floats share the same bounds, so 1048576 and 1048576.0 both go to the dictionary and
        // still meet under one key.
        if (!overflow && v >= 0 && v < (1 << 20)) {
            if ((size_t) v >= by_value.size())
                by_value.resize((size_t) v + 1, 0);
            count = ++by_value[(size_t) v];
        } else {
            // Clears the error state so that the PyErr_Occurred test below can only report a
            // failure of the dictionary lookup.
            PyErr_Clear();
            if (!others.is_valid())
                others = nb::steal(kit::check(PyDict_New()));
            // The result is borrowed, and null means either a missing key or an error such as an
            // unhashable target, so the two cases have to be told apart.
            PyObject *prev = PyDict_GetItemWithError(others.ptr(), q);
            if (!prev && PyErr_Occurred())
                kit::raise_current();
            count = prev ? PyLong_AsLongLong(prev) + 1 : 1;
            nb::object c = nb::int_(count);
            kit::check(PyDict_SetItem(others.ptr(), q, c.ptr()));
        }
        depth = std::max(depth, count);
    }
    return nb::int_(any ? depth : 0);
}

nb::dict gate_counts(nb::handle circuit) {
    rd::Gates gates(circuit);
    rd::KeyCounts counts;
    // Both callbacks feed one tally, so gates delivered as core fields and gates delivered as
    // Python objects are counted together.
    rd::scan<false>(
        gates,
        [&](const lumenor::domain::CoreGateFields &f, Py_ssize_t) { counts.add(f.gate_type); },
        [&](nb::handle gate, Py_ssize_t) { counts.add(rd::gate_type(gate)); });
    return counts.dict();
}

nb::object cnot_count(nb::handle circuit) {
    rd::Gates gates(circuit);
    nb::handle cnot = rd::member(Kind::CNOT);
    int64_t n = 0;
    for (Py_ssize_t i = 0; i < gates.size(); ++i) {
        nb::object gate = gates.at(i);
        nb::object type = rd::gate_type(gate);
        n += rd::kind_equals(type.ptr(), cnot.ptr());
    }
    return nb::int_(n);
}

// ---------------------------------------------------------------------------------------------
// CircuitComplexity

nb::object circuit_of(nb::handle self) { return LUMENOR_GET(self, "circuit"); }

/// The cache attribute `name`, filled by `compute()` when it is None.
template <typename F>
nb::object cached(nb::handle self, PyObject *name, F &&compute) {
    // None is the only "not computed" mark. If compute() throws, nothing is stored and the next
    // request tries again; a compute() that returned None would run every time.
    nb::object v = nb::steal(kit::check(PyObject_GetAttr(self.ptr(), name)));
    if (v.is_none()) {
        v = compute();
        kit::check(PyObject_SetAttr(self.ptr(), name, v.ptr()));
    }
    return v;
}

nb::object counts_copy(nb::handle self) {
    // Filled by the C++ gate_counts directly, unlike the depth figures, which look up their module
    // function by name.
    nb::object c = cached(self, LUMENOR_INTERN("_gate_counts"),
                          [&] { return nb::object(gate_counts(circuit_of(self))); });
    // Callers get a copy because editing the kept dictionary would alter t_count and the kind sums
    // from then on.
    return nb::steal(kit::check(PyObject_CallMethodNoArgs(c.ptr(), LUMENOR_INTERN("copy"))));
}

/// The sum of the counts of `kinds` in `self.gate_counts()`.
nb::object kinds_sum(nb::handle self, std::initializer_list<Kind> kinds) {
    // Asks through the Python method, so an overridden gate_counts is honoured, and asks once for
    // all kinds. Kinds absent from the dictionary add zero: with 2 H and 3 CNOT, the sum over
    // CNOT, CZ and SWAP is 3 + 0 + 0 = 3.
    nb::object counts = rd::call_method(self, LUMENOR_INTERN("gate_counts"));
    nb::object total = nb::int_(0), zero = nb::int_(0);
    for (Kind k : kinds) {
        nb::object v = rd::call_method(counts, LUMENOR_INTERN("get"), rd::member(k), zero);
        total = nb::steal(kit::check(PyNumber_Add(total.ptr(), v.ptr())));
    }
    return rd::int_result(total);
}

}  // namespace
}  // namespace lumenor::analysis

using namespace lumenor::analysis;

LUMENOR_MODULE(m) {
    m.doc() = "Size and depth figures of circuits: gate counts by kind, depth, width, T count and\n"
              "T-depth, CNOT count and depth, single- and two-qubit gate counts.";
    // Runs while the module loads, so loading fails if numpy cannot be imported.
    m.attr("np") = nb::module_::import_("numpy");
    rd::load_core_model(m);

    using Circuit = kit::Any<"circuit">;
    // The class below finds this function, compute_t_depth and compute_cnot_count by these exact
    // names at call time, so renaming a binding means changing the matching rd::global string too.
    kit::def(
        m, "compute_circuit_depth", [](Circuit c) { return circuit_depth(c.object); }, kit::plain,
        "The number of layers when every gate goes one layer after the latest gate on any of\n"
        "its qubits (targets and controls); 0 without gates.");
    kit::def(
        m, "compute_circuit_width",
        [](Circuit c) { return rd::int_result(LUMENOR_GET(c.object, "n_qubits")); }, kit::plain,
        "The circuit's n_qubits.");
    kit::def(
        m, "count_gates_by_type", [](Circuit c) { return gate_counts(c.object); }, kit::plain,
        "A new dictionary GateType -> number of gates, in order of first appearance.");
    kit::def(
        m, "compute_t_depth", [](Circuit c) { return t_depth(c.object); }, kit::plain,
        "The largest number of T gates that share their first target.");
    kit::def(
        m, "compute_cnot_count", [](Circuit c) { return cnot_count(c.object); }, kit::plain,
        "The number of CNOT gates.");

    kit::ClassBuilder(m, "CircuitComplexity")
        .doc("Complexity figures of one circuit. Gate counts, depth, T-depth and CNOT depth are\n"
             "computed on first request and kept for the analyser's lifetime.")
        .def("__init__",
             [](nb::handle self, Circuit circuit) {
                 LUMENOR_SET(self, "circuit", circuit.object);
                 // The cache attributes must exist before any figure is requested, since cached()
                 // reads them without a fallback. A subclass with its own __init__ has to call
                 // this one or set them itself; running it again empties the caches.
                 LUMENOR_SET(self, "_gate_counts", nb::none());
                 LUMENOR_SET(self, "_depth", nb::none());
                 LUMENOR_SET(self, "_t_depth", nb::none());
                 LUMENOR_SET(self, "_cnot_depth", nb::none());
             })
        .def(
            "total_gates",
            [](nb::handle self) { return nb::int_(rd::gate_count(circuit_of(self))); }, kit::plain,
            "The number of gates of the circuit (read at every call).")
        .def(
            "gate_counts", [](nb::handle self) { return counts_copy(self); }, kit::plain,
            "A copy of the kept gate counts by kind.")
        .def(
            "depth",
            [](nb::handle self) {
                // The value is kept as the module function returned it; rd::int_result is applied
                // on every read, not only on the first.
                return rd::int_result(cached(self, LUMENOR_INTERN("_depth"), [&] {
                    return rd::call(rd::global(LUMENOR_INTERN("compute_circuit_depth")),
                                    circuit_of(self));
                }));
            },
            kit::plain, "compute_circuit_depth of the circuit, kept.")
        .def(
            "width",
            [](nb::handle self) {
                return rd::int_result(LUMENOR_GET(circuit_of(self), "n_qubits"));
            },
            kit::plain, "The circuit's n_qubits.")
        .def(
            "t_count",
            [](nb::handle self) {
                nb::object counts = rd::call_method(self, LUMENOR_INTERN("gate_counts"));
                return rd::int_result(rd::call_method(counts, LUMENOR_INTERN("get"),
                                                      rd::member(Kind::T), nb::int_(0)));
            },
            kit::plain, "The number of T gates, from the kept counts.")
        .def(
            "t_depth",
            [](nb::handle self) {
                return rd::int_result(cached(self, LUMENOR_INTERN("_t_depth"), [&] {
                    return rd::call(rd::global(LUMENOR_INTERN("compute_t_depth")),
                                    circuit_of(self));
                }));
            },
            kit::plain, "compute_t_depth of the circuit, kept.")
        .def(
            "cnot_count",
            [](nb::handle self) {
                // Not cached, unlike the counts. If a CNOT is added after the counts were kept,
                // this figure rises by one while two_qubit_gate_count stays as it was.
                return rd::int_result(
                    rd::call(rd::global(LUMENOR_INTERN("compute_cnot_count")), circuit_of(self)));
            },
            kit::plain, "compute_cnot_count of the circuit (at every call).")
        .def(
            "cnot_depth",
            [](nb::handle self) {
                return rd::int_result(cached(self, LUMENOR_INTERN("_cnot_depth"), [&] {
                    // Goes through self, so a subclass that overrides _compute_gate_depth also
                    // changes the CNOT depth.
                    return rd::call_method(self, LUMENOR_INTERN("_compute_gate_depth"),
                                           rd::member(Kind::CNOT));
                }));
            },
            kit::plain, "The depth of the CNOT gates alone, over their targets, kept.")
        .def(
            "single_qubit_gate_count",
            [](nb::handle self) {
                // T gates are included here as well as in t_count. A gate whose kind is neither in
                // this list nor in that of two_qubit_gate_count shows up only in total_gates and
                // gate_counts, so the two sums need not add up to the total.
                return kinds_sum(self, {Kind::H, Kind::X, Kind::Y, Kind::Z, Kind::S, Kind::T,
                                        Kind::RX, Kind::RY, Kind::RZ});
            },
            kit::plain,
            "The number of H, X, Y, Z, S, T, RX, RY and RZ gates, from the kept counts.")
        .def(
            "two_qubit_gate_count",
            [](nb::handle self) { return kinds_sum(self, {Kind::CNOT, Kind::CZ, Kind::SWAP}); },
            kit::plain, "The number of CNOT, CZ and SWAP gates, from the kept counts.")
        .def(
            "_compute_gate_depth",
            [](nb::handle self, kit::Any<"gate_type"> gate_type) {
                // Computed afresh at every call; only the CNOT result is kept, by cnot_depth.
                return rd::int_result(kind_depth(circuit_of(self), gate_type.object));
            },
            kit::plain, "The depth of the gates of one kind over their targets alone.")
        .def(
            "summary",
            [](nb::handle self) {
                nb::dict d;
                const char *keys[] = {"total_gates",    "depth",      "width",
                                      "gate_counts",    "t_count",    "t_depth",
                                      "cnot_count",     "cnot_depth", "single_qubit_gates",
                                      "two_qubit_gates"};
                // Paired with keys by position, so both arrays must stay in the same order and the
                // loop bound must match their length. Only the last two names differ from their
                // keys.
                const char *ops[] = {"total_gates",         "depth",      "width",
                                     "gate_counts",         "t_count",    "t_depth",
                                     "cnot_count",          "cnot_depth", "single_qubit_gate_count",
                                     "two_qubit_gate_count"};
                for (size_t i = 0; i < 10; ++i) {
                    nb::object name = nb::steal(kit::check(PyUnicode_InternFromString(ops[i])));
                    // Each figure is requested through its method on self, so overrides show up in
                    // the summary, and the first summary fills whichever caches are still None.
                    d[keys[i]] = rd::call_method(self, name.ptr());
                }
                return d;
            },
            kit::plain, "The ten figures in one new dictionary.")
        .finish();
}
