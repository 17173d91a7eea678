// Parallel-layer analysis of core circuits: layers of gates on disjoint qubits, depth,
// statistics, a text rendering, reordering by dependency level, per-qubit gate chains and an
// execution-time estimate.
//
// A gate's layer is one more than the latest layer among the earlier gates that share a qubit
// with it (targets and controls), 0 when there is none: the as-soon-as-possible layering, so a
// gate never lands in a layer ahead of a gate it follows on one of its qubits.
#include "circuit_view.hpp"

namespace lumenor::optimization {
namespace {

using namespace kit::literals;

/// The layer of every gate of `gates` (a list), reading each gate's qubits once; `types`,
/// when given, receives each gate's gate_type (held: a subclass's property may make a new
/// object on every read).
std::vector<uint32_t> layers_of(nb::handle gates, std::vector<nb::object> *types = nullptr) {
    // The count is taken once, so `level` ends up with one entry per list position, and callers
    // can use a position as an index into both the list and the result.
    const Py_ssize_t n = PyList_GET_SIZE(gates.ptr());
    std::vector<uint32_t> level((size_t) n);
    // An entry is one more than the layer of the last gate seen on that qubit, and 0 for a qubit
    // no gate has used yet. Gates on qubits {0}, {0,1}, {2} therefore get layers 0, 1, 0.
    std::vector<uint32_t> next;  // by dense qubit: the first layer still free on it
    DenseQubits ids;
    std::vector<uint32_t> qs;
    // Sized up front so that `types[i]` and the returned `level[i]` describe the same gate.
    if (types)
        types->resize((size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *gate = PyList_GET_ITEM(gates.ptr(), i);
        // The type is checked before any attribute is read, so a foreign object in the list raises
        // a TypeError that names its type instead of failing on a missing attribute.
        if (!is_gate(gate))
            kit::raise_type_error("expected a Gate, got " + kit::py_type_name(gate));
        if (types) {
            (*types)[(size_t) i] = LUMENOR_GET(gate, "gate_type");
        }
        // This reference keeps the list alive while its items are read below; a property that
        // builds a new list on each read may leave no other owner.
        nb::object qubits = LUMENOR_GET(gate, "qubits");
        if (!PyList_Check(qubits.ptr()))
            kit::raise_type_error("Gate.qubits must be a list");
        qs.clear();
        uint32_t layer = 0;
        // The size is read again at each step, so a list that shrinks while an item is being
        // converted is not read past its end.
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(qubits.ptr()); ++k) {
            nb::object item = nb::borrow(PyList_GET_ITEM(qubits.ptr(), k));
            uint32_t q = ids.id(qubit_value(item.ptr()));
            // A dense id not met before may lie past the end of `next`. The new entries start at
            // 0, which means the qubit is free from the first layer on.
            if (q >= next.size())
                next.resize((size_t) q + 1, 0);
            layer = std::max(layer, next[q]);
            qs.push_back(q);
        }
        // The qubits are advanced only after the maximum over all of them is known. With entries 1
        // and 3, the gate goes into layer 3 and both entries become 4; advancing during the scan
        // would leave the first one too low. A qubit named twice does not push its own gate up,
        // and a gate without qubits takes layer 0 and changes nothing.
        for (uint32_t q : qs)
            next[q] = layer + 1;
        level[(size_t) i] = layer;
    }
    return level;
}

// Layers count from 0, so the depth is the highest layer plus one: levels 0, 1, 0 give 2. An empty
// list gives 0, which callers use as the sign that there is nothing to divide by.
size_t depth_of(const std::vector<uint32_t> &level) {
    uint32_t d = 0;
    for (uint32_t l : level)
        d = std::max(d, l + 1);
    return d;
}

/// Gate positions grouped by layer, ascending within each layer.
std::vector<std::vector<uint32_t>> by_layer(const std::vector<uint32_t> &level) {
    // Sizing by depth keeps every `layers[level[i]]` in range. No inner vector stays empty,
    // because a gate reaches layer k > 0 only when an earlier gate sits in layer k - 1. Levels 0,
    // 1, 0 give {0, 2} and {1}.
    std::vector<std::vector<uint32_t>> layers(depth_of(level));
    for (size_t i = 0; i < level.size(); ++i)
        layers[level[i]].push_back((uint32_t) i);
    return layers;
}

// The record type that `find_layers` instantiates. It is assigned while the module is initialised,
// so it must be set there before any of the analysis functions can run.
kit::Record parallel_layer;

// Builds one record per layer from a single snapshot of the gates. The positions from `by_layer`
// index that same snapshot, so taking a second one halfway could pair a position with a different
// gate.
nb::object find_layers(nb::handle circuit) {
    nb::list gates = gate_snapshot(circuit);
    auto layers = by_layer(layers_of(gates));
    nb::list out;
    for (size_t l = 0; l < layers.size(); ++l) {
        nb::list entries;
        nb::object used = nb::steal(kit::check(PySet_New(nullptr)));
        for (uint32_t i : layers[l]) {
            PyObject *gate = PyList_GET_ITEM(gates.ptr(), (Py_ssize_t) i);
            // The index is the gate's position in the circuit, not within the layer, which lets a
            // caller trace an entry back after the grouping.
            entries.append(nb::make_tuple(i, nb::handle(gate)));
            nb::object qubits = LUMENOR_GET(gate, "qubits");
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(qubits.ptr()); ++k)
                kit::check(
                    PySet_Add(used.ptr(), nb::borrow(PyList_GET_ITEM(qubits.ptr(), k)).ptr()));
        }
        // One integer object fills both the first and the last field, so layer_id and
        // depth_position are equal in every record made here.
        nb::object id = nb::int_(l);
        out.append(parallel_layer.make({id, entries, used, id}));
    }
    return out;
}

// The depth is derived from the gates through the same layering as the other functions, without
// reading any depth attribute of the circuit, so it agrees with the number of layers `find_layers`
// returns.
size_t circuit_depth(nb::handle circuit) { return depth_of(layers_of(gate_snapshot(circuit))); }

// Entry l is the size of layer l, so the entries add up to the gate count and the length of the
// list is the depth. Levels 0, 1, 0 give [2, 1].
nb::list profile(nb::handle circuit) {
    nb::list out;
    for (auto &layer : by_layer(layers_of(gate_snapshot(circuit))))
        out.append(layer.size());
    return out;
}

nb::dict stats(nb::handle circuit) {
    nb::list gates = gate_snapshot(circuit);
    auto layers = by_layer(layers_of(gates));
    const size_t total = (size_t) PyList_GET_SIZE(gates.ptr()), depth = layers.size();
    // Each gate lands in exactly one layer, so `placed` reaches the same value as `total`. Three
    // gates in two layers give 1.5 for both avg_parallelism and efficiency.
    size_t widest = 0, placed = 0;
    for (auto &layer : layers) {
        widest = std::max(widest, layer.size());
        placed += layer.size();
    }
    nb::dict d;
    d["total_gates"] = total;
    d["depth"] = depth;
    // The test on `depth` keeps an empty circuit from dividing by zero. The value is then the
    // integer 0, while a circuit with gates gives a float.
    d["avg_parallelism"] =
        depth ? nb::object(nb::float_((double) placed / (double) depth)) : nb::object(nb::int_(0));
    d["max_parallelism"] = widest;
    d["efficiency"] =
        depth ? nb::object(nb::float_((double) total / (double) depth)) : nb::object(nb::int_(0));
    return d;
}

// The text starts with two header lines, then has a block for each layer, set off by a blank line.
// An empty circuit yields the header alone.
std::string render(nb::handle circuit) {
    nb::list gates = gate_snapshot(circuit);
    auto layers = by_layer(layers_of(gates));
    std::string text = "Circuit Depth: " + std::to_string(layers.size()) +
                       " layers\nTotal Gates: " + std::to_string(PyList_GET_SIZE(gates.ptr())) +
                       "\n";
    for (size_t l = 0; l < layers.size(); ++l) {
        text += "\nLayer " + std::to_string(l) + ":\n";
        for (uint32_t i : layers[l]) {
            PyObject *gate = PyList_GET_ITEM(gates.ptr(), (Py_ssize_t) i);
            nb::object targets = LUMENOR_GET(gate, "targets");
            std::string qubits;
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(targets.ptr()); ++k) {
                // The separator goes in before every item but the first, so two targets print as
                // "0,1" and an empty list prints nothing between the brackets.
                if (k)
                    qubits += ",";
                qubits += kit::str(nb::borrow(PyList_GET_ITEM(targets.ptr(), k)));
            }
            text += "  Gate " + std::to_string(i) + ": " +
                    kind_text(LUMENOR_GET(gate, "gate_type").ptr()) + " on qubits [" + qubits +
                    "]\n";
        }
    }
    return text;
}

/// The gates in order of their layer, ascending position within a layer.
nb::object reorder(nb::handle circuit) {
    Rebuild out(circuit);
    GateTable t(gate_snapshot(circuit));
    // Layering and copying both work on the table's own list, so position i means the same gate in
    // each. Gates that share a qubit never share a layer and the later one sits higher, so their
    // order survives; only gates on disjoint qubits change places. Levels 0, 1, 0 give the order
    // 0, 2, 1.
    for (auto &layer : by_layer(layers_of(t.list())))
        for (uint32_t i : layer)
            out.add(t, i);
    return out.result();
}

// Collects the positions of the gates on each qubit and picks the longest such chain. The chain
// stays on one qubit, so its length can be below the depth: gates on {0,1}, {1,2}, {2,3} need
// three layers, yet no qubit is named by more than two of them.
nb::dict critical_path(nb::handle circuit) {
    nb::list gates = gate_snapshot(circuit);
    DenseQubits ids;
    std::vector<std::vector<uint32_t>> chains;
    nb::list names;  // the qubit objects, by chain
    const Py_ssize_t n = PyList_GET_SIZE(gates.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *gate = PyList_GET_ITEM(gates.ptr(), i);
        if (!is_gate(gate))
            kit::raise_type_error("expected a Gate, got " + kit::py_type_name(gate));
        nb::object qubits = LUMENOR_GET(gate, "qubits");
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(qubits.ptr()); ++k) {
            nb::object q = nb::borrow(PyList_GET_ITEM(qubits.ptr(), k));
            uint32_t c = ids.id(qubit_value(q.ptr()));
            // Ids are expected to be handed out consecutively from 0, so an id equal to the number
            // of chains marks a qubit met for the first time. Its chain and its name are added
            // together, which keeps `chains[c]` and `names[c]` on the same qubit.
            if (c == chains.size()) {
                chains.emplace_back();
                names.append(q);
            }
            chains[c].push_back((uint32_t) i);
        }
    }
    int64_t longest = -1;
    // The strict comparison keeps the earlier chain on a tie, so among equally busy qubits the one
    // met first wins. The test for a negative value comes first, since -1 must not be used as an
    // index.
    for (size_t c = 0; c < chains.size(); ++c)
        if (longest < 0 || chains[c].size() > chains[(size_t) longest].size())
            longest = (int64_t) c;
    nb::dict d;
    nb::list path;
    if (longest >= 0)
        for (uint32_t i : chains[(size_t) longest])
            path.append(i);
    // When no gate names a qubit, the result still has all its keys: -1 for the qubit, 0 for the
    // length and empty containers.
    d["critical_qubit"] =
        longest >= 0 ? nb::object(names[(size_t) longest]) : nb::object(nb::int_(-1));
    d["critical_path_length"] = longest >= 0 ? chains[(size_t) longest].size() : 0;
    d["critical_path_gates"] = path;
    nb::dict depths;
    for (size_t c = 0; c < chains.size(); ++c)
        depths[names[c]] = chains[c].size();
    d["qubit_depths"] = depths;
    return d;
}

// Supplies the times used when the caller gives no table. A gate type without a known kind takes
// 1.0, as does any kind not listed in the switch.
double default_time(std::optional<Kind> k) {
    if (!k)
        return 1.0;
    switch (*k) {
    case Kind::RX:
    case Kind::RY:
    case Kind::RZ:
        return 1.5;
    case Kind::CNOT:
    case Kind::CZ:
        return 2.0;
    case Kind::SWAP:
        return 3.0;
    case Kind::CCX:
        return 4.0;
    default:
        return 1.0;
    }
}

// Treats the gates of a layer as running together and the layers as running in turn. A CNOT beside
// an RX, followed by a SWAP on one of their qubits, costs max(2.0, 1.5) + 3.0 = 5.0.
double estimate(nb::handle circuit, nb::handle gate_times) {
    // This vector must outlive the loop below. `times` is keyed by raw pointer and owns nothing,
    // so releasing a type object early could let a new one take its address and pick up its time.
    std::vector<nb::object> types;
    nb::list gates = gate_snapshot(circuit);
    auto level = layers_of(gates, &types);
    std::vector<double> layer_time(depth_of(level), 0.0);
    // Marks layers that already have a time, so that the first gate's value replaces the initial
    // 0.0 even when it is negative, instead of losing to it in the comparison.
    std::vector<uint8_t> seen(layer_time.size(), 0);
    std::unordered_map<PyObject *, double> times;  // by gate_type, looked up once
    for (size_t i = 0; i < level.size(); ++i) {
        PyObject *type = types[i].ptr();
        // Keys are compared by identity. Two equal but distinct type objects are looked up
        // separately, which costs a second lookup but finds the same entry in the caller's
        // dictionary.
        auto [it, fresh] = times.try_emplace(type, 1.0);
        if (fresh) {
            if (gate_times.is_none()) {
                it->second = default_time(lumenor::domain::gate_kind_of(type));
            } else {
                PyObject *v = PyDict_GetItemWithError(gate_times.ptr(), type);
                // A null result means either a missing key or an error such as a failing hash, and
                // only the pending exception tells them apart. A missing key takes 1.0 and does
                // not fall back to `default_time`.
                if (!v && PyErr_Occurred())
                    kit::raise_current();
                it->second = v ? kit::convert::real(v) : 1.0;
            }
        }
        double &t = layer_time[level[i]];
        if (!seen[level[i]] || it->second > t)
            t = it->second;
        seen[level[i]] = 1;
    }
    double total = 0.0;
    for (double t : layer_time)
        total += t;
    return total;
}

}  // namespace
}  // namespace lumenor::optimization

using namespace lumenor::optimization;

LUMENOR_MODULE(m) {
    m.doc() = "Parallel-layer analysis of core circuits: layers, depth, statistics, reordering by\n"
              "dependency level, per-qubit gate chains and execution-time estimates.";
    load_model(m);

    // `find_layers` passes its values by position, so the order of the fields here must stay in
    // step with its call to `make`.
    parallel_layer =
        kit::RecordBuilder(m, "ParallelLayer")
            .doc("One layer of gates on disjoint qubits.\n\n"
                 "ParallelLayer(layer_id, gates, qubits_used, depth_position); gates holds\n"
                 "(gate index, Gate) pairs of the circuit's own gates.")
            .field("layer_id", kit::Kind::integer)
            .field("gates", kit::Kind::list)
            .field("qubits_used", kit::Kind::set)
            .field("depth_position", kit::Kind::integer)
            .finish();

    using Circuit = kit::Any<"circuit">;
    // Runs the argument check before any analysis starts. It captures nothing, so each function
    // below can hold its own copy.
    auto checked = [](Circuit &c) {
        require_circuit(c.object, "circuit");
        return c.object;
    };

    kit::def(
        m, "find_parallel_layers",
        [checked](Circuit circuit) { return find_layers(checked(circuit)); }, kit::plain,
        "The circuit's gates in layers of gates on disjoint qubits, each gate as early as it can "
        "go.");
    kit::def(
        m, "compute_circuit_depth",
        [checked](Circuit circuit) { return circuit_depth(checked(circuit)); }, kit::plain,
        "The number of layers of find_parallel_layers.");
    kit::def(
        m, "optimize_for_parallelism",
        [checked](Circuit circuit) { return reorder(checked(circuit)); }, kit::plain,
        "A new circuit with the gates ordered by dependency level.");
    kit::def(
        m, "analyze_critical_path",
        [checked](Circuit circuit) { return critical_path(checked(circuit)); }, kit::plain,
        "The qubit that the most gates name, its gates, and the gate count of every qubit.");
    kit::def(
        m, "get_parallelism_profile",
        [checked](Circuit circuit) { return profile(checked(circuit)); }, kit::plain,
        "The number of gates of each layer.");
    kit::def(
        m, "estimate_execution_time",
        [checked](Circuit circuit, kit::Dict<"gate_times", kit::none> gate_times) {
            // None selects the table in `default_time`. An empty dictionary does not: it is a
            // table that lacks every type, so each gate counts as 1.0.
            return estimate(checked(circuit), gate_times.object);
        },
        kit::plain,
        "The sum over layers of the longest gate time in each layer; gate_times (GateType to "
        "time)\n"
        "replaces the default table, and a type it lacks takes 1.0.");

    // The circuit is the only state. No layering is kept between calls, so a change to the circuit
    // shows in the next result, and each method pays for its own pass over the gates.
    kit::ClassBuilder(m, "ParallelizationAnalyzer")
        .doc("Layers, depth, statistics and rendering of one circuit, read afresh at every call.")
        .def("__init__",
             [](nb::handle self, Circuit circuit) {
                 // Checked before the attribute is set, so a rejected argument is never stored.
                 require_circuit(circuit.object, "circuit");
                 LUMENOR_SET(self, "circuit", circuit.object);
             })
        .def(
            "analyze", [](nb::handle self) { return find_layers(held_circuit(self)); }, kit::plain,
            "find_parallel_layers of the circuit.")
        .def(
            "compute_depth", [](nb::handle self) { return circuit_depth(held_circuit(self)); },
            kit::plain, "The number of layers.")
        .def(
            "get_parallelism_stats", [](nb::handle self) { return stats(held_circuit(self)); },
            kit::plain, "total_gates, depth, avg_parallelism, max_parallelism and efficiency.")
        .def(
            "visualize_layers", [](nb::handle self) { return render(held_circuit(self)); },
            kit::plain, "The layers as text, one line per gate.")
        .finish();
}
