// The trainable kernel and kernel training: TrainableQuantumKernel (a feature map with a
// parameter vector), kernel_loss (alignment, margin, nearest-neighbour accuracy), one-call
// training, a coordinate search, a parameter sweep and a nearest-neighbour score.
#include "lumenor/kit/kit.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace lumenor::kernels {

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

// Fits the parameters of a feature map so that the resulting kernel matrix agrees with class
// labels. TrainableQuantumKernel inherits compute_matrix from QuantumKernel and supplies a feature
// map that reads the kernel's current parameters on each call. The training and sweep functions
// repeat one cycle on a kernel: update_parameters, compute_matrix, then kernel_loss, where larger
// is better. They change the kernel they are given while they run, so each ends by setting the
// parameters it should be left with. The module-level handles are filled when the module loads,
// and the base class must be importable by then.
nb::handle np;
nb::handle minimize;
nb::handle quantum_kernel_cls;
nb::handle target_alignment;
nb::handle trainable_cls;
nb::handle
    closure_body;  ///< feature_map(kernel, x) = kernel.parameterized_feature_map(x, kernel.parameters)

// Compares with == and then takes the truth of the result, so labels should be scalars: numpy
// refuses a truth value for an array of several elements. A NaN label does not equal itself here,
// because no identity shortcut is taken.
bool equal(nb::handle a, nb::handle b) {
    nb::object r = nb::steal(kit::check(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
    return kit::truthy(r);
}

// Uses Python's [] protocol, so lists and numpy arrays both work; for a matrix it gives row i.
nb::object item(nb::handle seq, Py_ssize_t i) {
    nb::object index = nb::int_(i);
    return nb::steal(kit::check(PyObject_GetItem(seq.ptr(), index.ptr())));
}

// Needs an object with a copy method, such as a numpy array or a list; a tuple has none and raises
// AttributeError.
nb::object copy_of(nb::handle v) { return v.attr("copy")(); }

// Dividing C++ doubles by zero would quietly give NaN, so the scores raise Python's error
// themselves. The error must be set before the throw, because python_error picks up the pending
// one.
[[noreturn]] void division_by_zero() {
    PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
    throw nb::python_error();
}

/// The kernel's one-argument feature map: bound to the kernel, so that it reads the map and
/// the parameters at call time and the cycle kernel → map → kernel stays visible to the
/// collector.
nb::object make_feature_map(nb::handle self) {
    // Calling the result with x runs closure_body(self, x).
    return kit::import_cached("types", "MethodType")(closure_body, self);
}

// ---------------------------------------------------------------------------------------------
// kernel_loss

nb::object kernel_loss(nb::handle K, nb::handle y, const std::string &loss_type) {
    // Goes to the other module's kernel_target_alignment, which multiplies labels together, so it
    // needs numeric ones. The other two scores only compare labels for equality.
    if (loss_type == "alignment")
        return nb::handle(target_alignment)(K, y);
    if (loss_type == "margin") {
        // Shapes the labels into a column, so that comparing it with its transpose broadcasts to
        // an n×n table of which pairs share a label.
        nb::object col = np.attr("array")(y).attr("reshape")(-1, 1);
        nb::object n =
            nb::steal(kit::check(PySequence_GetItem(LUMENOR_GET(col, "shape").ptr(), 0)));
        nb::object eq = nb::steal(
            kit::check(PyObject_RichCompare(col.ptr(), LUMENOR_GET(col, "T").ptr(), Py_EQ)));
        // 1.0 for pairs with equal labels, the diagonal included, and 0.0 for the others; 1 - same
        // then selects the rest.
        nb::object same = eq.attr("astype")(kit::import_cached("builtins", "float"));
        nb::object a = np.attr("sum")(nb::handle(K) * same);
        nb::object b = np.attr("sum")(nb::handle(K) * (nb::int_(1) - same));
        // Both sums are divided by n², not by their own number of pairs. For K = [[1, 0.2], [0.2,
        // 1]] with two different labels, a = 2 and b = 0.4, so the score is 1.6 / 4 = 0.4.
        return (a - b) / (n * n);
    }
    if (loss_type == "accuracy") {
        Py_ssize_t n = nb::len(y);
        int64_t correct = 0;
        nb::object minus_inf = nb::float_(-std::numeric_limits<double>::infinity());
        for (Py_ssize_t i = 0; i < n; ++i) {
            // Copied because the next step overwrites an entry, and with a numpy matrix the row
            // would be a view into the caller's K.
            nb::object row = copy_of(item(K, i));
            nb::object index = nb::int_(i);
            // Keeps a point from being its own nearest neighbour, as a kernel's diagonal is
            // normally its largest value. The row must be of a floating type to hold minus
            // infinity.
            kit::check(PyObject_SetItem(row.ptr(), index.ptr(), minus_inf.ptr()));
            // On a tie argmax returns the lowest index. A single point has only its masked entry
            // to choose, so it matches itself and scores 1.0.
            nb::object nearest = np.attr("argmax")(row);
            nb::object other = nb::steal(kit::check(PyObject_GetItem(y.ptr(), nearest.ptr())));
            if (equal(item(y, i), other))
                ++correct;
        }
        if (n == 0)
            division_by_zero();
        return nb::float_(double(correct) / double(n));
    }
    // Reached only once a score is asked for, so train reports an unknown name after its first
    // matrix has been computed.
    kit::raise_value_error("Unknown loss type: " + loss_type);
}

// ---------------------------------------------------------------------------------------------
// TrainableQuantumKernel

void update_parameters(nb::handle self, nb::handle new_parameters) {
    // Copied so that a caller who later changes the array in place, as an optimiser may do with
    // its trial point, does not alter the kernel.
    LUMENOR_SET(self, "parameters", copy_of(new_parameters));
    LUMENOR_SET(self, "feature_map", make_feature_map(self));
    // Anything stored there would belong to the previous parameters.
    LUMENOR_GET(self, "_kernel_cache").attr("clear")();
}

// Wraps the update, matrix and score cycle in a Python function and gives it to scipy. Each
// evaluation moves this same kernel to the trial parameters, so an exception on the way leaves it
// on the last trial.
nb::object train(nb::handle self, nb::handle X, nb::handle y, nb::object loss_fn, int64_t max_iter,
                 nb::object method) {
    std::string loss = nb::cast<std::string>(loss_fn);
    // Owning references for the closure to capture, because plain handles would not keep the
    // objects alive while scipy calls back.
    nb::object kernel = nb::borrow(self), Xs = nb::borrow(X), ys = nb::borrow(y);
    nb::object objective =
        kit::function<false>("objective", "TrainableQuantumKernel.train.<locals>.objective",
                             kit::module_path, [kernel, Xs, ys, loss](kit::Any<"params"> params) {
                                 // Both calls go through attributes, so a subclass that overrides
                                 // either method is respected.
                                 kernel.attr("update_parameters")(params.object);
                                 nb::object K = kernel.attr("compute_matrix")(Xs);
                                 nb::object score = kernel_loss(K, ys, loss);
                                 // scipy minimises, while a larger score is better.
                                 return nb::steal(kit::check(PyNumber_Negative(score.ptr())));
                             });
    nb::dict options;
    options["maxiter"] = max_iter;
    // Starts from the parameters the kernel holds now, so a second call to train continues from
    // the first one's result.
    nb::object result = nb::handle(minimize)(objective, LUMENOR_GET(self, "parameters"),
                                             "method"_a = method, "options"_a = options);
    // Gives up this function's reference to the closure, which holds the kernel and the training
    // data.
    objective.reset();
    nb::object x = LUMENOR_GET(result, "x");
    // The last point evaluated need not be the one scipy returns, so the kernel is moved to the
    // result explicitly.
    self.attr("update_parameters")(x);
    nb::dict out;
    out["final_parameters"] = x;
    // Undoes the sign change of the objective: a minimum of -0.8 is reported as a score of 0.8.
    out["final_loss"] = nb::steal(kit::check(PyNumber_Negative(LUMENOR_GET(result, "fun").ptr())));
    out["n_evaluations"] = LUMENOR_GET(result, "nfev");
    out["success"] = LUMENOR_GET(result, "success");
    return out;
}

// ---------------------------------------------------------------------------------------------
// Drivers

nb::object gradient_free(nb::handle X, nb::handle y, nb::handle kernel, int64_t n_iterations,
                         double step_size) {
    // Works on a copy and needs only get_parameters, update_parameters and compute_matrix, so
    // other kernels offering these will do.
    nb::object params = kernel.attr("get_parameters")();
    nb::object step = nb::float_(step_size);
    for (int64_t it = 0; it < n_iterations; ++it) {
        nb::object K = kernel.attr("compute_matrix")(X);
        // The score to beat in this iteration, taken at the unmoved parameters. With 3 parameters
        // an iteration computes 1 + 2 * 3 = 7 matrices.
        nb::object best_loss = kernel_loss(K, y, "alignment");
        // Stays the choice when no move improves the score.
        nb::object best_params = copy_of(params);
        Py_ssize_t d = nb::len(params);
        for (Py_ssize_t i = 0; i < d; ++i) {
            for (int sign : {+1, -1}) {
                // Each candidate starts from params, not from the best so far, so an iteration
                // changes at most one coordinate. From [0.5, 1.0] with step 0.1 it tries [0.6,
                // 1.0], [0.4, 1.0], [0.5, 1.1] and [0.5, 0.9].
                nb::object candidate = copy_of(params);
                nb::object index = nb::int_(i);
                nb::object cur =
                    nb::steal(kit::check(PyObject_GetItem(candidate.ptr(), index.ptr())));
                nb::object moved =
                    nb::steal(kit::check(sign > 0 ? PyNumber_Add(cur.ptr(), step.ptr())
                                                  : PyNumber_Subtract(cur.ptr(), step.ptr())));
                // The parameters should be floating-point: an integer numpy array would store 1.1
                // as 1.
                kit::check(PyObject_SetItem(candidate.ptr(), index.ptr(), moved.ptr()));
                kernel.attr("update_parameters")(candidate);
                nb::object loss = kernel_loss(kernel.attr("compute_matrix")(X), y, "alignment");
                // Strictly greater, so on a tie the earlier candidate or the unmoved point stays.
                // A NaN score does not replace the best.
                if (kit::check(PyObject_RichCompareBool(loss.ptr(), best_loss.ptr(), Py_GT))) {
                    best_loss = loss;
                    best_params = candidate;
                }
            }
        }
        params = best_params;
        // The kernel still holds the last candidate tried, so it is moved to the chosen one before
        // the next baseline or the return.
        kernel.attr("update_parameters")(params);
    }
    return params;
}

nb::object svm_score(nb::handle K_test, nb::handle y_train, nb::handle y_test) {
    Py_ssize_t n = nb::len(y_test);
    int64_t correct = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Row i holds one test point's similarity to each training point, so columns must follow
        // the order of y_train. For [0.2, 0.9, 0.4] the prediction is y_train[1]. No entry is
        // masked here, unlike in the accuracy score, as the rows are test points and the columns
        // training points.
        nb::object nearest = np.attr("argmax")(item(K_test, i));
        nb::object predicted =
            nb::steal(kit::check(PyObject_GetItem(y_train.ptr(), nearest.ptr())));
        if (equal(predicted, item(y_test, i)))
            ++correct;
    }
    // With no test points the loop does nothing, and this raises ZeroDivisionError instead of
    // returning a score.
    if (n == 0)
        division_by_zero();
    return nb::float_(double(correct) / double(n));
}

// Sweeps one parameter over the given values while the others keep their saved values. The range
// needs a length as well as iteration, since the result array is sized first.
nb::object sensitivity(nb::handle X, nb::handle y, nb::handle kernel, nb::handle param_idx,
                       nb::handle range) {
    nb::object saved = kernel.attr("get_parameters")();
    nb::object losses = np.attr("zeros")(nb::len(range));
    Py_ssize_t i = 0;
    for (nb::handle value : range) {
        // Each value is set on a fresh copy of the saved parameters, which therefore stay intact
        // for the restore after the loop.
        nb::object p = copy_of(saved);
        kit::check(PyObject_SetItem(p.ptr(), param_idx.ptr(), value.ptr()));
        kernel.attr("update_parameters")(p);
        nb::object loss = kernel_loss(kernel.attr("compute_matrix")(X), y, "alignment");
        nb::object index = nb::int_(i++);
        kit::check(PyObject_SetItem(losses.ptr(), index.ptr(), loss.ptr()));
    }
    kernel.attr("update_parameters")(saved);
    return losses;
}

}  // namespace lumenor::kernels

using namespace lumenor::kernels;

LUMENOR_MODULE(m) {
    m.doc() = "The trainable quantum kernel, kernel scores and kernel training.";
    np = kit::import_cached("numpy");
    minimize = kit::import_cached("scipy.optimize", "minimize");
    kit::import_cached("lumenor.core", "UnifiedCircuit");
    quantum_kernel_cls = kit::import_cached("lumenor.kernels.kestromir", "QuantumKernel");
    target_alignment = kit::import_cached("lumenor.kernels.kestromir", "kernel_target_alignment");
    // Both attributes are read when a point is mapped, so the map follows the kernel's current
    // parameters. The reference is released and not dropped, because the handle is used by each
    // kernel created later.
    closure_body =
        kit::function<false>("feature_map", "TrainableQuantumKernel.feature_map", kit::module_path,
                             [](kit::Any<"kernel"> kernel, kit::Any<"x"> x) {
                                 nb::object map =
                                     LUMENOR_GET(kernel.object, "parameterized_feature_map");
                                 return map(x.object, LUMENOR_GET(kernel.object, "parameters"));
                             })
            .release();

    nb::object cls =
        kit::ClassBuilder(m, "TrainableQuantumKernel", nb::make_tuple(quantum_kernel_cls))
            .doc("Quantum kernel whose feature map takes trainable parameters.\n\n"
                 "    TrainableQuantumKernel(parameterized_feature_map, initial_parameters, "
                 "n_qubits=None)\n\n"
                 "feature_map(x) is parameterized_feature_map(x, parameters) with the parameters "
                 "of the\n"
                 "moment; train fits them with scipy's minimiser to maximise a kernel_loss score.")
            .def("__init__",
                 [](nb::handle self, kit::Any<"parameterized_feature_map"> pfm,
                    kit::Any<"initial_parameters"> initial,
                    kit::Int<"n_qubits", kit::none> n_qubits) {
                     LUMENOR_SET(self, "parameterized_feature_map", pfm.object);
                     // Copied for the same reason as in update_parameters; initial_parameters must
                     // therefore have a copy method too.
                     LUMENOR_SET(self, "parameters", copy_of(initial.object));
                     LUMENOR_SET(self, "n_qubits", n_qubits.object);
                     LUMENOR_SET(self, "_kernel_cache", nb::dict());
                     nb::object fm = make_feature_map(self);
                     LUMENOR_SET(self, "feature_map", fm);
                     // The base initialiser stores the same feature map and n_qubits again and
                     // puts a new empty dictionary in _kernel_cache.
                     nb::handle(quantum_kernel_cls).attr("__init__")(self, fm, n_qubits.object);
                 })
            .def(
                "update_parameters",
                [](nb::handle self, kit::Any<"new_parameters"> p) { update_parameters(self, p); },
                kit::plain,
                "Sets a copy of new_parameters; a fresh feature map; empties _kernel_cache.")
            .def(
                "train",
                [](nb::handle self, kit::Any<"X_train"> X, kit::Any<"y_train"> y,
                   kit::Str<"loss_fn", "alignment"_fs> loss_fn, kit::Int<"max_iter", 100> max_iter,
                   kit::Str<"method", "COBYLA"_fs> method) {
                    return train(self, X, y, loss_fn.object, max_iter.value(), method.object);
                },
                kit::plain,
                "Maximises kernel_loss(compute_matrix(X_train), y_train, loss_fn) with\n"
                "scipy.optimize.minimize from the current parameters; the kernel ends on the "
                "result.")
            .def(
                "get_parameters",
                [](nb::handle self) { return copy_of(LUMENOR_GET(self, "parameters")); },
                kit::plain, "A copy of the current parameters.")
            .finish();
    // Keeps the class reference alive for optimize_kernel_parameters, which creates its kernels
    // through this handle.
    trainable_cls = cls.release();

    kit::def(
        m, "kernel_loss",
        [](kit::Any<"K"> K, kit::Any<"y"> y, kit::Str<"loss_type", "alignment"_fs> t) {
            return kernel_loss(K, y, t.value());
        },
        kit::plain,
        "A larger-is-better score of K against labels: \"alignment\" (kernel-target alignment),\n"
        "\"margin\" (mean same-class minus different-class similarity) or \"accuracy\"\n"
        "(leave-one-out nearest neighbour in kernel space).");
    kit::def(
        m, "optimize_kernel_parameters",
        [](kit::Any<"X"> X, kit::Any<"y"> y, kit::Any<"parameterized_feature_map"> pfm,
           kit::Any<"initial_parameters"> initial, kit::Str<"loss_fn", "alignment"_fs> loss_fn,
           kit::Int<"max_iter", 100> max_iter) {
            // n_qubits is left at None, so the first circuit computed sets it.
            nb::object kernel = nb::handle(trainable_cls)(pfm.object, initial.object);
            nb::object r =
                kernel.attr("train")(X.object, y.object, loss_fn.object, max_iter.object);
            // Of the four entries train returns, the evaluation count and the success flag are
            // left out, as is the trained kernel.
            return nb::make_tuple(r["final_parameters"], r["final_loss"]);
        },
        kit::plain,
        "Trains a new TrainableQuantumKernel; returns (final parameters, final score).");
    kit::def(
        m, "gradient_free_optimization",
        [](kit::Any<"X"> X, kit::Any<"y"> y, kit::Any<"kernel"> kernel,
           kit::Int<"n_iterations", 50> n, kit::Float<"step_size", 0.1> step) {
            return gradient_free(X, y, kernel, n.value(), step.value);
        },
        kit::plain,
        "Coordinate search: each iteration moves the one parameter whose ±step_size move raises "
        "the\n"
        "alignment most (strictly), or none; returns the final parameters.");
    kit::def(
        m, "kestromir_svm_score",
        [](kit::Any<"K_train">, kit::Any<"K_test"> K_test, kit::Any<"y_train"> y_train,
           kit::Any<"y_test"> y_test) { return svm_score(K_test, y_train, y_test); },
        kit::plain,
        "Nearest-neighbour accuracy in kernel space: each test point takes the label of the "
        "training\n"
        "point with the largest entry in its row of K_test. No support vector machine is fitted "
        "and\n"
        "K_train is not used.");
    kit::def(
        m, "kernel_parameter_sensitivity",
        [](kit::Any<"X"> X, kit::Any<"y"> y, kit::Any<"kernel"> kernel, kit::Int<"param_idx"> idx,
           kit::Any<"param_range"> range) { return sensitivity(X, y, kernel, idx.object, range); },
        kit::plain,
        "The alignment for each value of one parameter; the kernel's parameters are restored.");
}
