// CALVENOR, the variational eigensolver over a caller's ansatz factory: exact energies from
// the built-in state-vector simulator or a backend's state, scipy's minimiser over them, and
// the hardware-efficient and single-excitation ansatz factories.
//
// The simulator and the Pauli expectation are reached through the instance, so a subclass
// that overrides them changes the energy; when none is overridden the energy is computed on
// the native state without a numpy array in between.
#include "backend_results.hpp"
#include "state_sim.hpp"

namespace lumenor::algorithms::calvenor {

using namespace lumenor::kit::literals;

// A plain handle, so it owns no reference; it stays null until the module initialiser sets it, and
// uniform and annotate rely on it being set.
nb::handle np;
// Finished once by the module initialiser; run fills it by position, so its values must keep the
// order in which the fields were declared.
kit::Record result_record;

// Each value is an index into method_names, so the two lists must keep the same order; N_METHODS
// stays last because it sizes both the name array and the table.
enum Method { SIMULATE, APPLY_GATE, PAULI, COMPUTE, N_METHODS };
constexpr const char *method_names[N_METHODS] = {"_simulate_circuit", "_apply_gate",
                                                 "_pauli_expectation", "_compute_expectation"};
// Holds nothing to compare against until load receives the finished class at the end of the class
// definition; the dispatch in compute_expectation and run goes through it.
MethodTable<N_METHODS> methods(method_names);

bool is_overridden(nb::handle self, Method m) { return methods.is_overridden(self, m); }

nb::object call_method(nb::handle self, Method m, std::initializer_list<nb::handle> args) {
    return methods.call(self, m, args);
}

/// `_simulate_circuit` with `_apply_gate` through the instance.
nb::object simulate_through_apply_gate(nb::handle self, nb::handle circuit) {
    // The callback forwards each step to the instance's own _apply_gate, so whatever the subclass
    // returns is handed back to the gate loop.
    return simulate_gate_by_gate(circuit,
                                 [&](nb::handle state, nb::handle gate, nb::handle n_qubits) {
                                     return call_method(self, APPLY_GATE, {state, gate, n_qubits});
                                 });
}

nb::object simulate_circuit(nb::handle self, nb::handle circuit) {
    // Checked here as well as in compute_expectation, because a subclass may call the built-in
    // _simulate_circuit directly and still expect its own _apply_gate to be used.
    if (is_overridden(self, APPLY_GATE))
        return simulate_through_apply_gate(self, circuit);
    return state_array(simulate(circuit));
}

// Backs the built-in _pauli_expectation for one term; the Pauli string is parsed before the state
// is looked at, so a bad string is reported first.
double expectation_of(nb::handle state, nb::handle pauli) {
    std::string letters = pauli_text(pauli);
    StateView v = state_view(state);
    return pauli_expectation(v.data, v.size, pauli_masks(letters));
}

// Works in two stages: obtain a state, then sum coefficient times expectation over the
// Hamiltonian. A backend takes precedence over overridden simulator methods, and an overridden
// _simulate_circuit over an overridden _apply_gate. Exactly one of state and native is filled, and
// have_native says which.
double compute_expectation(nb::handle self, nb::handle parameters, nb::handle backend) {
    nb::object factory = LUMENOR_GET(self, "ansatz_factory");
    nb::object circuit =
        nb::steal(kit::check(PyObject_CallOneArg(factory.ptr(), parameters.ptr())));
    nb::object state;          // the state as a Python object, when it is one
    std::vector<cplx> native;  // or the native state
    bool have_native = false;
    if (!backend.is_none()) {
        // On return the state has exactly 2**n_qubits amplitudes, since any other result has
        // already raised TypeError.
        state = backend_results::state_from_backend(backend, circuit, "CALVENOR");
    } else if (is_overridden(self, SIMULATE)) {
        // The override's return value is taken without a check of its length against the circuit,
        // which is why the summation below also handles lengths that are not powers of two.
        state = call_method(self, SIMULATE, {circuit});
    } else if (is_overridden(self, APPLY_GATE)) {
        state = simulate_through_apply_gate(self, circuit);
    } else {
        native = simulate(circuit);
        have_native = true;
    }
    // Read from the instance on each evaluation, so a Hamiltonian assigned between two calls is
    // used by the second.
    nb::object h = LUMENOR_GET(self, "hamiltonian");
    if (is_overridden(self, PAULI)) {
        // An override needs a Python object, so a native state is converted once, before the loop.
        // The move gives up native, which is fine only because this branch returns before
        // native.data() is taken.
        if (!state.is_valid())
            state = state_array(std::move(native));
        double energy = 0.0;
        // The same state object goes to each call, so an override that changes it in place also
        // changes what later terms see.
        for_each_pair(h, [&](nb::handle coeff, nb::handle pauli) {
            double e = as_double(call_method(self, PAULI, {state, pauli}));
            energy += as_double(coeff) * e;
        });
        return energy;
    }
    // Every term is read (and refused) in order; the expectations are then computed together.
    StateView view;
    // These point into native or into view's data, so neither may be resized, moved or destroyed
    // before the last expectation is computed; view is declared outside the branch for that
    // reason.
    const cplx *data = native.data();
    size_t size = native.size();
    if (!have_native) {
        view = state_view(state);
        data = view.data;
        size = view.size;
    }
    // A vector whose length is not a power of two (a backend's) is summed term by term.
    const bool blocked = (size & (size - 1)) == 0;
    // Entry k of all three vectors belongs to term k of the Hamiltonian. With 8 amplitudes, 8 & 7
    // is 0 and values is filled after the loop; with 6, 6 & 5 is 4 and values grows inside it.
    std::vector<PauliMasks> masks;
    std::vector<double> coeffs, values;
    // Within a term the string is parsed first, then checked against the state, then the
    // coefficient is converted. The blocked case calls check_flips here so that an unsuitable term
    // is refused at its own position, not after later terms have been read.
    for_each_pair(h, [&](nb::handle coeff, nb::handle pauli) {
        std::string letters = pauli_text(pauli);
        masks.push_back(pauli_masks(letters));
        if (blocked)
            check_flips(data, size, masks.back());
        else
            values.push_back(pauli_expectation(data, size, masks.back()));
        coeffs.push_back(as_double(coeff));
    });
    // The batch result replaces values as a whole and must come back in the order of masks,
    // because the sum below pairs it with coeffs by index.
    if (blocked)
        values = pauli_expectations(data, size, masks);
    // For coefficients 0.5 and -1 with expectations 1 and 0.25 this gives 0.5 - 0.25 = 0.25.
    double energy = 0.0;
    for (size_t k = 0; k < values.size(); ++k)
        energy += coeffs[k] * values[k];
    return energy;
}

// ---------------------------------------------------------------------------------------------
// run

nb::object uniform(int64_t length) {
    // Draws from numpy's global generator, so np.random.seed makes a start repeatable; the values
    // lie between 0 and 2π.
    return np.attr("random").attr("uniform")(0, 2 * std::numbers::pi, length);
}
// Takes the length as the Python object found on the circuit and leaves it to numpy to accept or
// refuse it.
nb::object uniform(nb::handle length) {
    return np.attr("random").attr("uniform")(0, 2 * std::numbers::pi, length);
}

/// The random start: sized from `n_parameters` of a probe circuit. A factory that reads more
/// values than the probe holds is probed again with twice as many (10, 20, ... up to 4096);
/// any other failure of the probe gives a start of 4 values.
nb::object random_start(nb::handle self) {
    // The try block also covers reading n_parameters and the final draw, so a circuit without that
    // attribute leads to the 4-value start too.
    try {
        nb::object circuit;
        // The lengths run 10, 20, 40 and so on to 2560; the next would be 5120, above the limit,
        // so 2560 is the longest probe made.
        for (int64_t length = 10;; length *= 2) {
            // Each attempt consumes random numbers, so under a fixed seed the start depends on how
            // many probes were needed.
            nb::object probe = uniform(length);
            nb::object factory = LUMENOR_GET(self, "ansatz_factory");
            // Called through the C API so that an IndexError can be examined and dropped here
            // without a C++ exception being thrown for each retry.
            PyObject *r = PyObject_CallOneArg(factory.ptr(), probe.ptr());
            if (r) {
                circuit = nb::steal(r);
                break;
            }
            // Only an IndexError, or a subclass of it, leads to a longer probe. Anything else is
            // thrown from here and caught by the handler below.
            if (!PyErr_ExceptionMatches(PyExc_IndexError) || length * 2 > 4096)
                kit::raise_current();
            // The pending error must be cleared before the next round calls into Python again.
            PyErr_Clear();
        }
        // The probe's values only served to build a circuit; the start itself is a fresh draw of
        // the length that circuit reports.
        nb::object n = LUMENOR_GET(circuit, "n_parameters");
        return uniform(n);
    } catch (nb::python_error &e) {
        // Exceptions that kit::is_ordinary rejects leave run instead of being turned into the
        // fallback start.
        if (!kit::is_ordinary(e))
            throw;
        // the probe's failure is dropped: the start falls back to 4 values
    }
    return uniform(4);
}

// Chooses a start, resets the record, minimises an objective that evaluates and records each
// point, then builds the circuit of the final point.
nb::object run(nb::handle self, nb::handle initial, nb::handle backend) {
    // Comes before start_record and outside the objective, so the probe's factory calls are not
    // recorded as evaluations.
    nb::object x0 = initial.is_none() ? random_start(self) : nb::borrow(initial);
    start_record(self);
    // Owned references, because the objective captures them and is a Python object that others may
    // keep after this call.
    nb::object me = nb::borrow(self), be = nb::borrow(backend);
    nb::object objective =
        kit::function<false>("objective", "CALVENOR.run.<locals>.objective", kit::module_path,
                             [me, be](kit::Any<"params"> params) {
                                 // A subclass's _compute_expectation receives the backend too,
                                 // None included. The energy is computed before it is recorded, so
                                 // an evaluation that raises leaves no entry.
                                 nb::object energy =
                                     is_overridden(me, COMPUTE)
                                         ? call_method(me, COMPUTE, {params.object, be})
                                         : nb::float_(compute_expectation(me, params.object, be));
                                 record_evaluation(me, params.object, energy);
                                 return energy;
                             });
    nb::object result = minimize_objective(self, objective, x0);
    nb::object x = LUMENOR_GET(result, "x");
    nb::object factory = LUMENOR_GET(self, "ansatz_factory");
    // One more factory call, for the optimiser's x; no energy is computed for this circuit, and
    // the reported eigenvalue is the optimiser's own fun.
    nb::object circuit = nb::steal(kit::check(PyObject_CallOneArg(factory.ptr(), x.ptr())));
    // The first three values match the fields declared in the module initialiser, and the
    // remaining four match those added by run_fields.
    return result_record.make({LUMENOR_GET(result, "fun"), x, circuit,
                               LUMENOR_GET(self, "iteration_history"), LUMENOR_GET(self, "n_evals"),
                               LUMENOR_GET(result, "success"), LUMENOR_GET(result, "message")});
}

// ---------------------------------------------------------------------------------------------
// Ansatz factories

struct Appender {
    // Keeps the circuit under construction together with its bound add_gate, so the attribute is
    // looked up once per circuit and not once per gate.
    nb::object circuit, add;
    Appender(nb::handle n_qubits) {
        PyObject *args[] = {n_qubits.ptr()};
        // The keyword tuple is built on first use and kept for the life of the process. With no
        // positional arguments, args[0] is passed as n_qubits.
        static PyObject *names = kit::check(Py_BuildValue("(s)", "n_qubits"));
        circuit = nb::steal(
            kit::check(PyObject_Vectorcall(core_names().circuit_cls.ptr(), args, 0, names)));
        add = LUMENOR_GET(circuit, "add_gate");
    }
    // Calls add_gate(kind, targets=[...]) and adds parameters={"angle": angle} when an angle is
    // given; an invalid handle, the default, means the gate has none.
    void put(Kind kind, std::initializer_list<int64_t> qubits, nb::handle angle = nb::handle()) {
        // A new list for each gate, as is the dict below, so gates of a circuit never share a
        // mutable object made here.
        nb::list targets;
        for (int64_t q : qubits)
            targets.append(nb::int_(q));
        static PyObject *targets_only = kit::check(Py_BuildValue("(s)", "targets"));
        static PyObject *targets_params =
            kit::check(Py_BuildValue("(ss)", "targets", "parameters"));
        nb::object params;
        if (angle.is_valid()) {
            params = nb::dict();
            params["angle"] = angle;
        }
        nb::handle kind_obj = core_names().gate_type.attr(core::info(kind).name.data());
        // Without an angle the third slot is null; that is allowed because the keyword tuple then
        // has one name and vectorcall reads just the first two slots.
        PyObject *args[] = {kind_obj.ptr(), targets.ptr(),
                            params.is_valid() ? params.ptr() : nullptr};
        // Takes ownership of the return value so that it is released at once; a failure in
        // add_gate is raised.
        nb::steal(kit::check(PyObject_Vectorcall(
            add.ptr(), args, 1, params.is_valid() ? targets_params : targets_only)));
    }
};

// Gives the native factory annotations like those of a Python function; the return type is stored
// as a string, not as the class.
nb::object annotate(nb::object fn) {
    nb::dict ann;
    ann["params"] = np.attr("ndarray");
    ann["return"] = nb::str("UnifiedCircuit");
    fn.attr("__annotations__") = ann;
    return fn;
}

// Captures the Python integers and converts them on each factory call, so the circuit class
// receives the caller's own n_qubits object.
nb::object hardware_efficient(nb::object n_qubits, nb::object n_layers) {
    return annotate(kit::function<false>(
        "ansatz_factory", "create_hardware_efficient_ansatz.<locals>.ansatz_factory",
        kit::module_path, [n_qubits, n_layers](kit::Any<"params"> params) {
            Appender a(n_qubits);
            const int64_t n = kit::convert::int64_clamped(n_qubits),
                          layers = kit::convert::int64_clamped(n_layers);
            // Runs on across layers: qubit q of layer l reads values 2·(l·n + q) and the one after
            // it. With 2 qubits, layer 0 uses values 0 to 3 and layer 1 uses 4 to 7.
            Py_ssize_t k = 0;
            // without qubits a layer holds no gate and reads no value
            for (int64_t l = 0; n > 0 && l < layers; ++l) {
                // Polls for signals once every 4096 layers, first at l = 4095, so that a very deep
                // circuit can be interrupted from the keyboard without paying for the check in
                // each layer.
                if ((l & 0xFFF) == 0xFFF && PyErr_CheckSignals() < 0)
                    kit::raise_current();
                // Surplus values in params are ignored; an IndexError from a read past the end is
                // what makes random_start try a longer probe.
                for (int64_t q = 0; q < n; ++q) {
                    a.put(Kind::RY, {q}, item(params.object, k));
                    a.put(Kind::RZ, {q}, item(params.object, k + 1));
                    k += 2;
                }
                // The bound q + 1 < n leaves a single qubit without a CNOT; 3 qubits get 0-1 and
                // 1-2.
                for (int64_t q = 0; q + 1 < n; ++q)
                    a.put(Kind::CNOT, {q, q + 1});
            }
            return a.circuit;
        }));
}

nb::object uccsd(nb::object n_qubits, nb::object n_electrons) {
    // Raised when the ansatz is created, not when the factory is first called. The comparison is
    // on Python integers, so it holds for sizes beyond 64 bits. Equal numbers pass and give a
    // circuit of X gates with no parameters.
    if (kit::check(PyObject_RichCompareBool(n_electrons.ptr(), n_qubits.ptr(), Py_GT)))
        kit::raise_value_error("create_uccsd_ansatz places at most one electron per qubit, got " +
                               kit::str(n_electrons) + " electrons for " + kit::str(n_qubits) +
                               " qubits");
    return annotate(
        kit::function<false>("ansatz_factory", "create_uccsd_ansatz.<locals>.ansatz_factory",
                             kit::module_path, [n_qubits, n_electrons](kit::Any<"params"> params) {
                                 Appender a(n_qubits);
                                 const int64_t n = kit::convert::int64_clamped(n_qubits),
                                               e = kit::convert::int64_clamped(n_electrons);
                                 // Qubits 0 to e - 1 become the occupied ones; a zero or negative
                                 // count adds no gate here or in the loops below.
                                 for (int64_t i = 0; i < e; ++i)
                                     a.put(Kind::X, {i});
                                 // Pair (i, v) reads value i·(n - e) + (v - e). For 4 qubits and 2
                                 // electrons, (0,2), (0,3), (1,2) and (1,3) read values 0, 1, 2
                                 // and 3.
                                 Py_ssize_t k = 0;
                                 for (int64_t i = 0; i < e; ++i)
                                     for (int64_t v = e; v < n; ++v) {
                                         // Both CNOTs need the same control and target: at angle 0
                                         // the RY is the identity and they cancel, so all-zero
                                         // parameters leave the state prepared by the X gates.
                                         a.put(Kind::CNOT, {i, v});
                                         a.put(Kind::RY, {v}, item(params.object, k));
                                         a.put(Kind::CNOT, {i, v});
                                         ++k;
                                     }
                                 return a.circuit;
                             }));
}

}  // namespace lumenor::algorithms::calvenor

using namespace lumenor::algorithms;
using namespace lumenor::algorithms::calvenor;

LUMENOR_MODULE(m) {
    m.doc() = "CALVENOR, the variational eigensolver, and ansatz factories for it.";
    np = kit::import_cached("numpy");
    m.attr("np") = np;
    m.attr("minimize") = kit::import_cached("scipy.optimize", "minimize");
    m.attr("dataclass") = kit::import_cached("dataclasses", "dataclass");
    // Has to run before circuit_cls is used for the record below and before a factory builds a
    // circuit through Appender.
    core_names().load_into(m);

    kit::RecordBuilder record(m, "CALVENORResult");
    record.doc("The outcome of CALVENOR.run.");
    typed_field(record, "eigenvalue", kit::import_cached("builtins", "float"));
    typed_field(record, "optimal_parameters", np.attr("ndarray"));
    typed_field(record, "optimal_circuit", core_names().circuit_cls);
    // The shared run fields are appended after the three above, which fixes the positional order
    // that run relies on.
    result_record = run_fields(record).finish();

    nb::object cls =
        kit::ClassBuilder(m, "CALVENOR")
            .doc("The variational eigensolver: the lowest energy of a Hamiltonian of (coefficient, "
                 "Pauli\n"
                 "string) pairs over the states that ansatz_factory(params) prepares.\n\n"
                 "    CALVENOR(hamiltonian, ansatz_factory, optimizer_method=\"COBYLA\",\n"
                 "             max_iterations=1000, tol=1e-6).run(initial_parameters=None, "
                 "backend=None)\n\n"
                 "Energies are exact: from the built-in simulator (qubit q is bit q of the "
                 "amplitude index)\n"
                 "or from backend.execute(circuit), which returns the state in that layout. A "
                 "backend of\n"
                 "lumenor.backends that supports state vectors gives its state through "
                 "get_state_vector.")
            .def("__init__",
                 [](nb::handle self, kit::List<"hamiltonian"> h, kit::Any<"ansatz_factory"> factory,
                    kit::Str<"optimizer_method", "COBYLA"_fs> method,
                    kit::Int<"max_iterations", 1000> max_iterations, kit::Float<"tol", 1e-6> tol) {
                     // The list and the factory are stored as the caller's own objects, so later
                     // changes to the list show up in the next evaluation.
                     LUMENOR_SET(self, "hamiltonian", h.object);
                     LUMENOR_SET(self, "ansatz_factory", factory.object);
                     LUMENOR_SET(self, "optimizer_method", method.object);
                     LUMENOR_SET(self, "max_iterations", max_iterations.object);
                     // Stored as a new Python float made from the converted value, whereas the
                     // other settings keep the object that was passed.
                     LUMENOR_SET(self, "tol", nb::float_(tol.value));
                     start_record(self);
                 })
            .def(
                "run",
                [](nb::handle self, kit::Any<"initial_parameters", kit::none> initial,
                   kit::Any<"backend", kit::none> backend) {
                    return run(self, initial.object, backend.object);
                },
                kit::plain,
                "Minimises the energy from initial_parameters (a random start sized by a probe "
                "when None).")
            .def(
                "_compute_expectation",
                [](nb::handle self, kit::Any<"parameters"> p,
                   kit::Any<"backend", kit::none> backend) {
                    return compute_expectation(self, p.object, backend.object);
                },
                kit::plain, "The energy of one parameter vector; records nothing.")
            .def(
                "_simulate_circuit",
                [](nb::handle self, kit::Any<"circuit"> circuit) {
                    return simulate_circuit(self, circuit.object);
                },
                kit::plain,
                "The final state vector from all qubits 0 (qubit q is bit q of the index).")
            .def(
                "_apply_gate",
                [](nb::handle, kit::Any<"state"> state, kit::Any<"gate"> gate,
                   kit::Int<"n_qubits">) { return state_after(state.object, gate.object); },
                kit::plain, "A new state vector after one gate.")
            .def(
                "_pauli_expectation",
                [](nb::handle, kit::Any<"state"> state, kit::Str<"pauli_string"> p) {
                    return expectation_of(state.object, p.object);
                },
                kit::plain,
                "Re <state|P|state>, the vector taken as it is (amplitudes below 1e-10 skipped).")
            .finish();
    // Must follow finish, which produces the class whose own methods the table takes as the
    // built-in ones.
    methods.load(cls);

    kit::def(
        m, "create_hardware_efficient_ansatz",
        [](kit::Int<"n_qubits"> n, kit::Int<"n_layers"> layers) {
            return hardware_efficient(n.object, layers.object);
        },
        kit::plain,
        "A factory of circuits with, per layer, RY and RZ on every qubit (2·n_qubits·n_layers\n"
        "values) and a CNOT chain 0-1, 1-2, ...");
    // Too many electrons raise ValueError from this call, before any factory exists.
    kit::def(
        m, "create_uccsd_ansatz",
        [](kit::Int<"n_qubits"> n, kit::Int<"n_electrons"> e) { return uccsd(n.object, e.object); },
        kit::plain,
        "A factory of circuits with X on the first n_electrons qubits and, for each occupied i "
        "and\n"
        "virtual a, CNOT(i, a) RY(a) CNOT(i, a): n_electrons·(n_qubits − n_electrons) values.");
}
