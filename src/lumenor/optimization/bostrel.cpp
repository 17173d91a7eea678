// Peephole optimisation of core circuits: runs of consecutive gates that follow a template's
// pattern of gate types are replaced by the template's shorter list of types, and runs of
// rotations about one axis on one qubit are merged into one rotation.
//
// A gate with controls never takes part in a match or a merge: a controlled X is not an X.
#include "circuit_view.hpp"

namespace lumenor::optimization {
namespace {

using namespace kit::literals;
using namespace nb::literals;

// Stays empty until the module initialiser assigns it, so make_template and read_template depend
// on that having run.
kit::Record template_record;
enum TemplateField : size_t {
    f_name,
    f_pattern,
    f_replacement,
    f_pattern_qubits,
    f_description,
    f_savings
};

// Both handles must be lists, because PyList_GET_SIZE does no type check. The savings are the
// gates removed per match: four T gates replaced by one Z give 4 - 1 = 3, and a replacement longer
// than its pattern gives a negative number. The matcher does not read this value.
nb::object make_template(nb::handle name, nb::handle pattern, nb::handle replacement,
                         int64_t pattern_qubits, nb::handle description) {
    Py_ssize_t savings = PyList_GET_SIZE(pattern.ptr()) - PyList_GET_SIZE(replacement.ptr());
    return template_record.make({name, pattern, replacement, nb::int_(pattern_qubits), description,
                                 nb::int_((int64_t) savings)});
}

// Builds a new list at each call, so editing the pattern of one template leaves the others as they
// were.
nb::list kinds(std::initializer_list<Kind> ks) {
    nb::list l;
    for (Kind k : ks)
        l.append(member(k));
    return l;
}

// None of these patterns is the beginning of another, so two standard templates cannot match at
// the same start. List order starts to matter once add_template brings in a pattern that can tie
// with one of these.
nb::list standard_templates() {
    nb::list t;
    auto add = [&](const std::string &name, std::initializer_list<Kind> pattern,
                   std::initializer_list<Kind> replacement, const std::string &description) {
        t.append(make_template(nb::str(name.c_str()), kinds(pattern), kinds(replacement), 1,
                               nb::str(description.c_str())));
    };
    add("hadamard_cancel", {Kind::H, Kind::H}, {}, "Cancel adjacent Hadamard gates");
    // The name comes from the member's text form, so X gives the name "GateType.X_cancel".
    for (Kind p : {Kind::X, Kind::Y, Kind::Z}) {
        std::string text = kind_text(member(p).ptr());
        add(text + "_cancel", {p, p}, {}, "Cancel adjacent " + text + " gates");
    }
    add("s_to_z", {Kind::S, Kind::S}, {Kind::Z}, "Two S gates = Z gate");
    // A T gate is a quarter of a Z rotation, so four are needed. With five in a row the first four
    // become Z and the fifth stays; two T gates alone match nothing in this table.
    add("t4_to_z", {Kind::T, Kind::T, Kind::T, Kind::T}, {Kind::Z}, "Four T gates = Z gate");
    // The product X Z X is -Z, so this replacement equals the run up to a global phase.
    add("xzx_simplify", {Kind::X, Kind::Z, Kind::X}, {Kind::Z}, "Simplify X Z X pattern");
    add("hxh_to_z", {Kind::H, Kind::X, Kind::H}, {Kind::Z}, "H X H = Z");
    add("hzh_to_x", {Kind::H, Kind::Z, Kind::H}, {Kind::X}, "H Z H = X");
    return t;
}

/// A template as the matcher reads it.
struct Template {
    // The record itself, kept so that find_matches can hand the caller the same template back.
    nb::object obj;
    std::vector<nb::object> pattern;         ///< gate types
    // Runs parallel to pattern: same_type reads both at the same index.
    std::vector<std::optional<Kind>> kinds;  ///< their core kinds, where they are GateType members
    nb::object pattern_list, replacement;
    bool one_qubit = false;  ///< pattern_qubits == 1
};

// Turns a record into owned references and precomputed kinds, once per call of a method, so edits
// to a template take effect at the next call. Types and list fields are checked here because the
// matcher and the replacement loops use them unchecked.
Template read_template(nb::handle obj) {
    if (!template_record.is_instance(obj))
        kit::raise_type_error("expected an OptimizationTemplate, got " + kit::py_type_name(obj));
    Template t;
    t.obj = nb::borrow(obj);
    t.pattern_list = template_record.get(obj, f_pattern);
    t.replacement = template_record.get(obj, f_replacement);
    if (!PyList_Check(t.pattern_list.ptr()) || !PyList_Check(t.replacement.ptr()))
        kit::raise_type_error("OptimizationTemplate.pattern and .replacement must be lists");
    // Holds a reference to each type, since the equality tests made later can run Python code that
    // changes the list.
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(t.pattern_list.ptr()); ++k)
        t.pattern.push_back(nb::borrow(PyList_GET_ITEM(t.pattern_list.ptr(), k)));
    for (const nb::object &p : t.pattern)
        t.kinds.push_back(lumenor::domain::gate_kind_of(p));
    nb::object pq = template_record.get(obj, f_pattern_qubits);
    // Compared by Python equality, so True and 1.0 count as 1 too. Any other value selects the
    // comparison of whole target lists in matches.
    t.one_qubit = equal(pq.ptr(), nb::int_(1).ptr());
    return t;
}

std::vector<Template> read_templates(nb::handle list) {
    if (!PyList_Check(list.ptr()))
        kit::raise_type_error("TemplateOptimizer.templates must be a list, got " +
                              kit::py_type_name(list));
    std::vector<Template> out;
    // Iterates over a copy, so the loop does not depend on the caller's list keeping its length.
    nb::list copy = nb::steal<nb::list>(kit::check(PyList_GetSlice(list.ptr(), 0, PY_SSIZE_T_MAX)));
    for (nb::handle t : copy)
        out.push_back(read_template(t));
    return out;
}

/// Gate `i` has the pattern's type `k`: by kind for GateType members, else by equality.
bool same_type(const GateRec &gate, const Template &t, size_t k) {
    // Two core kinds are compared as enum values without calling Python. If either side is not a
    // core member, Python's == decides, which may run a type's own comparison.
    if (gate.kind && t.kinds[k])
        return *gate.kind == *t.kinds[k];
    return equal(gate.type, t.pattern[k].ptr());
}

/// Whether template `t` matches the run of table `g` at `start` (a position already resolved,
/// 0 <= start), with `L` gates from there.
bool matches(GateTable &g, size_t start, const Template &t) {
    // The tests run from types to controls to qubits, and the first that fails ends the check. An
    // empty pattern never matches, and a run that would pass the end of the table is refused
    // before any gate is read.
    const size_t L = t.pattern.size(), N = g.size();
    if (L == 0 || start + L > N)
        return false;
    for (size_t k = 0; k < L; ++k)
        if (!same_type(g[start + k], t, k))
            return false;
    for (size_t k = 0; k < L; ++k)
        if (g[start + k].has_controls())
            return false;
    if (t.one_qubit) {
        // A gate without targets has no entry of its own in the qubit pool, so this must be tested
        // before its first target is read.
        if (g[start].n_targets == 0)
            return false;
        const int64_t q = g.targets(start)[0];
        for (size_t k = 1; k < L; ++k)
            if (g[start + k].n_targets != 1 || g.targets(start + k)[0] != q)
                return false;
    } else {
        // Targets are compared in order: a gate on [0, 1] followed by one on [1, 0] is not a
        // match.
        for (size_t k = 1; k < L; ++k)
            if (!g.targets_equal(start, start + k))
                return false;
    }
    return true;
}

struct Match {
    size_t start;
    // Index into the vector of templates that was given to find_matches, so a Match has meaning
    // only together with that vector.
    size_t templ;
};

// Scans the whole table once per template, from left to right. Matches of one template never
// overlap, but matches of different templates may; apply_templates settles those. For X X Z X on
// one qubit the result holds the X pair at 0 and the X Z X run at 1.
std::vector<Match> find_matches(GateTable &g, const std::vector<Template> &ts) {
    std::vector<Match> out;
    const size_t N = g.size();
    for (size_t t = 0; t < ts.size(); ++t) {
        const size_t L = ts[t].pattern.size();
        if (L == 0 || L > N)
            continue;
        size_t i = 0;
        while (i + L <= N) {
            if (matches(g, i, ts[t])) {
                out.push_back({i, t});
                // Jumps past the run so that the same template does not use a gate twice: H H H
                // gives one match at 0 and leaves the last H.
                i += L;
            } else {
                ++i;
            }
        }
    }
    return out;
}

// Collects the matches first, then walks the gates once and builds the new circuit. Where matches
// overlap, the one reached first wins: in X X Z X the X pair is removed, the walk goes on at Z,
// and the X Z X match at 1 is dropped, leaving Z X. Replacements are not matched again, so X H H X
// becomes X X and a second call is needed to cancel that pair.
nb::object apply_templates(nb::handle self) {
    nb::object circuit = held_circuit(self);
    std::vector<Template> ts = read_templates(LUMENOR_GET(self, "templates"));
    GateTable g(gate_snapshot(circuit));
    std::vector<Match> found = find_matches(g, ts);
    if (found.empty())
        return circuit;
    const size_t N = g.size();
    constexpr size_t none = SIZE_MAX;
    std::vector<size_t> at(N, none);  // the first template (in list order) matched at i
    // One entry more than there are gates, because a match that ends with the last gate writes its
    // -1 at index N.
    std::vector<int32_t> cover(N + 1, 0);
    for (const Match &m : found) {
        if (at[m.start] == none)
            at[m.start] = m.templ;  // matches are grouped by template in list order
        // Marks only the two ends of a match; the running sum below turns them into a count per
        // gate. With four gates, a match of length 2 at 1 gives +1 at 1 and -1 at 3, which sums to
        // 0, 1, 1, 0.
        cover[m.start] += 1;
        cover[m.start + ts[m.templ].pattern.size()] -= 1;
    }
    Rebuild out(circuit);
    int32_t depth = 0;
    std::vector<int32_t> covered(N);
    for (size_t i = 0; i < N; ++i)
        covered[i] = depth += cover[i];
    size_t i = 0;
    while (i < N) {
        if (covered[i] > 0 && at[i] != none) {
            const Template &t = ts[at[i]];
            PyObject *targets = g.targets_list(i);
            // An empty replacement adds nothing, so the run disappears. Otherwise Rebuild gives
            // each new gate its own copy of the first gate's targets, with no parameters and no
            // controls; a type that does not fit that number of targets goes to the Gate
            // constructor.
            for (nb::handle r : kit::items_of(t.replacement))
                out.add(r.ptr(), targets, nullptr, nullptr);
            i += t.pattern.size();
            continue;
        }
        out.add(g, i);
        ++i;
    }
    return out.result();
}

/// A start position as the Part's list reads give it: negative counts from the end.
std::optional<size_t> start_position(int64_t start, size_t L, size_t N) {
    // Tested on the position as given, before a negative one is wrapped. With L = 2 and N = 3,
    // start 2 gives no position (2 + 2 > 3), while -1 becomes 2 and is then refused by the bounds
    // test in matches.
    if (start + (int64_t) L > (int64_t) N)
        return std::nullopt;
    int64_t s = start < 0 ? start + (int64_t) N : start;
    // Still negative after wrapping means before the first gate: -5 in a list of 3 gives -2 and
    // raises, whereas a start too near the end just yields no match.
    if (s < 0)
        kit::raise(PyExc_IndexError, "list index out of range");
    return (size_t) s;
}

/// Rotations merged: a run of one axis on one qubit, none with controls, becomes one rotation by
/// the sum of the angles, or nothing when the sum is within 1e-10 of zero.
nb::object merge_rotations(nb::handle circuit) {
    // The new circuit takes its qubit count from the source, and each gate added is checked
    // against that register.
    Rebuild out(circuit);
    GateTable g(gate_snapshot(circuit));
    const size_t N = g.size();
    nb::object zero = nb::int_(0);
    nb::object tolerance = nb::float_(1e-10);
    auto is_rotation = [&](size_t i) {
        return g[i].is(Kind::RX) || g[i].is(Kind::RY) || g[i].is(Kind::RZ);
    };
    // A rotation without an angle counts as 0. Angles stay Python objects, so the sum follows the
    // addition of whatever numeric type the gates carry.
    auto angle = [&](size_t i) {
        PyObject *a = g.angle(i);
        return a ? nb::borrow(a) : zero;
    };
    size_t i = 0;
    while (i < N) {
        // These gates are copied unchanged. The test for no targets also guards the read of the
        // first target below.
        if (!is_rotation(i) || g[i].has_controls() || g[i].n_targets == 0) {
            out.add(g, i);
            ++i;
            continue;
        }
        const int64_t q = g.targets(i)[0];
        nb::object total = angle(i);
        size_t j = i + 1;
        // Types are compared by identity, which suits enum members. Only neighbours in the list
        // join a run, so a gate on another qubit ends it too: RZ(0.3), RZ(0.4) on qubit 0, H on
        // qubit 1, RZ(0.5) on qubit 0 gives RZ(0.7), H, RZ(0.5).
        while (j < N && g[j].type == g[i].type && g[j].n_targets == 1 && g.targets(j)[0] == q &&
               !g[j].has_controls()) {
            total = nb::steal(kit::check(PyNumber_Add(total.ptr(), angle(j).ptr())));
            ++j;
        }
        nb::object magnitude = nb::steal(kit::check(PyNumber_Absolute(total.ptr())));
        // A sum of exactly 1e-10 is dropped as well. The sum is not reduced by full turns, so a
        // total of 2 pi is kept. A lone rotation passes through here as a run of one. When a run
        // vanishes, the rotations on either side of it are not merged with each other in this
        // pass.
        if (kit::check(PyObject_RichCompareBool(magnitude.ptr(), tolerance.ptr(), Py_GT)) == 1) {
            nb::list targets;
            targets.append(list_item(g.targets_list(i), 0));
            nb::dict params;
            params["angle"] = total;
            out.add(g[i].type, targets.ptr(), params.ptr(), nullptr);
        }
        // j is at least i + 1, so the loop always advances, also when the run was dropped.
        i = j;
    }
    return out.result();
}

// A handle holds no reference of its own; it is set in the module initialiser from the released
// class, and match_and_replace needs it set.
nb::handle optimizer_class;

// A given list takes the place of the standard table that the constructor installed, and None
// keeps that table. An empty list matches nothing, so the circuit itself comes back.
nb::object match_and_replace(nb::handle circuit, nb::handle templates) {
    nb::object opt = optimizer_class(circuit);
    if (!templates.is_none())
        LUMENOR_SET(opt, "templates", templates);
    return opt.attr("apply_templates")();
}

}  // namespace
}  // namespace lumenor::optimization

using namespace lumenor::optimization;
using namespace nb::literals;

LUMENOR_MODULE(m) {
    m.doc() = "Peephole optimisation of core circuits: template matching with the standard table,\n"
              "and merging of rotation runs.";
    // Fills model(), which the circuit and gate checks and Rebuild read, and attaches the gate
    // kinds that member() looks up, so it has to run before any function of the module is called.
    load_model(m);

    // The order of the fields here must stay that of TemplateField.
    template_record =
        kit::RecordBuilder(m, "OptimizationTemplate")
            .doc("A pattern of gate types and the gate types that replace a run following it.\n\n"
                 "OptimizationTemplate(name, pattern, replacement, pattern_qubits, description, "
                 "savings);\n"
                 "pattern_qubits 1: every gate of a run acts on the first gate's qubit; otherwise "
                 "every\n"
                 "gate of a run has the first gate's targets.")
            .field("name", kit::Kind::string)
            .field("pattern", kit::Kind::list)
            .field("replacement", kit::Kind::list)
            .field("pattern_qubits", kit::Kind::integer)
            .field("description", kit::Kind::string)
            .field("savings", kit::Kind::integer)
            .finish();

    using Circuit = kit::Any<"circuit">;

    kit::def(
        m, "standard_templates", []() { return standard_templates(); }, kit::plain,
        "The nine standard templates, new records at every call.");

    optimizer_class =
        kit::ClassBuilder(m, "TemplateOptimizer")
            .doc(
                "Applies a list of templates (the standard table to start with) to one circuit.\n\n"
                "    opt = TemplateOptimizer(circuit)\n"
                "    opt.add_template(create_optimization_template(\"xx\", [GateType.X, "
                "GateType.X], []))\n"
                "    smaller = opt.apply_templates()\n")
            .def("__init__",
                 [](nb::handle self, Circuit circuit) {
                     require_circuit(circuit.object, "circuit");
                     LUMENOR_SET(self, "circuit", circuit.object);
                     // Each optimizer gets a table of its own, so add_template on one does not
                     // change another.
                     LUMENOR_SET(self, "templates", standard_templates());
                 })
            .def(
                "add_template",
                [](nb::handle self, kit::Any<"template"> t) {
                    if (!template_record.is_instance(t.object))
                        kit::raise_argument_type("template", "OptimizationTemplate", t.object);
                    nb::object list = LUMENOR_GET(self, "templates");
                    // The attribute can be reassigned from Python, so its type is checked again
                    // before the append.
                    if (!PyList_Check(list.ptr()))
                        kit::raise_type_error("TemplateOptimizer.templates must be a list");
                    kit::check(PyList_Append(list.ptr(), t.object.ptr()));
                },
                kit::plain, "Appends a template; it loses ties against the templates before it.")
            .def(
                "find_matches",
                [](nb::handle self) {
                    nb::object circuit = held_circuit(self);
                    std::vector<Template> ts = read_templates(LUMENOR_GET(self, "templates"));
                    GateTable g(gate_snapshot(circuit));
                    nb::list out;
                    // Lists the raw matches, including overlapping ones that apply_templates would
                    // pass over.
                    for (const Match &mt : find_matches(g, ts))
                        out.append(nb::make_tuple(mt.start, ts[mt.templ].obj));
                    return out;
                },
                kit::plain, "(start index, template) pairs, grouped by template in list order.")
            .def(
                "apply_templates", [](nb::handle self) { return apply_templates(self); },
                kit::plain,
                "A new circuit with every applicable match replaced, or the circuit itself when "
                "none matches.")
            .def(
                "_matches_template",
                [](nb::handle self, kit::Int<"start_idx"> start_idx, kit::Any<"template"> tobj) {
                    Template t = read_template(tobj.object);
                    GateTable g(gate_snapshot(held_circuit(self)));
                    int overflow = 0;
                    long long s = PyLong_AsLongLongAndOverflow(start_idx.object.ptr(), &overflow);
                    // A position too large for 64 bits, in either direction, answers False here,
                    // while _create_replacement_gates raises IndexError for it.
                    if (overflow)
                        return false;
                    auto start = start_position(s, t.pattern.size(), g.size());
                    return start && matches(g, *start, t);
                },
                kit::plain, "Whether the template matches the run that starts at start_idx.")
            .def(
                "_create_replacement_gates",
                [](nb::handle self, kit::Int<"start_idx"> start_idx, kit::Any<"template"> tobj) {
                    Template t = read_template(tobj.object);
                    nb::list gates = gate_list(held_circuit(self));
                    // Does not test whether the template matches at this position. A negative
                    // index counts from the end, as PySequence_GetItem adds the length to it.
                    nb::object first = nb::steal(kit::check(
                        PySequence_GetItem(gates.ptr(), (Py_ssize_t) position(start_idx.object))));
                    require_gate(first, "gates[start_idx]");
                    nb::object targets = LUMENOR_GET(first, "targets");
                    nb::list out;
                    nb::handle gate_class(model().gate_class);
                    for (nb::handle r : kit::items_of(t.replacement))
                        out.append(
                            gate_class("gate_type"_a = r, "targets"_a = list_copy(targets.ptr())));
                    return out;
                },
                kit::plain,
                "The gates that replace the run at start_idx: the replacement types on its first "
                "gate's targets.")
            .finish()
            .release();

    kit::def(
        m, "match_and_replace_templates",
        [](Circuit circuit, kit::List<"templates", kit::none> templates) {
            require_circuit(circuit.object, "circuit");
            return match_and_replace(circuit.object, templates.object);
        },
        kit::plain,
        "TemplateOptimizer(circuit).apply_templates() with the given templates (the standard table "
        "by default).");

    kit::def(
        m, "create_optimization_template",
        [](kit::Str<"name"> name, kit::List<"pattern_gates"> pattern,
           kit::List<"replacement_gates"> replacement, kit::Str<"description", ""_fs> description) {
            // pattern_qubits is fixed at 1 here; a template that compares whole target lists has
            // to be made through OptimizationTemplate itself.
            return make_template(name.object, pattern.object, replacement.object, 1,
                                 description.object);
        },
        kit::plain,
        "An OptimizationTemplate on one qubit; savings is the difference of the lengths.");

    kit::def(
        m, "apply_peephole_optimization",
        [](Circuit circuit) {
            require_circuit(circuit.object, "circuit");
            return match_and_replace(circuit.object, nb::none());
        },
        kit::plain, "The standard templates applied once.");

    kit::def(
        m, "optimize_rotation_sequences",
        [](Circuit circuit) {
            require_circuit(circuit.object, "circuit");
            return merge_rotations(circuit.object);
        },
        kit::plain,
        "A new circuit in which each run of rotations of one axis on one qubit is one rotation by\n"
        "the sum of the angles, dropped when that sum is within 1e-10 of zero.");
}
