// Simplification of gate-dictionary circuits (the IonQ circuit JSON) during training: runs of
// equal rotations merge, rotations by a whole turn drop out, and entangling gates are pruned
// from the middle of the circuit towards a target gate count that follows the epoch.
//
// Merging and the identity test keep what the circuit computes: only rotations with the same
// full target list and the same controls merge, and a controlled rotation is reduced modulo
// 4*pi (a controlled rotation by 2*pi is a Z on the control, not the identity).
#include "lumenor/kit/kit.hpp"

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = lumenor::kit;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::ml {

namespace {

constexpr double two_pi = 2 * std::numbers::pi;

nb::object field(nb::handle self, PyObject *name) {
    return nb::steal(kit::check(PyObject_GetAttr(self.ptr(), name)));
}
#define FIELD(self, name) field(self, LUMENOR_INTERN(name))

/// Python's float modulo (the result takes the sign of m).
double py_mod(double x, double m) {
    double r = std::fmod(x, m);
    if (r != 0.0) {
        if ((m < 0) != (r < 0))
            r += m;
    } else {
        r = std::copysign(0.0, m);
    }
    return r;
}

/// The AttributeError of `gate.get` on a gate that is not a dictionary.
[[noreturn]] void raise_no_get(nb::handle gate) {
    std::string message = "'";
    message += kit::py_type_name(gate);
    message += "' object has no attribute 'get'";
    kit::raise(PyExc_AttributeError, message);
}

/// gate.get(key) of a gate dictionary (borrowed; null when absent). A gate that is not a
/// dictionary raises AttributeError, as `gate.get` would.
PyObject *get(nb::handle gate, PyObject *key) {
    if (!PyDict_Check(gate.ptr()))
        raise_no_get(gate);
    PyObject *v = PyDict_GetItemWithError(gate.ptr(), key);
    if (!v && PyErr_Occurred())
        kit::raise_current();
    return v;
}

/// The gate's name, "" when absent.
std::string_view name_of(nb::handle gate) {
    PyObject *v = get(gate, LUMENOR_INTERN("gate"));
    if (!v || !PyUnicode_Check(v))
        return v ? std::string_view("\x01") : std::string_view();
    Py_ssize_t n;
    const char *s = PyUnicode_AsUTF8AndSize(v, &n);
    if (!s)
        kit::raise_current();
    return {s, (size_t) n};
}

/// abs(rotation) as a double: a float read directly, anything else through abs(); 0 for a
/// gate without a rotation (null).
double abs_angle(nb::handle rotation) {
    if (!rotation.is_valid())
        return 0.0;
    if (PyFloat_CheckExact(rotation.ptr()))
        return std::fabs(PyFloat_AS_DOUBLE(rotation.ptr()));
    nb::object ab = nb::steal(kit::check(PyNumber_Absolute(rotation.ptr())));
    return kit::convert::real(ab);
}

/// A copy of a gate dictionary with its "rotation" set to `angle`.
nb::object with_rotation(nb::handle gate, double angle) {
    nb::object copy = nb::steal(kit::check(PyDict_Copy(gate.ptr())));
    nb::object value = nb::steal(kit::check(PyFloat_FromDouble(angle)));
    kit::check(PyDict_SetItem(copy.ptr(), LUMENOR_INTERN("rotation"), value.ptr()));
    return copy;
}

bool is_rotation(std::string_view n) { return n == "rx" || n == "ry" || n == "rz"; }
bool is_identity_candidate(std::string_view n) { return is_rotation(n) || n == "p"; }
bool is_entangling(std::string_view n) {
    return n == "cnot" || n == "cz" || n == "swap" || n == "ms";
}

/// The keys of a gate dictionary that the passes read (borrowed; null when absent). The
/// lookups stop once every key of the dictionary has been found.
struct Fields {
    PyObject *name = nullptr, *target = nullptr, *rotation = nullptr, *targets = nullptr,
             *control = nullptr, *controls = nullptr;
};

Fields read_fields(nb::handle gate, bool qubits) {
    Fields f;
    if (!PyDict_Check(gate.ptr()))
        raise_no_get(gate);
    const Py_ssize_t size = PyDict_GET_SIZE(gate.ptr());
    Py_ssize_t found = 0;
    auto look = [&](PyObject *key) -> PyObject * {
        if (found == size)
            return nullptr;
        PyObject *v = PyDict_GetItemWithError(gate.ptr(), key);
        if (!v && PyErr_Occurred())
            kit::raise_current();
        found += v != nullptr;
        return v;
    };
    f.name = look(LUMENOR_INTERN("gate"));
    f.rotation = look(LUMENOR_INTERN("rotation"));
    // "target" is read even when unused: most gates hold gate, target and rotation only, so
    // the lookups of the absent keys are then skipped.
    f.target = look(LUMENOR_INTERN("target"));
    f.control = look(LUMENOR_INTERN("control"));
    f.controls = look(LUMENOR_INTERN("controls"));
    if (qubits)
        f.targets = look(LUMENOR_INTERN("targets"));
    return f;
}

std::string_view text_of(PyObject *v) {
    if (!v)
        return {};
    if (!PyUnicode_Check(v))
        return "\x01";
    Py_ssize_t n;
    const char *s = PyUnicode_AsUTF8AndSize(v, &n);
    if (!s)
        kit::raise_current();
    return {s, (size_t) n};
}

/// Appends the entries of a qubit list (strong references) to `pool`.
void append_qubits(PyObject *seq, std::vector<nb::object> &pool) {
    nb::object l = nb::steal(kit::check(PySequence_Fast(seq, "qubits must be a sequence")));
    for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(l.ptr()); i < n; ++i)
        pool.push_back(nb::borrow(PySequence_Fast_GET_ITEM(l.ptr(), i)));
}

/// What merging needs of one gate: its name, and for a rotation its angle and qubits (held,
/// since comparing qubits may run a caller's __eq__).
struct GateInfo {
    nb::object gate, angle, name_ref;  ///< name_ref keeps the text `name` views alive
    std::string_view name;
    bool rotation = false, has_targets = false;
    std::vector<nb::object> targets, controls;

    void read(PyObject *g) {
        gate = nb::borrow(g);
        Fields f = read_fields(gate, true);
        name_ref = nb::borrow(f.name);  // a caller's __eq__ below may replace the gate's name
        name = text_of(f.name);
        rotation = is_rotation(name);
        targets.clear();
        controls.clear();
        has_targets = false;
        if (!rotation)
            return;
        angle = f.rotation ? nb::borrow(f.rotation) : nb::object(nb::float_(0.0));
        if (f.target && f.target != Py_None) {
            targets.push_back(nb::borrow(f.target));
            has_targets = true;
        } else if (f.targets) {
            append_qubits(f.targets, targets);
            has_targets = true;
        }
        if (f.control && f.control != Py_None)
            controls.push_back(nb::borrow(f.control));
        if (f.controls && f.controls != Py_None)
            append_qubits(f.controls, controls);
    }
};

bool same_qubit_list(const std::vector<nb::object> &a, const std::vector<nb::object> &b) {
    if (a.size() != b.size())
        return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (!a[k].is(b[k]) &&
            kit::check(PyObject_RichCompareBool(a[k].ptr(), b[k].ptr(), Py_EQ)) != 1)
            return false;
    return true;
}

/// A run's summed angle: a double while every term is a float, else the Python sum.
struct RunAngle {
    bool native;
    double fsum;
    nb::object sum;
    double value() const { return native ? fsum : kit::convert::real(sum); }
};

/// The summed angle of the rotation `cur` (gate i) and of the rotations right after it of the
/// same kind on the same qubits, added as Python's `+` adds them (floats natively). `j` becomes
/// the index past the run; the gate there, when there is one, is left read in `nxt`.
RunAngle run_angle(nb::handle gates, Py_ssize_t i, const GateInfo &cur, GateInfo &nxt,
                   bool &have_next, Py_ssize_t &j) {
    bool native = PyFloat_CheckExact(cur.angle.ptr());
    double fsum = native ? PyFloat_AS_DOUBLE(cur.angle.ptr()) : 0.0;
    nb::object sum = cur.angle;
    j = i + 1;
    while (j < PyList_GET_SIZE(gates.ptr())) {
        nxt.read(PyList_GET_ITEM(gates.ptr(), j));
        if (!nxt.rotation || nxt.name != cur.name || nxt.has_targets != cur.has_targets ||
            !same_qubit_list(nxt.targets, cur.targets) ||
            !same_qubit_list(nxt.controls, cur.controls)) {
            have_next = true;
            break;
        }
        PyObject *r = nxt.angle.ptr();
        if (native && PyFloat_CheckExact(r)) {
            fsum += PyFloat_AS_DOUBLE(r);
        } else {
            if (native) {
                sum = nb::float_(fsum);
                native = false;
            }
            sum = nb::steal(kit::check(PyNumber_Add(sum.ptr(), r)));
        }
        ++j;
    }
    return {native, fsum, std::move(sum)};
}

nb::object merge_rotations(nb::handle, kit::List<"gates"> gates_arg) {
    nb::list gates = gates_arg.get();
    if (PyList_GET_SIZE(gates.ptr()) <= 1)
        return gates;
    nb::object out = nb::steal(kit::check(PyList_New(0)));
    GateInfo cur, nxt;
    bool have_next = false;
    Py_ssize_t i = 0;
    // The list is re-measured on every step: a caller's __eq__ may change it.
    while (i < PyList_GET_SIZE(gates.ptr())) {
        if (have_next)
            std::swap(cur, nxt);
        else
            cur.read(PyList_GET_ITEM(gates.ptr(), i));
        have_next = false;
        if (!cur.rotation) {
            kit::check(PyList_Append(out.ptr(), cur.gate.ptr()));
            ++i;
            continue;
        }
        Py_ssize_t j;
        const RunAngle total = run_angle(gates, i, cur, nxt, have_next, j);
        const double period = cur.controls.empty() ? two_pi : 2 * two_pi;
        nb::object merged = with_rotation(cur.gate, py_mod(total.value(), period));
        kit::check(PyList_Append(out.ptr(), merged.ptr()));
        i = j;
    }
    return out;
}

nb::list remove_identity(nb::handle, kit::List<"gates"> gates, kit::Float<"threshold"> threshold) {
    nb::list out = nb::steal<nb::list>(kit::check(PyList_New(0)));
    const double thr = threshold.value;
    nb::list in = gates.get();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(in.ptr()); ++i) {
        nb::object gate = nb::borrow(PyList_GET_ITEM(in.ptr(), i));
        Fields f = read_fields(gate, false);
        // Held: abs() below may run Python code that changes the gate.
        nb::object name_ref = nb::borrow(f.name), control_ref = nb::borrow(f.control),
                   controls_ref = nb::borrow(f.controls);
        std::string_view type = text_of(f.name);
        if (is_identity_candidate(type)) {
            const double a = abs_angle(nb::borrow(f.rotation));
            // A controlled rotation gate is the identity only at multiples of 4*pi; a
            // controlled phase gate at multiples of 2*pi.
            bool controlled = false;
            if (type != "p") {
                if (f.control && f.control != Py_None)
                    controlled = true;
                else if (f.controls && f.controls != Py_None)
                    controlled = kit::py_len(controls_ref) > 0;
            }
            const double period = controlled ? 2 * two_pi : two_pi;
            const double angle = py_mod(a, period);
            if (angle < thr || angle > period - thr)
                continue;
        }
        kit::check(PyList_Append(out.ptr(), gate.ptr()));
    }
    return out;
}

nb::object prune_entanglement(nb::handle self, kit::List<"gates"> gates_arg,
                              kit::Int<"target_depth"> target) {
    nb::list original = gates_arg.get();
    nb::object depth = self.attr("_compute_depth")(original);
    if (kit::check(PyObject_RichCompareBool(depth.ptr(), target.object.ptr(), Py_LE)) == 1)
        return original;
    // Walked as it is now: the depth's arithmetic below may run Python code that changes it.
    nb::list gates = nb::steal<nb::list>(kit::check(PySequence_List(original.ptr())));
    std::vector<Py_ssize_t> entangling;
    const Py_ssize_t n = PyList_GET_SIZE(gates.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (is_entangling(name_of(PyList_GET_ITEM(gates.ptr(), i))))
            entangling.push_back(i);
    if (entangling.empty())
        return original;
    nb::object diff = nb::steal(kit::check(PyNumber_Subtract(depth.ptr(), target.object.ptr())));
    const int64_t to_remove =
        kit::convert::int64_clamped(kit::convert::integer(diff, "target_depth"));
    if (entangling.size() > 2 && to_remove > 0) {
        std::vector<Py_ssize_t> middle(entangling.begin() + 1, entangling.end() - 1);
        const int64_t m = (int64_t) middle.size();
        const int64_t remove_count = std::min(to_remove, m);
        const double step = double(m) / double(std::max<int64_t>(remove_count, 1));
        std::vector<char> chosen((size_t) n, 0);
        for (int64_t k = 0; k < remove_count; ++k) {
            const int64_t idx = (int64_t) (double(k) * step);
            if (idx < m)
                chosen[(size_t) middle[(size_t) idx]] = 1;
        }
        nb::list out;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!chosen[(size_t) i])
                out.append(nb::handle(PyList_GET_ITEM(gates.ptr(), i)));
        return out;
    }
    return original;
}

nb::object depth_for_epoch(nb::handle self, kit::Int<"epoch"> epoch,
                           kit::Int<"total_epochs"> total) {
    nb::object one = nb::int_(1);
    nb::object divisor =
        kit::check(PyObject_RichCompareBool(total.object.ptr(), one.ptr(), Py_GT)) == 1
            ? total.object
            : one;
    const double progress = kit::convert::real(
        nb::steal(kit::check(PyNumber_TrueDivide(epoch.object.ptr(), divisor.ptr()))));
    const double initial = kit::convert::real(FIELD(self, "initial_depth")),
                 minimum = kit::convert::real(FIELD(self, "min_depth"));
    nb::object schedule = FIELD(self, "adaptation_schedule");
    std::string s =
        PyUnicode_Check(schedule.ptr()) ? nb::cast<std::string>(schedule) : std::string("\x01");
    double depth;
    if (s == "exponential") {
        depth = minimum + (initial - minimum) * std::exp(-3 * progress);
    } else if (s == "step") {
        depth = progress < 0.3 ? initial : progress < 0.7 ? (initial + minimum) / 2 : minimum;
    } else {
        if (s != "linear")
            kit::logger().warning("Unknown schedule '{}', using linear", schedule);
        depth = initial - (initial - minimum) * progress;
    }
    const double c = std::ceil(depth);
    LUMENOR_SET(self, "current_depth", nb::steal(kit::check(PyLong_FromDouble(c))));
    return FIELD(self, "current_depth");
}

/// The optimizer's own passes: optimize_circuit takes its one-pass path while `type(self)` still
/// finds all four (the class alone decides; an instance attribute of a name is not consulted).
kit::OwnMethod own_merge, own_identity, own_depth, own_prune;

bool own_passes(nb::handle self) {
    nb::handle type = (PyObject *) Py_TYPE(self.ptr());
    return own_merge.is_own_by(type) && own_identity.is_own_by(type) && own_depth.is_own_by(type) &&
           own_prune.is_own_by(type);
}

/// Merging and identity removal in one pass over the gates, with the positions of the
/// entangling gates of the result: what the two passes give one after the other, without
/// building the merged copies that identity removal would drop.
nb::list merge_and_remove(nb::handle gates, double thr, std::vector<Py_ssize_t> &entangling) {
    nb::list out = nb::steal<nb::list>(kit::check(PyList_New(0)));
    GateInfo cur, nxt;
    bool have_next = false;
    Py_ssize_t i = 0;
    auto keep = [&](nb::handle gate, std::string_view name) {
        if (is_entangling(name))
            entangling.push_back(PyList_GET_SIZE(out.ptr()));
        kit::check(PyList_Append(out.ptr(), gate.ptr()));
    };
    while (i < PyList_GET_SIZE(gates.ptr())) {
        if (have_next)
            std::swap(cur, nxt);
        else
            cur.read(PyList_GET_ITEM(gates.ptr(), i));
        have_next = false;
        if (!cur.rotation) {
            ++i;
            if (cur.name == "p") {
                Fields f = read_fields(cur.gate, false);
                const double a = abs_angle(nb::borrow(f.rotation));
                const double angle = py_mod(a, two_pi);
                if (angle < thr || angle > two_pi - thr)
                    continue;
            }
            keep(cur.gate, cur.name);
            continue;
        }
        Py_ssize_t j;
        const RunAngle total = run_angle(gates, i, cur, nxt, have_next, j);
        i = j;
        const double period = cur.controls.empty() ? two_pi : 2 * two_pi;
        const double angle = py_mod(total.value(), period);
        if (angle < thr || angle > period - thr)
            continue;
        keep(with_rotation(cur.gate, angle), cur.name);
    }
    return out;
}

/// `_prune_entanglement` of a list whose entangling positions are known.
nb::list prune_known(nb::list gates, const std::vector<Py_ssize_t> &entangling, int64_t target) {
    const Py_ssize_t n = PyList_GET_SIZE(gates.ptr());
    if (n <= target || entangling.empty())
        return gates;
    const int64_t to_remove = n - target;
    if (entangling.size() <= 2 || to_remove <= 0)
        return gates;
    const int64_t m = (int64_t) entangling.size() - 2;
    const int64_t remove_count = std::min(to_remove, m);
    const double step = double(m) / double(std::max<int64_t>(remove_count, 1));
    std::vector<char> chosen((size_t) n, 0);
    for (int64_t k = 0; k < remove_count; ++k) {
        const int64_t idx = (int64_t) (double(k) * step);
        if (idx < m)
            chosen[(size_t) entangling[(size_t) (idx + 1)]] = 1;
    }
    nb::list out = nb::steal<nb::list>(kit::check(PyList_New(0)));
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!chosen[(size_t) i])
            kit::check(PyList_Append(out.ptr(), PyList_GET_ITEM(gates.ptr(), i)));
    return out;
}

nb::dict optimize_circuit(nb::handle self, kit::Dict<"circuit"> circuit,
                          kit::Int<"target_depth", kit::none> target_depth,
                          kit::Int<"epoch", kit::none> epoch,
                          kit::Int<"total_epochs", kit::none> total) {
    nb::object target;
    if (target_depth.is_none()) {
        if (!epoch.is_none() && !total.is_none())
            target = self.attr("get_depth_for_epoch")(epoch.object, total.object);
        else
            target = FIELD(self, "current_depth");
    } else {
        target = target_depth.object;
    }
    PyObject *g = PyDict_GetItemWithError(circuit.object.ptr(), LUMENOR_INTERN("circuit"));
    if (!g && PyErr_Occurred())
        kit::raise_current();
    nb::object gates = g ? nb::borrow(g) : nb::object(nb::list());
    const size_t original = nb::len(gates);
    nb::list techniques;
    const bool merging = kit::truthy(FIELD(self, "enable_gate_merging")),
               identity = kit::truthy(FIELD(self, "enable_identity_removal"));
    if (merging && identity && PyList_CheckExact(gates.ptr()) && PyList_GET_SIZE(gates.ptr()) > 1 &&
        own_passes(self)) {
        const double thr = kit::convert::real(FIELD(self, "identity_threshold"));
        std::vector<Py_ssize_t> entangling;
        nb::list result = merge_and_remove(gates, thr, entangling);
        techniques.append("gate_merging");
        techniques.append("identity_removal");
        nb::object current = nb::int_(PyList_GET_SIZE(result.ptr()));
        if (kit::truthy(FIELD(self, "enable_entanglement_pruning")) &&
            kit::check(PyObject_RichCompareBool(current.ptr(), target.ptr(), Py_GT)) == 1) {
            const int64_t t =
                kit::convert::int64_clamped(kit::convert::integer(target, "target_depth"));
            result = prune_known(result, entangling, t);
            techniques.append("entanglement_pruning");
        }
        const Py_ssize_t done = PyList_GET_SIZE(result.ptr());
        kit::logger().debug(
            "Circuit optimization: {}\u2192{} depth, {}\u2192{} gates, techniques={}",
            nb::int_(original), nb::int_(done), nb::int_(original), nb::int_(done), techniques);
        PyObject *q = PyDict_GetItemWithError(circuit.object.ptr(), LUMENOR_INTERN("qubits"));
        if (!q && PyErr_Occurred())
            kit::raise_current();
        nb::dict out;
        out["qubits"] = q ? nb::borrow(q) : nb::object(nb::int_(0));
        out["circuit"] = result;
        return out;
    }
    if (merging) {
        gates = self.attr("_merge_rotations")(gates);
        techniques.append("gate_merging");
    }
    if (identity) {
        gates = self.attr("_remove_identity_gates")(gates, FIELD(self, "identity_threshold"));
        techniques.append("identity_removal");
    }
    nb::object current = self.attr("_compute_depth")(gates);
    if (kit::truthy(FIELD(self, "enable_entanglement_pruning")) &&
        kit::check(PyObject_RichCompareBool(current.ptr(), target.ptr(), Py_GT)) == 1) {
        gates = self.attr("_prune_entanglement")(gates, target);
        techniques.append("entanglement_pruning");
    }
    nb::object optimized = self.attr("_compute_depth")(gates);
    kit::logger().debug("Circuit optimization: {}\u2192{} depth, {}\u2192{} gates, techniques={}",
                        nb::int_(original), optimized, nb::int_(original), nb::int_(nb::len(gates)),
                        techniques);
    PyObject *q = PyDict_GetItemWithError(circuit.object.ptr(), LUMENOR_INTERN("qubits"));
    if (!q && PyErr_Occurred())
        kit::raise_current();
    nb::dict out;
    out["qubits"] = q ? nb::borrow(q) : nb::object(nb::int_(0));
    out["circuit"] = gates;
    return out;
}

void optimizer_init(nb::handle self, kit::Int<"initial_depth", 4> initial,
                    kit::Int<"min_depth", 2> minimum,
                    kit::Str<"adaptation_schedule", "linear"_fs> schedule,
                    kit::Bool<"enable_gate_merging", true> merging,
                    kit::Bool<"enable_identity_removal", true> identity,
                    kit::Bool<"enable_entanglement_pruning", true> pruning,
                    kit::Float<"identity_threshold", 1e-6> threshold) {
    LUMENOR_SET(self, "initial_depth", initial.object);
    LUMENOR_SET(self, "min_depth", minimum.object);
    LUMENOR_SET(self, "adaptation_schedule", schedule.object);
    LUMENOR_SET(self, "enable_gate_merging", nb::bool_(merging.value));
    LUMENOR_SET(self, "enable_identity_removal", nb::bool_(identity.value));
    LUMENOR_SET(self, "enable_entanglement_pruning", nb::bool_(pruning.value));
    LUMENOR_SET(self, "identity_threshold", nb::float_(threshold.value));
    LUMENOR_SET(self, "current_depth", initial.object);
    kit::logger().info("Initialized adaptive circuit optimizer: depth {}\u2192{}, schedule={}",
                       initial.object, minimum.object, schedule.object);
}

nb::dict statistics(nb::handle self) {
    nb::dict out;
    out["current_depth"] = FIELD(self, "current_depth");
    out["min_depth"] = FIELD(self, "min_depth");
    out["initial_depth"] = FIELD(self, "initial_depth");
    out["adaptation_schedule"] = FIELD(self, "adaptation_schedule");
    nb::dict flags;
    flags["gate_merging"] = FIELD(self, "enable_gate_merging");
    flags["identity_removal"] = FIELD(self, "enable_identity_removal");
    flags["entanglement_pruning"] = FIELD(self, "enable_entanglement_pruning");
    out["optimizations_enabled"] = flags;
    return out;
}

}  // namespace

}  // namespace lumenor::ml

using namespace lumenor::ml;

LUMENOR_MODULE(m) {
    m.doc() = "Simplification of gate-dictionary circuits towards a depth that follows the "
              "training progress.";
    nb::handle int_t = kit::import_cached("builtins", "int");
    kit::RecordBuilder(m, "CircuitOptimizationResult")
        .doc("Depths and gate counts before and after simplification, the time taken and the "
             "passes applied.")
        .field("original_depth", kit::Kind::any, kit::Default::required, nb::handle(), int_t)
        .field("optimized_depth", kit::Kind::any, kit::Default::required, nb::handle(), int_t)
        .field("original_gate_count", kit::Kind::any, kit::Default::required, nb::handle(), int_t)
        .field("optimized_gate_count", kit::Kind::any, kit::Default::required, nb::handle(), int_t)
        .field("optimization_time_ms", kit::Kind::any, kit::Default::required, nb::handle(),
               kit::import_cached("builtins", "float"))
        .field("techniques_applied", kit::Kind::any, kit::Default::required, nb::handle(),
               kit::import_cached("builtins", "list"))
        .finish();
    nb::handle cls =
        kit::ClassBuilder(m, "AdaptiveCircuitOptimizer")
            .doc("Simplifies IonQ-style gate-dictionary circuits: merges runs of equal rotations "
                 "(same "
                 "targets and controls), drops rotations by whole turns, and prunes middle "
                 "entangling "
                 "gates towards a target gate count from a linear, exponential or step schedule.")
            .def("__init__", &optimizer_init)
            .def("get_depth_for_epoch", &depth_for_epoch, kit::plain,
                 "The scheduled depth (also stored in current_depth).")
            .def("optimize_circuit", &optimize_circuit, kit::plain,
                 "A simplified copy {\"qubits\", \"circuit\"}.")
            .def("_merge_rotations", &merge_rotations, kit::plain,
                 "Merges adjacent equal rotations on the same qubits.")
            .def("_remove_identity_gates", &remove_identity, kit::plain,
                 "Drops rotations within `threshold` of a whole turn.")
            .def("_prune_entanglement", &prune_entanglement, kit::plain,
                 "Drops middle entangling gates, evenly spread, towards `target_depth`.")
            .def(
                "_compute_depth",
                [](nb::handle, kit::List<"gates"> g) { return nb::int_(nb::len(g.object)); },
                kit::plain, "The number of gates.")
            .def("get_statistics", &statistics, kit::plain,
                 "Depth settings and the enabled passes.")
            .finish()
            .release();
    own_merge = kit::OwnMethod(cls, "_merge_rotations");
    own_identity = kit::OwnMethod(cls, "_remove_identity_gates");
    own_depth = kit::OwnMethod(cls, "_compute_depth");
    own_prune = kit::OwnMethod(cls, "_prune_entanglement");
}
