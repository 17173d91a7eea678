// Gate fusion for core circuits: adjacent inverse pairs cancel, runs of one rotation kind on
// one qubit become one rotation, and runs of one-qubit gates become the one core gate that
// equals their product, where such a gate exists.
//
// Gates with controls never take part in a pair or a run (a controlled X is not an X), and
// they end a run on any qubit they touch. Applying an opportunity moves the gates of its run
// together; it is applied only when the gates it passes act on other qubits, so the result
// computes what the circuit computes.
#include "circuit_view.hpp"

#include "lumenor/core/single_qubit.hpp"

#include <cmath>
#include <set>

namespace lumenor::optimization {
namespace {

using namespace kit::literals;
using namespace nb::literals;
namespace core = lumenor::core;

constexpr bool rotation(Kind k) { return k == Kind::RX || k == Kind::RY || k == Kind::RZ; }

/// The rows of the inverse-pair table, in order: each kind pairs with itself.
constexpr Kind inverse_kinds[] = {Kind::X, Kind::Y, Kind::Z, Kind::H, Kind::CNOT, Kind::SWAP};

bool self_inverse(Kind k) {
    return std::find(std::begin(inverse_kinds), std::end(inverse_kinds), k) !=
           std::end(inverse_kinds);
}

bool well_formed(const GateRec &r) {
    return r.kind && r.distinct && r.n_targets == core::info(*r.kind).num_qubits;
}

const char *inverse_text = "Cancel inverse gates";

// ---------------------------------------------------------------------------------------------
// Opportunities

kit::Record opportunity;
enum Field : size_t { f_start, f_end, f_types, f_qubits, f_description, f_savings };

nb::object make_opportunity(size_t start, size_t end, nb::list types, nb::list qubits,
                            const std::string &text, int64_t savings) {
    return opportunity.make(
        {nb::int_(start), nb::int_(end), types, qubits, nb::str(text.c_str()), nb::int_(savings)});
}

/// A single-gate list [q] with the qubit object of gate `i`'s first target.
nb::list first_target(GateTable &g, size_t i) {
    nb::list l;
    l.append(list_item(g.targets_list(i), 0));
    return l;
}

/// An opportunity the search found: its kind, index range and run.
struct Found {
    enum What { inverse, rotation_run, single_run } what;
    std::vector<size_t> run;  ///< positions of the run's gates; the first is the start
    size_t start() const { return run.front(); }
    size_t end() const { return run.back(); }
};

std::optional<Found> inverse_pair(GateTable &g, int64_t s) {
    const int64_t n = (int64_t) g.size();
    if (s < 0 || s >= n - 1)
        return std::nullopt;
    const size_t a = (size_t) s, b = a + 1;
    const GateRec &x = g[a], &y = g[b];
    if (!x.kind || !y.kind || *x.kind != *y.kind || !self_inverse(*x.kind))
        return std::nullopt;
    if (!g.targets_equal(a, b) || x.has_controls() || y.has_controls() || !well_formed(x))
        return std::nullopt;
    return Found{Found::inverse, {a, b}};
}

/// The run from `s` on its first gate's qubit: the gates that `joins` accepts, passing over
/// gates on other qubits and ending at any other gate on the qubit.
template <typename Joins>
std::vector<size_t> run_from(GateTable &g, size_t s, Joins &&joins) {
    const int64_t q = g.targets(s)[0];
    std::vector<size_t> seq{s};
    for (size_t i = s + 1; i < g.size(); ++i) {
        if (joins(i) && g[i].n_targets == 1 && g.targets(i)[0] == q && !g[i].has_controls())
            seq.push_back(i);
        else if (g.touches(i, q))
            break;
    }
    return seq;
}

bool starts_run(GateTable &g, int64_t s) {
    return s >= 0 && s < (int64_t) g.size() && g[(size_t) s].n_targets == 1 &&
           !g[(size_t) s].has_controls();
}

std::optional<Found> rotation_sequence(GateTable &g, int64_t s) {
    if (!starts_run(g, s) || !g[(size_t) s].kind || !rotation(*g[(size_t) s].kind))
        return std::nullopt;
    PyObject *type = g[(size_t) s].type;
    auto seq = run_from(g, (size_t) s, [&](size_t i) { return g[i].type == type; });
    if (seq.size() < 2)
        return std::nullopt;
    return Found{Found::rotation_run, std::move(seq)};
}

std::optional<Found> single_qubit_sequence(GateTable &g, int64_t s) {
    if (!starts_run(g, s))
        return std::nullopt;
    auto seq = run_from(g, (size_t) s, [](size_t) { return true; });
    if (seq.size() < 2)
        return std::nullopt;
    return Found{Found::single_run, std::move(seq)};
}

std::vector<Found> find_opportunities(GateTable &g) {
    std::vector<Found> out;
    size_t i = 0;
    while (i < g.size()) {
        std::optional<Found> found = inverse_pair(g, (int64_t) i);
        if (!found)
            found = rotation_sequence(g, (int64_t) i);
        if (!found)
            found = single_qubit_sequence(g, (int64_t) i);
        if (!found) {
            ++i;
            continue;
        }
        i = found->end() + 1;
        out.push_back(std::move(*found));
    }
    return out;
}

std::string description(GateTable &g, const Found &f) {
    const std::string count = std::to_string(f.run.size());
    switch (f.what) {
    case Found::inverse:
        return inverse_text;
    case Found::rotation_run:
        return "Combine " + count + " " + kind_text(g[f.start()].type) + " rotations";
    case Found::single_run:
        return "Fuse " + count + " single-qubit gates";
    }
    return {};
}

/// The FusionOpportunity record of what the search found.
nb::object record_of(GateTable &g, const Found &f) {
    nb::list types;
    nb::object qubits;
    if (f.what == Found::inverse) {
        types.append(member(*g[f.start()].kind));
        types.append(member(*g[f.start()].kind));
        qubits = list_copy(g.targets_list(f.start()));
    } else {
        for (size_t i : f.run)
            types.append(nb::handle(g[i].type));
        qubits = first_target(g, f.start());
    }
    return make_opportunity(f.start(), f.end(), types, nb::borrow<nb::list>(qubits),
                            description(g, f),
                            f.what == Found::inverse ? 2 : (int64_t) f.run.size() - 1);
}

nb::object record_or_none(GateTable &g, const std::optional<Found> &f) {
    return f ? record_of(g, *f) : nb::none();
}

nb::list records(GateTable &g, const std::vector<Found> &found) {
    nb::list out;
    for (const Found &f : found)
        out.append(record_of(g, f));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Fused gates

/// An opportunity read for applying: its index range and the positions of its run.
struct Plan {
    size_t start = 0, end = 0;
    std::vector<size_t> run;
    std::vector<int64_t> qubits;
    bool inverse = false;  ///< described as an inverse pair
};

Plan plan_of(GateTable &g, const Found &f) {
    Plan p;
    p.start = f.start();
    p.end = f.end();
    p.run = f.run;
    p.qubits.assign(g.targets(f.start()), g.targets(f.start()) + g[f.start()].n_targets);
    p.inverse = f.what == Found::inverse;
    return p;
}

Plan read_plan(GateTable &g, nb::handle obj) {
    if (!opportunity.is_instance(obj))
        kit::raise_type_error("expected a FusionOpportunity, got " + kit::py_type_name(obj));
    Plan p;
    nb::object start = opportunity.get(obj, f_start), end = opportunity.get(obj, f_end);
    nb::object qubits = opportunity.get(obj, f_qubits), text = opportunity.get(obj, f_description);
    int64_t s = position(start), e = position(end);
    if (s < 0 || e >= (int64_t) g.size() || s > e)
        kit::raise(PyExc_IndexError, "FusionOpportunity covers gates " + kit::str(start) + " to " +
                                         kit::str(end) + ", outside the circuit's " +
                                         std::to_string(g.size()) + " gates");
    p.start = (size_t) s;
    p.end = (size_t) e;
    if (!PyList_Check(qubits.ptr()))
        kit::raise_type_error("FusionOpportunity.qubits must be a list");
    for (nb::handle q : kit::items_of(qubits))  // a qubit's __index__ may change the list
        p.qubits.push_back(qubit_value(q.ptr()));
    p.inverse = equal(text.ptr(), nb::str(inverse_text).ptr());
    for (size_t i = p.start; i <= p.end; ++i)
        if (g[i].n_targets == p.qubits.size() &&
            std::equal(p.qubits.begin(), p.qubits.end(), g.targets(i)))
            p.run.push_back(i);
    if (p.run.empty())
        kit::raise(PyExc_IndexError, "FusionOpportunity " + kit::str(start) + " to " +
                                         kit::str(end) + " holds no gate on qubits " +
                                         kit::repr(qubits));
    return p;
}

/// What takes the place of a run.
struct Fused {
    enum { keep, vanish, gate } what = keep;
    PyObject *type = nullptr;  ///< for `gate`
    nb::object targets;        ///< a fresh list
    nb::object parameters;     ///< a dict, or None
};

/// The parameter of a one-qubit gate as a finite number, if it is one ("angle" of a rotation,
/// "phi" of GPI and GPI2; 0 when absent).
std::optional<double> numeric_parameter(GateTable &g, size_t i) {
    Kind k = *g[i].kind;
    if (!core::takes_parameter(k))
        return 0.0;
    PyObject *params = g.parameters(i);
    if (!PyDict_Check(params))
        return std::nullopt;
    // Held: its __float__ may drop it from the parameters.
    nb::object held = nb::borrow(PyDict_GetItemWithError(
        params, rotation(k) ? LUMENOR_INTERN("angle") : LUMENOR_INTERN("phi")));
    PyObject *v = held.ptr();
    if (!v) {
        if (PyErr_Occurred())
            kit::raise_current();
        return 0.0;
    }
    if (PyUnicode_Check(v) || PyBytes_Check(v) || PyComplex_Check(v) || !Py_TYPE(v)->tp_as_number ||
        !Py_TYPE(v)->tp_as_number->nb_float)
        return std::nullopt;
    double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    if (!std::isfinite(d))
        return std::nullopt;
    return d;
}

/// The one gate the run's product equals, or nothing when it is the identity; `keep` when no
/// core gate equals it or a gate's matrix is not known (a symbolic angle).
Fused product_gate(GateTable &g, const Plan &p) {
    Fused f;
    core::Mat2<double> m = core::gates::I<double>();
    for (size_t i : p.run) {
        if (!g[i].kind || !core::is_one_qubit_kind(*g[i].kind) || g[i].n_targets != 1)
            return f;
        auto param = numeric_parameter(g, i);
        if (!param)
            return f;
        m = core::matmul2(core::one_qubit_matrix(*g[i].kind, *param), m);
    }
    auto one = core::as_one_core_gate(m);
    if (!one)
        return f;
    if (one->identity) {
        f.what = Fused::vanish;
        return f;
    }
    f.what = Fused::gate;
    f.type = member(one->kind).ptr();
    f.targets = list_copy(g.targets_list(p.run.front()));
    if (core::takes_parameter(one->kind)) {
        nb::dict params;
        params[rotation(one->kind) ? "angle" : "phi"] = one->param;
        f.parameters = params;
    } else {
        f.parameters = nb::none();
    }
    return f;
}

Fused fuse(GateTable &g, const Plan &p) {
    Fused f;
    // Every run gate is a plain gate (no controls), and the gates the run's later members move
    // across act on other qubits.
    for (size_t i : p.run)
        if (g[i].has_controls() || !well_formed(g[i]))
            return f;
    for (size_t i = p.start, r = 0; i <= p.end; ++i) {
        if (r < p.run.size() && p.run[r] == i) {
            ++r;
            continue;
        }
        for (int64_t q : p.qubits)
            if (g.touches(i, q))
                return f;
    }
    const GateRec &first = g[p.run.front()];
    bool one_rotation_kind = first.kind && rotation(*first.kind);
    for (size_t i : p.run)
        one_rotation_kind = one_rotation_kind && g[i].type == first.type;
    if (one_rotation_kind) {
        nb::object total = nb::int_(0);
        for (size_t i : p.run) {
            PyObject *a = g.angle(i);
            if (a)
                total = nb::steal(kit::check(PyNumber_Add(total.ptr(), a)));
        }
        nb::dict params;
        params["angle"] = total;
        f.what = Fused::gate;
        f.type = first.type;
        f.targets = list_copy(g.targets_list(p.run.front()));
        f.parameters = params;
        return f;
    }
    if (p.inverse && p.run.size() == 2 && first.kind && self_inverse(*first.kind) &&
        g[p.run[1]].type == first.type && g.targets_equal(p.run[0], p.run[1])) {
        f.what = Fused::vanish;
        return f;
    }
    if (p.qubits.size() == 1)
        return product_gate(g, p);
    return f;
}

/// The fuser's circuit, read into a table.
struct Source {
    nb::object circuit;
    GateTable gates;
};

Source source_of(nb::handle self) {
    Source s;
    s.circuit = held_circuit(self);
    s.gates.read_all(gate_snapshot(s.circuit));
    return s;
}

nb::object create_fused_gate(nb::handle self, nb::handle opp) {
    Source s = source_of(self);
    Plan p = read_plan(s.gates, opp);
    Fused f = fuse(s.gates, p);
    if (f.what == Fused::vanish)
        return nb::none();
    if (f.what == Fused::keep)
        kit::raise_value_error(
            "No single core gate equals the gates " + kit::str(opportunity.get(opp, f_start)) +
            " to " + kit::str(opportunity.get(opp, f_end)) + " on qubits " +
            kit::repr(opportunity.get(opp, f_qubits)) + ": apply_fusions keeps them as they are");
    nb::handle gate_class(model().gate_class);
    return gate_class("gate_type"_a = nb::handle(f.type), "targets"_a = f.targets,
                      "parameters"_a = f.parameters);
}

/// The circuit with the plans applied. At each start the first plan given counts; from the
/// left, each is applied only when its run shares no gate with a run already applied and it
/// can be applied soundly (otherwise its gates stay as they are).
nb::object apply_plans(Source &s, const std::vector<Plan> &plans) {
    GateTable &g = s.gates;
    std::vector<size_t> order;
    std::set<size_t> starts;
    for (size_t k = 0; k < plans.size(); ++k)
        if (starts.insert(plans[k].start).second)
            order.push_back(k);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return plans[a].start < plans[b].start; });
    const size_t N = g.size();
    constexpr size_t none = SIZE_MAX;
    std::vector<size_t> owner(N, none);  // the applied plan whose run holds the gate
    std::vector<Fused> fused(plans.size());
    for (size_t k : order) {
        const Plan &p = plans[k];
        bool free =
            std::all_of(p.run.begin(), p.run.end(), [&](size_t i) { return owner[i] == none; });
        if (!free)
            continue;
        fused[k] = fuse(g, p);
        if (fused[k].what == Fused::keep)
            continue;
        for (size_t i : p.run)
            owner[i] = k;
    }

    Rebuild out(s.circuit);
    for (size_t i = 0; i < N; ++i) {
        size_t k = owner[i];
        if (k == none) {
            out.add(g, i);
            continue;
        }
        if (plans[k].run.front() != i || fused[k].what != Fused::gate)
            continue;
        out.add(fused[k].type, fused[k].targets.ptr(), fused[k].parameters.ptr(), nullptr);
    }
    return out.result();
}

nb::object apply_fusions(nb::handle self, nb::handle given) {
    Source s = source_of(self);
    GateTable &g = s.gates;
    std::vector<Plan> plans;
    if (given.is_none()) {
        for (const Found &f : find_opportunities(g))
            plans.push_back(plan_of(g, f));
    } else {
        nb::object opportunities = list_copy(given.ptr());
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(opportunities.ptr()); ++k)
            plans.push_back(read_plan(g, list_item(opportunities.ptr(), k)));
    }
    if (plans.empty())
        return s.circuit;
    return apply_plans(s, plans);
}

/// The opportunities of one kind applied (the circuit itself when there are none).
nb::object fuse_kind(nb::handle circuit, Found::What what) {
    Source s;
    s.circuit = nb::borrow(circuit);
    s.gates.read_all(gate_snapshot(circuit));
    std::vector<Plan> plans;
    for (const Found &f : find_opportunities(s.gates))
        if (f.what == what)
            plans.push_back(plan_of(s.gates, f));
    if (plans.empty())
        return s.circuit;
    return apply_plans(s, plans);
}

/// A start index: an int, or any number cut toward zero.
int64_t start_index(nb::handle v) {
    int overflow = 0;
    long long s = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow)
        return overflow > 0 ? INT64_MAX : INT64_MIN;
    if (s == -1 && PyErr_Occurred())
        kit::raise_current();
    return s;
}

}  // namespace
}  // namespace lumenor::optimization

using namespace lumenor::optimization;
using namespace nb::literals;

LUMENOR_MODULE(m) {
    m.doc() = "Gate fusion for core circuits: inverse pairs, rotation runs and one-qubit runs.";
    load_model(m);

    opportunity =
        kit::RecordBuilder(m, "FusionOpportunity")
            .doc("A run of gates that fewer gates can replace.\n\n"
                 "FusionOpportunity(start_idx, end_idx, gate_types, qubits, description, savings)")
            .field("start_idx", kit::Kind::integer)
            .field("end_idx", kit::Kind::integer)
            .field("gate_types", kit::Kind::list)
            .field("qubits", kit::Kind::list)
            .field("description", kit::Kind::string)
            .field("savings", kit::Kind::integer)
            .finish();

    using Circuit = kit::Any<"circuit">;
    auto finder = [](auto find) {
        return [find](nb::handle self, kit::Int<"start_idx"> s) {
            Source src = source_of(self);
            return record_or_none(src.gates, find(src.gates, start_index(s.object)));
        };
    };

    kit::ClassBuilder(m, "GateFuser")
        .doc("Finds and applies fusion opportunities in one circuit, read afresh at every call.\n\n"
             "    fuser = GateFuser(circuit)\n"
             "    fused = fuser.apply_fusions()\n")
        .def("__init__",
             [](nb::handle self, Circuit circuit) {
                 require_circuit(circuit.object, "circuit");
                 LUMENOR_SET(self, "circuit", circuit.object);
             })
        .def(
            "find_fusion_opportunities",
            [](nb::handle self) {
                Source s = source_of(self);
                return records(s.gates, find_opportunities(s.gates));
            },
            kit::plain,
            "The opportunities from the start of the circuit, none overlapping another.")
        .def(
            "apply_fusions",
            [](nb::handle self, kit::List<"opportunities", kit::none> opps) {
                return apply_fusions(self, opps.object);
            },
            kit::plain,
            "A new circuit with the opportunities applied (all that the search finds by default);\n"
            "the circuit itself when the list is empty. A run no single core gate equals stays as "
            "it is.")
        .def("_find_inverse_pair", finder(inverse_pair), kit::plain,
             "The inverse pair at start_idx and the next gate, or None.")
        .def("_find_rotation_sequence", finder(rotation_sequence), kit::plain,
             "The rotation run that starts at start_idx, or None.")
        .def("_find_single_qubit_sequence", finder(single_qubit_sequence), kit::plain,
             "The one-qubit run that starts at start_idx, or None.")
        .def(
            "_create_fused_gate",
            [](nb::handle self, kit::Any<"opportunity"> opp) {
                return create_fused_gate(self, opp.object);
            },
            kit::plain,
            "The gate that takes the run's place, or None when the run vanishes; ValueError when "
            "no\n"
            "single core gate equals the run.")
        .finish();

    kit::def(
        m, "identify_fusion_opportunities",
        [](Circuit circuit) {
            require_circuit(circuit.object, "circuit");
            GateTable g(gate_snapshot(circuit.object));
            return records(g, find_opportunities(g));
        },
        kit::plain, "GateFuser(circuit).find_fusion_opportunities().");
    kit::def(
        m, "fuse_rotation_gates",
        [](Circuit circuit) {
            require_circuit(circuit.object, "circuit");
            return fuse_kind(circuit.object, Found::rotation_run);
        },
        kit::plain, "The rotation runs applied; the circuit itself when there are none.");
    kit::def(
        m, "fuse_single_qubit_gates",
        [](Circuit circuit) {
            require_circuit(circuit.object, "circuit");
            return fuse_kind(circuit.object, Found::single_run);
        },
        kit::plain, "The one-qubit runs applied; the circuit itself when there are none.");
}
