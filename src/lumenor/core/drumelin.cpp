// The circuit optimiser of UnifiedCircuit: strategies, rewriting passes, metrics and
// UnifiedCircuit.optimize.
#include "lumenor/kit/kit.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace kit::literals;

namespace lumenor::core_optimizer {

/// Attribute read through an interned name (a new reference).

// ---------------------------------------------------------------------------------------------
// The gate kinds the passes tell apart

enum class Kind : uint8_t { other, H, X, Y, Z, S, T, RX, RY, RZ, CNOT, CZ, SWAP };
// Indexed by the numeric value of Kind, so the order must follow the enum exactly. Entry 0 is null
// because Kind::other has no name to look up; the loops over this table start at 1.
constexpr std::array<const char *, 13> kind_names = {nullptr, "H",  "X",  "Y",    "Z",  "S",   "T",
                                                     "RX",    "RY", "RZ", "CNOT", "CZ", "SWAP"};

// S and T are absent because applying either twice does not give the identity: two S gates make a
// Z, two T gates make an S.
constexpr bool self_inverse(Kind k) {
    return k == Kind::H || k == Kind::X || k == Kind::Y || k == Kind::Z || k == Kind::CNOT ||
           k == Kind::SWAP;
}
// Rotations about one axis add their angles, which is what lets merge replace two of them by one.
constexpr bool rotation(Kind k) { return k == Kind::RX || k == Kind::RY || k == Kind::RZ; }
/// Diagonal gates: any two on the same qubits commute.
constexpr bool z_gate(Kind k) {
    return k == Kind::Z || k == Kind::RZ || k == Kind::S || k == Kind::T;
}

/// What the module holds of the circuit model, for the life of the process.
struct Model {
    // These are owned references that are never given back, so a raw pointer stays valid in
    // whichever pass uses it. The module initialiser fills them before any pass can run.
    PyObject *circuit_class = nullptr;
    PyObject *gate_class = nullptr;
    std::array<PyObject *, kind_names.size()> members{};  ///< GateType members by Kind
    PyObject *real = nullptr;                             ///< numbers.Real
} model;

// Compares by identity, not equality, so only the very objects stored at import are recognised.
// Anything else becomes Kind::other, which no rewrite rule matches, and such a gate is carried
// through unchanged.
Kind classify(PyObject *gate_type) {
    // Starts at 1 because members[0] stays null.
    for (size_t k = 1; k < model.members.size(); ++k)
        if (model.members[k] == gate_type)
            return static_cast<Kind>(k);
    return Kind::other;
}

// A comparison that raises in Python gives -1, which kit::check turns into a C++ exception, so a
// failed comparison is not mistaken for "not equal".
bool equal(PyObject *a, PyObject *b) {
    return kit::check(PyObject_RichCompareBool(a, b, Py_EQ)) == 1;
}

/// A plain integer or real number; symbolic parameters, names and None are not.
bool is_real(PyObject *v) {
    // Answers the common cases without the slower isinstance call. Subclasses of int and float
    // pass here too.
    if (PyLong_Check(v) || PyFloat_Check(v))
        return true;
    // These can be turned down at once; what is left, such as a Fraction or a symbolic object, is
    // decided by numbers.Real.
    if (v == Py_None || PyUnicode_Check(v) || PyComplex_Check(v))
        return false;
    return kit::check(PyObject_IsInstance(v, model.real)) == 1;
}

// ---------------------------------------------------------------------------------------------
// Gate readings, taken once per gate and pass and only when a test needs them

class Gates {
public:
    /// `list` is the pass's own working list; it keeps the gates alive.
    explicit Gates(nb::list list) : list_(std::move(list)), views_(PyList_GET_SIZE(list_.ptr())) {}

    // Fixed when the object is built; the cached views match the list by index, so the list must
    // not be reordered while readings are still needed.
    size_t size() const { return views_.size(); }
    // Borrowed and without a bounds check: the caller keeps i below size().
    PyObject *gate(size_t i) const { return PyList_GET_ITEM(list_.ptr(), (Py_ssize_t) i); }
    const nb::list &list() const { return list_; }

    // Reads gate_type on the first call and answers from the cache afterwards, so repeated pair
    // tests cost no further attribute lookups.
    Kind kind(size_t i) {
        View &v = views_[i];
        if (!v.have_type) {
            v.type = LUMENOR_GET(gate(i), "gate_type");
            v.kind = classify(v.type.ptr());
            v.have_type = true;
        }
        return v.kind;
    }
    // Calls kind first because that is what fills the cached type; the returned pointer is
    // borrowed from the view.
    PyObject *type(size_t i) {
        kind(i);
        return views_[i].type.ptr();
    }
    PyObject *targets(size_t i) {
        View &v = views_[i];
        if (!v.targets.is_valid())
            v.targets = LUMENOR_GET(gate(i), "targets");
        return v.targets.ptr();
    }
    /// The gate's `controls` when it has any, else null.
    PyObject *controls(size_t i) {
        // Null is a valid answer here, so a separate flag records that the attribute has been
        // read. An empty list and None both end up as null, which lets callers test for controls
        // with a plain pointer check.
        View &v = views_[i];
        if (!v.have_controls) {
            nb::object c = LUMENOR_GET(gate(i), "controls");
            if (kit::truthy(c))
                v.controls = std::move(c);
            v.have_controls = true;
        }
        return v.controls.is_valid() ? v.controls.ptr() : nullptr;
    }
    /// The "angle" parameter when it is a real number, else null (borrowed from the gate).
    PyObject *angle(size_t i) {
        View &v = views_[i];
        if (!v.have_angle) {
            // Set before the early return below, so a gate without parameters is remembered as
            // having no numeric angle and is not read again.
            v.have_angle = true;
            nb::object params = LUMENOR_GET(gate(i), "parameters");
            if (params.is_none())
                return nullptr;
            nb::object a;
            if (PyDict_Check(params.ptr())) {
                // The lookup returns null both for a missing key and for an error, so the error
                // state has to be checked. A missing key is then treated like None, which is_real
                // turns down.
                PyObject *found = PyDict_GetItemWithError(params.ptr(), LUMENOR_INTERN("angle"));
                if (!found && PyErr_Occurred())
                    kit::raise_current();
                a = nb::borrow(found ? found : Py_None);
            } else {
                // Parameters that are not a dict only need a get method; a missing "angle" is
                // expected to come back as something that is not a real number.
                a = params.attr("get")("angle");
            }
            // A symbolic angle is left out of the cache, so the gate reads as having none and
            // mergeable refuses it.
            if (is_real(a.ptr()))
                v.angle = std::move(a);
        }
        return v.angle.is_valid() ? v.angle.ptr() : nullptr;
    }

private:
    // Targets need no flag of their own: once read, the object is valid even if it holds None. The
    // other readings carry flags because an absent or default value can be the real answer.
    struct View {
        nb::object type, targets, controls, angle;
        Kind kind = Kind::other;
        bool have_type = false, have_controls = false, have_angle = false;
    };
    // Must stay declared before views_, since members are initialised in declaration order and the
    // size of views_ is taken from this list.
    nb::list list_;
    std::vector<View> views_;
};

/// The control qubits of two gates are the same set (no controls on either counts as equal).
bool same_controls(Gates &g, size_t a, size_t b) {
    // When just one of the gates has controls the answer is false; sets are built only when both
    // do.
    PyObject *ca = g.controls(a), *cb = g.controls(b);
    if (!ca || !cb)
        return !ca && !cb;
    // Going through sets makes order and repeats irrelevant: controls [0, 1] equal [1, 0]. The
    // qubits must be hashable, otherwise the error is raised to the caller.
    nb::object sa = nb::steal(kit::check(PySet_New(ca)));
    nb::object sb = nb::steal(kit::check(PySet_New(cb)));
    return equal(sa.ptr(), sb.ptr());
}

/// Gate `b` undoes gate `a`: one self-inverse kind on the same targets and the same controls.
bool cancels(Gates &g, size_t a, size_t b) {
    // The tests run from cheap to costly and stop at the first failure. Targets are compared in
    // order, so CNOT on [0, 1] does not cancel CNOT on [1, 0], whose control and target are
    // exchanged.
    Kind k = g.kind(a);
    return k == g.kind(b) && self_inverse(k) && equal(g.targets(a), g.targets(b)) &&
           same_controls(g, a, b);
}

/// Gates `a` and `b` are rotations of one kind about the same qubits with numeric angles.
bool mergeable(Gates &g, size_t a, size_t b) {
    // The angles come last, so parameters are read only for gates that already agree in kind,
    // targets and controls. An angle of zero still counts, because angle returns a pointer and not
    // the number.
    Kind k = g.kind(a);
    return k == g.kind(b) && rotation(k) && equal(g.targets(a), g.targets(b)) &&
           same_controls(g, a, b) && g.angle(a) && g.angle(b);
}

/// The single rotation equal to `a` then `b`, or an invalid object. It shares the targets
/// list (and the controls list, when there are controls) of `a`.
nb::object merge(Gates &g, size_t a, size_t b) {
    // An invalid object means "no merge" and is not an error; callers test it with is_valid.
    if (!mergeable(g, a, b))
        return nb::object();
    // Python addition keeps the number types of the inputs: RZ(1) and RZ(2) give RZ(3) with an int
    // angle. The sum is not reduced, so RX(0.5) and RX(-0.5) give an RX with angle 0.0, not an
    // empty place.
    nb::object sum = nb::steal(kit::check(PyNumber_Add(g.angle(a), g.angle(b))));
    // A fresh dict, so the parameters of the two source gates are left as they were.
    nb::dict params;
    params["angle"] = sum;
    nb::handle cls(model.gate_class);
    // Controls are passed only when there are some; otherwise the Gate constructor applies its own
    // default.
    if (PyObject *controls = g.controls(a))
        return cls("gate_type"_a = nb::handle(g.type(a)), "targets"_a = nb::handle(g.targets(a)),
                   "controls"_a = nb::handle(controls), "parameters"_a = params);
    return cls("gate_type"_a = nb::handle(g.type(a)), "targets"_a = nb::handle(g.targets(a)),
               "parameters"_a = params);
}

/// Gate `b` cancels or merges with gate `a`.
bool partners(Gates &g, size_t a, size_t b) { return cancels(g, a, b) || mergeable(g, a, b); }

// ---------------------------------------------------------------------------------------------
// Circuits

/// A new UnifiedCircuit like `circuit` (qubit count, a shallow copy of its parameters) and its
/// gate list, empty, to append to.
std::pair<nb::object, nb::list> new_result(nb::handle circuit) {
    // Only the qubit count and the parameters are carried over here. The gates are left for the
    // pass to supply.
    nb::object n = LUMENOR_GET(circuit.ptr(), "n_qubits");
    nb::object result = nb::handle(model.circuit_class)("n_qubits"_a = n);
    nb::object params = LUMENOR_GET(circuit.ptr(), "parameters");
    // The copy lets the new circuit gain or lose parameters without touching the source, though
    // the values themselves are shared. A mapping that is not a dict is converted through dict().
    nb::object copy = PyDict_Check(params.ptr())
                          ? nb::steal(kit::check(PyDict_Copy(params.ptr())))
                          : nb::object(kit::import_cached("builtins", "dict")(params));
    kit::check(PyObject_SetAttr(result.ptr(), LUMENOR_INTERN("parameters"), copy.ptr()));
    nb::object gates = LUMENOR_GET(result.ptr(), "gates");
    // The passes add to this object with PyList_Append, which needs a real list.
    if (!PyList_Check(gates.ptr()))
        kit::raise_type_error("UnifiedCircuit.gates must be a list");
    // The list is the one read from the result, so appending to it fills the circuit directly and
    // the pass has nothing to store at the end.
    return {std::move(result), nb::borrow<nb::list>(gates)};
}

/// A shallow copy of the circuit's gate list.
nb::list working_list(nb::handle circuit) {
    // Accepts any iterable and always makes a new list, so a pass can rearrange it while the
    // source circuit keeps its own order.
    nb::object gates = LUMENOR_GET(circuit.ptr(), "gates");
    return nb::steal<nb::list>(kit::check(PySequence_List(gates.ptr())));
}

// The list takes its own reference, so the caller may drop the item straight afterwards.
void append(const nb::list &list, PyObject *item) { kit::check(PyList_Append(list.ptr(), item)); }

// ---------------------------------------------------------------------------------------------
// Passes

/// One left-to-right sweep over neighbouring pairs: a cancelling pair is dropped, two
/// rotations that merge become one; neither is examined again.
nb::object basic_sweep(nb::handle circuit) {
    // For RZ(1), RZ(2), RZ(3) on one qubit the first two become RZ(3) and the third is copied,
    // leaving RZ(3), RZ(3). Likewise X, H, H, X leaves X, X. Such leftovers need another sweep,
    // which the aggressive strategy runs at its end.
    auto [result, out] = new_result(circuit);
    Gates g(working_list(circuit));
    const size_t n = g.size();
    size_t i = 0;
    while (i < n) {
        // The last gate has no right neighbour and goes straight to the copy below.
        if (i + 1 < n) {
            if (cancels(g, i, i + 1)) {
                // Skips both gates without writing either, which is how a pair disappears from the
                // result.
                i += 2;
                continue;
            }
            if (nb::object merged = merge(g, i, i + 1); merged.is_valid()) {
                append(out, merged.ptr());
                i += 2;
                continue;
            }
        }
        // The gate object itself is appended, not a copy, so source and result circuits share
        // unchanged gates.
        append(out, g.gate(i));
        ++i;
    }
    return result;
}

/// H on [t], CNOT on [c, t], H on [t], none of them with extra controls: CZ on [c, t].
bool h_cnot_h(Gates &g, size_t i) {
    // Reads i + 1 and i + 2 unchecked; the caller makes sure both exist.
    if (g.kind(i) != Kind::H || g.kind(i + 1) != Kind::CNOT || g.kind(i + 2) != Kind::H)
        return false;
    PyObject *cnot = g.targets(i + 1);
    // The CNOT's targets must be a sequence with at least two entries before entry 1 is read;
    // otherwise the pattern is refused and no exception is raised.
    if (!PySequence_Check(cnot))
        return false;
    if (kit::py_len(cnot) < 2)
        return false;
    // The CNOT lists its control first and its target second, so entry 1 is the qubit both H gates
    // must act on.
    nb::object t = nb::steal(kit::check(PySequence_GetItem(cnot, 1)));
    nb::list only_t;
    only_t.append(t);
    // Each H must have targets equal to the one-element list [t]; a tuple (t,) would not compare
    // equal to it. Extra controls on any of the three gates rule the pattern out, because the CZ
    // is built without them.
    return equal(g.targets(i), only_t.ptr()) && equal(g.targets(i + 2), only_t.ptr()) &&
           !g.controls(i) && !g.controls(i + 1) && !g.controls(i + 2);
}

// Rewrites each H, CNOT, H match into one CZ and copies the rest. With H on [1], CNOT on [0, 1], H
// on [1], the result holds a single CZ on [0, 1], and the sweep moves on by three.
nb::object pattern_sweep(nb::handle circuit) {
    auto [result, out] = new_result(circuit);
    Gates g(working_list(circuit));
    const size_t n = g.size();
    // The CZ is created through the circuit's own add_gate while other gates are appended to out,
    // so the gate order depends on both adding to the same list.
    nb::object add_gate = LUMENOR_GET(result.ptr(), "add_gate");
    nb::handle cz(model.members[(size_t) Kind::CZ]);
    size_t i = 0;
    while (i < n) {
        if (i + 2 < n && h_cnot_h(g, i)) {
            add_gate(cz, "targets"_a = nb::handle(g.targets(i + 1)));
            i += 3;
            continue;
        }
        append(out, g.gate(i));
        ++i;
    }
    return result;
}

/// The qubits of a gate (targets, then controls) as ints; false when one is not an int.
bool int_qubits(Gates &g, size_t i, std::vector<int64_t> &qubits) {
    // The caller reuses one vector for all gates, so the qubits of the previous gate must go
    // first.
    qubits.clear();
    for (PyObject *list : {g.targets(i), g.controls(i)}) {
        if (!list)
            continue;
        nb::object items = nb::steal(PySequence_Fast(list, "qubits"));
        if (!items.is_valid()) {
            // The failure is an expected answer here, not an error for the caller. A Python
            // exception left pending would upset later API calls.
            PyErr_Clear();
            return false;
        }
        for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(items.ptr()); ++j) {
            PyObject *q = PySequence_Fast_GET_ITEM(items.ptr(), j);
            if (!PyLong_Check(q))
                return false;
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(q, &overflow);
            // -1 is also a legal value, so it means failure only when an exception is pending;
            // overflow is reported through its own flag.
            if (overflow || (v == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return false;
            }
            // A qubit named twice is kept once, so commute_step counts distinct qubits when it
            // decides whether a gate acts on just one.
            if (std::find(qubits.begin(), qubits.end(), v) == qubits.end())
                qubits.push_back(v);
        }
    }
    // A gate without qubits counts as unreadable too, and so becomes a barrier in commute_step.
    return !qubits.empty();
}

/// How far back along one qubit a diagonal gate looks for its partner past other diagonal
/// gates; bounds the step at a constant cost per gate.
constexpr size_t max_walk = 32;

/// Moves each gate left, next to the latest gate it cancels or merges with, when every gate it
/// passes commutes with it (acts on other qubits, or both are diagonal on the same qubit).
///
/// The order is kept as a linked list, and for every qubit the gates on it in that order;
/// a gate only ever moves left, so the step ends after one pass. A gate with a qubit that is
/// not an int is a barrier: nothing moves across it.
nb::object commute_step(nb::handle circuit) {
    // Only the new circuit is kept; its empty gate list is replaced at the end.
    nb::object result = new_result(circuit).first;
    Gates g(working_list(circuit));
    const size_t n = g.size();
    // Gate indices are never negative, so -1 can mark the end of the chain, an empty chain and "no
    // partner found".
    constexpr int64_t none = -1;
    std::vector<int64_t> next(n, none);
    int64_t head = none, tail = none;
    std::vector<uint8_t> single(n, 0);  ///< the gate acts on exactly one qubit
    // Maps each qubit number to a small index into on_qubit, so large or scattered qubit numbers
    // cost no space.
    std::unordered_map<int64_t, size_t> dense;
    std::vector<std::vector<size_t>> on_qubit;
    std::vector<int64_t> qubits;
    std::vector<size_t> idx;

    // Puts gate i at the end when after is none, otherwise directly behind gate after. For X on 0,
    // H on 1, X on 0 the third gate goes behind gate 0, turning the chain 0, 1 into 0, 2, 1.
    auto link_after = [&](int64_t after, size_t i) {
        if (after == none) {
            if (tail == none)
                head = (int64_t) i;
            else
                next[tail] = (int64_t) i;
            tail = (int64_t) i;
        } else {
            next[i] = next[after];
            next[after] = (int64_t) i;
            // Without this, the next gate added at the end would overwrite the link to i, and i
            // would drop out of the chain.
            if (tail == after)
                tail = (int64_t) i;
        }
    };

    for (size_t i = 0; i < n; ++i) {
        if (!int_qubits(g, i, qubits)) {
            // Emptying every list hides all earlier gates from later ones, which is what keeps
            // moves from crossing the barrier. The barrier itself is entered in the chain but in
            // no qubit list.
            for (auto &list : on_qubit)
                list.clear();
            link_after(none, i);
            continue;
        }
        idx.clear();
        for (int64_t q : qubits) {
            auto [it, fresh] = dense.try_emplace(q, on_qubit.size());
            if (fresh)
                on_qubit.emplace_back();
            idx.push_back(it->second);
        }
        int64_t after = none;
        if (idx.size() == 1) {
            single[i] = 1;
            auto &list = on_qubit[idx[0]];
            size_t steps = 0;
            // Walks from the latest gate on this qubit towards the earliest, so the nearest
            // partner wins.
            size_t j = list.size();
            while (j > 0 && steps++ < max_walk) {
                size_t h = list[--j];
                // The partner test comes before the commutation test, since a partner need not be
                // diagonal: two X gates meet here as well.
                if (partners(g, h, i)) {
                    after = (int64_t) h;
                    // Inserted right behind the partner, so this list keeps the same relative
                    // order as the chain. For RZ, T, RZ on one qubit the second RZ passes the T,
                    // and the list becomes RZ, RZ, T.
                    list.insert(list.begin() + (std::ptrdiff_t) j + 1, i);
                    break;
                }
                // The walk goes on only if both gates are diagonal and the one being passed acts
                // on this qubit alone. A CNOT or an H in the way ends the search, and the gate
                // stays at the end.
                if (!(single[h] && z_gate(g.kind(h)) && z_gate(g.kind(i))))
                    break;
            }
            if (after == none)
                list.push_back(i);
        } else {
            // The partner must be the last gate on every one of this gate's qubits.
            int64_t last = none;
            bool common = true;
            // For CNOT on [0, 1], X on 2, CNOT on [0, 1], both qubits end in the first CNOT, so
            // the second may move back to it. With an H on 1 in between, the two qubits end in
            // different gates and nothing moves.
            for (size_t q : idx) {
                if (on_qubit[q].empty() || (last != none && (int64_t) on_qubit[q].back() != last)) {
                    common = false;
                    break;
                }
                last = (int64_t) on_qubit[q].back();
            }
            if (common && last != none && partners(g, (size_t) last, i))
                after = last;
            // Adding at the end is right even after a move, because the partner was the last gate
            // on each of these qubits.
            for (size_t q : idx)
                on_qubit[q].push_back(i);
        }
        link_after(after, i);
    }

    nb::list ordered;
    // The chain holds every gate exactly once, so this pass changes the order but not the count;
    // removing and merging the pairs is left to a later basic sweep.
    for (int64_t i = head; i != none; i = next[i])
        append(ordered, g.gate((size_t) i));
    // Shares the working list with g, so the slice assignment rewrites that list in place. The
    // cached readings no longer match the indices afterwards, and g must not be queried again.
    nb::list work = g.list();
    kit::check(PyList_SetSlice(work.ptr(), 0, PY_SSIZE_T_MAX, ordered.ptr()));
    kit::check(PyObject_SetAttr(result.ptr(), LUMENOR_INTERN("gates"), work.ptr()));
    return result;
}

// The gates are placed in a new list in their old order, so changes to the result's list do not
// reach the source circuit.
nb::object parallelize(nb::handle circuit) {
    nb::object result = new_result(circuit).first;
    nb::list gates = working_list(circuit);
    kit::check(PyObject_SetAttr(result.ptr(), LUMENOR_INTERN("gates"), gates.ptr()));
    return result;
}

// ---------------------------------------------------------------------------------------------
// Gate tests as methods

/// The two gates' qubit sets (targets joined by any controls).
std::pair<nb::object, nb::object> qubit_sets(Gates &g) {
    auto set_of = [&](size_t i) {
        nb::object s = nb::steal(kit::check(PySet_New(g.targets(i))));
        if (PyObject *c = g.controls(i)) {
            nb::object it = nb::steal(kit::check(PyObject_GetIter(c)));
            // PyIter_Next returns null both at the end and on an error, which is why the error
            // state is checked after the loop.
            while (PyObject *q = PyIter_Next(it.ptr())) {
                int status = PySet_Add(s.ptr(), q);
                // Released before the status is checked, so a throw does not leak the reference.
                Py_DECREF(q);
                kit::check(status);
            }
            if (PyErr_Occurred())
                kit::raise_current();
        }
        return s;
    };
    // Reads gates 0 and 1, so g must hold at least two, as pair_of arranges.
    return {set_of(0), set_of(1)};
}

// Wraps two loose gates as positions 0 and 1, so the Python-facing tests can use the same
// functions as the sweeps. The list keeps both gates alive as long as the Gates object exists.
Gates pair_of(nb::handle gate1, nb::handle gate2) {
    nb::list pair;
    pair.append(gate1);
    pair.append(gate2);
    return Gates(pair);
}

// ---------------------------------------------------------------------------------------------
// Metrics

kit::Record metrics_record;
// Positions in the metrics record. The order must match both the field calls of the record builder
// and the values passed to make in run, otherwise metrics would be read from the wrong slot.
enum Field : size_t {
    original_gates,
    optimized_gates,
    original_depth,
    optimized_depth,
    removed,
    added
};

/// 100 × (before − after) ÷ before with exact integer arithmetic up to the division; 0.0 when
/// before is 0.
nb::object reduction_percent(nb::handle before, nb::handle after) {
    nb::object zero = nb::int_(0);
    // Answers an empty circuit before the division, which would otherwise raise ZeroDivisionError.
    if (equal(before.ptr(), zero.ptr()))
        return nb::float_(0.0);
    // From 10 to 7 gives 100 × 3 ÷ 10 = 30.0; from 4 to 5 gives 100 × -1 ÷ 4 = -25.0.
    nb::object diff = nb::steal(kit::check(PyNumber_Subtract(before.ptr(), after.ptr())));
    nb::object hundred = nb::int_(100);
    nb::object scaled = nb::steal(kit::check(PyNumber_Multiply(hundred.ptr(), diff.ptr())));
    return nb::steal(kit::check(PyNumber_TrueDivide(scaled.ptr(), before.ptr())));
}

// Returns an owned reference to the value stored in the record.
nb::object metric(nb::handle self, Field f) { return nb::borrow(metrics_record.get(self, f)); }

std::string metrics_text(nb::handle self) {
    return kit::format(
        "OptimizationMetrics(\n"
        "  Gates: {} \u2192 {} ({:.1f}% reduction)\n"
        "  Depth: {} \u2192 {} ({:.1f}% reduction)\n"
        "  Changes: -{} gates, +{} gates\n"
        ")",
        metric(self, original_gates), metric(self, optimized_gates),
        reduction_percent(metric(self, original_gates), metric(self, optimized_gates)),
        metric(self, original_depth), metric(self, optimized_depth),
        reduction_percent(metric(self, original_depth), metric(self, optimized_depth)),
        metric(self, removed), metric(self, added));
}

// ---------------------------------------------------------------------------------------------
// The optimiser

nb::handle optimizer_class;

// Runs parallel to strategy_passes: the same index gives a strategy and its method. "auto" is not
// listed because run resolves it first.
constexpr std::array<const char *, 6> strategy_names = {"none",        "basic", "aggressive",
                                                        "ionq_native", "depth", "gate_count"};
// The entry for "none" is null because run copies the circuit in that case and calls no pass.
constexpr std::array<const char *, 6> strategy_passes = {nullptr,
                                                         "_basic_optimization",
                                                         "_aggressive_optimization",
                                                         "_ionq_native_optimization",
                                                         "_depth_optimization",
                                                         "_gate_count_optimization"};

// Looks the pass up by name on the Python object, so an override found by attribute lookup is the
// one that runs.
nb::object call_pass(nb::handle self, const char *name, nb::handle circuit) {
    return self.attr(name)(circuit);
}

// Takes the readings before and after, turns the strategy into one pass and stores the metrics.
// They are stored last, so if a step raises, the metrics of the previous run remain in place.
nb::object run(nb::handle self, nb::handle circuit) {
    nb::object gates = LUMENOR_GET(circuit.ptr(), "gates");
    int64_t gates_before = (int64_t) nb::len(gates);
    nb::object depth_before = LUMENOR_GET(circuit.ptr(), "depth");

    nb::object strategy = LUMENOR_GET(self.ptr(), "strategy");
    // Resolved on each run and not written back, so a later change of target_backend is still
    // taken into account.
    if (equal(strategy.ptr(), nb::str("auto").ptr()))
        strategy = self.attr("_auto_select_strategy")();
    // One past the last index means "not found", so an unknown name raises a ValueError instead of
    // falling back to another strategy.
    size_t choice = strategy_names.size();
    for (size_t i = 0; i < strategy_names.size(); ++i)
        if (equal(strategy.ptr(), nb::str(strategy_names[i]).ptr())) {
            choice = i;
            break;
        }
    if (choice == strategy_names.size())
        kit::raise_value_error("Unknown optimization strategy: " + kit::str(strategy));

    nb::object result = choice == 0 ? nb::object(circuit.attr("copy")())
                                    : call_pass(self, strategy_passes[choice], circuit);

    int64_t gates_after = (int64_t) nb::len(LUMENOR_GET(result.ptr(), "gates"));
    nb::object depth_after = LUMENOR_GET(result.ptr(), "depth");
    // Only the net change is recorded: 10 gates to 7 gives 3 removed and 0 added, 4 to 5 gives 0
    // removed and 1 added. At least one of the two is always zero.
    int64_t delta = gates_before - gates_after;
    nb::object record = metrics_record.make(
        {nb::int_(gates_before), nb::int_(gates_after), depth_before, depth_after,
         nb::int_(delta > 0 ? delta : 0), nb::int_(delta < 0 ? -delta : 0)});
    kit::check(PyObject_SetAttr(self.ptr(), LUMENOR_INTERN("metrics"), record.ptr()));
    return result;
}

nb::object auto_select(nb::handle self) {
    nb::object target = LUMENOR_GET(self.ptr(), "target_backend");
    if (target.is_none())
        return nb::str("basic");
    // Lowercased once so that the substring tests ignore case.
    nb::object name = target.attr("lower")();
    auto contains = [&](const char *part) {
        return kit::check(PySequence_Contains(name.ptr(), nb::str(part).ptr())) == 1;
    };
    // Tested first, so a name holding both words, such as "ionq_simulator", selects "ionq_native"
    // and not "aggressive".
    if (contains("ionq"))
        return nb::str("ionq_native");
    if (contains("simulator") || contains("local"))
        return nb::str("aggressive");
    return nb::str("basic");
}

// The order matters: the pattern sweep runs on gates already thinned out, the commutation step
// brings partners together, and only the final basic run removes or merges those pairs.
nb::object aggressive(nb::handle self, nb::handle circuit) {
    nb::object swept = call_pass(self, "_basic_optimization", circuit);
    nb::object patterned = call_pass(self, "_apply_gate_patterns", swept);
    nb::object commuted = call_pass(self, "_commute_gates", patterned);
    // A separate optimiser does the last sweep, so its metrics land on that object and the
    // caller's are written just once, for the whole run.
    nb::object inner = optimizer_class("strategy"_a = "basic");
    return inner.attr("optimize")(commuted);
}

nb::object new_optimizer(nb::handle strategy, nb::handle target_backend) {
    return optimizer_class("strategy"_a = strategy, "target_backend"_a = target_backend);
}

// Puts optimize on the UnifiedCircuit class itself, so existing circuits gain it too. Calling it
// again simply replaces the attribute.
void install_optimize() {
    nb::object fn = kit::function<true>(
        "optimize_circuit", "optimize_circuit", kit::module_path,
        [](nb::handle self, kit::Str<"strategy", "auto"_fs> strategy,
           kit::Str<"target_backend", kit::none> target_backend) {
            // A fresh optimiser serves each call and is then dropped along with its metrics; the
            // module-level optimize function is the one that returns them.
            return new_optimizer(strategy.object, target_backend.object).attr("optimize")(self);
        },
        kit::plain,
        "This circuit optimised by the named strategy (\"auto\" picks one from target_backend);\n"
        "the circuit itself is not changed.\n\n"
        "    smaller = circuit.optimize(\"aggressive\")\n");
    kit::check(PyObject_SetAttr(model.circuit_class, LUMENOR_INTERN("optimize"), fn.ptr()));
}

}  // namespace lumenor::core_optimizer

using namespace lumenor::core_optimizer;

// The order counts: the circuit model is loaded first, then the record and the optimiser class are
// built, and the method is installed last because it needs model.circuit_class.
LUMENOR_MODULE(m) {
    m.doc() = "The circuit optimiser: strategies and passes over UnifiedCircuit, with metrics.";

    nb::module_ model_module = nb::module_::import_("lumenor.core.unified_circuit");
    nb::object circuit_class = model_module.attr("UnifiedCircuit");
    nb::object gate_class = model_module.attr("Gate");
    nb::object gate_type = model_module.attr("GateType");
    m.attr("UnifiedCircuit") = circuit_class;
    m.attr("Gate") = gate_class;
    m.attr("GateType") = gate_type;
    // release gives up ownership without dropping the reference, so the class outlives this
    // function.
    model.circuit_class = circuit_class.release().ptr();
    model.gate_class = gate_class.release().ptr();
    // A name from kind_names that GateType lacks raises here, so a mismatch shows up at import and
    // not as gates silently left alone.
    for (size_t k = 1; k < kind_names.size(); ++k)
        model.members[k] = nb::object(gate_type.attr(kind_names[k])).release().ptr();
    model.real = nb::object(nb::module_::import_("numbers").attr("Real")).release().ptr();

    // The fields are added in the order of the Field enum, which metric relies on to read them by
    // position.
    kit::RecordBuilder metrics(m, "OptimizationMetrics");
    metrics
        .doc("Gate counts and depths of one optimisation run, before and after.\n\n"
             "OptimizationMetrics(original_gate_count, optimized_gate_count, original_depth,\n"
             "                    optimized_depth, gates_removed, gates_added)")
        .field("original_gate_count", kit::Kind::integer)
        .field("optimized_gate_count", kit::Kind::integer)
        .field("original_depth", kit::Kind::integer)
        .field("optimized_depth", kit::Kind::integer)
        .field("gates_removed", kit::Kind::integer)
        .field("gates_added", kit::Kind::integer)
        .def("__repr__", [](nb::handle self) { return metrics_text(self); });
    metrics.def_property(
        "gate_reduction_percent",
        [](nb::handle self) {
            // Worked out on each access from the stored counts, so it cannot drift away from them.
            return reduction_percent(metric(self, original_gates), metric(self, optimized_gates));
        },
        "Percentage of gates removed (negative when the count grew).");
    metrics.def_property(
        "depth_reduction_percent",
        [](nb::handle self) {
            return reduction_percent(metric(self, original_depth), metric(self, optimized_depth));
        },
        "Percentage of depth removed (negative when the depth grew).");
    metrics_record = metrics.finish();

    using Circuit = kit::Any<"circuit">;
    // Kept globally because aggressive and new_optimizer create further optimisers by calling this
    // class.
    optimizer_class =
        kit::ClassBuilder(m, "CircuitOptimizer")
            .doc(
                "Rewrites UnifiedCircuit objects by a named strategy and keeps the metrics of the\n"
                "last run. Strategies: \"none\", \"basic\", \"aggressive\", \"ionq_native\", "
                "\"depth\",\n"
                "\"gate_count\", and \"auto\", which picks one from target_backend.\n\n"
                "    opt = CircuitOptimizer(\"aggressive\")\n"
                "    smaller = opt.optimize(circuit)\n"
                "    print(opt.get_metrics())\n")
            .def("__init__",
                 [](nb::handle self, kit::Str<"strategy", "auto"_fs> strategy,
                    kit::Str<"target_backend", kit::none> target_backend) {
                     // The strategy name is stored as given; an unknown one is reported only when
                     // optimize runs.
                     self.attr("strategy") = strategy.object;
                     self.attr("target_backend") = target_backend.object;
                     self.attr("metrics") = nb::none();
                 })
            .def(
                "optimize", [](nb::handle self, Circuit circuit) { return run(self, circuit); },
                kit::plain, "A new circuit: `circuit` rewritten by the current strategy.")
            .def(
                "get_metrics", [](nb::handle self) { return LUMENOR_GET(self.ptr(), "metrics"); },
                kit::plain,
                "The OptimizationMetrics of the last successful optimize call, or None.")
            .def(
                "_auto_select_strategy", [](nb::handle self) { return auto_select(self); },
                kit::plain, "The strategy \"auto\" stands for under the current target_backend.")
            .def(
                "_basic_optimization", [](nb::handle, Circuit c) { return basic_sweep(c); },
                kit::plain, "One sweep that cancels and merges neighbouring gates.")
            .def(
                "_gates_cancel",
                [](nb::handle, kit::Any<"gate1"> a, kit::Any<"gate2"> b) {
                    Gates g = pair_of(a, b);
                    return cancels(g, 0, 1);
                },
                kit::plain, "True when gate2 undoes gate1.")
            .def(
                "_try_merge_rotations",
                [](nb::handle, kit::Any<"gate1"> a, kit::Any<"gate2"> b) {
                    Gates g = pair_of(a, b);
                    nb::object merged = merge(g, 0, 1);
                    return merged.is_valid() ? merged : nb::none();
                },
                kit::plain, "The single rotation equal to gate1 followed by gate2, or None.")
            .def(
                "_aggressive_optimization",
                [](nb::handle self, Circuit c) { return aggressive(self, c); }, kit::plain,
                "Basic sweep, pattern sweep, commutation step, then the basic strategy again.")
            .def(
                "_apply_gate_patterns", [](nb::handle, Circuit c) { return pattern_sweep(c); },
                kit::plain, "One sweep that replaces H, CNOT, H on the CNOT's target by CZ.")
            .def(
                "_commute_gates", [](nb::handle, Circuit c) { return commute_step(c); }, kit::plain,
                "Moves gates next to the gates they cancel or merge with, past commuting gates.")
            .def(
                "_can_commute",
                [](nb::handle, kit::Any<"gate1"> a, kit::Any<"gate2"> b) {
                    Gates g = pair_of(a, b);
                    auto [s1, s2] = qubit_sets(g);
                    // Gates without a shared qubit always commute. With a shared one the answer is
                    // yes only when both qubit sets are equal and both gates are diagonal: Z and
                    // RZ on qubit 0 pass, Z on 0 and CNOT on [0, 1] do not. False therefore means
                    // "not shown to commute".
                    nb::object common = nb::steal(kit::check(PyNumber_And(s1.ptr(), s2.ptr())));
                    if (PySet_GET_SIZE(common.ptr()) == 0)
                        return true;
                    return equal(s1.ptr(), s2.ptr()) && z_gate(g.kind(0)) && z_gate(g.kind(1));
                },
                kit::plain, "True when the two gates may be exchanged.")
            .def(
                "_ionq_native_optimization",
                [](nb::handle self, Circuit c) {
                    return call_pass(self, "_basic_optimization", c);
                },
                kit::plain, "The basic sweep; the gates keep the core vocabulary.")
            .def(
                "_depth_optimization",
                [](nb::handle self, Circuit c) {
                    // The inner call runs first, so the aggressive result is what
                    // _parallelize_gates receives.
                    return call_pass(self, "_parallelize_gates",
                                     call_pass(self, "_aggressive_optimization", c));
                },
                kit::plain, "The aggressive pass, then _parallelize_gates.")
            .def(
                "_parallelize_gates", [](nb::handle, Circuit c) { return parallelize(c); },
                kit::plain, "A copy of the circuit with its gates in the same order.")
            .def(
                "_gate_count_optimization",
                [](nb::handle self, Circuit c) {
                    return call_pass(self, "_aggressive_optimization", c);
                },
                kit::plain, "The aggressive pass.")
            .finish()
            .release();

    kit::def(
        m, "optimize",
        [](Circuit circuit, kit::Str<"strategy", "auto"_fs> strategy,
           kit::Str<"target_backend", kit::none> target_backend) {
            nb::object opt = new_optimizer(strategy.object, target_backend.object);
            // Must come before get_metrics, which returns None until a run has finished.
            nb::object result = opt.attr("optimize")(circuit.object);
            return nb::make_tuple(result, opt.attr("get_metrics")());
        },
        kit::plain, "(optimised circuit, OptimizationMetrics) for one run of the named strategy.");

    kit::def(
        m, "_add_optimize_method", []() { install_optimize(); }, kit::plain,
        "Installs UnifiedCircuit.optimize(strategy='auto', target_backend=None).");
    // Importing the module is enough to make circuit.optimize available; _add_optimize_method
    // repeats the same step on request.
    install_optimize();
}
