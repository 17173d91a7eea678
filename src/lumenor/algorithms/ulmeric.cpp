// ULMERIC, the approximate optimisation algorithm over a cost Hamiltonian of weighted Pauli
// strings: the layered circuit, its built-in state-vector simulator, sampled cost estimates,
// the minimiser loop and the MaxCut and number-partitioning Hamiltonians.
//
// Every internal operation is reached through the instance, so a subclass that overrides one
// changes the behaviour; a cost estimate that runs on the built-in simulator and reaches none
// of them overridden is computed natively, without building the circuit object, applying the
// diagonal Pauli rotations of the cost layer as one phase pass.
#include "backend_results.hpp"
#include "state_sim.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>

namespace lumenor::algorithms::ulmeric {

using namespace lumenor::kit::literals;

// Set during module initialisation and used by run for the random starting point. A handle owns no
// reference, so the module object has to be kept alive elsewhere; the module attribute of the same
// name does that.
nb::handle np;
kit::Record result_record;

// The class's own methods, to tell them from overrides.
enum Method {
    // The enumerators index method_names, so the two lists must keep the same order, and N_METHODS
    // has to stay last because it sizes the table.
    CREATE,
    COST_LAYER,
    ROTATION,
    MIXER,
    SIMULATE,
    APPLY_GATE,
    MEASURE,
    EVALUATE,
    COMPUTE_COST,
    EXTRACT,
    N_METHODS
};
constexpr const char *method_names[N_METHODS] = {
    "_create_circuit",        "_apply_cost_hamiltonian", "_apply_pauli_rotation",
    "_apply_mixer",           "_simulate_circuit",       "_apply_gate",
    "_simulate_measurements", "_evaluate_cost",          "_compute_cost",
    "_extract_solution"};
// Filled by methods.load at the end of module initialisation, once the finished class exists to
// compare instances against.
MethodTable<N_METHODS> methods(method_names);

bool is_overridden(nb::handle self, Method m) { return methods.is_overridden(self, m); }

nb::object call_method(nb::handle self, Method m, std::initializer_list<nb::handle> args) {
    return methods.call(self, m, args);
}

// ---------------------------------------------------------------------------------------------
// Circuit construction, written once for two sinks: the core circuit, and a native gate list.

/// Appends to a core circuit through its `add_gate(kind, targets=[...], parameters={"angle": a})`.
struct CircuitSink {
    // Looked up once per sink, so each appended gate costs a call but no further attribute lookup.
    nb::object add;
    explicit CircuitSink(nb::handle circuit) : add(LUMENOR_GET(circuit, "add_gate")) {}

    // A null angle marks a gate without a parameter; the parameters keyword is then left out of
    // the call altogether instead of being passed empty.
    void put(Kind kind, std::initializer_list<int64_t> qubits, const double *angle) {
        nb::list targets;
        for (int64_t q : qubits)
            targets.append(nb::int_(q));
        // The keyword-name tuples for the vectorcall are built on first use and deliberately kept
        // for the life of the process.
        static PyObject *targets_only = kit::check(Py_BuildValue("(s)", "targets"));
        static PyObject *targets_params =
            kit::check(Py_BuildValue("(ss)", "targets", "parameters"));
        nb::object params;
        if (angle) {
            params = nb::dict();
            params["angle"] = nb::float_(*angle);
        }
        // One positional argument comes first, then the keyword values in the order of the name
        // tuple. The null third entry is not read, because targets_only names a single keyword.
        PyObject *args[] = {member(kind).ptr(), targets.ptr(), angle ? params.ptr() : nullptr};
        // Takes ownership of the returned reference and drops it at once; a null result is turned
        // into a C++ exception by check.
        nb::steal(kit::check(
            PyObject_Vectorcall(add.ptr(), args, 1, angle ? targets_params : targets_only)));
    }
    void h(int64_t q) { put(Kind::H, {q}, nullptr); }
    void cnot(int64_t c, int64_t t) { put(Kind::CNOT, {c, t}, nullptr); }
    void rx(int64_t q, double a) { put(Kind::RX, {q}, &a); }
    void rz(int64_t q, double a) { put(Kind::RZ, {q}, &a); }
    /// A rotation about a product of Z (and other non-X, non-Y letters) on `mask`: as gates.
    static constexpr bool fuses = false;
};

/// One step of the native plan: a gate, or the phase e^{+i·angle/2·(−1)^{parity(i & mask)}}
/// of a Pauli rotation without X or Y letters.
struct Step {
    // Selects which fields count: gate when false, mask and angle when true.
    bool diagonal = false;
    SimGate gate;
    // Bit q stands for qubit q, which is why only qubits below 64 can take part in a diagonal
    // step.
    uint64_t mask = 0;
    double angle = 0.0;
};

// Collects the same calls as CircuitSink into a plain vector without creating Python objects. It
// also takes whole diagonal rotations, which run_plan later merges; the order of steps is the
// order of application.
struct NativeSink {
    std::vector<Step> steps;
    // For a one-qubit gate b is only a filler 0, and nq says how many entries of q are meant.
    void gate(Kind kind, int nq, int64_t a, int64_t b, double angle) {
        Step s;
        s.gate.kind = kind;
        s.gate.nq = nq;
        s.gate.q[0] = a;
        s.gate.q[1] = b;
        s.gate.a = angle;
        steps.push_back(s);
    }
    void h(int64_t q) { gate(Kind::H, 1, q, 0, 0.0); }
    void cnot(int64_t c, int64_t t) { gate(Kind::CNOT, 2, c, t, 0.0); }
    void rx(int64_t q, double a) { gate(Kind::RX, 1, q, 0, a); }
    void rz(int64_t q, double a) { gate(Kind::RZ, 1, q, 0, a); }
    void diagonal(uint64_t mask, double angle) {
        Step s;
        s.diagonal = true;
        s.mask = mask;
        s.angle = angle;
        steps.push_back(s);
    }
    // Tells pauli_rotation at compile time that this sink has a diagonal method; a sink with false
    // here need not declare one.
    static constexpr bool fuses = true;
};

/// exp(−i·angle·P/2) for the Pauli string `p`, as the rotation's gates (basis change, CNOT
/// ladder, RZ on the last qubit, ladder back, basis change undone).
template <typename Sink>
void pauli_rotation(Sink &sink, const std::string &p, double angle) {
    // Pairs of qubit and letter for the positions that are not I, in ascending qubit order. The
    // check on the last entry and the CNOT ladder both rely on that order.
    std::vector<std::pair<int64_t, char>> listed;
    for (size_t i = 0; i < p.size(); ++i)
        if (p[i] != 'I')
            listed.emplace_back((int64_t) i, p[i]);
    if (listed.empty())
        return;
    if constexpr (Sink::fuses) {
        // The last entry has the highest qubit, so this one test ensures that every shift below
        // stays inside the 64-bit mask.
        bool plain = listed.back().first < 64;
        for (auto &[q, c] : listed)
            plain = plain && c != 'X' && c != 'Y';
        // For example "ZIZ" has letters on qubits 0 and 2 and gives mask 5. A single X or Y, or a
        // letter at position 64 or beyond, sends the whole string to the gate form.
        if (plain) {
            uint64_t mask = 0;
            for (auto &[q, c] : listed)
                mask |= (uint64_t) 1 << q;
            sink.diagonal(mask, angle);
            return;
        }
    }
    const double half_pi = std::numbers::pi / 2;
    // H moves an X letter into the Z basis and RX(π/2) does so for Y, after which the whole string
    // can be handled as a product of Z. Other letters need no change.
    for (auto &[q, c] : listed) {
        if (c == 'X')
            sink.h(q);
        else if (c == 'Y')
            sink.rx(q, half_pi);
    }
    size_t k = listed.size();
    // With one letter the qubit already holds the whole parity, so no CNOT is needed.
    if (k == 1) {
        sink.rz(listed[0].first, angle);
    } else {
        // Each CNOT passes the running parity on, so the last listed qubit ends up with the parity
        // of them all. For qubits 0, 2 and 3 the sequence is CNOT(0,2), CNOT(2,3), RZ on 3,
        // CNOT(2,3), CNOT(0,2).
        for (size_t i = 0; i + 1 < k; ++i)
            sink.cnot(listed[i].first, listed[i + 1].first);
        sink.rz(listed[k - 1].first, angle);
        // Runs i from k-2 down to 0. The CNOTs share qubits and do not commute, so only the
        // reverse order restores the other qubits.
        for (size_t i = k - 1; i-- > 0;)
            sink.cnot(listed[i].first, listed[i + 1].first);
    }
    // H is its own inverse, while RX needs the negated angle. The gates act on different qubits,
    // so their order among themselves does not matter.
    for (auto &[q, c] : listed) {
        if (c == 'X')
            sink.h(q);
        else if (c == 'Y')
            sink.rx(q, -half_pi);
    }
}

template <typename Sink>
void mixer_layer(Sink &sink, nb::handle self, double beta, int64_t n_qubits) {
    // The mixer is read and checked each time a layer is built, not in the constructor. An unknown
    // name therefore surfaces with the first layer, and with zero layers it goes unnoticed.
    nb::object mixer = LUMENOR_GET(self, "mixer");
    nb::object x = nb::str("X");
    if (!kit::check(PyObject_RichCompareBool(mixer.ptr(), x.ptr(), Py_EQ)))
        kit::raise_value_error("Unknown mixer: " + kit::str(mixer));
    // The factor 2 cancels the half angle in RX, so the layer is exp(-i·beta·X) on each qubit.
    for (int64_t q = 0; q < n_qubits; ++q)
        sink.rx(q, 2 * beta);
}

int64_t attr_int(nb::handle self, const char *name) {
    nb::object v = nb::steal(kit::check(PyObject_GetAttrString(self.ptr(), name)));
    // Accepts an int or anything with __index__; a float such as 2.0 raises TypeError instead of
    // being truncated.
    nb::object i = nb::steal(kit::check(PyNumber_Index(v.ptr())));
    return kit::convert::int64_clamped(i);
}

// Fetched from the instance at each use, so a Hamiltonian assigned after construction takes effect
// in the next layer or estimate.
nb::object hamiltonian(nb::handle self) { return LUMENOR_GET(self, "cost_hamiltonian"); }

/// The cost layer through the instance's own `_apply_pauli_rotation` (or an override).
template <typename Sink>
void cost_layer(Sink &sink, nb::handle self, nb::handle circuit, double gamma,
                bool rotation_overridden) {
    // The circuit is needed only to hand to an override; the native caller passes an empty handle
    // with rotation_overridden false. An override appends to the same circuit as the sink, and
    // since CircuitSink buffers nothing, the gate order is kept.
    for_each_pair(hamiltonian(self), [&](nb::handle coeff, nb::handle pauli) {
        // With gamma 0.3 and coefficient 0.5 the rotation angle is 2 · 0.3 · 0.5 = 0.3.
        double angle = 2 * gamma * as_double(coeff);
        if (rotation_overridden) {
            nb::object a = nb::float_(angle);
            call_method(self, ROTATION, {circuit, pauli, a});
        } else {
            pauli_rotation(sink, pauli_text(pauli), angle);
        }
    });
}

/// `layer(beta, gamma)` for each of the `n_layers` layers in order, beta and gamma read from
/// `parameters[2l]` and `parameters[2l + 1]`; Ctrl-C is seen between layers.
template <typename Layer>
void for_each_layer(nb::handle self, nb::handle parameters, Layer &&layer) {
    // Read once before the loop, so an override that changes n_layers during construction does not
    // alter the number of layers being built.
    int64_t layers = attr_int(self, "n_layers");
    kit::SignalCheck signals(1u << 12);
    for (int64_t l = 0; l < layers; ++l) {
        signals.step();
        // Layer 0 reads entries 0 and 1, layer 1 reads entries 2 and 3. Entries beyond 2 ·
        // n_layers are not looked at. The values stay Python objects, so an override receives them
        // unconverted.
        nb::object beta = item(parameters, 2 * l);
        nb::object gamma = item(parameters, 2 * l + 1);
        layer(beta, gamma);
    }
}

/// `_create_circuit` on a core circuit, each step through the instance where overridden.
nb::object create_circuit(nb::handle self, nb::handle parameters) {
    int64_t n = attr_int(self, "n_qubits");
    // The attribute object itself goes to the circuit constructor, while n is only the bound of
    // the loop over the H gates.
    nb::object nq = LUMENOR_GET(self, "n_qubits");
    PyObject *args[] = {nq.ptr()};
    static PyObject *names = kit::check(Py_BuildValue("(s)", "n_qubits"));
    // Zero positional arguments and one name: n_qubits is passed purely as a keyword.
    nb::object circuit =
        nb::steal(kit::check(PyObject_Vectorcall(core_names().circuit_cls.ptr(), args, 0, names)));
    CircuitSink sink(circuit);
    // H on every qubit turns the zero state into the uniform superposition from which the layers
    // start.
    for (int64_t q = 0; q < n; ++q)
        sink.h(q);
    // Decided once before the layers, so a method replaced while the circuit is being built is not
    // picked up.
    bool layer_over = is_overridden(self, COST_LAYER), rot_over = is_overridden(self, ROTATION),
         mix_over = is_overridden(self, MIXER);
    for_each_layer(self, parameters, [&](nb::handle beta, nb::handle gamma) {
        // An overridden cost layer takes over completely: a _apply_pauli_rotation override is then
        // reached only if that layer calls it. The mixer is decided separately.
        if (layer_over)
            call_method(self, COST_LAYER, {circuit, gamma});
        else
            cost_layer(sink, self, circuit, as_double(gamma), rot_over);
        if (mix_over)
            call_method(self, MIXER, {circuit, beta});
        else
            mixer_layer(sink, self, as_double(beta), attr_int(self, "n_qubits"));
    });
    return circuit;
}

// ---------------------------------------------------------------------------------------------
// Simulation and sampling

/// Runs the native plan from the zero state, fusing each run of diagonal rotations into one
/// phase pass.
std::vector<cplx> run_plan(const std::vector<Step> &steps, int64_t n) {
    // The state is changed in place by two writers, the applier for gates and the phase loop for
    // diagonal steps, and they must take strict turns.
    std::vector<cplx> psi = zero_state(n);
    const size_t size = psi.size();
    std::vector<double> halves;
    std::vector<uint64_t> masks;
    auto applier = std::make_unique<FusedApplier>(psi);
    for (size_t s = 0; s < steps.size();) {
        if (!steps[s].diagonal) {
            applier->add(steps[s].gate);
            ++s;
            continue;
        }
        // The applier may still hold gates it has not applied. They have to reach psi before the
        // phase loop writes to it directly, or the phases would act on a stale state.
        applier->finish();
        halves.clear();
        masks.clear();
        // Diagonal operators commute, so neighbouring rotations can be summed into one phase per
        // amplitude. The cost is one sine and cosine for each amplitude, however many terms the
        // layer has.
        for (; s < steps.size() && steps[s].diagonal; ++s) {
            halves.push_back(steps[s].angle / 2);
            masks.push_back(steps[s].mask);
        }
        // The raw pointers are taken only after both vectors are full, since push_back may move
        // their storage.
        cplx *a = psi.data();
        const double *h = halves.data();
        const uint64_t *mk = masks.data();
        const size_t terms = halves.size();
        // Each amplitude is read and written only through its own index, so separate ranges do not
        // interfere. The pointers are captured by value and stay valid because the vectors are not
        // touched meanwhile.
        for_range(size, size, [=](core::index_t lo, core::index_t hi) {
            for (core::index_t i = lo; i < hi; ++i) {
                double phase = 0.0;
                for (size_t t = 0; t < terms; ++t)
                    phase += parity(i & mk[t]) ? -h[t] : h[t];
                a[i] *= cplx(std::cos(phase), std::sin(phase));
            }
        });
    }
    // Applies the gates still pending after the last diagonal run, normally those of the final
    // mixer layer.
    applier->finish();
    return psi;
}

/// `numpy.random.choice(len(state), size=n_shots, p=abs(state)**2)`.
nb::object draw(const cplx *psi, size_t size, nb::handle n_shots) {
    // The probabilities are not renormalised. numpy's choice raises ValueError when their sum is
    // too far from 1, which a state returned by an override can trigger.
    std::vector<double> probs(size);
    for (size_t i = 0; i < size; ++i) {
        // Takes the modulus first and then squares it, as abs(state)**2 does. Adding the squared
        // parts directly could round differently and, for the same seed, now and then select
        // another index.
        double a = std::hypot(psi[i].real(), psi[i].imag());
        probs[i] = a * a;
    }
    nb::object p = kit::numpy_array(std::move(probs));
    nb::handle random = kit::import_cached("numpy", "random");
    // Uses numpy's global generator, so numpy.random.seed makes the samples repeatable and each
    // call advances that shared state.
    return random.attr("choice")(nb::int_(size), "size"_a = n_shots, "p"_a = p);
}

/// The drawn indices in the order of first appearance, with their counts.
struct Tally {
    // Parallel to counts: counts[k] belongs to order[k], and an index appears only once.
    std::vector<uint64_t> order;
    std::vector<int64_t> counts;
};

Tally tally(nb::handle samples) {
    // The element type of the samples can depend on the platform or on numpy; converting to
    // contiguous int64 lets the typed view below accept them.
    nb::object arr = kit::import_cached("numpy", "ascontiguousarray")(samples, "dtype"_a = "int64");
    auto view = nb::cast<nb::ndarray<const int64_t, nb::c_contig, nb::device::cpu>>(arr);
    const int64_t *d = view.data();
    size_t n = view.size();
    Tally t;
    // Maps a drawn index to its position in order and counts.
    std::unordered_map<int64_t, size_t> slot;
    // The cap keeps a very large number of shots from reserving a table entry per shot, when far
    // fewer distinct results may occur.
    slot.reserve(std::min<size_t>(n, 1 << 16));
    for (size_t k = 0; k < n; ++k) {
        // A new index gets the current length as its position, which is where the push_back below
        // puts it. Samples 5, 2, 5 give order 5, 2 and counts 2, 1.
        auto [it, fresh] = slot.try_emplace(d[k], t.order.size());
        if (fresh) {
            t.order.push_back((uint64_t) d[k]);
            t.counts.push_back(0);
        }
        ++t.counts[it->second];
    }
    return t;
}

/// The number of base-2 digits of an index (one for index 0, whose digits are "0").
int digits(uint64_t index) { return std::max(1, 64 - std::countl_zero(index)); }

/// The bit string of an index: character i is bit i, filled to `width` characters.
std::string key_of(uint64_t index, int64_t width) {
    std::string s;
    int bits = digits(index);
    // An index with more binary digits than width yields a longer string instead of being cut off.
    size_t len = (size_t) std::max<int64_t>(width, bits);
    s.assign(len, '0');
    // The lowest bit comes first, the reverse of the usual binary notation: index 3 at width 4
    // becomes "1100", with qubits 0 and 1 set.
    for (int b = 0; b < bits; ++b)
        if ((index >> b) & 1)
            s[(size_t) b] = '1';
    return s;
}

nb::object counts_dict(const Tally &t, int64_t width) {
    nb::dict d;
    // Python dicts keep insertion order, so the order of first appearance survives into the
    // result. The built-in solution extraction depends on it when counts are tied.
    for (size_t k = 0; k < t.order.size(); ++k) {
        std::string key = key_of(t.order[k], width);
        d[nb::str(key.data(), key.size())] = nb::int_(t.counts[k]);
    }
    return d;
}

// The state comes back in one of two ways: as the returned vector with via_python false, or in
// state_obj with via_python true and an empty vector. Callers must test the flag before using
// either.
std::vector<cplx> simulate_via(nb::handle self, nb::handle circuit, bool &via_python,
                               nb::object &state_obj) {
    // An override of the whole simulation takes precedence; one that replaces only _apply_gate is
    // consulted after it.
    if (is_overridden(self, SIMULATE)) {
        state_obj = call_method(self, SIMULATE, {circuit});
        via_python = true;
        return {};
    }
    if (is_overridden(self, APPLY_GATE)) {
        state_obj = simulate_gate_by_gate(
            circuit, [&](nb::handle state, nb::handle gate, nb::handle n_qubits) {
                return call_method(self, APPLY_GATE, {state, gate, n_qubits});
            });
        via_python = true;
        return {};
    }
    via_python = false;
    return simulate(circuit);
}

nb::object simulate_measurements(nb::handle self, nb::handle circuit, nb::handle n_shots) {
    bool via_python = false;
    nb::object state_obj;
    std::vector<cplx> psi = simulate_via(self, circuit, via_python, state_obj);
    nb::object samples;
    if (via_python) {
        // state_obj owns the Python state and lives until the end of the function, so it outlasts
        // the reading through this view.
        StateView v = state_view(state_obj);
        samples = draw(v.data, v.size, n_shots);
    } else {
        samples = draw(psi.data(), psi.size(), n_shots);
    }
    return counts_dict(tally(samples), attr_int(self, "n_qubits"));
}

// ---------------------------------------------------------------------------------------------
// Costs

/// One term of the cost Hamiltonian as `_evaluate_cost` reads it.
struct CostTerm {
    double coeff = 0.0;
    // Kept for evaluate_text, which walks the letters; evaluate_index needs only the mask, the
    // last position and the zero flag.
    std::string letters;
    uint64_t zmask = 0;   ///< "Z" positions before the first X or Y (below 64)
    int64_t last_z = -1;  ///< the last such position (a bit string must reach it)
    // A sampled bit string is a basis state, in which a product containing X or Y has expectation
    // 0.
    bool zero = false;    ///< an X or Y: the term contributes 0
};

std::vector<CostTerm> cost_terms(nb::handle self) {
    std::vector<CostTerm> terms;
    for_each_pair(hamiltonian(self), [&](nb::handle coeff, nb::handle pauli) {
        CostTerm t;
        t.coeff = as_double(coeff);
        t.letters = pauli_text(pauli);
        for (size_t i = 0; i < t.letters.size(); ++i) {
            char c = t.letters[i];
            // Scanning stops at the first X or Y, so a Z after it places no demand on the length
            // of the bit string, just as in evaluate_text. "ZXZ" gives zmask 1, last_z 0 and zero
            // true.
            if (c == 'X' || c == 'Y') {
                t.zero = true;
                break;
            }
            if (c == 'Z') {
                t.last_z = (int64_t) i;
                // Shifting by 64 or more would be undefined. last_z still records such a position,
                // so the length check keeps working for long strings.
                if (i < 64)
                    t.zmask |= (uint64_t) 1 << i;
            }
        }
        terms.push_back(std::move(t));
    });
    return terms;
}

[[noreturn]] void string_index_error() {
    // Uses the wording of Python's own error for indexing past the end of a str.
    kit::raise(PyExc_IndexError, "string index out of range");
}

/// The cost of a bit string given as text.
double evaluate_text(const std::vector<CostTerm> &terms, std::string_view bits) {
    double cost = 0.0;
    for (const CostTerm &t : terms) {
        double value = 1.0;
        // Each Z over a '1' flips the sign. For the term 0.5 · "ZZ", bits "10" flip once and
        // contribute -0.5, while "11" flip twice and contribute +0.5.
        for (size_t i = 0; i < t.letters.size(); ++i) {
            char c = t.letters[i];
            if (c == 'Z') {
                // Only a Z needs its character to exist. A bit string shorter than the Pauli
                // string is accepted when the missing positions hold no Z before the first X or Y.
                if (i >= bits.size())
                    string_index_error();
                // Any character other than '1' counts as 0; characters beyond the Pauli string are
                // ignored.
                if (bits[i] == '1')
                    value = -value;
            } else if (c == 'X' || c == 'Y') {
                value = 0.0;
                break;
            }
        }
        cost += t.coeff * value;
    }
    return cost;
}

/// The cost of the bit string of an index of `width` characters.
double evaluate_index(const std::vector<CostTerm> &terms, uint64_t index, size_t width) {
    double cost = 0.0;
    for (const CostTerm &t : terms) {
        // Raises in the same cases as evaluate_text, but with a single comparison per term.
        if (t.last_z >= (int64_t) width)
            string_index_error();
        // An odd number of ones under the mask gives -1. With mask 3, index 1 gives -1 and index 3
        // gives +1.
        double value = t.zero ? 0.0 : (parity(index & t.zmask) ? -1.0 : 1.0);
        cost += t.coeff * value;
    }
    return cost;
}

/// Σ count/total · cost over the counts' items, in their order.
nb::object cost_of_counts(nb::handle self, nb::handle counts) {
    // Works on any mapping that offers values() and items(), such as the counts of a backend.
    // Counts, total and cost stay Python objects, so their own arithmetic decides the result type.
    bool eval_over = is_overridden(self, EVALUATE);
    std::vector<CostTerm> terms;
    // The Hamiltonian is parsed once for all bit strings, and not at all when an override does the
    // evaluation.
    if (!eval_over)
        terms = cost_terms(self);
    nb::object values = counts.attr("values")();
    nb::object total = nb::int_(0);
    nb::object vit = nb::steal(kit::check(PyObject_GetIter(values.ptr())));
    while (PyObject *v = PyIter_Next(vit.ptr())) {
        nb::object value = nb::steal(v);
        total = nb::steal(kit::check(PyNumber_Add(total.ptr(), value.ptr())));
    }
    // PyIter_Next returns null both at the end and on failure; only the error indicator tells the
    // two apart.
    if (PyErr_Occurred())
        kit::raise_current();
    nb::object cost = nb::float_(0.0);
    nb::object items = counts.attr("items")();
    for_each_pair(items, [&](nb::handle key, nb::handle count) {
        // Empty counts skip this loop and leave the cost at 0.0. Entries whose counts add up to 0
        // raise ZeroDivisionError here.
        nb::object prob = nb::steal(kit::check(PyNumber_TrueDivide(count.ptr(), total.ptr())));
        nb::object e;
        if (eval_over) {
            e = call_method(self, EVALUATE, {key});
        } else {
            e = nb::float_(evaluate_text(terms, pauli_text(key, "bitstring")));
        }
        nb::object term = nb::steal(kit::check(PyNumber_Multiply(prob.ptr(), e.ptr())));
        cost = nb::steal(kit::check(PyNumber_Add(cost.ptr(), term.ptr())));
    });
    return cost;
}

/// Whether the native estimate may stand in for the methods: none overridden and every
/// Pauli string a str that the register covers (anything else takes the general road, which
/// raises the errors of the circuit model and of the methods themselves).
bool native_cost_possible(nb::handle self) {
    // Lists the methods the native estimate bypasses. _compute_cost is absent because run has
    // already dispatched on it, and _extract_solution plays no part in an estimate.
    for (Method m : {CREATE, COST_LAYER, ROTATION, MIXER, SIMULATE, APPLY_GATE, MEASURE, EVALUATE})
        if (is_overridden(self, m))
            return false;
    nb::object h = hamiltonian(self);
    // Only an exact list will do, since a subclass may define its own iteration, which the direct
    // item access below would skip.
    if (!PyList_CheckExact(h.ptr()))
        return false;
    int64_t n = attr_int(self, "n_qubits");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(h.ptr()); ++i) {
        PyObject *e = PyList_GET_ITEM(h.ptr(), i);
        // The exact type test must come first: the size and item macros are valid only on a real
        // list or tuple.
        if (!(PyTuple_CheckExact(e) || PyList_CheckExact(e)) || PySequence_Fast_GET_SIZE(e) != 2)
            return false;
        PyObject *p = PySequence_Fast_GET_ITEM(e, 1);
        PyObject *c = PySequence_Fast_GET_ITEM(e, 0);
        // A string shorter than the register is fine, as missing letters act as identity. A longer
        // one can occur when the Hamiltonian or n_qubits was reassigned after construction.
        if (!PyUnicode_CheckExact(p) || PyUnicode_GET_LENGTH(p) > n)
            return false;
        // Subclasses pass here, so numpy.float64 and bool coefficients stay on the native path,
        // whereas a numpy integer goes the general way.
        if (!(PyFloat_Check(c) || PyLong_Check(c)))
            return false;
    }
    // Bounds the state at 2^30 amplitudes. Together with the length check it also keeps every
    // letter within reach of the 64-bit masks.
    return n <= 30;
}

nb::object compute_cost_native(nb::handle self, nb::handle parameters, nb::handle n_shots) {
    int64_t n = attr_int(self, "n_qubits");
    NativeSink sink;
    // The plan mirrors create_circuit: H on every qubit, then cost and mixer for each layer. A
    // change to one construction has to be made in the other as well.
    for (int64_t q = 0; q < n; ++q)
        sink.h(q);
    for_each_layer(self, parameters, [&](nb::handle beta, nb::handle gamma) {
        cost_layer(sink, self, nb::handle(), as_double(gamma), false);
        mixer_layer(sink, self, as_double(beta), n);
    });
    std::vector<cplx> psi = run_plan(sink.steps, n);
    Tally t = tally(draw(psi.data(), psi.size(), n_shots));
    std::vector<CostTerm> terms = cost_terms(self);
    // The counts add up to the number of shots. With zero shots the loop below does not run and
    // the cost is 0.0, so nothing is divided by zero.
    int64_t total = 0;
    for (int64_t c : t.counts)
        total += c;
    double cost = 0.0;
    for (size_t k = 0; k < t.order.size(); ++k) {
        uint64_t index = t.order[k];
        // A sampled index is below 2^n, so the width is n, except for a register of 0 qubits,
        // whose only index 0 still counts as one digit.
        size_t width = (size_t) std::max<int64_t>(n, digits(index));
        // Divides, multiplies and adds in the same order as cost_of_counts, over the same
        // first-drawn sequence, so the two paths do not drift apart through rounding in this sum.
        cost += ((double) t.counts[k] / (double) total) * evaluate_index(terms, index, width);
    }
    return nb::float_(cost);
}

/// The counts of `n_shots` samples of `circuit`: from the backend when there is one, else
/// through the instance's `_simulate_measurements` where overridden, else the built-in simulator.
nb::object sampled_counts(nb::handle self, nb::handle circuit, nb::handle backend,
                          nb::handle n_shots) {
    // A given backend takes precedence over an overridden _simulate_measurements, which is then
    // not called.
    if (!backend.is_none())
        return backend_results::counts_from_backend(backend, circuit, n_shots, "ULMERIC");
    if (is_overridden(self, MEASURE))
        return call_method(self, MEASURE, {circuit, n_shots});
    return simulate_measurements(self, circuit, n_shots);
}

nb::object compute_cost(nb::handle self, nb::handle parameters, nb::handle backend,
                        nb::handle n_shots) {
    // A backend needs a real circuit object, so the native path is considered only without one.
    if (backend.is_none() && native_cost_possible(self))
        return compute_cost_native(self, parameters, n_shots);
    nb::object circuit = is_overridden(self, CREATE) ? call_method(self, CREATE, {parameters})
                                                     : create_circuit(self, parameters);
    return cost_of_counts(self, sampled_counts(self, circuit, backend, n_shots));
}

nb::object extract_solution(nb::handle self, nb::handle circuit, nb::handle backend,
                            nb::handle n_shots) {
    // Samples afresh, so the reported frequency belongs to this draw and not to any estimate made
    // during the optimisation.
    nb::object counts = sampled_counts(self, circuit, backend, n_shots);
    // max keeps the first of equal counts, so on a tie the string drawn first wins. Counts of 600
    // for "01" and 400 for "10" give "01" with 0.6. Empty counts raise ValueError here.
    nb::object solution =
        kit::import_cached("builtins", "max")(counts, "key"_a = counts.attr("get"));
    nb::object count = nb::steal(kit::check(PyObject_GetItem(counts.ptr(), solution.ptr())));
    nb::object total = kit::import_cached("builtins", "sum")(counts.attr("values")());
    nb::object p = nb::steal(kit::check(PyNumber_TrueDivide(count.ptr(), total.ptr())));
    return nb::make_tuple(solution, p);
}

// ---------------------------------------------------------------------------------------------
// run

nb::object run(nb::handle self, nb::handle initial, nb::handle backend, nb::handle n_shots) {
    nb::object x0 = nb::borrow(initial);
    if (x0.is_none()) {
        nb::object layers = LUMENOR_GET(self, "n_layers");
        // Two parameters per layer, beta and gamma, as for_each_layer reads them. A caller's own
        // vector is passed on without a length check here.
        nb::object size = nb::steal(kit::check(PyNumber_Multiply(nb::int_(2).ptr(), layers.ptr())));
        x0 = np.attr("random").attr("uniform")(0, 2 * std::numbers::pi, size);
    }
    // Has to come before the minimiser, because each call of the objective writes to this record
    // through record_evaluation.
    start_record(self);

    // Owning references for the closure: the objective is a Python object that may outlive this
    // call, so captured plain handles could dangle.
    nb::object me = nb::borrow(self), be = nb::borrow(backend), shots = nb::borrow(n_shots);
    nb::object objective =
        kit::function<false>("objective", "ULMERIC.run.<locals>.objective", kit::module_path,
                             [me, be, shots](kit::Any<"params"> params) {
                                 nb::object cost =
                                     is_overridden(me, COMPUTE_COST)
                                         ? call_method(me, COMPUTE_COST, {params.object, be, shots})
                                         : compute_cost(me, params.object, be, shots);
                                 record_evaluation(me, params.object, cost);
                                 return cost;
                             });
    nb::object result = minimize_objective(self, objective, x0);
    nb::object x = LUMENOR_GET(result, "x");
    // The estimates keep no circuit, so it is built once more at the final parameters, then
    // sampled and returned in the result.
    nb::object circuit =
        is_overridden(self, CREATE) ? call_method(self, CREATE, {x}) : create_circuit(self, x);
    nb::object extracted = is_overridden(self, EXTRACT)
                               ? call_method(self, EXTRACT, {circuit, backend, n_shots})
                               : extract_solution(self, circuit, backend, n_shots);
    // An override of _extract_solution must therefore return exactly two items.
    auto [solution, probability] = kit::unpack<2>(extracted);
    return result_record.make({LUMENOR_GET(result, "fun"), x, circuit, solution, probability,
                               LUMENOR_GET(self, "iteration_history"), LUMENOR_GET(self, "n_evals"),
                               LUMENOR_GET(result, "success"), LUMENOR_GET(result, "message")});
}

// ---------------------------------------------------------------------------------------------
// Problem Hamiltonians

/// `pauli[index] = "Z"` with list-index semantics (negative from the end).
void place_z(std::string &pauli, nb::handle node) {
    Py_ssize_t n = (Py_ssize_t) pauli.size();
    nb::object i = nb::steal(kit::check(PyNumber_Index(node.ptr())));
    Py_ssize_t k = PyLong_AsSsize_t(i.ptr());
    // -1 is both a valid index and the error marker, so the error indicator has to be consulted as
    // well.
    if (k == -1 && PyErr_Occurred()) {
        // Only an overflow is reworded, into the IndexError that list indexing gives for a huge
        // int; any other error is passed on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            kit::raise_current();
        PyErr_Clear();
        kit::raise(PyExc_IndexError, "cannot fit 'int' into an index-sized integer");
    }
    // Node -1 in a string of 4 letters becomes position 3. Anything still negative after this is
    // out of range.
    if (k < 0)
        k += n;
    if (k < 0 || k >= n)
        kit::raise(PyExc_IndexError, "list assignment index out of range");
    pauli[(size_t) k] = 'Z';
}

nb::object make_pauli_list_entry(nb::handle coeff, const std::string &pauli) {
    return nb::make_tuple(coeff, nb::str(pauli.data(), pauli.size()));
}

nb::object maxcut(nb::handle edges) {
    // Python's own max compares the nodes, so whatever the nodes define for comparison applies,
    // and the errors are the usual ones.
    nb::handle builtin_max = kit::import_cached("builtins", "max");
    nb::list tops;
    for (Py_ssize_t e = 0; e < PyList_GET_SIZE(edges.ptr()); ++e)
        tops.append(builtin_max(nb::borrow(PyList_GET_ITEM(edges.ptr(), e))));
    // Without edges this is the max of an empty list, which raises ValueError.
    nb::object top = builtin_max(tops);
    // Nodes are numbered from 0, so the highest one fixes the string length. A number that no edge
    // uses simply keeps the letter I.
    nb::object n_obj = nb::steal(kit::check(PyNumber_Add(nb::int_(1).ptr(), top.ptr())));
    if (!PyLong_Check(n_obj.ptr()))
        kit::raise_type_error("can't multiply sequence by non-int of type '" +
                              kit::py_type_name(n_obj) + "'");
    Py_ssize_t n = PyLong_AsSsize_t(n_obj.ptr());
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        kit::raise(PyExc_OverflowError, "cannot fit 'int' into an index-sized integer");
    }
    // Reached when all nodes lie below -1; the strings are then empty and place_z reports the
    // index as out of range.
    if (n < 0)
        n = 0;
    // Refuses an absurdly high node number before a string of that length is allocated for each
    // edge.
    if (n > ((Py_ssize_t) 1 << 31))
        kit::raise(PyExc_MemoryError,
                   "Pauli strings of " + std::to_string(n) + " letters do not fit in memory");
    nb::list result;
    nb::object coeff = nb::float_(0.5);
    // Edges (0,1) and (1,2) give 0.5 · "ZZI" and 0.5 · "IZZ". The bit string "101" cuts both and
    // costs -1, which is half of 2 edges minus a cut of 2.
    for (Py_ssize_t e = 0; e < PyList_GET_SIZE(edges.ptr()); ++e) {
        nb::object edge = nb::borrow(PyList_GET_ITEM(edges.ptr(), e));
        auto [i, j] = kit::unpack<2>(edge);
        std::string pauli((size_t) n, 'I');
        place_z(pauli, i);
        place_z(pauli, j);
        result.append(make_pauli_list_entry(coeff, pauli));
    }
    return result;
}

nb::object partition(nb::handle values) {
    Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    nb::list result;
    for (Py_ssize_t i = 0; i < n; ++i) {
        for (Py_ssize_t j = i; j < n; ++j) {
            nb::object a = item(values, i), b = item(values, j);
            // Formed even for i equal to j, where the result is dropped: a square would only shift
            // the cost by a constant. A value that cannot be multiplied by itself still raises,
            // even in a list of one.
            nb::object coeff = nb::steal(kit::check(PyNumber_Multiply(a.ptr(), b.ptr())));
            if (i == j)
                continue;
            std::string pauli((size_t) n, 'I');
            pauli[(size_t) i] = 'Z';
            pauli[(size_t) j] = 'Z';
            // Values 3, 1, 2 give 3 · "ZZI", 6 · "ZIZ" and 2 · "IZZ". Bits "011" put 3 against 1 +
            // 2 and cost -3 - 6 + 2 = -7, the minimum, reached because both sides are equal.
            result.append(make_pauli_list_entry(coeff, pauli));
        }
    }
    return result;
}

}  // namespace lumenor::algorithms::ulmeric

using namespace lumenor::algorithms;
using namespace lumenor::algorithms::ulmeric;

LUMENOR_MODULE(m) {
    m.doc() = "ULMERIC, the approximate optimisation algorithm, and problem Hamiltonians for it.";
    np = kit::import_cached("numpy");
    m.attr("np") = np;
    m.attr("minimize") = kit::import_cached("scipy.optimize", "minimize");
    core_names().load_into(m);

    kit::RecordBuilder record(m, "ULMERICResult");
    record.doc("The outcome of ULMERIC.run.");
    // The field order is a contract with run, which fills the record by position: these five
    // first, then the ones run_fields adds.
    typed_field(record, "optimal_cost", kit::import_cached("builtins", "float"));
    typed_field(record, "optimal_parameters", np.attr("ndarray"));
    typed_field(record, "optimal_circuit", core_names().circuit_cls);
    typed_field(record, "optimal_solution", kit::import_cached("builtins", "str"));
    typed_field(record, "solution_probability", kit::import_cached("builtins", "float"));
    result_record = run_fields(record).finish();

    nb::object cls = kit::ClassBuilder(m, "ULMERIC")
        .doc("The approximate optimisation algorithm over a cost Hamiltonian of (coefficient, Pauli\n"
             "string) pairs, character i of a string acting on qubit i.\n\n"
             "    ULMERIC(cost_hamiltonian, n_layers=1, mixer=\"X\", optimizer_method=\"COBYLA\",\n"
             "            max_iterations=1000, tol=1e-6).run(initial_parameters=None, backend=None,\n"
             "                                               n_shots=1000) -> ULMERICResult\n\n"
             "The parameter vector is [beta1, gamma1, beta2, gamma2, ...]. Costs are averages over\n"
             "sampled bit strings (qubit 0 first), drawn from numpy's global generator on the built-in\n"
             "simulator or returned by backend.execute(circuit, n_shots=...); a backend of\n"
             "lumenor.backends is run as execute(circuit, shots=...) and its ExecutionResult's counts read.")
        .def("__init__", [](nb::handle self, kit::List<"cost_hamiltonian"> h, kit::Int<"n_layers", 1> n_layers,
                            kit::Str<"mixer", "X"_fs> mixer, kit::Str<"optimizer_method", "COBYLA"_fs> method,
                            kit::Int<"max_iterations", 1000> max_iterations, kit::Float<"tol", 1e-6> tol) {
            LUMENOR_SET(self, "cost_hamiltonian", h.object);
            LUMENOR_SET(self, "n_layers", n_layers.object);
            LUMENOR_SET(self, "mixer", mixer.object);
            LUMENOR_SET(self, "optimizer_method", method.object);
            LUMENOR_SET(self, "max_iterations", max_iterations.object);
            LUMENOR_SET(self, "tol", nb::float_(tol.value));
            nb::object n = nb::int_(0);
            // The register is as wide as the longest string: "ZZ" and "IIZ" give 3 qubits, and an
            // empty Hamiltonian gives 0.
            for_each_pair(h.object, [&](nb::handle, nb::handle pauli) {
                nb::object l = nb::int_(kit::py_len(pauli));
                if (kit::check(PyObject_RichCompareBool(l.ptr(), n.ptr(), Py_GT)))
                    n = l;
            });
            // Computed only here, so assigning a new cost_hamiltonian later leaves n_qubits as it
            // was.
            LUMENOR_SET(self, "n_qubits", n);
            start_record(self);
        })
        .def("run", [](nb::handle self, kit::Any<"initial_parameters", kit::none> initial, kit::Any<"backend", kit::none> backend,
                       kit::Int<"n_shots", 1000> n_shots) {
            return run(self, initial.object, backend.object, n_shots.object);
        }, kit::plain, "Minimises the sampled cost from initial_parameters (uniform in [0, 2π) when None).")
        .def("_compute_cost", [](nb::handle self, kit::Any<"parameters"> p, kit::Any<"backend", kit::none> backend,
                                 kit::Int<"n_shots", 1000> n_shots) {
            return compute_cost(self, p.object, backend.object, n_shots.object);
        }, kit::plain, "The sampled expectation of the cost Hamiltonian for one parameter vector.")
        .def("_create_circuit", [](nb::handle self, kit::Any<"parameters"> p) { return create_circuit(self, p.object); },
             kit::plain, "H on every qubit, then per layer the cost rotations and the mixer.")
        .def("_apply_cost_hamiltonian", [](nb::handle self, kit::Any<"circuit"> circuit, kit::Float<"gamma"> gamma) {
            CircuitSink sink(circuit.object);
            // The override check makes a direct call of this method, or one from a subclass, still
            // reach a replaced _apply_pauli_rotation.
            cost_layer(sink, self, circuit.object, gamma.value, is_overridden(self, ROTATION));
        }, kit::plain, "One Pauli rotation of angle 2·gamma·coefficient per term, in order.")
        .def("_apply_pauli_rotation", [](nb::handle, kit::Any<"circuit"> circuit, kit::Str<"pauli_string"> p,
                                         kit::Float<"angle"> angle) {
            CircuitSink sink(circuit.object);
            pauli_rotation(sink, pauli_text(p.object), angle.value);
        }, kit::plain, "exp(-i·angle·P/2) as basis changes, a CNOT ladder and one RZ.")
        .def("_apply_mixer", [](nb::handle self, kit::Any<"circuit"> circuit, kit::Float<"beta"> beta) {
            CircuitSink sink(circuit.object);
            mixer_layer(sink, self, beta.value, attr_int(self, "n_qubits"));
        }, kit::plain, "RX(2·beta) on every qubit; ValueError \"Unknown mixer: ...\" for a mixer other than \"X\".")
        .def("_simulate_circuit", [](nb::handle self, kit::Any<"circuit"> circuit) {
            bool via_python = false;
            nb::object state;
            if (is_overridden(self, APPLY_GATE)) {
                simulate_via(self, circuit.object, via_python, state);  // _apply_gate through the instance
                return state;
            }
            return state_array(simulate(circuit.object));
        }, kit::plain, "The final state vector from all qubits 0 (qubit q is bit q of the index).")
        .def("_apply_gate", [](nb::handle, kit::Any<"state"> state, kit::Any<"gate"> gate, kit::Int<"n_qubits">) {
            // The n_qubits argument is accepted for the signature but left unnamed and unused;
            // only the state and the gate enter the result.
            return state_after(state.object, gate.object);
        }, kit::plain, "A new state vector after one gate.")
        .def("_simulate_measurements", [](nb::handle self, kit::Any<"circuit"> circuit, kit::Int<"n_shots"> n_shots) {
            return simulate_measurements(self, circuit.object, n_shots.object);
        }, kit::plain, "Counts of n_shots bit strings drawn from the simulated state, in the order first drawn.")
        .def("_evaluate_cost", [](nb::handle self, kit::Str<"bitstring"> bits) {
            // The terms are parsed again on each call, so a direct call sees the current
            // Hamiltonian; cost_of_counts avoids the repetition by parsing once per estimate.
            std::vector<CostTerm> terms = cost_terms(self);
            // one byte per character, so that positions count characters as str indexing does
            return evaluate_text(terms, pauli_text(bits.object, "bitstring"));
        }, kit::plain, "The classical cost of one bit string (character i is qubit i).")
        .def("_extract_solution", [](nb::handle self, kit::Any<"circuit"> circuit, kit::Any<"backend", kit::none> backend,
                                     kit::Int<"n_shots", 1000> n_shots) {
            return extract_solution(self, circuit.object, backend.object, n_shots.object);
        }, kit::plain, "(most frequent bit string, its relative frequency) of a fresh measurement.")
        .finish();
    // Must follow finish, since it needs the completed class, and has to run before any instance
    // method asks is_overridden.
    methods.load(cls);

    kit::def(
        m, "create_maxcut_hamiltonian",
        [](kit::List<"edges"> edges) { return maxcut(edges.object); }, kit::plain,
        "One term (0.5, Z on both nodes) per edge: the cost is half the edges minus the cut size,\n"
        "lowest at a maximum cut.");
    kit::def(
        m, "create_partition_hamiltonian",
        [](kit::List<"values"> values) { return partition(values.object); }, kit::plain,
        "One term (values[i]·values[j], Z on i and j) per pair i < j.");
}
