// Gradients of circuit-based losses from circuit runs: the parameter-shift rule (full, over a
// random subset, and the Hessian diagonal), forward differences, and the natural gradient
// preconditioned by the classical Fisher information of the measured distribution.
#include "lumenor/core/fisher.hpp"
#include "lumenor/domain/gradients.hpp"
#include "lumenor/domain/memory_budget.hpp"
#include "lumenor/domain/shift_rules.hpp"
#include "lumenor/kit/blocking.hpp"
#include "lumenor/kit/kit.hpp"

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace domain = lumenor::domain;
namespace shift_rules = lumenor::core::shift_rules;
namespace nb = nanobind;
using namespace nb::literals;

namespace lumenor::ml {
namespace {

// Filled once by the module initialiser below; make_result builds every returned record from it,
// so the initialiser has to run before the first computation finishes.
kit::Record gradient_result;

// The four values are passed by position, so their order must stay that of the fields declared for
// GradientResult at module initialisation: gradients, loss, run count, milliseconds.
nb::object make_result(nb::handle gradients, double value, int64_t runs, double ms) {
    return gradient_result.make({gradients, nb::float_(value), nb::int_(runs), nb::float_(ms)});
}

/// One run: build, execute with the backend's own shot count, and the ExecutionResult.
kit::Coro run_circuit(nb::object backend, nb::object builder, nb::object params) {
    nb::object circuit = builder(params);
    nb::object result = co_await backend.attr("execute_circuit")(circuit);
    co_return result;
}

/// The denominator 2·sin(shift) of the shift rule: exact for any shift of a rotation angle.
double shift_divisor(double shift) {
    // At π/2 this is 2·1 = 2, so the coefficient 1/2 multiplies the loss difference; at π/6 it is
    // 2·0.5 = 1.
    double d = 2.0 * std::sin(shift);
    // sin(π) in floating point is about 1.2e-16 and not 0, hence the tolerance instead of a test
    // for zero. Very small shifts such as 1e-13 are refused too, because their divisor 2e-13 also
    // falls below it. A NaN or infinite shift gives a NaN sine and ends in the same error.
    if (!std::isfinite(d) || std::fabs(d) < 1e-12)
        kit::raise_value_error("shift_amount must not be a multiple of pi, got " +
                               kit::repr(nb::float_(shift)));
    return d;
}

/// The gates of a circuit, held; nothing for an object without a sequence of gates.
std::optional<kit::Snapshot> gates_of(nb::handle circuit) {
    nb::object gates = kit::optional_attr(circuit, "gates");
    // Only real lists and tuples count as gate sequences; any other kind of object makes
    // driven_spectrum give up, and shift_pair then applies the plain rotation rule.
    if (!gates.is_valid() || !(PyList_Check(gates.ptr()) || PyTuple_Check(gates.ptr())))
        return std::nullopt;
    return kit::items_of(gates);
}

/// The frequencies of the parameter that differs between the circuits built at θ + s and at
/// θ − s: the rules of the gates whose parameters differ between them, combined. Nothing when
/// the circuits cannot be compared gate by gate (the shifted parameter is then taken for a
/// rotation angle). A gate parameter that differs where no rule is defined raises a ValueError
/// naming the gate.
std::optional<shift_rules::Spectrum> driven_spectrum(nb::handle plus, nb::handle minus) {
    // Both snapshots own their gates, so handles taken from them stay valid while the comparisons
    // below run Python code. Gates are matched by position, which means something only if the
    // builder emits the same gates in the same order for both parameter vectors; a different count
    // is caught on the next line.
    std::optional<kit::Snapshot> a = gates_of(plus), b = gates_of(minus);
    if (!a || !b || a->size() != b->size())
        return std::nullopt;
    std::vector<shift_rules::Spectrum> parts;
    for (Py_ssize_t g = 0; g < a->size(); ++g) {
        nb::handle ga = (*a)[g], gb = (*b)[g];
        nb::object pa = kit::optional_attr(ga, "parameters");
        nb::object pb = kit::optional_attr(gb, "parameters");
        // A gate without a parameter dictionary on both sides has nothing to compare and adds no
        // frequencies. It is skipped instead of ending the comparison, so that fixed gates do not
        // hide the driven ones.
        if (!pa.is_valid() || !pb.is_valid() || !PyDict_Check(pa.ptr()) || !PyDict_Check(pb.ptr()))
            continue;
        for (auto &[key, value] : kit::dict_items(pa)) {
            nb::object other = nb::steal(PyDict_GetItemWithError(pb.ptr(), key.ptr()));
            // A null result means either a missing key or a failed lookup, and only the pending
            // Python error tells them apart. A missing key goes on and counts as a difference.
            if (!other.is_valid() && PyErr_Occurred())
                kit::raise_current();
            if (other.is_valid())
                other.inc_ref();  // PyDict_GetItemWithError lends its result
            bool same = other.is_valid() &&
                        kit::check(PyObject_RichCompareBool(value.ptr(), other.ptr(), Py_EQ)) == 1;
            // One part is collected for each differing gate parameter. A parameter that feeds two
            // gates therefore yields two parts, and the rule has to cover both of them together,
            // which is what the combination at the end is for.
            if (!same)
                parts.push_back(domain::gate_parameter_spectrum(ga, key));
        }
    }
    // Nothing differs when the shifted parameter does not reach a compared gate. The caller then
    // uses the rotation rule on the two runs it already has.
    if (parts.empty())
        return std::nullopt;
    return shift_rules::combined(parts);
}

/// One run at `params`: build, execute, loss; (loss, result, circuit).
kit::Coro shifted_run(nb::object backend, nb::object builder, nb::object loss, nb::object params) {
    // This sits before the circuit is built, so an interrupt arriving between two runs stops the
    // sequence without starting another one.
    co_await kit::interruption_point();  // a Ctrl-C ends the runs here
    nb::object circuit = builder(params);
    nb::object result = co_await backend.attr("execute_circuit")(circuit);
    nb::object value = loss(result);
    // The loss gives the gradient, the result gives the probabilities for the Fisher matrix, and
    // the circuit lets driven_spectrum see which gates moved. The positions 0, 1 and 2 are relied
    // on by shift_pair.
    co_return nb::make_tuple(value, result, circuit);
}

/// The derivative of one parameter by its gates' own rule, and how it was made:
/// (gradient, runs, terms), each term (coefficient, loss_plus, loss_minus, result_plus,
/// result_minus) so that the derivative of any expectation of the results is
/// Σ coefficient·(plus − minus). First the plus run and then the minus run at ±`shift`; when
/// the circuits show a gate whose parameter is not a plain rotation angle, the pairs of that
/// gate's rule follow, plus before minus, lowest shift first (a pair at `shift` itself is not
/// run again).
kit::Coro shift_pair(nb::object backend, nb::object builder, nb::object loss, nb::object base,
                     Py_ssize_t index, double shift) {
    // The first two runs serve two purposes: their circuits reveal the rule, and their losses are
    // used in it whenever the rule contains `shift`. For a plain rotation nothing further is run.
    nb::object plus =
        co_await shifted_run(backend, builder, loss, domain::shifted(base, index, shift));
    nb::object minus =
        co_await shifted_run(backend, builder, loss, domain::shifted(base, index, -shift));
    std::optional<shift_rules::Spectrum> spectrum = driven_spectrum(plus[2], minus[2]);
    nb::list terms;
    int64_t runs = 2;
    double gradient = 0.0;
    // With shift π/2 and losses 0.8 and 0.2 the coefficient is 0.5 and the term adds 0.5·(0.8 −
    // 0.2) = 0.3. The results are stored next to the losses so that fisher_from can apply the same
    // coefficients to probabilities without running anything again.
    auto add_term = [&](double coefficient, nb::handle p, nb::handle m) {
        terms.append(nb::make_tuple(coefficient, p[0], m[0], p[1], m[1]));
        gradient += coefficient * (domain::real_of(p[0]) - domain::real_of(m[0]));
    };
    // An unknown spectrum is treated as a rotation. The divisor depends on the actual `shift`, so
    // this branch works for any permitted value, whereas the rule in the other branch brings its
    // own shifts and coefficients.
    if (!spectrum || shift_rules::is_rotation(*spectrum)) {
        add_term(1.0 / shift_divisor(shift), plus, minus);
    } else {
        for (const shift_rules::Term &t : shift_rules::rule(*spectrum)) {
            // The comparison is exact: only a rule shift that is the very same double reuses the
            // first pair. If no term matches, the first pair serves only to find the rule and
            // still counts as two runs. A rule of two terms thus costs 4 runs when one term
            // matches and 6 when none does.
            if (t.shift == shift) {
                add_term(t.coefficient, plus, minus);
                continue;
            }
            nb::object p =
                co_await shifted_run(backend, builder, loss, domain::shifted(base, index, t.shift));
            nb::object m = co_await shifted_run(backend, builder, loss,
                                                domain::shifted(base, index, -t.shift));
            runs += 2;
            add_term(t.coefficient, p, m);
        }
    }
    // The spectrum travels with the result as its two numbers, in fourth and fifth place.
    // compute_hessian_diagonal reads it back to choose the outer rule without comparing circuits a
    // second time.
    shift_rules::Spectrum used = spectrum ? *spectrum : shift_rules::rotation;
    co_return nb::make_tuple(gradient, runs, terms, used.unit, used.count);
}

// This and the accessors below read the tuple returned by shift_pair by fixed position: gradient
// 0, runs 1, terms 2, unit 3, count 4. The item macros check neither type nor length, so they may
// be given only such tuples, and a change of layout has to be made in both places.
double pair_gradient(nb::handle pair) {
    return kit::convert::real(nb::handle(PyTuple_GET_ITEM(pair.ptr(), 0)));
}
// The returned handle is borrowed from the pair and is valid only as long as the pair is held.
nb::handle pair_terms(nb::handle pair) { return PyTuple_GET_ITEM(pair.ptr(), 2); }
shift_rules::Spectrum pair_spectrum(nb::handle pair) {
    return {(unsigned) kit::convert::int64(nb::handle(PyTuple_GET_ITEM(pair.ptr(), 3))),
            (unsigned) kit::convert::int64(nb::handle(PyTuple_GET_ITEM(pair.ptr(), 4)))};
}
int64_t pair_runs(nb::handle pair) {
    return kit::convert::int64(nb::handle(PyTuple_GET_ITEM(pair.ptr(), 1)));
}

kit::Coro single_gradient(nb::object backend, nb::object builder, nb::object loss, nb::object base,
                          Py_ssize_t index, double shift) {
    // Called for its check alone: a shift that would divide by almost zero is refused before the
    // first run is paid for.
    shift_divisor(shift);
    nb::object pair = co_await shift_pair(backend, builder, loss, base, index, shift);
    co_return nb::make_tuple(pair_gradient(pair), pair_runs(pair));
}

double shift_of(nb::handle self) { return kit::convert::real(LUMENOR_GET(self, "shift")); }

/// Index from an argument of any integer width (a numpy integer included).
Py_ssize_t index_of(nb::handle value, Py_ssize_t n) {
    // Passing IndexError makes an integer too large for the C type raise instead of being clipped
    // to the nearest bound. As −1 is also a legal index, the pending error decides whether it
    // signals failure.
    Py_ssize_t i = PyNumber_AsSsize_t(value.ptr(), PyExc_IndexError);
    if (i == -1 && PyErr_Occurred())
        kit::raise_current();
    // Negative values count from the end, as in Python. With n = 4, −1 becomes 3, while −5 becomes
    // −1 and is refused by the range test. The error is given the caller's own value, not the
    // adjusted one.
    if (i < 0)
        i += n;
    if (i < 0 || i >= n)
        domain::raise_index_out_of_bounds(value, n);
    return i;
}

// ---------------------------------------------------------------------------------------------
// Parameter shift

struct Pairs {
    std::vector<Py_ssize_t> indices;
    nb::list outcomes;  ///< one (loss_plus, loss_minus, result_plus, result_minus) per index
};

/// Every listed parameter's pair at once, each pair's runs one after the other.
kit::Coro all_pairs(nb::object backend, nb::object builder, nb::object loss, nb::object base,
                    std::vector<Py_ssize_t> indices, double shift) {
    // All coroutines are created first and then awaited together, so runs of different parameters
    // may interleave, while the runs within one shift_pair stay in sequence. Callers read entry k
    // of the outcome as the pair of indices[k], so that order must be kept.
    std::vector<kit::Coro> runs;
    runs.reserve(indices.size());
    for (Py_ssize_t i : indices)
        runs.push_back(shift_pair(backend, builder, loss, base, i, shift));
    nb::object outcomes = co_await kit::gather(std::move(runs), "_compute_single_gradient");
    co_return outcomes;
}

kit::Coro compute_gradients(nb::object self, nb::object builder, nb::object loss,
                            nb::object parameters, nb::object frozen_indices) {
    double start = kit::wall_clock();
    nb::object base = domain::parameter_vector(parameters);
    double shift = shift_of(self);
    // The returned divisor is dropped; the call is here so that a bad shift fails before any
    // circuit runs.
    shift_divisor(shift);
    nb::object backend = LUMENOR_GET(self, "backend");
    // Entries start at 0 and only computed ones are overwritten, so a frozen parameter reports a
    // gradient of exactly 0.
    nb::object gradients = domain::zeros_like(base);
    Py_ssize_t n = kit::py_len(base);
    // Copying into a new set accepts any iterable, reads it once, and drops duplicates. The
    // membership test per parameter is then a hash lookup, and a numpy integer in the set matches
    // the equal Python int used as the key.
    nb::object frozen = frozen_indices.is_none()
                            ? nb::object(nb::set())
                            : nb::steal(kit::check(PySet_New(frozen_indices.ptr())));
    std::vector<Py_ssize_t> computed;
    kit::SignalCheck listing;
    for (Py_ssize_t i = 0; i < n; ++i) {
        listing.step();
        nb::object key = nb::int_(i);
        if (!kit::check(PySet_Contains(frozen.ptr(), key.ptr())))
            computed.push_back(i);
    }
    nb::object outcomes = co_await all_pairs(backend, builder, loss, base, computed, shift);
    int64_t runs = 0;
    kit::SignalCheck signals;
    for (size_t k = 0; k < computed.size(); ++k) {
        signals.step();
        // The item is borrowed from the outcome list, which stays alive through the loop. Here k
        // counts computed parameters and computed[k] is the position in the full vector: with n =
        // 4 and parameter 1 frozen, k = 1 writes entry 2.
        nb::handle pair = PyList_GET_ITEM(outcomes.ptr(), (Py_ssize_t) k);
        domain::set_entry(gradients, computed[k], pair_gradient(pair));
        runs += pair_runs(pair);
    }
    // The loss at the unshifted point cannot be taken from the pairs, so it costs one more run,
    // even when every parameter is frozen. Five rotation parameters of which two are frozen give
    // 3·2 + 1 = 7 runs.
    nb::object circuit = builder(base);
    nb::object result = co_await backend.attr("execute_circuit")(circuit);
    double value = domain::real_of(loss(result));
    runs += 1;
    double ms = (kit::wall_clock() - start) * 1000;
    kit::logger().debug("Computed {} gradients with {} circuit executions in {:.2f}ms",
                        computed.size(), runs, ms);
    co_return make_result(gradients, value, runs, ms);
}

kit::Coro compute_gradient_stochastic(nb::object self, nb::object builder, nb::object loss,
                                      nb::object parameters, nb::object batch_size) {
    double start = kit::wall_clock();
    nb::object base = domain::parameter_vector(parameters);
    double shift = shift_of(self);
    shift_divisor(shift);
    nb::object backend = LUMENOR_GET(self, "backend");
    nb::object gradients = domain::zeros_like(base);
    Py_ssize_t n = kit::py_len(base);
    // Python's own min is used because batch_size arrives as a Python integer of any size. A batch
    // of 10 for 3 parameters becomes 3; drawing without replacement would fail if more were asked
    // for than exist.
    nb::object k = kit::import_cached("builtins", "min")(batch_size, n);
    nb::object drawn = kit::import_cached("numpy.random", "choice")(n, k, "replace"_a = false);
    int64_t runs = 0;
    // No index can be drawn twice, so each pair is run and counted once. Unlike compute_gradients,
    // each pair is awaited before the next begins. The gradients are not rescaled for the fraction
    // drawn: an entry is the parameter's own derivative or 0.
    for (int64_t i : domain::int_values(drawn)) {
        nb::object pair = co_await shift_pair(backend, builder, loss, base, (Py_ssize_t) i, shift);
        domain::set_entry(gradients, (Py_ssize_t) i, pair_gradient(pair));
        runs += pair_runs(pair);
    }
    nb::object circuit = builder(base);
    nb::object result = co_await backend.attr("execute_circuit")(circuit);
    double value = domain::real_of(loss(result));
    runs += 1;
    double ms = (kit::wall_clock() - start) * 1000;
    co_return make_result(gradients, value, runs, ms);
}

/// The second derivative of the loss, exactly: the shift rule applied to the shift-rule
/// gradients at shifted values of θᵢ (for a rotation angle at θᵢ ± shift), so that shot noise
/// is scaled by the rule's coefficients only. The rule is that of the gates θᵢ drives.
kit::Coro compute_hessian_diagonal(nb::object self, nb::object builder, nb::object loss,
                                   nb::object parameters) {
    nb::object base = domain::parameter_vector(parameters);
    double shift = shift_of(self);
    // Here the divisor is kept, as the outer difference of the rotation case is divided by it a
    // second time.
    double divisor = shift_divisor(shift);
    nb::object backend = LUMENOR_GET(self, "backend");
    nb::object hessian = domain::zeros_like(base);
    Py_ssize_t n = kit::py_len(base);
    kit::SignalCheck signals(1);
    for (Py_ssize_t i = 0; i < n; ++i) {
        signals.step();
        nb::object up = domain::shifted(base, i, shift);
        // This is the gradient at θᵢ + shift, itself a difference of two losses. For L = cos θ at
        // θ = 0 and shift π/2 it is (cos π − cos 0)/2 = −1; the matching gradient at −π/2 is +1,
        // and (−1 − 1)/2 = −1 is the second derivative.
        nb::object pair_up = co_await shift_pair(backend, builder, loss, up, i, shift);
        // The frequencies found by the inner pair decide the outer rule, so no run is made just to
        // learn them. A rotation needs two pairs, that is four runs; other spectra need two pairs
        // for each term.
        shift_rules::Spectrum spectrum = pair_spectrum(pair_up);
        if (shift_rules::is_rotation(spectrum)) {
            nb::object down = domain::shifted(base, i, -shift);
            nb::object pair_down = co_await shift_pair(backend, builder, loss, down, i, shift);
            domain::set_entry(hessian, i,
                              (pair_gradient(pair_up) - pair_gradient(pair_down)) / divisor);
            continue;
        }
        double second = 0.0;
        for (const shift_rules::Term &t : shift_rules::rule(spectrum)) {
            nb::object at_plus = pair_up;
            // The gradient at θᵢ + shift has been computed above and is reused when the rule asks
            // for that very shift. The downward side has no such earlier pair and is always run.
            // The inner pairs keep using `shift` itself, since shift_pair finds its own rule.
            if (t.shift != shift) {
                nb::object outer_up = domain::shifted(base, i, t.shift);
                at_plus = co_await shift_pair(backend, builder, loss, outer_up, i, shift);
            }
            nb::object outer_down = domain::shifted(base, i, -t.shift);
            nb::object at_minus = co_await shift_pair(backend, builder, loss, outer_down, i, shift);
            second += t.coefficient * (pair_gradient(at_plus) - pair_gradient(at_minus));
        }
        domain::set_entry(hessian, i, second);
    }
    co_return hessian;
}

// ---------------------------------------------------------------------------------------------
// Forward differences

kit::Coro forward_differences(nb::object self, nb::object builder, nb::object loss,
                              nb::object parameters) {
    double start = kit::wall_clock();
    nb::object base = domain::parameter_vector(parameters);
    double epsilon = kit::convert::real(LUMENOR_GET(self, "epsilon"));
    // Zero would divide by zero, and a NaN or infinite step would spoil every parameter it is
    // added to. A negative step is accepted and gives a backward difference, because the divisor
    // changes sign with it.
    if (epsilon == 0.0 || !std::isfinite(epsilon))
        kit::raise_value_error("epsilon must be a finite non-zero step, got " +
                               kit::repr(nb::float_(epsilon)));
    nb::object backend = LUMENOR_GET(self, "backend");
    nb::object gradients = domain::zeros_like(base);
    Py_ssize_t n = kit::py_len(base);
    // The unshifted loss is shared by all differences, so it has to come first, and any error in
    // it enters every entry of the gradient.
    nb::object result = co_await run_circuit(backend, builder, base);
    double base_loss = domain::real_of(loss(result));
    int64_t runs = 1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object plus = domain::shifted(base, i, epsilon);
        nb::object r = co_await run_circuit(backend, builder, plus);
        double lp = domain::real_of(loss(r));
        // With ε = 1e-4, a base loss of 0.5 and a shifted loss of 0.50002 the entry is
        // 0.00002/0.0001 = 0.2. Noise is divided by ε as well: a loss error of 0.01 moves the
        // entry by 100, which is why this method suits noiseless losses better than sampled ones.
        domain::set_entry(gradients, i, (lp - base_loss) / epsilon);
        ++runs;
    }
    double ms = (kit::wall_clock() - start) * 1000;
    co_return make_result(gradients, base_loss, runs, ms);
}

// ---------------------------------------------------------------------------------------------
// Natural gradient

/// The probabilities of a result as outcome -> value.
std::map<std::string, double> probabilities_of(nb::handle result) {
    std::map<std::string, double> out;
    nb::object probs = LUMENOR_GET(result, "probabilities");
    // Strong, checked pairs: a mapping's items() may yield lists, and str() and float() run
    // Python code that may change the mapping.
    kit::SignalCheck signals;
    for (auto &[outcome, value] : kit::dict_items(probs)) {
        signals.step();
        std::string key = kit::str(outcome);
        // Outcomes are keyed by their text, so two keys with the same text, such as 0 and "0", are
        // added together instead of one replacing the other. A new entry starts at 0.
        out[key] += kit::convert::real(value);
    }
    return out;
}

/// Adds coefficient × the probabilities of `result` to column `i` of `d` (outcomes × n), at the
/// rows of the outcomes of `rows`; other outcomes are not read.
void add_probabilities(nb::handle result, const std::map<std::string, size_t> &rows,
                       double coefficient, size_t i, size_t n, std::vector<double> &d) {
    nb::object probs = LUMENOR_GET(result, "probabilities");
    kit::SignalCheck signals;
    for (auto &[outcome, value] : kit::dict_items(probs)) {
        signals.step();
        auto row = rows.find(kit::str(outcome));
        // The value is converted before the row is tested, so an entry that is not a number raises
        // even when its outcome is not used.
        double v = kit::convert::real(value);
        if (row != rows.end())
            d[row->second * n + i] += coefficient * v;
    }
}

/// Fᵢⱼ = Σₓ ∂ᵢp(x)·∂ⱼp(x)/p(x) over the outcomes with p(x) > 0, with ∂ᵢp from the runs of each
/// parameter's shift rule: Σ coefficient·(p₊ − p₋) (at ±π/2, (p₊ − p₋)/2, for a rotation angle).
nb::object fisher_from(nb::handle unshifted, nb::handle pairs, size_t n) {
    std::map<std::string, double> p = probabilities_of(unshifted);
    std::vector<double> probabilities;
    std::map<std::string, size_t> rows;
    for (const auto &[x, px] : p) {
        // The Fisher sum divides by p(x), so outcomes without positive probability are left out.
        // Written as a negation, the test also drops NaN, which a plain comparison with zero would
        // let through.
        if (!(px > 0.0))
            continue;
        // The row number is the current length, so it must be taken before the probability is
        // appended; otherwise every row would point one place too far.
        rows[x] = probabilities.size();
        probabilities.push_back(px);
    }
    std::vector<double> d(probabilities.size() * n, 0.0);
    kit::SignalCheck signals(1);
    for (size_t i = 0; i < n; ++i) {
        signals.step();
        nb::handle pair = PyList_GET_ITEM(pairs.ptr(), (Py_ssize_t) i);
        // Plus results enter with the coefficient and minus results with its negative, which
        // builds ∂ᵢp in place. For one rotation with p = (0.5, 0.5), plus (0.8, 0.2) and minus
        // (0.2, 0.8), the column becomes (0.3, −0.3) and F = 0.09/0.5 + 0.09/0.5 = 0.36. The
        // losses in the terms are not read, which is what allows a constant loss.
        for (nb::handle term : kit::items_of(pair_terms(pair))) {
            double coefficient = kit::convert::real(nb::handle(PyTuple_GET_ITEM(term.ptr(), 0)));
            add_probabilities(PyTuple_GET_ITEM(term.ptr(), 3), rows, coefficient, i, n, d);
            add_probabilities(PyTuple_GET_ITEM(term.ptr(), 4), rows, -coefficient, i, n, d);
        }
    }
    std::vector<double> fisher(n * n, 0.0);
    kit::SignalCheck rows_done(1u << 8);
    lumenor::core::add_classical_fisher(probabilities, d, n, fisher, [&] { rows_done.step(); });
    return domain::f64_array(fisher).attr("reshape")(n, n);
}

/// The unshifted run and every parameter's pair at ±π/2: (unshifted result, pairs).
kit::Coro fisher_runs(nb::object backend, nb::object builder, nb::object base) {
    nb::object result = co_await run_circuit(backend, builder, base);
    Py_ssize_t n = kit::py_len(base);
    std::vector<Py_ssize_t> all;
    for (Py_ssize_t i = 0; i < n; ++i)
        all.push_back(i);
    // The loss is not needed here: every pair reports a loss of 0.
    nb::object zero = nb::cpp_function([](nb::handle) { return 0.0; });
    // The shift is fixed at π/2 here, whatever shift a gradient computer was given. With the
    // constant loss the gradients of the pairs are all 0 and only their stored results matter.
    nb::object pairs = co_await all_pairs(backend, builder, zero, base, all, domain::half_pi);
    co_return nb::make_tuple(result, pairs);
}

/// Refuses, before any run, a Fisher matrix of `n` parameters when `copies` n × n float64
/// arrays (the most that are held at once) cannot be allocated here.
void require_fisher_memory(Py_ssize_t n, double copies) {
    const std::string side = std::to_string(n);
    // The size is computed in double, so a large n cannot overflow an integer product. For n =
    // 10000 and two copies it is 2·8·10⁸ = 1.6 GB.
    domain::require_memory(copies * 8.0 * (double) n * (double) n,
                           "the " + side + " x " + side + " Fisher information");
}

kit::Coro compute_fisher_matrix(nb::object self, nb::object builder, nb::object parameters) {
    nb::object base = domain::parameter_vector(parameters);
    // The matrix as computed and its array.
    require_fisher_memory(kit::py_len(base), 2);
    // The backend is that of the object itself, while natural_gradients takes the one of its inner
    // gradient computer.
    nb::object runs = co_await fisher_runs(LUMENOR_GET(self, "backend"), builder, base);
    co_return fisher_from(runs[0], runs[1], (size_t) kit::py_len(base));
}

kit::Coro parameter_overlap(nb::object self, nb::object builder, nb::object parameters,
                            Py_ssize_t i, Py_ssize_t j) {
    nb::object base = domain::parameter_vector(parameters);
    Py_ssize_t n = kit::py_len(base);
    // The whole matrix is computed for a single entry, so one call costs as many runs as
    // _compute_fisher_matrix; for several entries, fetch the matrix once.
    nb::object fisher = co_await compute_fisher_matrix(self, builder, base);
    nb::object entry = fisher[nb::make_tuple(index_of(nb::int_(i), n), index_of(nb::int_(j), n))];
    co_return nb::float_(kit::convert::real(entry));
}

kit::Coro natural_gradients(nb::object self, nb::object builder, nb::object loss,
                            nb::object parameters) {
    double start = kit::wall_clock();
    nb::object base = domain::parameter_vector(parameters);
    // Both the shift and the backend come from this inner computer, so changing its `shift`
    // changes how the gradient is made and whether the Fisher runs below are needed.
    nb::object computer = LUMENOR_GET(self, "zelkor");
    double shift = shift_of(computer);
    shift_divisor(shift);
    double regularization = kit::convert::real(LUMENOR_GET(self, "regularization"));
    nb::object backend = LUMENOR_GET(computer, "backend");
    Py_ssize_t n = kit::py_len(base);
    // The matrix, its regularisation term and their sum.
    require_fisher_memory(n, 3);
    std::vector<Py_ssize_t> all;
    for (Py_ssize_t i = 0; i < n; ++i)
        all.push_back(i);
    nb::object pairs = co_await all_pairs(backend, builder, loss, base, all, shift);
    nb::object gradients = domain::zeros_like(base);
    // Starts at 1 to count the unshifted run that is made further down, after the pairs.
    int64_t runs = 1;
    kit::SignalCheck signals;
    for (Py_ssize_t i = 0; i < n; ++i) {
        signals.step();
        nb::handle pair = PyList_GET_ITEM(pairs.ptr(), i);
        domain::set_entry(gradients, i, pair_gradient(pair));
        runs += pair_runs(pair);
    }
    // One run serves twice: its loss becomes function_value, and its probabilities are the p(x) of
    // the Fisher matrix.
    nb::object unshifted = co_await run_circuit(backend, builder, base);
    double value = domain::real_of(loss(unshifted));
    kit::logger().debug("Computed {} gradients with {} circuit executions in {:.2f}ms", n, runs,
                        (kit::wall_clock() - start) * 1000);
    // The gradient's own runs give the Fisher information when they were made at ±π/2.
    if (shift != domain::half_pi) {
        nb::object zero = nb::cpp_function([](nb::handle) { return 0.0; });
        pairs = co_await all_pairs(backend, builder, zero, base, all, domain::half_pi);
        for (Py_ssize_t i = 0; i < n; ++i)
            runs += pair_runs(PyList_GET_ITEM(pairs.ptr(), i));
    }
    nb::object fisher = fisher_from(unshifted, pairs, (size_t) n);
    nb::handle np = domain::numpy();
    // A parameter that does not move the measured distribution gives a row and a column of zeros,
    // which would make the matrix singular; a positive term on the diagonal prevents that. The sum
    // is a new array, hence the third copy in the memory check.
    fisher = fisher + nb::float_(regularization) * np.attr("eye")(n);
    nb::object natural;
    try {
        // Solving the linear system gives the product with the inverse without forming the
        // inverse. For one parameter with F = 0.36 and gradient 0.3 the step is about 0.83, larger
        // than the gradient because the distribution reacts weakly.
        natural = kit::import_cached("numpy.linalg", "solve")(fisher, gradients);
    } catch (nb::python_error &e) {
        // Only numpy's singular-matrix error leads to the fallback; any other Python error is
        // passed on to the caller.
        if (!e.matches(kit::import_cached("numpy.linalg", "LinAlgError")))
            throw;
        kit::logger().warning("Fisher matrix singular, using standard gradients");
        natural = gradients;
    }
    double ms = (kit::wall_clock() - start) * 1000;
    co_return make_result(natural, value, runs, ms);
}

}  // namespace
}  // namespace lumenor::ml

using namespace lumenor::ml;

LUMENOR_MODULE(m) {
    m.doc() = "Parameter-shift, forward-difference and natural gradients of circuit-based losses.";
    nb::handle korvain = kit::import_cached("lumenor.backends.korvain");
    // Re-exported so that these names can also be imported from this module.
    for (const char *name : {"ExecutionResult", "QuantumBackend", "QuantumCircuit"})
        m.attr(name) = korvain.attr(name);
    nb::handle any = kit::import_cached("typing", "Any");

    // The order of these fields is the order in which make_result passes its values.
    gradient_result =
        kit::RecordBuilder(m, "GradientResult")
            .doc(
                "The result of one gradient computation: GradientResult(gradients, function_value, "
                "n_circuit_executions, computation_time_ms).")
            .field("gradients", kit::Kind::any, kit::Default::required, nb::handle(), any)
            .field("function_value", kit::Kind::any, kit::Default::required, nb::handle(),
                   kit::import_cached("builtins", "float"))
            .field("n_circuit_executions", kit::Kind::any, kit::Default::required, nb::handle(),
                   kit::import_cached("builtins", "int"))
            .field("computation_time_ms", kit::Kind::any, kit::Default::required, nb::handle(),
                   kit::import_cached("builtins", "float"))
            .finish();

    using Self = nb::handle;
    kit::ClassBuilder(m, "QuantumGradientComputer")
        .doc("Parameter-shift gradients: each parameter's loss at θᵢ ± shift, divided by "
             "2·sin(shift),\n"
             "which is the exact derivative of a loss of rotation angles for any shift.\n\n"
             "    computer = QuantumGradientComputer(backend)\n"
             "    result = await computer.compute_gradients(build, loss, theta)\n"
             "    result.gradients, result.function_value, result.n_circuit_executions")
        .def("__init__",
             [](Self self, kit::Any<"backend"> backend,
                kit::Float<"shift_amount", domain::half_pi> shift) {
                 LUMENOR_SET(self, "backend", backend.object);
                 // The value is stored unchecked; the gradient methods test it with shift_divisor
                 // before their first run. As they read the attribute on each call, a later
                 // assignment takes effect.
                 LUMENOR_SET(self, "shift", nb::float_(shift.value));
                 LUMENOR_SET(self, "_cache", nb::dict());
             })
        .def(
            "compute_gradients",
            [](Self self, kit::Any<"circuit_builder"> builder, kit::Any<"loss_function"> loss,
               kit::Any<"parameters"> parameters, kit::Any<"frozen_indices", kit::none> frozen) {
                // The coroutine outlives this call, so it is given its own reference to the object
                // instead of the borrowed handle.
                return compute_gradients(nb::borrow(self), builder.object, loss.object,
                                         parameters.object, frozen.object);
            },
            kit::coroutine,
            "The gradient of every non-frozen parameter (their pairs of runs concurrently), then "
            "one "
            "unshifted run for function_value: 2·k + 1 runs. Frozen indices outside 0 … n − 1 are "
            "ignored.")
        .def(
            "_compute_single_gradient",
            [](Self self, kit::Any<"circuit_builder"> builder, kit::Any<"loss_function"> loss,
               kit::Any<"parameters"> parameters, kit::Any<"param_idx"> index) {
                Py_ssize_t i = PyNumber_AsSsize_t(
                    kit::convert::integer(index.object, "param_idx").ptr(), PyExc_IndexError);
                if (i == -1 && PyErr_Occurred())
                    kit::raise_current();
                // The vector is made here because its length is needed to resolve the index; an
                // index out of range is thus reported before any coroutine is created.
                nb::object base = domain::parameter_vector(parameters.object);
                i = index_of(nb::int_(i), kit::py_len(base));
                return single_gradient(LUMENOR_GET(self, "backend"), builder.object, loss.object,
                                       base, i, shift_of(self));
            },
            kit::coroutine, "(gradient, 2): the plus run, then the minus run, of one parameter.")
        .def(
            "compute_gradient_stochastic",
            [](Self self, kit::Any<"circuit_builder"> builder, kit::Any<"loss_function"> loss,
               kit::Any<"parameters"> parameters, kit::Int<"batch_size", 4> batch_size) {
                return compute_gradient_stochastic(nb::borrow(self), builder.object, loss.object,
                                                   parameters.object, batch_size.object);
            },
            kit::coroutine,
            "The gradient of min(batch_size, n) parameters drawn without replacement from numpy's "
            "global "
            "generator, one after another; the others stay 0.")
        .def(
            "compute_hessian_diagonal",
            [](Self self, kit::Any<"circuit_builder"> builder, kit::Any<"loss_function"> loss,
               kit::Any<"parameters"> parameters) {
                return compute_hessian_diagonal(nb::borrow(self), builder.object, loss.object,
                                                parameters.object);
            },
            kit::coroutine,
            "∂²L/∂θᵢ²: the shift rule applied to the shift-rule gradients at θᵢ ± shift (4·n "
            "runs).")
        .def(
            "clear_cache", [](Self self) { LUMENOR_GET(self, "_cache").attr("clear")(); },
            kit::plain, "Empties the (unused) cache dictionary.")
        .finish();

    kit::ClassBuilder(m, "FiniteDifferenceGradient")
        .doc(
            "Forward differences: (L(θ + ε·eᵢ) − L(θ)) / ε for each parameter, after one base run.")
        .def("__init__",
             [](Self self, kit::Any<"backend"> backend, kit::Float<"epsilon", 1e-4> epsilon) {
                 LUMENOR_SET(self, "backend", backend.object);
                 LUMENOR_SET(self, "epsilon", nb::float_(epsilon.value));
             })
        .def(
            "compute_gradients",
            [](Self self, kit::Any<"circuit_builder"> builder, kit::Any<"loss_function"> loss,
               kit::Any<"parameters"> parameters) {
                return forward_differences(nb::borrow(self), builder.object, loss.object,
                                           parameters.object);
            },
            kit::coroutine, "n + 1 runs, one after another; function_value is the base run's loss.")
        .finish();

    // The class is looked up in the module, so its builder above must have finished first. The
    // constructor below captures this object and keeps using it even if the module attribute is
    // replaced later.
    nb::object computer_class = m.attr("QuantumGradientComputer");
    kit::ClassBuilder(m, "NaturalGradientComputer")
        .doc("The parameter-shift gradient premultiplied by (F + regularization·I)⁻¹, F the "
             "classical\n"
             "Fisher information Σₓ ∂ᵢp(x)·∂ⱼp(x)/p(x) of the measured distribution, from the same "
             "runs\n"
             "(the unshifted one and the ±π/2 pairs).")
        .def("__init__",
             [computer_class](Self self, kit::Any<"backend"> backend,
                              kit::Float<"regularization", 1e-8> regularization) {
                 LUMENOR_SET(self, "backend", backend.object);
                 LUMENOR_SET(self, "regularization", nb::float_(regularization.value));
                 // The inner computer is built with its default shift of π/2, which is what lets
                 // the Fisher matrix reuse the gradient's runs.
                 LUMENOR_SET(self, "zelkor", computer_class(backend.object));
             })
        .def(
            "compute_natural_gradients",
            [](Self self, kit::Any<"circuit_builder"> builder, kit::Any<"loss_function"> loss,
               kit::Any<"parameters"> parameters) {
                return natural_gradients(nb::borrow(self), builder.object, loss.object,
                                         parameters.object);
            },
            kit::coroutine,
            "2·n + 1 runs (all counted); a singular matrix falls back to the plain gradient with a "
            "warning.")
        .def(
            "_compute_fisher_matrix",
            [](Self self, kit::Any<"circuit_builder"> builder, kit::Any<"parameters"> parameters) {
                return compute_fisher_matrix(nb::borrow(self), builder.object, parameters.object);
            },
            kit::coroutine,
            "The n × n classical Fisher information before regularisation (2·n + 1 runs).")
        .def(
            "_compute_parameter_overlap",
            [](Self self, kit::Any<"circuit_builder"> builder, kit::Any<"parameters"> parameters,
               kit::Int<"i"> i, kit::Int<"j"> j) {
                return parameter_overlap(nb::borrow(self), builder.object, parameters.object,
                                         (Py_ssize_t) i.clamped(), (Py_ssize_t) j.clamped());
            },
            kit::coroutine, "One entry Fᵢⱼ of the Fisher information.")
        .finish();
}
