// Probabilistic error cancellation: every gate's noise is modelled as a depolarizing channel
// rho -> (1 - p) rho + p Tr(rho) I / 2^n after the gate, whose exact inverse is a signed
// combination of the gate alone and the gate preceded by each non-identity Pauli correction.
// A gate's n qubits are its targets and its controls: X controlled by one qubit is a two-qubit
// gate, with the two-qubit rate and corrections on both qubits, as a CNOT.
// Each sample draws one operation per gate, in gate order, from the canceller's numpy
// RandomState (its weighted choice), runs the sampled circuit through the caller's executor and
// weighs the value by the product of the signed overheads; the estimate is their mean.
//
// The adaptive variant adds batches until the standard error of the pooled estimate falls below
// its target; batches are pooled exactly (within-batch and between-batch spread).
#include "mitigation_common.hpp"

#include "lumenor/core/gate_kinds.hpp"
#include "lumenor/core/mitigation.hpp"
#include "lumenor/domain/gate_kinds.hpp"

#include <cmath>

namespace lumenor::mitigation {
namespace {

namespace cm = lumenor::core::mitigation;

// The Python record types of a decomposition and of a result. The module's initialisation fills
// both, and decompose and mitigate_circuit make their instances from them.
kit::Record qpd;
kit::Record pec_result;
enum QpdField { OPERATIONS, COEFFICIENTS, OVERHEAD };
enum ResultField { MITIGATED, RAW, SAMPLING_OVERHEAD, N_USED, VARIANCE, METADATA };

// References taken over at module initialisation with release(), so nothing drops them while the
// module is in use and the functions below can borrow them freely.
PyObject *gate_class = nullptr;
PyObject *base_class = nullptr;
kit::OwnMethod base_sample;         ///< ProbabilisticErrorCanceller.sample_from_decomposition
PyObject *base_mitigate = nullptr;  ///< ProbabilisticErrorCanceller.mitigate_circuit

nb::object np(const char *name) { return nb::borrow(kit::import_cached("numpy", name)); }

nb::dict default_noise_model() {
    nb::dict d;
    d["type"] = "depolarizing";
    d["single_qubit_error_rate"] = 0.001;
    d["two_qubit_error_rate"] = 0.01;
    return d;
}

// Sets the state the other methods read. None and an empty noise model both fall back to the
// defaults, which are asked for through self so that a subclass can supply its own.
void init(nb::handle self, nb::handle noise_model, double max_overhead, nb::handle n_samples,
          nb::handle seed) {
    nb::object model = (!noise_model.is_none() && kit::truthy(noise_model))
                           ? nb::borrow(noise_model)
                           : nb::object(self.attr("_default_noise_model")());
    LUMENOR_SET(self, "noise_model", model);
    LUMENOR_SET(self, "max_overhead", nb::float_(max_overhead));
    LUMENOR_SET(self, "n_samples", n_samples);
    // RandomState(None) seeds itself afresh, so only an explicit seed makes a run repeatable.
    // Every draw of this canceller comes from this one generator, so successive calls continue its
    // stream.
    LUMENOR_SET(self, "rng", kit::import_cached("numpy.random", "RandomState")(seed));
}

// ---------------------------------------------------------------------------------------------
// Decomposition and sampling

nb::object decompose(nb::handle self, nb::handle type, int64_t n) {
    nb::object model = LUMENOR_GET(self, "noise_model");
    // Any width other than one qubit, three or more included, uses the two-qubit rate.
    const char *key = n == 1 ? "single_qubit_error_rate" : "two_qubit_error_rate";
    double p = kit::convert::real(
        nb::steal(kit::check(PyObject_GetItem(model.ptr(), nb::str(key).ptr()))));
    // At p = 1 the channel replaces every state with I / 2^n and has no inverse, so the rate is
    // logged as an error and lowered to 0.99 instead of being refused.
    if (p >= 1.0) {
        kit::logger().error("Error rate >= 1.0, PEC not applicable");
        p = 0.99;
    }
    if (n < 0)
        kit::raise_value_error("n_qubits must not be negative, got " + std::to_string(n));
    // The list built below has one circuit per Pauli string, 4^n in all: already 1,048,576
    // circuits at n = 10.
    if (n > 10)
        kit::raise_value_error("a gate on " + std::to_string(n) +
                               " qubits has too many Pauli corrections to decompose");
    // One coefficient for the bare gate and one shared by all corrections. For one qubit and p =
    // 0.1, inverting the channel gives (1 - p/4) / (1 - p) = 1.0833 and -p / (4 (1 - p)) = -0.0278
    // for each of X, Y and Z. These sum to 1, and their magnitudes to 1.1667.
    auto inv = cm::depolarizing_inverse(p, (unsigned) n);
    nb::object width = nb::int_(n);
    // The gate on local qubits 0 to n - 1: its targets first, then, for a gate kind that takes
    // fewer qubits than n, the rest as its controls (a controlled X on 2 qubits).
    int64_t n_targets = n;
    // A type that is not recognised, or whose arity is 0 or at least n, keeps all n qubits as
    // targets.
    if (auto kind = lumenor::domain::gate_kind_of(type)) {
        const auto arity = (int64_t) lumenor::core::info(*kind).num_qubits;
        if (arity > 0 && arity < n)
            n_targets = arity;
    }
    nb::list local, local_controls;
    for (int64_t q = 0; q < n; ++q)
        (q < n_targets ? local : local_controls).append(q);
    // Indexed by base-4 digit. Digit 0 is the identity and adds no gate, so the first entry only
    // keeps the others in place.
    nb::object paulis[4] = {nb::none(), gate_type("X"), gate_type("Y"), gate_type("Z")};
    nb::list ops, coeffs;
    // The extra one is k = 0, the gate without any correction, which takes the ideal coefficient
    // below.
    const size_t count = inv.n_corrections + 1;
    for (size_t k = 0; k < count; ++k) {
        nb::object c = new_circuit(width);
        // Correction k: base-4 digits, local qubit 0 the most significant (I, X, Y, Z).
        for (int64_t q = 0; q < n; ++q) {
            // For n = 2 and k = 6, qubit 0 gets (6 >> 2) & 3 = 1, an X, and qubit 1 gets 6 & 3 =
            // 2, a Y.
            const size_t digit = (k >> (2 * (n - 1 - q))) & 3;
            if (digit) {
                nb::list t;
                t.append(q);
                c.attr("add_gate")(paulis[digit], "targets"_a = t);
            }
        }
        // The gate must come last, after its corrections: place() takes every gate but the last as
        // a correction and puts the caller's own gate where the last one stands.
        if (n_targets < n)
            c.attr("add_gate")(type, "targets"_a = nb::list(local),
                               "controls"_a = nb::list(local_controls));
        else
            c.attr("add_gate")(type, "targets"_a = nb::list(local));
        ops.append(c);
        coeffs.append(k == 0 ? inv.ideal : inv.pauli);
    }
    // The overhead is the sum of magnitudes. Sampling divides by it to get probabilities and
    // multiplies by it to get weights, so the two cancel on average.
    double overhead = 0.0;
    for (nb::handle c : coeffs)
        overhead += std::fabs(kit::convert::real(c));
    nb::object max_overhead = LUMENOR_GET(self, "max_overhead");
    // Exceeding max_overhead only logs a warning, and the decomposition is still returned.
    if (overhead > kit::convert::real(max_overhead))
        kit::logger().warning(
            "Sampling overhead {:.2f} exceeds max {}. Consider using ZNE or reducing error rate.",
            overhead, max_overhead);
    return qpd.make({ops, coeffs, nb::float_(overhead)});
}

// Draws operation k with probability |c_k| / sum |c| and returns it with weight sign(c_k) times
// the overhead, so that its average contribution is c_k. With coefficients 1.0833 and three of
// -0.0278, the bare gate comes up with probability 0.9286 and weight +1.1667, and each correction
// with 0.0238 and -1.1667.
nb::tuple sample(nb::handle self, nb::handle decomposition) {
    nb::object ops = LUMENOR_GET(decomposition, "operations");
    nb::object coeffs =
        np("asarray")(LUMENOR_GET(decomposition, "coefficients"), "dtype"_a = "float64");
    nb::object abs_c = np("abs")(coeffs);
    nb::object probs =
        nb::steal(kit::check(PyNumber_TrueDivide(abs_c.ptr(), np("sum")(abs_c).ptr())));
    nb::object n_ops = nb::int_(kit::py_len(ops));
    // A weighted choice of a single index takes one uniform number from the generator. The fast
    // path in mitigate_circuit relies on this to follow the same random stream.
    nb::object idx = LUMENOR_GET(self, "rng").attr("choice")(n_ops, "p"_a = probs);
    nb::object sign = np("sign")(coeffs[idx]);
    nb::object weight = sign * LUMENOR_GET(decomposition, "sampling_overhead");
    return nb::make_tuple(ops[idx], kit::convert::real(weight));
}

/// The qubits of a gate, each once: its targets, then its controls.
nb::list gate_qubits(nb::handle gate) {
    // The order matters as well as the count: the length is the n handed to decompose_noisy_gate,
    // and place() uses a position in this list as the local qubit number.
    nb::list out;
    auto add = [&](nb::handle qs) {
        // A snapshot: comparing qubits may run code that changes the gate's lists.
        nb::object held = nb::steal(kit::check(PySequence_List(qs.ptr())));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.ptr()); ++i) {
            nb::handle q = PyList_GET_ITEM(held.ptr(), i);
            // Membership is tested by Python equality, so a qubit listed both as target and as
            // control counts once, at its first position.
            if (kit::check(PySequence_Contains(out.ptr(), q.ptr())) == 0)
                out.append(q);
        }
    };
    add(LUMENOR_GET(gate, "targets"));
    nb::object controls = LUMENOR_GET(gate, "controls");
    if (!controls.is_none())
        add(controls);
    return out;
}

/// The gates that placing `op` for `gate` appends: the op's gates on the gate's own qubits
/// (local qubit i is the gate's i-th qubit, targets then controls), its last gate being the
/// input gate itself.
void place(nb::handle op, nb::handle gate, nb::list &out) {
    // A snapshot: the reads and the Gate calls below run Python code that may change the op.
    kit::Snapshot og = kit::items_of(gate_list(op));
    // An operation of k gates has k - 1 corrections. With k = 1 nothing has to be mapped, so the
    // qubit lookup is skipped.
    const Py_ssize_t k = og.size();
    nb::list qubits = k > 1 ? gate_qubits(gate) : nb::list();
    for (Py_ssize_t i = 0; i + 1 < k; ++i) {
        nb::handle g = og[i];
        nb::list mapped;
        // For an X with targets [7] and controls [3] the qubits are [7, 3], so a correction on
        // local qubit 1 lands on qubit 3.
        for (nb::handle t : LUMENOR_GET(g, "targets"))
            mapped.append(nb::steal(kit::check(PyObject_GetItem(qubits.ptr(), t.ptr()))));
        out.append(nb::handle(gate_class)("gate_type"_a = LUMENOR_GET(g, "gate_type"),
                                          "targets"_a = mapped));
    }
    if (k > 0)
        out.append(gate);
}

// What the fast path keeps for one gate of the circuit. The entries of cdf, signs, ops and placed
// share one index, that of the operation.
struct Sampler {
    std::vector<double> cdf;
    double overhead = 1.0;
    std::vector<double> signs;
    nb::object ops;
    std::vector<nb::object> placed;  ///< by operation, built when first drawn
    bool ready = false;
};

/// The fast draw of numpy's weighted choice, when the weights are valid for it.
bool prepare(Sampler &s, nb::handle decomposition) {
    s.ops = LUMENOR_GET(decomposition, "operations");
    nb::object coeffs = LUMENOR_GET(decomposition, "coefficients");
    // Returning false is not an error: the caller then samples through the Python method, which
    // handles inputs of other shapes and reports the bad ones.
    if (!PyList_Check(s.ops.ptr()) || !PyList_Check(coeffs.ptr()) ||
        PyList_GET_SIZE(coeffs.ptr()) != PyList_GET_SIZE(s.ops.ptr()) ||
        PyList_GET_SIZE(coeffs.ptr()) == 0)
        return false;
    // Drawn from later, while Python code runs (the executor, the decomposition's own reads):
    // a copy of the operations as they are now, which no such code can shorten.
    s.ops = nb::steal(kit::check(PySequence_List(s.ops.ptr())));
    std::vector<double> abs_c;
    for (nb::handle c : coeffs) {
        if (!PyFloat_Check(c.ptr()))
            return false;
        double v = PyFloat_AS_DOUBLE(c.ptr());
        if (!std::isfinite(v))
            return false;
        abs_c.push_back(std::fabs(v));
        // The sign of a zero coefficient is 0, as numpy's sign gives, so the fast path yields the
        // same weight as sample().
        s.signs.push_back(v > 0 ? 1.0 : v < 0 ? -1.0 : 0.0);
    }
    // Finite magnitudes can still add up to infinity, and all of them can be zero. Neither total
    // can be normalised.
    const double total = cm::numpy_sum(abs_c.data(), abs_c.size());
    if (!(total > 0) || !std::isfinite(total))
        return false;
    std::vector<double> probs(abs_c.size());
    for (size_t i = 0; i < probs.size(); ++i)
        probs[i] = abs_c[i] / total;
    // numpy's own check that the weights sum to 1; anything it would refuse takes its path.
    if (std::fabs(cm::numpy_sum(probs.data(), probs.size()) - 1.0) >
        std::sqrt(std::numeric_limits<double>::epsilon()))
        return false;
    s.cdf = cm::choice_cdf(abs_c);
    nb::object ov = LUMENOR_GET(decomposition, "sampling_overhead");
    // Read from the decomposition rather than taken from total, because sample() also weighs by
    // this field, and the two paths must agree even when a caller has set it differently.
    s.overhead = kit::convert::real(ov);
    s.placed.resize(s.cdf.size());
    s.ready = true;
    return true;
}

double to_real(nb::handle v) { return kit::convert::real(v); }

// Decomposes every gate once, then for each sample builds a circuit from one drawn operation per
// gate, runs it and records the weighted value. The unmodified circuit is run once more at the
// end, so the executor is called n_samples + 1 times.
nb::object mitigate_circuit(nb::handle self, nb::handle circuit, nb::handle executor) {
    nb::list gates = gate_list(circuit);
    // Decompositions, samplers and placed gates are matched to gates by position, so a copy of the
    // list is used: the executor and overridden methods may change the circuit's own list.
    nb::list snapshot =
        nb::steal<nb::list>(kit::check(PyList_GetSlice(gates.ptr(), 0, PY_SSIZE_T_MAX)));
    const Py_ssize_t n_gates = PyList_GET_SIZE(snapshot.ptr());
    nb::list decompositions;
    double total_overhead = 1.0;
    for (Py_ssize_t i = 0; i < n_gates; ++i) {
        nb::handle g = PyList_GET_ITEM(snapshot.ptr(), i);
        const Py_ssize_t n = PyList_GET_SIZE(gate_qubits(g).ptr());
        // Called through self so that a subclass can supply its own decomposition. This is why
        // prepare() checks the contents before relying on them.
        nb::object d = self.attr("decompose_noisy_gate")(LUMENOR_GET(g, "gate_type"), n);
        decompositions.append(d);
        // Overheads multiply along the circuit: ten gates of 1.1667 each give about 4.67, and the
        // spread of the weighted values grows with it.
        total_overhead *= to_real(LUMENOR_GET(d, "sampling_overhead"));
    }
    kit::logger().info("Total sampling overhead: {:.2f}x", total_overhead);
    nb::object max_overhead = LUMENOR_GET(self, "max_overhead");
    if (total_overhead > to_real(max_overhead))
        kit::logger().warning(
            "Circuit overhead {:.2f} exceeds max {}. Results may have high variance.",
            total_overhead, max_overhead);

    nb::object rng = LUMENOR_GET(self, "rng");
    // The fast path bypasses sample_from_decomposition and draws from the generator directly, so
    // it is taken only when the class's own method is in force and the generator is exactly a
    // RandomState.
    bool fast = base_sample.is_own(self) &&
                Py_TYPE(rng.ptr()) ==
                    (PyTypeObject *) kit::import_cached("numpy.random", "RandomState").ptr();
    std::vector<Sampler> samplers((size_t) n_gates);
    // One decomposition that cannot be prepared sends all gates down the slow path, so a sample
    // never mixes the two ways of drawing.
    for (Py_ssize_t i = 0; fast && i < n_gates; ++i)
        fast = prepare(samplers[(size_t) i], decompositions[i]);

    const int64_t n_samples = kit::convert::int64_clamped(LUMENOR_GET(self, "n_samples"));
    nb::object width = LUMENOR_GET(circuit, "n_qubits");
    std::vector<double> weighted;
    nb::object draw = rng.attr("random_sample");
    nb::object n_draws = nb::int_(n_gates);
    kit::SignalCheck signals(1);  // a native executor hears no Ctrl-C of its own
    for (int64_t s = 0; s < n_samples; ++s) {
        signals.step();
        nb::object sampled = new_circuit(width);
        nb::list out = gate_list(sampled);
        double total_weight = 1.0;
        if (fast && n_gates > 0) {
            // One call draws the uniforms for all gates. RandomState yields the same numbers as it
            // would for one draw per gate in the same order, so a seed gives the same choices on
            // either path.
            std::vector<double> u = from_numpy(draw(n_draws));
            for (Py_ssize_t i = 0; i < n_gates; ++i) {
                Sampler &sm = samplers[(size_t) i];
                size_t k = cm::choice_index(sm.cdf, u[(size_t) i]);
                // Rounding can leave the last cumulative value slightly below 1, and a draw above
                // it would index past the end.
                if (k >= sm.cdf.size())
                    k = sm.cdf.size() - 1;
                // Mapping an operation onto the gate's qubits runs Python code, so it is done once
                // per operation actually drawn. Later samples reuse the list, which means that
                // sampled circuits share Gate objects.
                if (!sm.placed[k].is_valid()) {
                    nb::list l;
                    place(nb::handle(PyList_GET_ITEM(sm.ops.ptr(), (Py_ssize_t) k)),
                          PyList_GET_ITEM(snapshot.ptr(), i), l);
                    sm.placed[k] = l;
                }
                nb::handle l = sm.placed[k];
                for (Py_ssize_t j = 0; j < PyList_GET_SIZE(l.ptr()); ++j)
                    kit::check(PyList_Append(out.ptr(), PyList_GET_ITEM(l.ptr(), j)));
                // With two gates of overhead 1.1667, one drawn bare and the other with a
                // correction, the weight is 1.1667 * -1.1667 = -1.3611.
                total_weight *= sm.signs[k] * sm.overhead;
            }
        } else {
            for (Py_ssize_t i = 0; i < n_gates; ++i) {
                nb::object pair = self.attr("sample_from_decomposition")(decompositions[i]);
                nb::object op = pair[0];
                double w = to_real(pair[1]);
                nb::list l;
                place(op, PyList_GET_ITEM(snapshot.ptr(), i), l);
                for (nb::handle g : l)
                    kit::check(PyList_Append(out.ptr(), g.ptr()));
                total_weight *= w;
            }
        }
        nb::object value = executor(sampled);
        // The product is taken in Python before the conversion, so the executor may return any
        // object that multiplies with a float and then converts to a real number.
        weighted.push_back(to_real(value * nb::float_(total_weight)));
    }
    // The loop appended one value per sample, so the length equals n_samples. A zero or negative
    // count gives an empty array.
    nb::object arr = to_numpy(std::move(weighted), (size_t) std::max<int64_t>(n_samples, 0));
    nb::object mean, var;
    {
        // numpy warns for the mean of no values; the result is NaN either way.
        nb::object ctx = kit::import_cached("warnings", "catch_warnings")();
        ctx.attr("__enter__")();
        kit::import_cached("warnings", "simplefilter")(
            "ignore", kit::import_cached("builtins", "RuntimeWarning"));
        // The context must be left on failure too, or the ignored RuntimeWarning filter would stay
        // in force for the whole process.
        try {
            mean = np("mean")(arr);
            // numpy's default divides by the count, not by the count less one. The pooling in
            // adaptive_mitigate depends on that convention.
            var = np("var")(arr);
        } catch (...) {
            ctx.attr("__exit__")(nb::none(), nb::none(), nb::none());
            throw;
        }
        ctx.attr("__exit__")(nb::none(), nb::none(), nb::none());
    }
    double raw = to_real(executor(circuit));
    double mitigated = to_real(mean), variance = to_real(var);
    kit::logger().info("PEC: raw={:.4f}, mitigated={:.4f}, variance={:.6f}", raw, mitigated,
                       variance);
    nb::dict meta;
    meta["n_gates"] = n_gates;
    meta["noise_model"] = LUMENOR_GET(self, "noise_model");
    // The variance is that of single weighted values. The standard error of the estimate is the
    // square root of the variance over the number of samples.
    return pec_result.make({nb::float_(mitigated), nb::float_(raw), nb::float_(total_overhead),
                            LUMENOR_GET(self, "n_samples"), nb::float_(variance), meta});
}

nb::object adaptive_mitigate(nb::handle self, nb::handle circuit, nb::handle executor) {
    nb::handle base(base_mitigate);
    // The base implementation is called through its stored function. Looking up mitigate_circuit
    // on self would find the adaptive override and recurse.
    nb::object result = base(self, circuit, executor);
    int64_t current = kit::convert::int64(LUMENOR_GET(self, "n_samples"));
    double mean = to_real(LUMENOR_GET(result, "mitigated_value"));
    double var = to_real(LUMENOR_GET(result, "variance"));
    const int64_t max_samples = kit::convert::int64_clamped(LUMENOR_GET(self, "max_samples"));
    const double target = to_real(LUMENOR_GET(self, "target_precision"));
    while (current < max_samples) {
        // With a variance of 4 after 100 samples the standard error is sqrt(4 / 100) = 0.2. A NaN
        // variance never compares below the target, so sampling then goes on to max_samples.
        const double se = std::sqrt(var / (double) current);
        if (se < target) {
            kit::logger().info("Target precision reached with {} samples", current);
            break;
        }
        // Each batch doubles the total until the cap cuts the last one short: from 100 with a
        // maximum of 10000 the totals run 200, 400 and so on to 6400, then 10000 after a batch of
        // 3600.
        const int64_t extra = std::min(max_samples - current, current);
        // Inside the loop this can only happen when current is 0, where doubling would never make
        // progress.
        if (extra == 0)
            break;
        // The base method takes its batch size from this attribute, so it has to be set before the
        // call.
        LUMENOR_SET(self, "n_samples", nb::int_(extra));
        nb::object more = base(self, circuit, executor);
        const double m2 = to_real(LUMENOR_GET(more, "mitigated_value"));
        const double v2 = to_real(LUMENOR_GET(more, "variance"));
        const double n1 = (double) current, n2 = (double) extra, total = n1 + n2;
        const double pooled_mean = (mean * n1 + m2 * n2) / total;
        const double d1 = mean - pooled_mean, d2 = m2 - pooled_mean;
        // Each batch contributes its own variance plus the squared distance of its mean from the
        // pooled mean. Two batches of 100 with means 1 and 2 and variance 4 each pool to a mean of
        // 1.5 and a variance of 4 + 0.25 = 4.25.
        var = (n1 * (var + d1 * d1) + n2 * (v2 + d2 * d2)) / total;
        mean = pooled_mean;
        current += extra;
        LUMENOR_SET(result, "mitigated_value", nb::float_(mean));
        kit::logger().debug("Added {} samples, total: {}", extra, current);
    }
    // The first batch's record is the one returned. Its estimate, variance and sample count are
    // replaced by the pooled ones, while its raw value, sampling overhead and metadata stay as the
    // first batch left them.
    LUMENOR_SET(result, "n_samples_used", nb::int_(current));
    LUMENOR_SET(result, "variance", nb::float_(var));
    return result;
}

}  // namespace
}  // namespace lumenor::mitigation

using namespace lumenor::mitigation;
using namespace lumenor::kit::literals;

LUMENOR_MODULE(m) {
    m.doc() = "Probabilistic error cancellation of depolarizing gate noise, with a fixed sample\n"
              "count or adaptively up to a target precision.";
    nb::module_::import_("numpy");
    // Fills the class pointers that gate_type() and new_circuit() borrow, so it has to run before
    // any method of the classes below is called.
    load_model(m);
    lumenor::domain::attach_core_gate_kinds();
    gate_class = nb::object(nb::module_::import_("lumenor.core").attr("Gate")).release().ptr();
    m.attr("Gate") = nb::handle(gate_class);

    // The field order is a contract with decompose(), which passes its values to make() by
    // position.
    qpd = kit::RecordBuilder(m, "QuasiProbabilityDecomposition")
              .doc("The inverse of one gate's noise: operations (small circuits on local qubits), "
                   "their\n"
                   "signed coefficients and the sum of the coefficients' magnitudes.")
              .field("operations", kit::Kind::list)
              .field("coefficients", kit::Kind::list)
              .field("sampling_overhead", kit::Kind::real)
              .finish();

    // The fields must stay in the order in which mitigate_circuit passes them to make().
    pec_result = kit::RecordBuilder(m, "PECResult")
                     .doc("One cancellation: the mitigated and raw values, the circuit's sampling "
                          "overhead, the\n"
                          "samples used, the variance of the weighted values and metadata.")
                     .field("mitigated_value", kit::Kind::real)
                     .field("raw_value", kit::Kind::real)
                     .field("sampling_overhead", kit::Kind::real)
                     .field("n_samples_used", kit::Kind::integer)
                     .field("variance", kit::Kind::real)
                     .field("metadata", kit::Kind::dict)
                     .finish();

    using Circuit = kit::Any<"circuit">;
    using Executor = kit::Any<"executor">;
    nb::object base =
        kit::ClassBuilder(m, "ProbabilisticErrorCanceller")
            .doc("Estimates noise-free expectation values by sampling quasi-probability "
                 "decompositions of\n"
                 "each gate's depolarizing noise.")
            .def("__init__",
                 [](nb::handle self, kit::Dict<"noise_model", kit::none> model,
                    kit::Float<"max_overhead", 10.0> mo, kit::Int<"n_samples", 1000> n,
                    kit::Int<"seed", kit::none> seed) {
                     init(self, model.object, mo.value, n.object, seed.object);
                 })
            .def("_default_noise_model", [](nb::handle) { return default_noise_model(); })
            .def(
                "decompose_noisy_gate",
                [](nb::handle self, kit::Any<"gate_type"> t, kit::Int<"n_qubits", 1> n) {
                    return decompose(self, t.object, n.value());
                },
                kit::plain,
                "The quasi-probability decomposition that undoes the gate's depolarizing noise.")
            .def(
                "sample_from_decomposition",
                [](nb::handle self, kit::Any<"decomposition"> d) { return sample(self, d.object); },
                kit::plain,
                "One (operation, signed weight) drawn by the magnitudes of the coefficients.")
            .def(
                "mitigate_circuit",
                [](nb::handle self, Circuit c, Executor ex) {
                    return mitigate_circuit(self, c.object, ex.object);
                },
                kit::plain, "The PEC estimate from n_samples sampled circuits: a PECResult.")
            .def(
                "mitigate",
                [](nb::handle self, Circuit c, Executor ex, kit::Dict<"metadata", kit::none> meta) {
                    // Dispatches through self, so an AdaptivePEC runs its adaptive version from
                    // here without overriding mitigate.
                    nb::object result = self.attr("mitigate_circuit")(c.object, ex.object);
                    // On equal keys the caller's entries replace the result's own n_gates and
                    // noise_model.
                    if (!meta.is_none() && kit::truthy(meta.object))
                        LUMENOR_GET(result, "metadata").attr("update")(meta.object);
                    return result;
                },
                kit::plain,
                "mitigate_circuit, with the caller's metadata merged into the result's.")
            .finish();
    base_class = base.ptr();
    // Taken once the class is finished, as the reference against which mitigate_circuit checks
    // whether an instance still uses this sampling method.
    base_sample = kit::OwnMethod(base, "sample_from_decomposition");
    base_mitigate = nb::object(base.attr("mitigate_circuit")).release().ptr();

    nb::object adaptive =
        kit::ClassBuilder(m, "AdaptivePEC", nb::make_tuple(base))
            .doc("Error cancellation that adds batches of samples until the standard error of the "
                 "estimate\n"
                 "falls below target_precision or max_samples is reached.")
            .def("__init__",
                 [base](nb::handle self, kit::Dict<"noise_model", kit::none> model,
                        kit::Float<"max_overhead", 10.0> mo,
                        kit::Int<"initial_samples", 100> initial,
                        kit::Int<"max_samples", 10000> max_samples,
                        kit::Float<"target_precision", 0.01> target,
                        kit::Int<"seed", kit::none> seed) {
                     // The initial batch is later the divisor in the standard error and the
                     // starting point for doubling, so it must hold at least one sample.
                     if (initial.clamped() < 1)
                         kit::raise_value_error("initial_samples must be at least 1, got " +
                                                kit::str(initial.object));
                     // The initial sample count becomes the base's n_samples, the size of the
                     // first batch.
                     base.attr("__init__")(self, model.object, nb::float_(mo.value), initial.object,
                                           seed.object);
                     LUMENOR_SET(self, "max_samples", max_samples.object);
                     LUMENOR_SET(self, "target_precision", nb::float_(target.value));
                 })
            .def(
                "mitigate_circuit",
                [](nb::handle self, Circuit c, Executor ex) {
                    return adaptive_mitigate(self, c.object, ex.object);
                },
                kit::plain,
                "Batches of samples until the target precision or max_samples: a PECResult.")
            .finish();

    kit::def(
        m, "create_pec_mitigator",
        [base, adaptive](kit::Dict<"noise_model", kit::none> model,
                         kit::Float<"max_overhead", 10.0> mo, kit::Int<"n_samples", 1000> n,
                         kit::Bool<"adaptive", false> is_adaptive,
                         kit::Int<"seed", kit::none> seed) {
            if (is_adaptive) {
                // n_samples is the ceiling here, and the first batch is the smaller of it and 100.
                // With 1000 the run starts at 100 and may grow to 1000; with 50 both are 50 and
                // one batch is all there is.
                nb::object initial = kit::convert::int64_clamped(n.object) < 100
                                         ? n.object
                                         : nb::object(nb::int_(100));
                return adaptive("noise_model"_a = model.object, "max_overhead"_a = mo.value,
                                "initial_samples"_a = initial, "max_samples"_a = n.object,
                                "seed"_a = seed.object);
            }
            return base("noise_model"_a = model.object, "max_overhead"_a = mo.value,
                        "n_samples"_a = n.object, "seed"_a = seed.object);
        },
        kit::plain, "A ProbabilisticErrorCanceller, or an AdaptivePEC when adaptive is true.");
}
