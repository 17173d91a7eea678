// Feature maps: ZZFeatureMap, PauliFeatureMap and IQPFeatureMap turn one classical feature
// vector into a new core circuit, one qubit per feature.
#include "circuit_writer.hpp"

#include <string>
#include <vector>

namespace lumenor::embeddings {

using namespace lumenor::kit::literals;

// Builds circuits by checking the vector's length against `n_features`, putting a Hadamard on
// every qubit and then repeating rotations and pair interactions `reps` times. Angles are computed
// with Python operators on the caller's own elements, and the steps of one encoding append to the
// same circuit. The ZZ and Pauli maps run their inner steps natively unless a subclass overrides
// them, in which case the step is called through Python. The module-level handles and OwnMethod
// values are filled while the module loads, and the encoders rely on them.
CoreModel core;
nb::handle pi;        ///< numpy's π, a Python float
// A bare handle, like `two`: the reference released into it at load is kept for good, so no
// destructor of these globals touches the interpreter at exit.
nb::handle identity;  ///< the default data map
nb::handle two;       ///< the integer 2
/// The classes' own steps: encode runs them natively while `type(self)` still has them (a
/// subclass that overrides one gets its own called; instance attributes are not consulted).
kit::OwnMethod zz_add_entangling_layer, zz_get_entangling_pairs;
kit::OwnMethod pauli_apply_rotation, pauli_get_pairs;

/// `type(self)` of a feature map, for the class-only checks.
nb::handle type_of(nb::handle self) { return (PyObject *) Py_TYPE(self.ptr()); }

/// 0, 1, ..., n-1 as interpreter ints.
std::vector<nb::object> indices(Py_ssize_t n) {
    std::vector<nb::object> out;
    out.reserve((size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i)
        out.push_back(nb::int_(i));
    return out;
}

// Reads the attribute afresh on each call, so a value reassigned after construction counts.
int64_t attr_int(nb::handle self, PyObject *name) {
    nb::object v = nb::steal(kit::check(PyObject_GetAttr(self.ptr(), name)));
    return kit::convert::int64(kit::convert::integer(v, PyUnicode_AsUTF8(name)));
}

/// Step 1 of every encode: the length check. `self.n_features` as it is, and as a count in `n`.
nb::object checked_features(nb::handle self, nb::handle data, int64_t &n) {
    // The object is kept beside the count because the circuit constructor and the error text take
    // it unconverted.
    nb::object n_features = LUMENOR_GET(self, "n_features");
    n = attr_int(self, LUMENOR_INTERN("n_features"));
    Py_ssize_t len = kit::py_len(data);
    // A length is never negative, so a negative `n_features` is refused here too and the encoders
    // can use `n` as a count.
    if (len != n)
        kit::raise_value_error("Data dimension " + std::to_string(len) + " != n_features " +
                               kit::str(n_features));
    return n_features;
}

/// The pairs of one pattern: "full", "linear" and (when `circular` is known) "circular".
nb::list pattern_pairs(const std::string &pattern, int64_t n, bool circular_known,
                       nb::handle value) {
    nb::list pairs;
    auto add = [&](int64_t i, int64_t j) { pairs.append(nb::make_tuple(i, j)); };
    if (pattern == "full") {
        // Each unordered pair once, lower index first: n = 3 gives (0, 1), (0, 2), (1, 2), and in
        // general n(n-1)/2 pairs.
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = i + 1; j < n; ++j)
                add(i, j);
    } else if (pattern == "linear") {
        // No pairs for n of 0 or 1; n = 4 gives (0, 1), (1, 2), (2, 3).
        for (int64_t i = 0; i + 1 < n; ++i)
            add(i, i + 1);
    } else if (circular_known && pattern == "circular") {
        for (int64_t i = 0; i + 1 < n; ++i)
            add(i, i + 1);
        // n = 4 closes the ring with (3, 0). For n = 2 the closing pair would be (1, 0), joining
        // the qubits that (0, 1) already joins, and for n = 1 it would pair qubit 0 with itself.
        if (n > 2)
            add(n - 1, 0);
    } else {
        kit::raise_value_error("Unknown entanglement: " + kit::str(value));
    }
    return pairs;
}

/// The pairs of the map's `entanglement` pattern over its `n_features` qubits.
nb::list entangling_pairs(nb::handle self) {
    nb::object ent = LUMENOR_GET(self, "entanglement");
    int64_t n = attr_int(self, LUMENOR_INTERN("n_features"));
    // An attribute that is not a string becomes a text equal to no pattern name, so it ends in the
    // same error as an unknown name, which quotes the original object.
    std::string pattern =
        PyUnicode_Check(ent.ptr()) ? nb::cast<std::string>(ent) : std::string("\x01");
    return pattern_pairs(pattern, n, true, ent);
}

/// CNOT, RZ(angle(i, j)) on j, CNOT for every pair `i, j` of `pairs` (unpacked as Python unpacks
/// them); the angle is made before the pair's gates are added.
template <typename Angle>
void cnot_rz_cnot(GateWriter &w, nb::handle pairs, Angle &&angle) {
    // The first CNOT puts the parity of the two qubits on j, RZ applies a phase that depends on
    // it, and the second CNOT restores j. Together they act as exp(-i·a/2·Z⊗Z), which needs both
    // CNOTs with the same control and target.
    nb::object cnot = core.kind("CNOT"), rz = core.kind("RZ");
    for (nb::handle pair : kit::items_of(pairs)) {
        auto [i, j] = kit::unpack<2>(pair);
        // If the angle raises, from a failing index or data map, this pair leaves no partial block
        // behind; gates of earlier pairs stay in the circuit.
        nb::object a = angle(i, j);
        w.two(cnot, i, j);
        w.rotation(rz, j, a);
        w.two(cnot, i, j);
    }
}

// ---------------------------------------------------------------------------------------------
// ZZFeatureMap

nb::object apply_map(nb::handle map, nb::handle value) {
    // The default map returns its argument, so the call is skipped. The test is on object
    // identity: a user's function is called even if it does the same.
    if (map.ptr() == identity.ptr())
        return nb::borrow(value);
    return nb::steal(kit::check(PyObject_CallOneArg(map.ptr(), value.ptr())));
}

void zz_init(nb::handle self, kit::Int<"n_features"> n_features, kit::Int<"reps", 2> reps,
             kit::Str<"entanglement", "full"_fs> entanglement,
             kit::Any<"data_map_func", kit::none> data_map_func) {
    LUMENOR_SET(self, "n_features", n_features.object);
    LUMENOR_SET(self, "reps", reps.object);
    LUMENOR_SET(self, "entanglement", entanglement.object);
    // Any falsy argument, not only None, selects the default map.
    bool given = kit::truthy(data_map_func.get());
    LUMENOR_SET(self, "data_map_func", given ? data_map_func.get() : identity);
}

// An overriding `_get_entangling_pairs` may return any iterable, since `nb::list` makes a list of
// it.
nb::list zz_get_pairs_via(nb::handle self) {
    if (zz_get_entangling_pairs.is_own_by(type_of(self)))
        return entangling_pairs(self);
    nb::object r = self.attr("_get_entangling_pairs")();
    return nb::list(r);
}

void zz_entangle(nb::handle self, nb::handle circuit, nb::handle data) {
    // Fetched before the first gate, so an unknown pattern raises before this layer has added
    // anything.
    nb::list pairs = zz_get_pairs_via(self);
    nb::object map = LUMENOR_GET(self, "data_map_func");
    GateWriter w(circuit);
    cnot_rz_cnot(w, pairs, [&](nb::handle i, nb::handle j) {
        // With the default map, x_i = 1 and x_j = 2 give 2·(π − 1)(π − 2), about 4.89. The angle
        // is 0 under that map when either feature equals π.
        return two * apply_map(map, (pi - item(data, i)) * (pi - item(data, j)));
    });
}

nb::object zz_encode(nb::handle self, nb::handle data) {
    int64_t n = 0;
    nb::object nf = checked_features(self, data, n);
    nb::object circuit = core.new_circuit(nf);
    GateWriter w(circuit);
    auto qs = indices((Py_ssize_t) n);
    nb::object h = core.kind("H"), rz = core.kind("RZ");
    for (auto &q : qs)
        w.one(h, q);
    int64_t reps = attr_int(self, LUMENOR_INTERN("reps"));
    // Decided once per call, from the class. An override receives the circuit and must append to
    // it in place, as its return value is ignored.
    bool own_layer = zz_add_entangling_layer.is_own_by(type_of(self));
    for (int64_t r = 0; r < reps; ++r) {
        // Read again in each repetition, so a map replaced by an overriding step applies from the
        // next rotation layer on.
        nb::object map = LUMENOR_GET(self, "data_map_func");
        for (auto &q : qs)
            w.rotation(rz, q, two * apply_map(map, item(data, q)));
        // reps = 3 gives entangling layers after r = 0 and r = 1 but not after r = 2. Without the
        // second test, reps = 1 would have no entangling layer at all. With reps = 0 the loop is
        // skipped and only the Hadamards remain.
        if (r < reps - 1 || reps == 1) {
            if (own_layer)
                zz_entangle(self, circuit, data);
            else
                self.attr("_add_entangling_layer")(circuit, data);
        }
    }
    return circuit;
}

// ---------------------------------------------------------------------------------------------
// PauliFeatureMap

void pauli_init(nb::handle self, kit::Int<"n_features"> n_features,
                kit::List<"paulis", kit::none_shown_as<"['Z', 'ZZ']">> paulis,
                kit::Int<"reps", 2> reps, kit::Str<"entanglement", "linear"_fs> entanglement) {
    LUMENOR_SET(self, "n_features", n_features.object);
    // The default is a new list for each instance, so appending to one map's `paulis` cannot alter
    // another's.
    nb::object list = paulis.is_none() ? nb::object(nb::list()) : paulis.object;
    if (paulis.is_none()) {
        list.attr("append")("Z");
        list.attr("append")("ZZ");
    }
    LUMENOR_SET(self, "paulis", list);
    LUMENOR_SET(self, "reps", reps.object);
    LUMENOR_SET(self, "entanglement", entanglement.object);
}

void pauli_rotation(nb::handle self, nb::handle circuit, const std::string &pauli,
                    nb::handle data) {
    // Taken from `self` and not from the encoder, because Python code can also call this step
    // directly as `_apply_pauli_rotation`.
    int64_t n = attr_int(self, LUMENOR_INTERN("n_features"));
    GateWriter w(circuit);
    // A null `single` means the string is not a one-qubit rotation; it is then either "ZZ" or
    // ignored.
    const char *single = pauli == "Z" ? "RZ" : pauli == "Y" ? "RY" : pauli == "X" ? "RX" : nullptr;
    if (single) {
        nb::object kind = core.kind(single);
        for (auto &q : indices((Py_ssize_t) n))
            w.rotation(kind, q, two * item(data, q));
        return;
    }
    if (pauli != "ZZ")
        return;
    nb::list pairs;
    if (pauli_get_pairs.is_own_by(type_of(self)))
        pairs = entangling_pairs(self);
    else
        pairs = nb::list(self.attr("_get_pairs")());
    // Evaluated as (2·x_i)·x_j, so x_i = 0.5 and x_j = 3 give an angle of 3. Unlike the ZZ map,
    // there is no shift by π and no data map.
    cnot_rz_cnot(w, pairs,
                 [&](nb::handle i, nb::handle j) { return two * item(data, i) * item(data, j); });
}

nb::object pauli_encode(nb::handle self, nb::handle data) {
    int64_t n = 0;
    nb::object nf = checked_features(self, data, n);
    nb::object circuit = core.new_circuit(nf);
    {
        // Needed for the Hadamards only; `pauli_rotation` makes its own writer for each string.
        GateWriter w(circuit);
        nb::object h = core.kind("H");
        for (auto &q : indices((Py_ssize_t) n))
            w.one(h, q);
    }
    int64_t reps = attr_int(self, LUMENOR_INTERN("reps"));
    bool own = pauli_apply_rotation.is_own_by(type_of(self));
    for (int64_t r = 0; r < reps; ++r) {
        // The strings are applied in list order and duplicates are not merged: ["Z", "Z"] rotates
        // every qubit twice per repetition.
        nb::object paulis = LUMENOR_GET(self, "paulis");
        for (nb::handle p : paulis) {
            if (own) {
                // The native path bypasses the `str` parameter declared by
                // `_apply_pauli_rotation`, so the type is checked here before the cast.
                if (!PyUnicode_Check(p.ptr()))
                    kit::raise_argument_type("pauli", "str", p);
                pauli_rotation(self, circuit, nb::cast<std::string>(p), data);
            } else {
                self.attr("_apply_pauli_rotation")(circuit, p, data);
            }
        }
    }
    return circuit;
}

// ---------------------------------------------------------------------------------------------
// IQPFeatureMap

nb::object iqp_encode(nb::handle self, nb::handle data) {
    int64_t n = 0;
    nb::object nf = checked_features(self, data, n);
    nb::object circuit = core.new_circuit(nf);
    GateWriter w(circuit);
    auto qs = indices((Py_ssize_t) n);
    nb::object h = core.kind("H"), rz = core.kind("RZ"), cnot = core.kind("CNOT");
    for (auto &q : qs)
        w.one(h, q);
    int64_t reps = attr_int(self, LUMENOR_INTERN("reps"));
    // For n = 4 a repetition adds 4 rotations and 6 pair blocks of 5 gates, 34 in all; with reps =
    // 2 and the two outer Hadamard layers the circuit has 76 gates.
    for (int64_t r = 0; r < reps; ++r) {
        for (auto &q : qs)
            w.rotation(rz, q, two * item(data, q));
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = i + 1; j < n; ++j) {
                // Computed before the block's first gate, so a failing index or product leaves no
                // partial block.
                nb::object p = item(data, qs[i]) * item(data, qs[j]);
                // The Hadamards around the block change the basis of qubit j, so the interaction
                // becomes Z on i with X on j instead of Z⊗Z.
                w.one(h, qs[j]);
                w.two(cnot, qs[i], qs[j]);
                w.rotation(rz, qs[j], two * p);
                w.two(cnot, qs[i], qs[j]);
                w.one(h, qs[j]);
            }
    }
    // Added once after all repetitions. With reps = 0 it directly follows the opening layer and
    // the two cancel.
    for (auto &q : qs)
        w.one(h, q);
    return circuit;
}

}  // namespace lumenor::embeddings

using namespace lumenor::embeddings;

LUMENOR_MODULE(m) {
    m.doc() = "Feature maps: ZZFeatureMap, PauliFeatureMap and IQPFeatureMap.";
    // These globals are set before the classes are built: `zz_init` stores `identity`, and the
    // encoders use `core`, `pi` and `two`.
    pi = kit::import_cached("numpy", "pi");
    core.load();
    two = nb::int_(2).release();
    identity = kit::function<false>("<lambda>", "ZZFeatureMap.<lambda>", kit::module_path,
                                    [](kit::Any<"x"> x) { return x.object; })
                   .release();

    nb::object zz =
        kit::ClassBuilder(m, "ZZFeatureMap")
            .doc("ZZ feature map: a Hadamard layer, then per repetition Z rotations of the "
                 "features and\n"
                 "ZZ interactions of shifted feature pairs.\n\n"
                 "    ZZFeatureMap(n_features, reps=2, entanglement=\"full\", "
                 "data_map_func=None)\n\n"
                 "Every rotation angle is twice the data map of its source: a feature x_i, or\n"
                 "(π − x_i)(π − x_j) for the pair (i, j). Entangling layers follow every rotation "
                 "layer\n"
                 "but the last (a single repetition keeps its one layer). entanglement is "
                 "\"full\",\n"
                 "\"linear\" or \"circular\" (the closing pair only above two qubits).")
            .def("__init__", &zz_init)
            .def(
                "encode",
                [](nb::handle self, kit::Any<"data"> data) { return zz_encode(self, data); },
                kit::plain, "The circuit of one feature vector of length n_features.")
            .def(
                "_add_entangling_layer",
                [](nb::handle self, kit::Any<"circuit"> circuit, kit::Any<"data"> data) {
                    // An override can reach this base step through `super()`; `zz_encode` calls
                    // `zz_entangle` directly while the step is not overridden.
                    zz_entangle(self, circuit, data);
                },
                kit::plain, "Appends CNOT, RZ(2·φ), CNOT for every entangling pair.")
            .def(
                "_get_entangling_pairs", [](nb::handle self) { return entangling_pairs(self); },
                kit::plain, "The qubit pairs (control, target) of the entanglement pattern.")
            .finish();
    // Taken from the finished class, which by then has both methods; `zz_encode` and
    // `zz_get_pairs_via` test `type(self)` against them.
    zz_add_entangling_layer = kit::OwnMethod(zz, "_add_entangling_layer");
    zz_get_entangling_pairs = kit::OwnMethod(zz, "_get_entangling_pairs");

    nb::object pauli =
        kit::ClassBuilder(m, "PauliFeatureMap")
            .doc("Pauli feature map: a Hadamard layer, then per repetition one block per Pauli "
                 "string.\n\n"
                 "    PauliFeatureMap(n_features, paulis=[\"Z\", \"ZZ\"], reps=2, "
                 "entanglement=\"linear\")\n\n"
                 "\"X\", \"Y\" and \"Z\" rotate every qubit by twice its feature; \"ZZ\" adds "
                 "CNOT, RZ(2·x_i·x_j),\n"
                 "CNOT per pair of the pattern (\"linear\", \"full\" or \"circular\"); other "
                 "strings add nothing.")
            .def("__init__", &pauli_init)
            .def(
                "encode",
                [](nb::handle self, kit::Any<"data"> data) { return pauli_encode(self, data); },
                kit::plain, "The circuit of one feature vector of length n_features.")
            .def(
                "_apply_pauli_rotation",
                [](nb::handle self, kit::Any<"circuit"> circuit, kit::Str<"pauli"> p,
                   kit::Any<"data"> data) { pauli_rotation(self, circuit, p.value(), data); },
                kit::plain, "Appends the gates of one Pauli string.")
            .def(
                "_get_pairs", [](nb::handle self) { return entangling_pairs(self); }, kit::plain,
                "The qubit pairs (control, target) used by \"ZZ\".")
            .finish();
    // Used in the same way by `pauli_encode` and `pauli_rotation`.
    pauli_apply_rotation = kit::OwnMethod(pauli, "_apply_pauli_rotation");
    pauli_get_pairs = kit::OwnMethod(pauli, "_get_pairs");

    // No OwnMethod is kept for this class: its `encode` calls no overridable inner step, so a
    // subclass changes the gates by replacing `encode` itself.
    kit::ClassBuilder(m, "IQPFeatureMap")
        .doc(
            "IQP feature map: Hadamards, per repetition Z rotations and an H-CNOT-RZ-CNOT-H block\n"
            "per qubit pair, then a closing Hadamard layer.\n\n"
            "    IQPFeatureMap(n_features, reps=2)")
        .def("__init__",
             [](nb::handle self, kit::Int<"n_features"> n_features, kit::Int<"reps", 2> reps) {
                 LUMENOR_SET(self, "n_features", n_features.object);
                 LUMENOR_SET(self, "reps", reps.object);
             })
        .def(
            "encode", [](nb::handle self, kit::Any<"data"> data) { return iqp_encode(self, data); },
            kit::plain, "The circuit of one feature vector of length n_features.")
        .finish();
}
