// Phase estimation templates: the full circuit with a counting register and the inverse Fourier
// transform, one iteration of the one-counting-qubit variant, a factory of power callables made
// from one gate, and a phase kickback circuit.
#include "gate_writer.hpp"

#include <cmath>
#include <optional>

namespace lumenor::templates {

namespace {

using namespace lumenor::kit::literals;

// Null until make_unitary builds its first callable. From then on takes_control uses it to
// recognise the factory's callables by pointer, without reading a signature.
kit::NativeCall factory_call = nullptr;  ///< the native call of the factory's callables

/// Whether `unitary` takes the controlling qubit: a parameter named `control` that can be
/// given by keyword, or a `**` parameter, in its signature. False when no signature is read.
bool takes_control(nb::handle unitary) {
    // The type is compared before the cast, since the native field exists only in the kit's own
    // function objects. The factory's lambda declares `control`, so the answer is known.
    PyTypeObject *kit_fn = kit::detail::function_type(false);
    if (Py_TYPE(unitary.ptr()) == kit_fn && factory_call &&
        ((kit::FunctionObject *) unitary.ptr())->native == factory_call)
        return true;
    nb::object signature;
    try {
        signature = kit::import_cached("inspect", "signature")(unitary);
    } catch (nb::python_error &e) {
        // These two errors mean that inspect found no readable signature, as for some built-in
        // callables. The unitary is then called with two arguments; any other error goes on to the
        // caller.
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError))
            return false;
        throw;
    }
    nb::handle kinds = kit::import_cached("inspect", "Parameter");
    nb::object positional_only = LUMENOR_GET(kinds, "POSITIONAL_ONLY");
    nb::object var_positional = LUMENOR_GET(kinds, "VAR_POSITIONAL");
    nb::object var_keyword = LUMENOR_GET(kinds, "VAR_KEYWORD");
    nb::object params = LUMENOR_GET(signature, "parameters").attr("values")();
    // For example, (circuit, power, control=None) and (circuit, power, **kw) give true, while
    // (circuit, power, control, /) and (circuit, *control) give false, because neither of those
    // two can receive control=... by keyword.
    for (nb::handle p : params) {
        nb::object kind = LUMENOR_GET(p, "kind");
        if (kind.equal(var_keyword))
            return true;
        if (kind.equal(positional_only) || kind.equal(var_positional))
            continue;
        nb::object name = LUMENOR_GET(p, "name");
        if (PyUnicode_Check(name.ptr()) &&
            PyUnicode_CompareWithASCIIString(name.ptr(), "control") == 0)
            return true;
    }
    return false;
}

/// `unitary(circuit, power)`, or `unitary(circuit, power, control=control)` when it takes it.
void call_power(nb::handle unitary, nb::handle circuit, nb::handle power, nb::handle control,
                bool with_control) {
    static PyObject *names = kit::check(Py_BuildValue("(s)", "control"));
    // The count of 2 covers the positional arguments. With `names`, the third entry is read as the
    // value of `control`; with a null names tuple it is not read at all.
    PyObject *args[] = {circuit.ptr(), power.ptr(), control.ptr()};
    PyObject *r = PyObject_Vectorcall(unitary.ptr(), args, 2, with_control ? names : nullptr);
    if (!r)
        kit::raise_current();
    Py_DECREF(r);
}

// Runs preparation, Hadamards, controlled powers and inverse transform in that order on one new
// circuit. Counting qubits come first, so counting qubit i is circuit qubit i and the target
// register starts at n_counting. The sum is made on Python ints and cannot overflow.
nb::object estimate(kit::Int<"n_counting_qubits"> n_counting, kit::Int<"n_target_qubits"> n_target,
                    kit::Any<"unitary"> unitary, kit::Any<"state_preparation", kit::none> prep) {
    nb::object total =
        nb::steal(kit::check(PyNumber_Add(n_counting.object.ptr(), n_target.object.ptr())));
    nb::object circuit = core_model().new_circuit(total);
    if (!prep.is_none())
        call_one(prep.get(), circuit);
    int64_t nc = 0;
    if (!fits_int64(n_counting.object, nc))
        nc = -1;  // a register this large holds no circuit; only negative values reach here
    {
        // The budget is checked before the first Hadamard is written. A zero or negative count
        // passes and leaves the loop empty.
        check_gate_budget((double) nc);
        // The block ends this writer before the unitary runs: the caller's code must find the
        // Hadamards already appended and the collector no longer paused.
        Writer w(circuit);
        for (int64_t q = 0; q < nc; ++q)
            w.gate(Kind::H, q);
        w.finish();
    }
    if (nc > 0) {
        const bool with_control = takes_control(unitary.get());
        for (int64_t i = 0; i < nc; ++i) {
            // Counting qubit 0 gets the highest power: with nc = 3 the calls carry 4, 2 and 1. The
            // shift is done on Python ints, so nc = 70 starts at exactly 2**69, which int64 could
            // not hold.
            nb::object shift = nb::int_(nc - 1 - i);
            nb::object power =
                nb::steal(kit::check(PyNumber_Lshift(nb::int_(1).ptr(), shift.ptr())));
            nb::object control = nb::int_(i);
            call_power(unitary.get(), circuit, power, control, with_control);
        }
    }
    // the inverse transform on the counting register, gate by gate
    nb::object inverse = LUMENOR_GET(kit::this_module(), "inverse_rostavel")(n_counting.object);
    nb::object gates = LUMENOR_GET(inverse, "gates");
    // A new writer is needed here, because the unitary has run on the circuit since the last one.
    Writer w(circuit);
    kit::Snapshot seq(gates);  // reading and writing gates runs Python code
    for (Py_ssize_t i = 0, n = seq.size(); i < n; ++i) {
        nb::handle gate = seq[i];
        nb::object kind = LUMENOR_GET(gate, "gate_type");
        nb::object targets = LUMENOR_GET(gate, "targets");
        nb::object params = LUMENOR_GET(gate, "parameters");
        // The inverse circuit's qubits 0 … nc − 1 have the same indices here, so its targets are
        // passed on without an offset.
        w.copy(kind, targets, params);
    }
    w.finish();
    return circuit;
}

void controlled_unitary_power(kit::Any<"circuit"> circuit, kit::Int<"control"> control,
                              kit::List<"targets">, kit::Any<"unitary"> unitary,
                              kit::Int<"power"> power) {
    call_power(unitary.get(), circuit.get(), power.object, control.object,
               takes_control(unitary.get()));
}

// Qubit 0 is the counting qubit, hence the 1 added to the target count; the target qubits start at
// index 1. The preparation runs before the first Hadamard.
nb::object iterative(kit::Int<"n_target_qubits"> n_target, kit::Any<"unitary"> unitary,
                     kit::Int<"precision_bits", 8>, kit::Any<"state_preparation", kit::none> prep) {
    nb::object total =
        nb::steal(kit::check(PyNumber_Add(nb::int_(1).ptr(), n_target.object.ptr())));
    nb::object circuit = core_model().new_circuit(total);
    if (!prep.is_none())
        call_one(prep.get(), circuit);
    // Opens and finishes a writer per call, so that none is alive while the unitary runs between
    // the two Hadamards.
    auto hadamard = [&] {
        Writer w(circuit);
        w.gate(Kind::H, 0);
        w.finish();
    };
    hadamard();
    call_power(unitary.get(), circuit, nb::int_(1), nb::int_(0), takes_control(unitary.get()));
    hadamard();
    return circuit;
}

/// What a callable of the factory holds.
struct PowerGate {
    // Kept as the caller gave it. An uncontrolled call passes it on unchanged; a controlled call
    // has to resolve it to a known kind first.
    nb::object gate_type;
    nb::object target;
    nb::object angle;  ///< a float, or None
};

/// The controlled form of the captured gate, with `control` as its control qubit.
void controlled_gate(Writer &w, const PowerGate &g, std::optional<Kind> kind, nb::handle control) {
    // `kind` must hold a value, and a rotation must have an angle; power_gate checks both before
    // calling. The 0.0 used for None therefore reaches no rotation.
    nb::handle t = g.target;
    const double angle = g.angle.is_none() ? 0.0 : PyFloat_AS_DOUBLE(g.angle.ptr());
    // With the control at 0 the halves cancel; at 1 the CNOT pair flips the sign of the second
    // half, so they add up. For an angle of 1.0 that is 0.5 − 0.5 = 0 or 0.5 + 0.5 = 1.0. This
    // needs an axis that X reverses, so r may be RZ or RY but not RX.
    auto crot = [&](Kind r) {
        w.rotation(r, t, angle / 2);
        w.gate(Kind::CNOT, {control, t});
        w.rotation(r, t, -angle / 2);
        w.gate(Kind::CNOT, {control, t});
    };
    switch (*kind) {
    case Kind::X:
        w.gate(Kind::CNOT, {control, t});
        break;
    case Kind::Z:
        w.gate(Kind::CZ, {control, t});
        break;
    case Kind::Y:
        // RZ(π/2)·X·RZ(−π/2) equals Y, so the target gets Y when the control is 1. When it is 0
        // the two rotations cancel.
        w.rotation(Kind::RZ, t, -M_PI / 2);
        w.gate(Kind::CNOT, {control, t});
        w.rotation(Kind::RZ, t, M_PI / 2);
        break;
    case Kind::RZ:
        crot(Kind::RZ);
        break;
    case Kind::RY:
        crot(Kind::RY);
        break;
    case Kind::RX:
        // X commutes with RX, so the crot trick cannot work on it directly. Hadamards on both
        // sides turn the controlled RZ into a controlled RX.
        w.gate(Kind::H, {t});
        crot(Kind::RZ);
        w.gate(Kind::H, {t});
        break;
    default:
        break;
    }
}

void power_gate(const PowerGate &g, kit::Any<"circuit"> circuit, kit::Int<"power"> power,
                kit::Int<"control", kit::none> control) {
    // A zero or negative power appends nothing, though a controlled call still reports an
    // unsupported kind or a missing angle.
    const int64_t reps = power.clamped();
    if (!control.is_none()) {
        std::optional<Kind> kind = domain::gate_kind_of(g.gate_type);
        bool known = kind && (*kind == Kind::X || *kind == Kind::Y || *kind == Kind::Z ||
                              *kind == Kind::RX || *kind == Kind::RY || *kind == Kind::RZ);
        if (!known)
            kit::raise_value_error("No controlled form of gate kind " + kit::repr(g.gate_type) +
                                   ": X, Y, Z, RX, RY and RZ have one");
        bool rotation = *kind == Kind::RX || *kind == Kind::RY || *kind == Kind::RZ;
        if (rotation && g.angle.is_none())
            kit::raise_value_error("The controlled " + kit::str(g.gate_type) + " needs an angle");
        // Gates that controlled_gate writes per repetition, RX being the four of crot plus two
        // Hadamards. Keep the two in step, as the budget rests on it: a controlled RZ with power
        // 2**29 makes exactly 2**31 gates and passes, while 2**30 is refused.
        const double per_power = *kind == Kind::X || *kind == Kind::Z ? 1
                                 : *kind == Kind::Y                   ? 3
                                 : *kind == Kind::RX                  ? 6
                                                                      : 4;
        check_gate_budget((double) reps * per_power);
        // Opened after the checks, so a refused request leaves the circuit as it was.
        Writer w(circuit.get());
        for (int64_t r = 0; r < reps; ++r)
            controlled_gate(w, g, kind, control.object);
        w.finish();
        return;
    }
    check_gate_budget((double) reps);
    Writer w(circuit.get());
    for (int64_t r = 0; r < reps; ++r) {
        // A new list, and below a new angle dictionary, per repetition: copy hands these objects
        // on as they are, and appended gates should not share mutable ones.
        nb::object targets = nb::steal(kit::check(PyList_New(1)));
        PyList_SET_ITEM(targets.ptr(), 0, Py_NewRef(g.target.ptr()));
        if (g.angle.is_none())
            w.copy(g.gate_type, targets, nb::handle());
        else
            w.copy(g.gate_type, targets, angle_dict(g.angle));
    }
    w.finish();
}

nb::object make_unitary(kit::Any<"gate_type"> gate_type, kit::Int<"target_qubit"> target,
                        kit::Float<"angle", kit::none> angle) {
    // The angle is stored as None or a real float object, which is what lets controlled_gate read
    // it with the unchecked PyFloat_AS_DOUBLE.
    PowerGate g{gate_type.object, target.object,
                angle.is_none() ? nb::none() : nb::object(nb::float_(angle.value))};
    // The lambda captures g by value, so the callable holds its own references to the gate type,
    // target and angle after this function returns.
    nb::object fn = kit::function<false>(
        "unitary", "create_ondralis_unitary.<locals>.unitary", kit::module_path,
        [g](kit::Any<"circuit"> circuit, kit::Int<"power"> power,
            kit::Int<"control", kit::none> control) {
            power_gate(g, std::move(circuit), std::move(power), std::move(control));
        },
        kit::plain,
        "Appends the captured gate `power` times; with `control`, each time its exact "
        "controlled form.");
    // The callables all come from the one lambda above, so the native call of the first stands for
    // the later ones too.
    if (!factory_call)
        factory_call = ((kit::FunctionObject *) fn.ptr())->native;
    return fn;
}

nb::object kickback(kit::Int<"n_qubits"> n_qubits, kit::Float<"phase_angle"> phase,
                    kit::Int<"target_qubit", 0> target) {
    nb::object circuit = core_model().new_circuit(n_qubits.object);
    const int64_t n = kit::convert::int64(n_qubits.object);
    // An upper bound: 2 gates on the target, n − 1 Hadamards and 2(n − 1) gates in the last loop
    // make 3n − 1, so 11 for n = 4 against a checked 12.
    check_gate_budget(3.0 * (double) n);
    Writer w(circuit);
    nb::handle t = target.object;
    w.gate(Kind::X, {t});
    w.gate(Kind::H, {t});
    // Compares Python ints, so a target too large for int64 simply matches no index instead of
    // failing in a conversion.
    auto is_target = [&](int64_t i) {
        return PyObject_RichCompareBool(w.qubit(i).ptr(), t.ptr(), Py_EQ) == 1;
    };
    for (int64_t i = 0; i < n; ++i)
        if (!is_target(i))
            w.gate(Kind::H, i);
    for (int64_t i = 0; i < n; ++i) {
        if (is_target(i))
            continue;
        // The rotation is repeated before every CNOT. With n = 3 and target 0 the order is RZ,
        // CNOT from 1, RZ, CNOT from 2; with n = 1 there is none.
        w.rotation(Kind::RZ, t, phase.value);
        nb::handle qi = w.qubit(i);
        w.gate(Kind::CNOT, {qi, t});
    }
    w.finish();
    return circuit;
}

}  // namespace

}  // namespace lumenor::templates

using namespace lumenor::templates;

LUMENOR_MODULE(m) {
    m.doc() = "Phase estimation templates on core circuits: ondralis, iterative_ondralis, "
              "create_ondralis_unitary and phase_kickback_circuit.";
    // Fills the shared model handles that new_circuit and Writer read, so it has to succeed before
    // any template is called.
    core_model().load_into(m);
    m.attr("Callable") = kit::import_cached("typing", "Callable");
    // `estimate` looks this attribute up on the module at each call, so it must stay defined under
    // this name.
    m.attr("inverse_rostavel") =
        kit::import_cached("lumenor.templates.rostavel", "inverse_rostavel");

    kit::def(m, "ondralis", &estimate, kit::plain,
             "Phase estimation: Hadamards on the counting qubits 0 … n_counting_qubits − 1, "
             "unitary(circuit, 2**(n_c − 1 − i)) for counting qubit i (with control=i when the "
             "callable takes it), then the inverse Fourier transform on the counting register.");
    kit::def(m, "_apply_controlled_unitary_power", &controlled_unitary_power, kit::plain,
             "Calls unitary(circuit, power) once, with control=control when the callable takes "
             "a `control` argument; returns None.");
    kit::def(m, "iterative_ondralis", &iterative, kit::plain,
             "One iteration with a single counting qubit (qubit 0): H, unitary(circuit, 1), H.");
    kit::def(m, "create_ondralis_unitary", &make_unitary, kit::plain,
             "A callable unitary(circuit, power, control=None) that appends the gate `power` "
             "times; with a control qubit, each time its exact controlled form.");
    kit::def(m, "phase_kickback_circuit", &kickback, kit::plain,
             "X and H on target_qubit, H on the other qubits, then RZ(phase_angle) on the target "
             "and a CNOT from each other qubit onto it.");
}
