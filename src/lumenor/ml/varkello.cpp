// The natural-gradient estimator with a cached metric: central differences of the caller's loss
// of the parameters, every evaluation's circuit run at once, premultiplied by the inverse of a
// regularised metric matrix that is a fixed function of the parameter values.
#include "lumenor/core/digest.hpp"
#include "lumenor/domain/gradients.hpp"
#include "lumenor/kit/kit.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace domain = lumenor::domain;
namespace nb = nanobind;
using namespace nb::literals;

namespace lumenor::ml {
namespace {

// Filled once by the module initialiser and only read afterwards. The functions below build their
// results through it, so nothing here can run before the initialiser has finished.
kit::Record qfim_result;
// A bare handle owns no reference. The initialiser also stores the class as a module attribute,
// and that attribute does hold one.
nb::handle gradient_result;  ///< lumenor.ml.zelkor.GradientResult

/// One evaluation: the circuit of the vector runs (its result unread), then the loss of the vector.
kit::Coro evaluate_loss(nb::object backend, nb::object circuit_fn, nb::object params,
                        nb::object loss_fn, nb::object shots) {
    // The arguments arrive by value, so the coroutine frame holds its own references while it is
    // suspended at the await below.
    nb::object circuit = circuit_fn(params);
    // Awaited before the loss is called, so an exception from the backend ends the evaluation
    // without reaching loss_fn.
    co_await backend.attr("execute_circuit")(circuit, shots);
    co_return loss_fn(params);
}

// Reads the shift from the instance on each call, so a value assigned after construction is
// checked too. Zero would make the divisor 2·delta vanish, and infinity or NaN would spoil every
// shifted vector. A negative shift passes: it swaps the two evaluations and flips the sign of the
// divisor, which leaves the quotient unchanged.
double checked_delta(nb::handle self) {
    double delta = domain::real_attr(self, "parameter_shift_delta");
    if (delta == 0.0 || !std::isfinite(delta))
        kit::raise_value_error("parameter_shift_delta must be a finite non-zero shift, got " +
                               kit::repr(nb::float_(delta)));
    return delta;
}

// Builds the plus and minus evaluations for each parameter, awaits them together and pairs the
// losses up by position. An empty vector gives an empty gradient and a count of 0.
kit::Coro shift_gradient(nb::object self, nb::object circuit_fn, nb::object parameters,
                         nb::object loss_fn, nb::object shots) {
    // Checked before any evaluation is built, so a bad shift costs no circuit run.
    double delta = checked_delta(self);
    nb::object base = domain::parameter_vector(parameters);
    nb::object backend = LUMENOR_GET(self, "backend");
    Py_ssize_t n = kit::py_len(base);
    std::vector<kit::Coro> evaluations;
    evaluations.reserve(2 * (size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Plus first, then minus: parameter i owns slots 2·i and 2·i + 1, and the loop that reads
        // the losses depends on this order. With three parameters, the last pair sits in slots 4
        // and 5.
        evaluations.push_back(
            evaluate_loss(backend, circuit_fn, domain::shifted(base, i, delta), loss_fn, shots));
        evaluations.push_back(
            evaluate_loss(backend, circuit_fn, domain::shifted(base, i, -delta), loss_fn, shots));
    }
    // The evaluations may finish in any order; the code below relies on the losses coming back as
    // a list in the order the evaluations were pushed.
    nb::object losses = co_await kit::gather(std::move(evaluations), "_evaluate_loss");
    std::vector<double> gradient((size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // PyList_GET_ITEM does no checking and returns a borrowed reference; the list held in
        // losses keeps the item alive during the conversion.
        double lp = domain::real_of(nb::handle(PyList_GET_ITEM(losses.ptr(), 2 * i)));
        double lm = domain::real_of(nb::handle(PyList_GET_ITEM(losses.ptr(), 2 * i + 1)));
        // For a loss of θ² at θ = 3 with delta 0.5, lp is 12.25 and lm is 6.25, so the quotient is
        // 6 / 1 = 6, the exact slope.
        gradient[(size_t) i] = (lp - lm) / (2.0 * delta);
    }
    co_return nb::make_tuple(domain::f64_array(gradient), 2 * n);
}

// Hashes the function's name and the vector's length joined by an underscore: a function named
// ansatz with four parameters gives the text "ansatz_4". A callable without a __name__ attribute,
// such as a functools.partial object, has no name to offer here.
std::string cache_key(nb::handle circuit_fn, nb::handle parameters) {
    nb::object name =
        nb::steal(kit::check(PyObject_Str(LUMENOR_GET(circuit_fn, "__name__").ptr())));
    Py_ssize_t n = kit::py_len(parameters);
    nb::object text = nb::str("{}_{}").format(name, n);
    Py_ssize_t size = 0;
    // The buffer belongs to the string object, so text has to outlive the digest call. A null
    // return means the name cannot be encoded as UTF-8, for example because it holds a lone
    // surrogate, and the pending Python error is passed on.
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8)
        kit::raise_current();
    return core::digest::md5_hex(std::string_view(utf8, (size_t) size));
}

/// Diagonal 1 + 0.1·|θᵢ|, off the diagonal 0.1·exp(−|i − j| / n).
nb::object metric(nb::handle parameters) {
    // Converting to float64 first makes tolist yield plain Python floats. The vector must be
    // one-dimensional: the unchecked list macros below need a flat list of numbers.
    nb::object values =
        domain::numpy().attr("asarray")(parameters, "dtype"_a = domain::numpy().attr("float64"));
    nb::object list = values.attr("tolist")();
    size_t n = (size_t) PyList_GET_SIZE(list.ptr());
    std::vector<double> f(n * n, 0.0);
    // For θ = (1, −2) the diagonal becomes 1.1 and 1.2; the sign of a parameter has no effect.
    for (size_t i = 0; i < n; ++i)
        f[i * n + i] =
            1.0 +
            std::fabs(kit::convert::real(nb::handle(PyList_GET_ITEM(list.ptr(), (Py_ssize_t) i)))) *
                0.1;
    // Visits only the pairs above the diagonal and mirrors each value, which keeps the matrix
    // exactly symmetric. With n = 2 the single pair gives 0.1·exp(−0.5), about 0.0607. With n = 0
    // the loop body never runs, so the division by n is not reached.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            double c = std::exp(-(double) (j - i) / (double) n);
            f[i * n + j] = f[j * n + i] = c * 0.1;
        }
    // The buffer was filled row by row, matching the row-major order that reshape uses by default.
    return domain::f64_array(f).attr("reshape")(n, n);
}

// Looks the key up, returns a copy on a hit, and otherwise computes the metric, stores the record
// and trims the cache. With use_qfim_cache off, neither the dictionary nor the two counters are
// touched.
nb::object compute_qfim(nb::handle self, nb::handle circuit_fn, nb::handle parameters) {
    bool use_cache = kit::truthy(LUMENOR_GET(self, "use_qfim_cache"));
    nb::object cache = LUMENOR_GET(self, "qfim_cache");
    std::string key;
    if (use_cache) {
        key = cache_key(circuit_fn, parameters);
        nb::str k(key.c_str());
        // Null stands for both an absent key and a failed lookup, so the error indicator has to be
        // tested to tell them apart.
        PyObject *borrowed = PyDict_GetItemWithError(cache.ptr(), k.ptr());
        if (!borrowed && PyErr_Occurred())
            kit::raise_current();
        if (borrowed) {
            // Held strongly: the counter update and the log line run Python code that may
            // empty the cache.
            nb::object found = nb::borrow(borrowed);
            LUMENOR_SET(self, "cache_hits", LUMENOR_GET(self, "cache_hits") + nb::int_(1));
            kit::logger().debug("QFIM cache hit (key={}...)", key.substr(0, 8));
            // The caller gets its own matrix, so editing it in place leaves the cached one
            // unchanged. The new record reports zero time and zero executions for this call, while
            // the stored record keeps its original figures.
            nb::object copy = LUMENOR_GET(found, "qfim").attr("copy")();
            return qfim_result.make({copy, nb::float_(0.0), nb::int_(0), nb::bool_(true)});
        }
        // Counted before the metric is built, so a computation that raises still registers as a
        // miss.
        LUMENOR_SET(self, "cache_misses", LUMENOR_GET(self, "cache_misses") + nb::int_(1));
    }
    double start = kit::wall_clock();
    Py_ssize_t n = kit::py_len(parameters);
    nb::object f = metric(parameters);
    double ms = (kit::wall_clock() - start) * 1000;
    nb::object result = qfim_result.make({f, nb::float_(ms), nb::int_(n), nb::bool_(false)});
    if (use_cache) {
        nb::str k(cache_key(circuit_fn, parameters).c_str());
        kit::check(PyObject_SetItem(cache.ptr(), k.ptr(), result.ptr()));
        // The size is kept as a Python integer of any magnitude, so it is clamped to 64 bits
        // before the comparison.
        int64_t limit = kit::convert::int64_clamped(
            kit::convert::integer(LUMENOR_GET(self, "cache_size"), "cache_size"));
        // Python dictionaries iterate in insertion order, so the first key is the oldest entry; a
        // hit does not move an entry back in the queue. A limit of zero or less removes the new
        // entry as well, yet result still holds the record for the caller. The loop runs more than
        // once when cache_size was lowered between calls.
        while ((int64_t) nb::len(cache) > std::max<int64_t>(limit, 0)) {
            nb::object first = nb::steal(kit::check(PyObject_GetIter(cache.ptr())));
            // A null here could also mean an exhausted iterator, but the loop condition guarantees
            // at least one entry.
            nb::object oldest = nb::steal(kit::check(PyIter_Next(first.ptr())));
            kit::check(PyObject_DelItem(cache.ptr(), oldest.ptr()));
        }
    }
    kit::logger().debug("QFIM computed: {}×{} matrix, {} executions, {:.2f}ms", n, n, n, ms);
    return result;
}

// Adds the regularization value to the diagonal, then tries the ordinary inverse and falls back to
// the pseudo-inverse only when numpy reports a singular matrix.
nb::object invert(nb::handle self, nb::handle qfim) {
    nb::handle np = domain::numpy();
    Py_ssize_t m = kit::py_len(qfim);
    // For an array the addition allocates a new one, so the matrix passed in, which may be the
    // cached one, is not modified. With the default 0.01, a diagonal entry of 1.1 becomes 1.11.
    nb::object regularised =
        nb::borrow(qfim) +
        nb::float_(domain::real_attr(self, "regularization")) * np.attr("eye")(m);
    try {
        return kit::import_cached("numpy.linalg", "inv")(regularised);
    } catch (nb::python_error &e) {
        // Other exceptions, such as one for a matrix that is not square in shape, are only
        // swallowed if they are LinAlgError; the rest go on to the caller.
        if (!e.matches(kit::import_cached("numpy.linalg", "LinAlgError")))
            throw;
    }
    kit::logger().warning("QFIM inversion failed, using pseudo-inverse");
    return kit::import_cached("numpy.linalg", "pinv")(regularised);
}

// Runs the steps in sequence: the gradient by differences, the metric for the same base vector,
// its regularised inverse, and the product of the two. Only the first step suspends; the others
// run to completion without giving up control.
kit::Coro natural_gradient(nb::object self, nb::object circuit_fn, nb::object parameters,
                           nb::object loss_fn, nb::object shots) {
    double start = kit::wall_clock();
    // The value is discarded because shift_gradient reads it again; checking here rejects a bad
    // shift before the parameters are converted or anything is logged.
    checked_delta(self);
    nb::object base = domain::parameter_vector(parameters);
    Py_ssize_t n = kit::py_len(base);
    kit::logger().debug("Computing natural gradient for {} parameters (shots={})", n, shots);
    nb::object shifted = co_await shift_gradient(self, circuit_fn, base, loss_fn, shots);
    nb::object g = shifted[0];
    nb::object executions = shifted[1];
    nb::object qfim = compute_qfim(self, circuit_fn, base);
    // Goes through the Python attribute, so an override of _invert_qfim in a subclass takes
    // effect. The gradient and the metric are called directly and bypass such overrides.
    nb::object inverse = self.attr("_invert_qfim")(LUMENOR_GET(qfim, "qfim"));
    nb::object natural = kit::import_cached("numpy", "dot")(inverse, g);
    double ms = (kit::wall_clock() - start) * 1000;
    // Only the gradient's evaluations run circuits; the metric's count stays on its own record.
    kit::logger().debug(
        "Natural gradient computed: {} circuit executions, {:.2f}ms, QFIM cache_hit={}", executions,
        ms, LUMENOR_GET(qfim, "cache_hit"));
    // One more loss call at the unshifted point, making 2·n + 1 in all. It receives the caller's
    // own object instead of the converted vector, runs no circuit, and falls outside the measured
    // time.
    nb::object value = loss_fn(parameters);
    co_return gradient_result("gradients"_a = natural, "function_value"_a = value,
                              "n_circuit_executions"_a = executions, "computation_time_ms"_a = ms);
}

}  // namespace
}  // namespace lumenor::ml

using namespace lumenor::ml;

LUMENOR_MODULE(m) {
    m.doc() = "Natural gradients with a cached metric matrix of the parameter values.";
    kit::import_cached("numpy");
    m.attr("QuantumBackend") = kit::import_cached("lumenor.backends.korvain", "QuantumBackend");
    gradient_result = kit::import_cached("lumenor.ml.zelkor", "GradientResult");
    m.attr("GradientResult") = gradient_result;
    nb::handle any = kit::import_cached("typing", "Any");

    // compute_qfim fills the record by position, so the order of these fields must match the order
    // of the values in its make calls.
    qfim_result =
        kit::RecordBuilder(m, "QFIMResult")
            .doc("The metric of one natural-gradient step: QFIMResult(qfim, computation_time_ms, "
                 "n_circuit_executions, cache_hit=False).")
            .field("qfim", kit::Kind::any, kit::Default::required, nb::handle(), any)
            .field("computation_time_ms", kit::Kind::any, kit::Default::required, nb::handle(),
                   kit::import_cached("builtins", "float"))
            .field("n_circuit_executions", kit::Kind::any, kit::Default::required, nb::handle(),
                   kit::import_cached("builtins", "int"))
            .field_default("cache_hit", kit::Kind::any, nb::bool_(false),
                           kit::import_cached("builtins", "bool"))
            .finish();

    using Self = nb::handle;
    // The lambdas mostly forward to the functions above. Those that start a coroutine on the
    // estimator take a strong reference to self, since the coroutine can outlive the call that
    // created it.
    kit::ClassBuilder(m, "NaturalGradientEstimator")
        .doc(
            "The central-difference gradient of loss_fn(θ) (every evaluation's circuit run at "
            "once),\n"
            "premultiplied by (F + regularization·I)⁻¹. F is a fixed function of the parameter "
            "values\n"
            "(diagonal 1 + 0.1·|θᵢ|, off the diagonal 0.1·exp(−|i − j|/n)), cached by the circuit\n"
            "function's name and the parameter count, first in, first out.\n\n"
            "    estimator = NaturalGradientEstimator(backend)\n"
            "    result = await estimator.estimate_natural_gradient(circuit_fn, theta, loss_fn, "
            "shots=1000)")
        .def("__init__",
             [](Self self, kit::Any<"backend"> backend,
                kit::Float<"regularization", 0.01> regularization,
                kit::Int<"cache_size", 100> cache_size,
                kit::Float<"parameter_shift_delta", domain::half_pi> delta,
                kit::Bool<"use_qfim_cache", true> use_cache) {
                 // The settings live as ordinary instance attributes and are read again on each
                 // use, so later assignments take effect. The shift is stored unchecked here and
                 // validated when a gradient is requested.
                 LUMENOR_SET(self, "backend", backend.object);
                 LUMENOR_SET(self, "regularization", nb::float_(regularization.value));
                 LUMENOR_SET(self, "cache_size", cache_size.object);
                 LUMENOR_SET(self, "parameter_shift_delta", nb::float_(delta.value));
                 LUMENOR_SET(self, "use_qfim_cache", nb::bool_(use_cache.value));
                 LUMENOR_SET(self, "qfim_cache", nb::dict());
                 LUMENOR_SET(self, "cache_hits", nb::int_(0));
                 LUMENOR_SET(self, "cache_misses", nb::int_(0));
                 kit::logger().info(
                     "Initialized natural gradient estimator: regularization={}, cache_size={}",
                     nb::float_(regularization.value), cache_size.object);
             })
        .def(
            "estimate_natural_gradient",
            [](Self self, kit::Any<"circuit_fn"> circuit_fn, kit::Any<"parameters"> parameters,
               kit::Any<"loss_fn"> loss_fn, kit::Int<"shots", 1000> shots,
               kit::Any<"batch_x", kit::none>, kit::Any<"batch_y", kit::none>) {
                // batch_x and batch_y are accepted but unnamed, so whatever is passed for them has
                // no influence on the result.
                return natural_gradient(nb::borrow(self), circuit_fn.object, parameters.object,
                                        loss_fn.object, shots.object);
            },
            kit::coroutine,
            "The natural gradient; n_circuit_executions counts the 2·n circuit runs.")
        .def(
            "_parameter_shift_gradient",
            [](Self self, kit::Any<"circuit_fn"> circuit_fn, kit::Any<"parameters"> parameters,
               kit::Any<"loss_fn"> loss_fn, kit::Int<"shots"> shots) {
                return shift_gradient(nb::borrow(self), circuit_fn.object, parameters.object,
                                      loss_fn.object, shots.object);
            },
            kit::coroutine,
            "(gradient, 2·n): (L(θ + δ·eᵢ) − L(θ − δ·eᵢ)) / 2δ, all 2·n evaluations at once.")
        .def(
            "_evaluate_loss",
            [](Self self, kit::Any<"circuit_fn"> circuit_fn, kit::Any<"parameters"> parameters,
               kit::Any<"loss_fn"> loss_fn, kit::Int<"shots"> shots) {
                return evaluate_loss(LUMENOR_GET(self, "backend"), circuit_fn.object,
                                     parameters.object, loss_fn.object, shots.object);
            },
            kit::coroutine, "Runs circuit_fn(parameters), then returns loss_fn(parameters).")
        .def(
            "_compute_qfim",
            [](Self self, kit::Any<"circuit_fn"> circuit_fn, kit::Any<"parameters"> parameters,
               kit::Any<"shots">) {
                // The metric is computed during this call, and the finished record is then wrapped
                // so that callers can await it. The shots argument is ignored.
                nb::object base = domain::parameter_vector(parameters.object);
                return kit::completed(compute_qfim(self, circuit_fn.object, base));
            },
            kit::coroutine, "The metric as a QFIMResult, from the cache when it holds the key.")
        .def(
            "_invert_qfim",
            [](Self self, kit::Any<"qfim"> qfim) { return invert(self, qfim.object); }, kit::plain,
            "inv(qfim + regularization·I), the pseudo-inverse when it is singular.")
        .def(
            "_get_cache_key",
            [](Self, kit::Any<"circuit_fn"> circuit_fn, kit::Any<"parameters"> parameters) {
                return cache_key(circuit_fn.object, parameters.object);
            },
            kit::plain, "MD5 of \"<circuit_fn.__name__>_<n>\" as 32 hexadecimal digits.")
        .def(
            "get_statistics",
            [](Self self) {
                nb::object hits = LUMENOR_GET(self, "cache_hits"),
                           misses = LUMENOR_GET(self, "cache_misses");
                nb::object lookups = hits + misses;
                nb::dict out;
                out["cache_size"] = nb::len(LUMENOR_GET(self, "qfim_cache"));
                out["cache_hits"] = hits;
                out["cache_misses"] = misses;
                // The comparison avoids dividing by zero before the first lookup, where the rate
                // is reported as 0.0. Three hits and one miss give 3 / 4 = 0.75.
                out["cache_hit_rate"] =
                    kit::check(PyObject_RichCompareBool(lookups.ptr(), nb::int_(0).ptr(), Py_GT))
                        ? nb::object(
                              nb::float_(kit::convert::real(hits) / kit::convert::real(lookups)))
                        : nb::object(nb::float_(0.0));
                out["regularization"] = LUMENOR_GET(self, "regularization");
                return out;
            },
            kit::plain, "Cache entries, hits, misses, hit rate and the regularisation.")
        .def(
            "clear_cache",
            [](Self self) {
                // Empties the existing dictionary in place, so a reference to it held elsewhere
                // sees the change as well. The settings are left alone.
                LUMENOR_GET(self, "qfim_cache").attr("clear")();
                LUMENOR_SET(self, "cache_hits", nb::int_(0));
                LUMENOR_SET(self, "cache_misses", nb::int_(0));
            },
            kit::plain, "Empties the cache and zeroes both counters.")
        .finish();
}
