// Regularisation of circuits in training: quantum dropout (qubits, multi-qubit gates, bases) and
// entanglement sparsification, over a minimal circuit record whose gates are opaque objects.
#include "lumenor/kit/kit.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace lumenor::layers {
namespace {

// The module-level functions of numpy.random share one global state, so seeding it with
// numpy.random.seed makes a run repeatable as long as the order and number of draws stay the same.
nb::handle np_random() { return kit::import_cached("numpy", "random"); }

std::string float_text(double v) { return kit::repr(nb::float_(v)); }

// ---------------------------------------------------------------------------------------------
// The gate-qubit rule

nb::object gate_qubits(nb::handle gate) {
    // Tries the known gate shapes in a fixed order and stops at the first match: a `qubits`
    // attribute, a `target` attribute, then a sequence of two or more items. Gate dropout and the
    // multi-qubit test both rely on this one rule.
    PyObject *g = gate.ptr();
    // A `qubits` attribute settles the matter as soon as it exists: the list, or a None, is handed
    // back as it is and `target` is not looked at.
    if (nb::object v = kit::optional_attr(gate, "qubits"); v.is_valid()) {
        if (!v.is_none() && !PyList_Check(v.ptr()))
            kit::raise_type_error(std::string("gate qubits must be a list, got ") +
                                  kit::py_type_name(v));
        return v;
    }
    if (nb::object target = kit::optional_attr(gate, "target"); target.is_valid()) {
        nb::list out;
        out.append(target);
        return out;
    }
    if ((PyList_Check(g) || PyTuple_Check(g)) && kit::py_len(g) >= 2) {
        // ("CNOT", [0, 1]) gives [0, 1], copied into a new list, while ("H", 0) gives [0] because
        // a lone second item is wrapped below.
        nb::object second = nb::steal(kit::check(PySequence_GetItem(g, 1)));
        if (PyList_Check(second.ptr()) || PyTuple_Check(second.ptr()))
            return nb::steal(kit::check(PySequence_List(second.ptr())));
        nb::list out;
        out.append(second);
        return out;
    }
    // A gate of any other shape counts as touching no qubit, so it passes gate dropout untouched
    // and is not counted as entangling.
    return nb::list();
}

// The test is for two or more, so a three-qubit gate is treated like a two-qubit one in
// sparsification.
bool is_two_qubit(nb::handle gate) {
    nb::object q = gate_qubits(gate);
    return kit::py_len(q) >= 2;
}

// ---------------------------------------------------------------------------------------------
// Quantum dropout

double rate(nb::handle self, const char *name) {
    // Reads the rate from the Python attribute at the time of use, so a value changed after
    // construction applies to the next circuit.
    return kit::convert::real(nb::steal(kit::check(PyObject_GetAttrString(self.ptr(), name))));
}

void dropout_init(nb::handle self, kit::Float<"qubit_dropout_rate", 0.1> q,
                  kit::Float<"basis_dropout_rate", 0.2> b, kit::Float<"gate_dropout_rate", 0.1> g) {
    const std::pair<const char *, double> rates[] = {{"qubit_dropout_rate", q.value},
                                                     {"basis_dropout_rate", b.value},
                                                     {"gate_dropout_rate", g.value}};
    // The condition is written as a negated range test so that NaN, for which both comparisons are
    // false, is refused too. This loop finishes before the next one stores anything, so a bad rate
    // leaves no attribute set.
    for (auto [name, v] : rates)
        if (!(v >= 0.0 && v <= 1.0))
            kit::raise_value_error(std::string(name) + " must be in [0, 1], got " + float_text(v));
    // PyObject_SetAttrString reports failure by a nonzero int; it is mapped to a null pointer
    // here, the form in which kit::check is handed a failed object call.
    for (auto [name, v] : rates)
        kit::check(PyObject_SetAttrString(self.ptr(), name, nb::float_(v).ptr()) == 0 ? Py_None
                                                                                      : nullptr);
    kit::logger().info("Initialized QuantumDropout: qubit={}, basis={}, gate={}",
                       nb::float_(q.value), nb::float_(b.value), nb::float_(g.value));
}

nb::object qubit_dropout(nb::handle self, int64_t n) {
    nb::set active, dropped;
    // Bounds the memory of the active set, which holds one Python int per qubit; a count of
    // exactly 50000000 is still accepted.
    if (n > 50000000)
        kit::raise(PyExc_MemoryError, "too many qubits to track: " + std::to_string(n));
    for (int64_t i = 0; i < n; ++i)
        active.add(nb::int_(i));
    // The number dropped is fixed by truncation rather than drawn per qubit: 20 qubits at 0.1 lose
    // 2, while 5 qubits at 0.1 give 0.5 and lose none.
    double product = (double) n * rate(self, "qubit_dropout_rate");
    int64_t n_drop = (int64_t) product;
    // Drawing is skipped when nothing would be dropped or when no qubit would remain, so a rate of
    // 1.0 leaves the whole set active.
    if (n_drop > 0 && n_drop < n) {
        // Drawing without replacement gives distinct qubits, and tolist turns them into plain
        // Python ints that match the entries of the active set.
        nb::object drawn =
            np_random().attr("choice")(n, "size"_a = n_drop, "replace"_a = false).attr("tolist")();
        for (nb::handle q : drawn) {
            dropped.add(q);
            active.discard(q);
        }
    }
    return nb::make_tuple(active, dropped);
}

// Decides gate by gate in order: a gate on a dropped qubit goes first, without using a random
// number, and a remaining multi-qubit gate goes with probability gate_dropout_rate. Survivors are
// the same gate objects, not copies.
nb::object gate_dropout(nb::handle self, nb::handle gates, nb::handle dropped) {
    double gate_rate = rate(self, "gate_dropout_rate");
    nb::handle random = np_random().attr("random");
    nb::list out;
    // Iterates over its own list, because reading gate attributes and hashing qubits can run
    // Python code that changes the caller's list.
    nb::object items = nb::steal(kit::check(PySequence_List(gates.ptr())));
    for (nb::handle gate : nb::borrow<nb::list>(items)) {
        nb::object qubits = gate_qubits(gate);
        bool touches = false;
        nb::object it = nb::steal(kit::check(PyObject_GetIter(qubits.ptr())));
        // PyIter_Next returns null both at the end and on an error, so the error flag has to be
        // looked at after the loop.
        while (PyObject *q = PyIter_Next(it.ptr())) {
            nb::object qq = nb::steal(q);
            if (kit::check(PySet_Contains(dropped.ptr(), qq.ptr())) == 1) {
                touches = true;
                break;
            }
        }
        if (PyErr_Occurred())
            kit::raise_current();
        if (touches)
            continue;
        if (kit::py_len(qubits) >= 2) {
            // The draw lies in [0, 1), so a rate of 0 drops nothing and a rate of 1 drops each
            // gate that gets here. Single-qubit gates take no draw, which matters for the random
            // sequence under a seed.
            double u = kit::convert::real(random());
            if (u < gate_rate)
                continue;
        }
        out.append(gate);
    }
    return out;
}

nb::object basis_dropout(nb::handle self, nb::handle bases) {
    Py_ssize_t len = PyList_GET_SIZE(bases.ptr());
    if (len <= 1)
        return nb::borrow(bases);
    // Truncated like the qubit count: 5 bases at 0.2 drop 1, but 3 bases at 0.2 give 0.6 and drop
    // none.
    int64_t n_drop = (int64_t) ((double) len * rate(self, "basis_dropout_rate"));
    if (n_drop > 0 && n_drop < len) {
        int64_t n_keep = std::max<int64_t>(1, len - n_drop);
        nb::object snapshot = nb::steal(kit::check(PySequence_List(bases.ptr())));
        // The same draw as choosing from the list itself; the entries come back as they are.
        nb::object idx = np_random()
                             .attr("choice")(len, "size"_a = n_keep, "replace"_a = false)
                             .attr("tolist")();
        // The kept bases come out in the order of the draw, which need not be their order in the
        // list, unlike the gates, which stay in order.
        nb::list out;
        for (nb::handle i : idx)  // the draw's indices are checked against the snapshot
            out.append(
                nb::steal(kit::check(PySequence_GetItem(snapshot.ptr(), nb::cast<Py_ssize_t>(i)))));
        return out;
    }
    // When nothing is dropped the caller gets its own list back, not a copy.
    return nb::borrow(bases);
}

template <kit::fixed_string Name>
nb::object need_list(nb::handle v) {
    // The list check is a precondition for the code behind it: PyList_GET_SIZE reads the object's
    // memory without testing its type.
    kit::convert::exact(v, &PyList_Type, "list", Name.c_str());
    return nb::borrow(v);
}

// Drops qubits, then gates, then bases, and writes the outcome into a copy. Gate dropout needs the
// dropped set, so qubits come first; under a fixed seed any other order of the three steps would
// also change what is drawn.
nb::object apply_dropout(nb::handle self, nb::handle circuit, bool training) {
    if (!training)
        return nb::borrow(circuit);
    nb::object result = circuit.attr("copy")();
    nb::object n = LUMENOR_GET(circuit, "n_qubits");
    int64_t nq = kit::convert::int64(kit::convert::integer(n, "n_qubits"));
    nb::object pair = qubit_dropout(self, nq);
    nb::object active = pair[0], dropped = pair[1];
    nb::object gates = need_list<"gates">(LUMENOR_GET(circuit, "gates"));
    nb::object kept = gate_dropout(self, gates, dropped);
    nb::object bases = need_list<"measurement_bases">(LUMENOR_GET(circuit, "measurement_bases"));
    nb::object kept_bases = basis_dropout(self, bases);
    // The metadata is copied before the counts are added, so the caller's dictionary keeps its
    // contents and entries already there carry over.
    nb::object metadata = LUMENOR_GET(circuit, "metadata").attr("copy")();
    metadata["quantum_dropout_applied"] = nb::bool_(true);
    metadata["qubits_dropped"] = nb::int_(PySet_GET_SIZE(dropped.ptr()));
    metadata["gates_before"] = nb::int_(PyList_GET_SIZE(gates.ptr()));
    metadata["gates_after"] = nb::int_(PyList_GET_SIZE(kept.ptr()));
    LUMENOR_SET(result, "gates", kept);
    LUMENOR_SET(result, "measurement_bases", kept_bases);
    LUMENOR_SET(result, "metadata", metadata);
    kit::logger().debug("Applied quantum dropout: qubits: {} → {}, gates: {} → {}, bases: {} → {}",
                        n, nb::int_(PySet_GET_SIZE(active.ptr())),
                        nb::int_(PyList_GET_SIZE(gates.ptr())),
                        nb::int_(PyList_GET_SIZE(kept.ptr())),
                        nb::int_(PyList_GET_SIZE(bases.ptr())), nb::int_(kit::py_len(kept_bases)));
    return result;
}

// ---------------------------------------------------------------------------------------------
// Regularisation

void regularization_init(nb::handle self, kit::Any<"dropout", kit::none> dropout,
                         kit::Float<"entanglement_penalty", 0.0> ent,
                         kit::Float<"measurement_penalty", 0.0> meas) {
    // None or any other false value is replaced by a QuantumDropout with default rates, looked up
    // on the module when the object is made.
    nb::object d = dropout.object;
    if (!kit::truthy(d))
        d = kit::this_module().attr("QuantumDropout")();
    LUMENOR_SET(self, "dropout", d);
    LUMENOR_SET(self, "entanglement_penalty", nb::float_(ent.value));
    LUMENOR_SET(self, "measurement_penalty", nb::float_(meas.value));
    kit::logger().info("Initialized QuantumRegularization: entanglement_penalty={}",
                       nb::float_(ent.value));
}

// Marks the multi-qubit gates, works out how many to keep, draws that many of them and rebuilds
// the list in order. The input circuit itself is returned when there is nothing to remove.
nb::object sparsify(nb::handle self, nb::handle circuit) {
    nb::object gates = nb::steal(kit::check(PySequence_List(LUMENOR_GET(circuit, "gates").ptr())));
    std::vector<bool> entangling;
    Py_ssize_t n_ent = 0;
    for (nb::handle gate : nb::borrow<nb::list>(gates)) {
        bool e = is_two_qubit(gate);
        entangling.push_back(e);
        n_ent += e;
    }
    double penalty = kit::convert::real(LUMENOR_GET(self, "entanglement_penalty"));
    // With 5 entangling gates and a penalty of 0.25 this is 3.75, truncated to 3, so rounding goes
    // towards removing more.
    double keep_exact = (double) n_ent * (1.0 - penalty);
    // NaN must be caught before the comparisons below, which would all be false, and before the
    // cast to an integer, which has no defined result for it.
    if (std::isnan(keep_exact))
        return nb::borrow(circuit);
    double keep_trunc = std::trunc(keep_exact);
    // Covers a zero or negative penalty and a circuit without entangling gates, so the draw below
    // has at least one gate to choose from.
    if (keep_trunc >= (double) n_ent)
        return nb::borrow(circuit);
    if (keep_trunc < 0)
        kit::raise_value_error("entanglement_penalty " + float_text(penalty) + " leaves " +
                               kit::format("{:.0f}", nb::float_(keep_trunc)) + " of " +
                               std::to_string(n_ent) +
                               " entangling gates to keep; it must be at most 1");
    int64_t n_keep = (int64_t) keep_trunc;
    nb::object drawn =
        np_random().attr("choice")(n_ent, "size"_a = n_keep, "replace"_a = false).attr("tolist")();
    // Indexed by a gate's rank among the entangling gates, not by its position in the gate list.
    std::vector<bool> keep((size_t) n_ent, false);
    for (nb::handle i : drawn) {
        size_t at = nb::cast<size_t>(i);
        if (at >= keep.size())
            kit::raise(PyExc_IndexError,
                       "drawn gate index " + std::to_string(at) + " out of range");
        keep[at] = true;
    }
    // Kept gates stay where they were: moving single-qubit gates ahead of the multi-qubit ones
    // would change what the circuit computes beyond the removal.
    nb::list out;
    // Counts entangling gates only: the short circuit in the condition reads keep[j++] just for
    // those. For H, CNOT, H, CNOT with keep = {false, true}, the first CNOT meets keep[0] and
    // goes, the second meets keep[1] and stays.
    size_t j = 0;
    for (size_t k = 0; k < entangling.size(); ++k) {
        nb::handle gate = PyList_GET_ITEM(gates.ptr(), (Py_ssize_t) k);
        if (!entangling[k] || keep[j++])
            out.append(gate);
    }
    nb::object result = circuit.attr("copy")();
    // When the circuit comes from the dropout step, the entries written there are kept beside the
    // new ones.
    nb::object metadata = LUMENOR_GET(circuit, "metadata").attr("copy")();
    metadata["entanglement_sparsified"] = nb::bool_(true);
    metadata["entangling_gates_before"] = nb::int_(n_ent);
    metadata["entangling_gates_after"] = nb::int_(n_keep);
    LUMENOR_SET(result, "gates", out);
    LUMENOR_SET(result, "metadata", metadata);
    kit::logger().debug("Sparsified entanglement: {} → {} gates ({:.0f}% reduction)",
                        nb::int_(n_ent), nb::int_(n_keep), nb::float_(penalty * 100));
    return result;
}

// Calls dropout and sparsification through Python attributes, so any object with an apply_dropout
// method can serve as `dropout`. Sparsification works on the dropout result and thus counts only
// the gates that survived it.
nb::object regularize(nb::handle self, nb::handle circuit, bool training) {
    if (!training)
        return nb::borrow(circuit);
    nb::object r = LUMENOR_GET(self, "dropout").attr("apply_dropout")(circuit, "training"_a = true);
    nb::object penalty = LUMENOR_GET(self, "entanglement_penalty");
    if (kit::check(PyObject_RichCompareBool(penalty.ptr(), nb::int_(0).ptr(), Py_GT)) == 1)
        r = self.attr("_sparsify_entanglement")(r);
    return r;
}

// Builds a fresh pair of objects on each call and keeps no state between calls apart from numpy's
// global generator. The rates pass through the same constructor checks as in direct use, even when
// training is off.
nb::object apply_farnoble(kit::Any<"circuit"> circuit, kit::Bool<"training", true> training,
                          kit::Float<"qubit_dropout", 0.1> q, kit::Float<"basis_dropout", 0.2> b,
                          kit::Float<"gate_dropout", 0.1> g,
                          kit::Float<"entanglement_penalty", 0.0> e) {
    nb::handle m = kit::this_module();
    nb::object dropout =
        m.attr("QuantumDropout")("qubit_dropout_rate"_a = q.value, "basis_dropout_rate"_a = b.value,
                                 "gate_dropout_rate"_a = g.value);
    nb::object reg =
        m.attr("QuantumRegularization")("dropout"_a = dropout, "entanglement_penalty"_a = e.value);
    return reg.attr("regularize_circuit")(circuit.object, "training"_a = nb::bool_(training.value));
}

}  // namespace
}  // namespace lumenor::layers

using namespace lumenor::layers;

LUMENOR_MODULE(m) {
    m.doc() = "Quantum dropout and entanglement sparsification of circuits in training.";
    kit::import_cached("numpy");

    kit::RecordBuilder(m, "QuantumCircuit")
        .doc("A minimal circuit: `n_qubits`, `gates` (opaque gate objects in order),\n"
             "`measurement_bases` and `metadata`.")
        .field("n_qubits", kit::Kind::integer)
        .field("gates", kit::Kind::list)
        .field("measurement_bases", kit::Kind::list)
        .field("metadata", kit::Kind::dict)
        .def(
            "copy", [](nb::handle self) { return kit::import_cached("copy", "deepcopy")(self); },
            kit::plain, "A deep copy: gates, bases and metadata are copied recursively.")
        .finish();

    kit::ClassBuilder(m, "QuantumDropout")
        .doc(
            "Drops random qubits (with every gate touching them), random multi-qubit gates and\n"
            "random measurement bases from a copy of a circuit, in training only. Draws come from\n"
            "numpy's global random state.")
        .def("__init__", &dropout_init)
        .def(
            "apply_dropout",
            [](nb::handle self, kit::Any<"circuit"> c, kit::Bool<"training", true> t) {
                return apply_dropout(self, c.object, t.value);
            },
            kit::plain, "A regularised copy in training; the circuit itself otherwise.")
        .def(
            "_apply_qubit_dropout",
            [](nb::handle self, kit::Int<"n_qubits"> n) { return qubit_dropout(self, n.value()); },
            kit::plain, "(active, dropped) qubit sets.")
        .def(
            "_apply_gate_dropout",
            [](nb::handle self, kit::List<"gates"> g, kit::Set<"dropped_qubits"> d) {
                // The set type in the signature matters, since gate_dropout calls PySet_Contains,
                // which accepts nothing but sets and frozensets.
                return gate_dropout(self, g.object, d.object);
            },
            kit::plain, "The surviving gates, in order.")
        .def(
            "_apply_basis_dropout",
            [](nb::handle self, kit::List<"measurement_bases"> b) {
                return basis_dropout(self, b.object);
            },
            kit::plain, "The surviving bases.")
        .def(
            "_get_gate_qubits",
            [](nb::handle, kit::Any<"gate"> g) { return gate_qubits(g.object); }, kit::plain,
            "`qubits`, else [`target`], else the second item of a (name, qubits) sequence, else "
            "[].")
        .def(
            "_is_two_qubit_gate",
            [](nb::handle, kit::Any<"gate"> g) { return is_two_qubit(g.object); }, kit::plain)
        .finish();

    kit::ClassBuilder(m, "QuantumRegularization")
        .doc("Quantum dropout followed by the removal of a fraction `entanglement_penalty` of the\n"
             "remaining multi-qubit gates (the kept gates stay in their order).")
        .def("__init__", &regularization_init)
        .def(
            "regularize_circuit",
            [](nb::handle self, kit::Any<"circuit"> c, kit::Bool<"training", true> t) {
                return regularize(self, c.object, t.value);
            },
            kit::plain,
            "Dropout, then sparsification when the penalty is positive; the circuit itself outside "
            "training.")
        .def(
            "_sparsify_entanglement",
            [](nb::handle self, kit::Any<"circuit"> c) { return sparsify(self, c.object); },
            kit::plain,
            "A copy without a random share of the multi-qubit gates, or the circuit itself.")
        .def(
            "_get_gate_qubits",
            [](nb::handle, kit::Any<"gate"> g) { return gate_qubits(g.object); }, kit::plain)
        .finish();

    kit::def(m, "apply_farnoble", &apply_farnoble, kit::plain,
             "QuantumDropout and QuantumRegularization from the rates, applied in one call.");
}
