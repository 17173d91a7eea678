// A generic hybrid optimisation loop: update rules (gradient descent, momentum, Adam), a
// convergence test, the loop that drives a caller's loss and gradient functions, and the
// one-call run_yandrove.
//
// A step on float64 arrays of one shape is computed in a single native pass with numpy's
// element-wise arithmetic; any other operands go through numpy's own operators.
#include "lumenor/kit/kit.hpp"
#include "lumenor/kit/ndarray.hpp"

#include <nanobind/ndarray.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace lumenor::workflows::yandrove {

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

// Set during module initialisation, before Python code can call into the functions that use them.
nb::handle np;
nb::handle ndarray_type;
// The classes serve two purposes: building default objects, and the exact type comparison that
// lets run_loop call native code directly.
nb::handle update_cls, checker_cls, loop_cls;

// Shared by the native and the numpy branches, so both apply the same rule. The ParameterUpdate
// docstring repeats the values and has to change with them.
constexpr double beta = 0.9, beta1 = 0.9, beta2 = 0.999, epsilon = 1e-8;
// The offset on each side of a point; the two evaluations are therefore 2e-6 apart, which is the
// divisor used in central_differences.
constexpr double central_step = 1e-6;

// ---------------------------------------------------------------------------------------------
// Native steps

using Array = nb::ndarray<double, nb::c_contig, nb::device::cpu>;

/// A float64 C-contiguous exact numpy array (taken as it is, never converted), or none.
std::optional<Array> float_array(nb::handle v) {
    // Subclasses of ndarray are turned away because they may redefine the operators that the
    // native loops replace. The false passed to try_cast forbids conversion, so integer, float32
    // or strided arrays also give none and take the numpy route.
    if (v.is_none() || (PyObject *) Py_TYPE(v.ptr()) != ndarray_type.ptr())
        return std::nullopt;
    Array a;
    if (!nb::try_cast<Array>(v, a, false))
        return std::nullopt;
    return a;
}

// Demands identical shapes and does no broadcasting: (3,) and (1, 3) differ here, and such a pair
// is left to numpy's rules.
bool same_shape(const Array &a, const Array &b) {
    if (a.ndim() != b.ndim())
        return false;
    for (size_t d = 0; d < a.ndim(); ++d)
        if (a.shape(d) != b.shape(d))
            return false;
    return true;
}

/// A new float64 array of `like`'s shape, with a pointer to its data.
nb::handle empty_like;

// empty_like leaves the memory uninitialised, so the caller must write each element. The pointer
// is valid only while the returned object lives, which is why the two travel together.
std::pair<nb::object, double *> new_like(nb::handle like) {
    nb::object out = nb::steal(kit::check(PyObject_CallOneArg(empty_like.ptr(), like.ptr())));
    Array a = nb::cast<Array>(out);
    return {out, a.data()};
}

// ---------------------------------------------------------------------------------------------
// ParameterUpdate

nb::object zeros_like(nb::handle v) { return np.attr("zeros_like")(v); }

// Performs one step of the rule named by the method attribute and returns a new object. The rule's
// state lives on the instance and is replaced there, so the steps of one run must go through the
// same instance. Each rule has a native loop and a numpy branch that must stay equivalent.
nb::object update(nb::handle self, nb::handle params, nb::handle grads) {
    nb::object method = LUMENOR_GET(self, "method");
    // An exact str is compared directly with ASCII text; any other object is asked through Python
    // equality, which may run its own code and may fail.
    const bool text = PyUnicode_CheckExact(method.ptr());
    auto is = [&](const char *name) {
        if (text)
            return PyUnicode_CompareWithASCIIString(method.ptr(), name) == 0;
        nb::object s = nb::str(name);
        return kit::check(PyObject_RichCompareBool(method.ptr(), s.ptr(), Py_EQ)) == 1;
    };
    nb::object lr = LUMENOR_GET(self, "learning_rate");
    const bool lr_float = PyFloat_CheckExact(lr.ptr());
    // Both views are optional, and the native flag tests them before looking through them. A
    // learning rate that is not an exact float, such as an int assigned from Python, also rules
    // out the native path.
    auto p = float_array(params);
    auto g = float_array(grads);
    // (numpy's operators give a 0-d operand's result as a scalar: those go through numpy)
    const bool native = lr_float && p && g && p->ndim() > 0 && same_shape(*p, *g);
    // The 0.0 is a filler for a rate that is not an exact float; native is then false and no loop
    // reads it.
    const double rate = lr_float ? PyFloat_AS_DOUBLE(lr.ptr()) : 0.0;

    if (is("gradient_descent")) {
        if (grads.is_none())
            kit::raise_value_error("Gradient descent requires gradients");
        if (native) {
            auto [out, o] = new_like(params);
            // Element by element: with p = 1.0, g = 0.5 and a rate of 0.1 the new value is 0.95.
            const double *pp = p->data(), *gg = g->data();
            for (size_t i = 0, n = p->size(); i < n; ++i)
                o[i] = pp[i] - rate * gg[i];
            return out;
        }
        // Takes the remaining operand types, where numpy decides on broadcasting, the result's
        // dtype and any error.
        return nb::handle(params) - lr * nb::handle(grads);
    }
    if (is("momentum")) {
        if (grads.is_none())
            kit::raise_value_error("Momentum requires gradients");
        // The velocity starts as zeros at the first step, because the parameters' shape is not
        // known before then. It is created after the gradient test, so a missing gradient leaves
        // the state alone.
        if (LUMENOR_GET(self, "velocity").is_none())
            LUMENOR_SET(self, "velocity", zeros_like(params));
        nb::object velocity = LUMENOR_GET(self, "velocity");
        auto v = float_array(velocity);
        // The stored velocity can have another shape if the updater last served other parameters
        // without a reset; numpy then broadcasts or raises.
        if (native && v && same_shape(*v, *p)) {
            auto [nv, vo] = new_like(params);
            auto [out, o] = new_like(params);
            const double *pp = p->data(), *gg = g->data(), *vv = v->data();
            for (size_t i = 0, n = p->size(); i < n; ++i) {
                // With zero velocity, g = 1, p = 1 and a rate of 0.1, the velocity becomes 0.1 and
                // the parameter 0.99. The same gradient again gives a velocity of 0.19.
                vo[i] = beta * vv[i] + (1 - beta) * gg[i];
                o[i] = pp[i] - rate * vo[i];
            }
            // The new velocity is a separate array stored once complete, so an array read from the
            // attribute earlier keeps its values.
            LUMENOR_SET(self, "velocity", nv);
            return out;
        }
        nb::object nv = nb::float_(beta) * velocity + nb::float_(1 - beta) * nb::handle(grads);
        LUMENOR_SET(self, "velocity", nv);
        return nb::handle(params) - lr * nv;
    }
    if (is("adam")) {
        if (grads.is_none())
            kit::raise_value_error("Adam requires gradients");
        // Testing m alone is enough here, since this branch and reset_update set m and v together.
        if (LUMENOR_GET(self, "m").is_none()) {
            LUMENOR_SET(self, "m", zeros_like(params));
            LUMENOR_SET(self, "v", zeros_like(params));
        }
        // The counter goes up before it is used, so the first step has t = 1. At t = 0 both
        // corrections would be 1 - 1 = 0 and the divisions below would fail.
        nb::object t_obj =
            nb::steal(kit::check(PyNumber_Add(LUMENOR_GET(self, "t").ptr(), nb::int_(1).ptr())));
        LUMENOR_SET(self, "t", t_obj);
        nb::object m_obj = LUMENOR_GET(self, "m"), v_obj = LUMENOR_GET(self, "v");
        // 1 - beta**t, as the interpreter's float power gives it
        nb::object b1t =
            nb::steal(kit::check(PyNumber_Power(nb::float_(beta1).ptr(), t_obj.ptr(), Py_None)));
        nb::object b2t =
            nb::steal(kit::check(PyNumber_Power(nb::float_(beta2).ptr(), t_obj.ptr(), Py_None)));
        // These corrections undo the pull of the zero start: at t = 1 they are about 0.1 and
        // 0.001, and both approach 1 as t grows.
        nb::object c1 = nb::steal(kit::check(PyNumber_Subtract(nb::int_(1).ptr(), b1t.ptr())));
        nb::object c2 = nb::steal(kit::check(PyNumber_Subtract(nb::int_(1).ptr(), b2t.ptr())));
        auto m = float_array(m_obj), v = float_array(v_obj);
        // Besides matching shapes, the native loop needs corrections that are exact floats; a t of
        // an unusual type can yield something else, which the numpy branch handles.
        if (native && m && v && same_shape(*m, *p) && same_shape(*v, *p) &&
            PyFloat_CheckExact(c1.ptr()) && PyFloat_CheckExact(c2.ptr())) {
            const double d1 = PyFloat_AS_DOUBLE(c1.ptr()), d2 = PyFloat_AS_DOUBLE(c2.ptr());
            auto [nm, mo] = new_like(params);
            auto [nv, vo] = new_like(params);
            auto [out, o] = new_like(params);
            const double *pp = p->data(), *gg = g->data(), *mm = m->data(), *vv = v->data();
            for (size_t i = 0, n = p->size(); i < n; ++i) {
                const double gi = gg[i];
                // For a first step with g = 2, m becomes 0.2 and v 0.004; dividing by 0.1 and
                // 0.001 gives 2 and 4. The step is rate * 2 / (2 + 1e-8), close to the rate itself
                // whatever the gradient's size.
                mo[i] = beta1 * mm[i] + (1 - beta1) * gi;
                vo[i] = beta2 * vv[i] + (1 - beta2) * (gi * gi);
                const double m_hat = mo[i] / d1, v_hat = vo[i] / d2;
                // Epsilon is added after the square root and keeps the divisor above zero: an
                // element whose gradients have all been 0 moves by 0 / 1e-8 = 0. The rate
                // multiplies m_hat before the division, as in the numpy branch, so rounding
                // follows the same order.
                o[i] = pp[i] - (rate * m_hat) / (std::sqrt(v_hat) + epsilon);
            }
            LUMENOR_SET(self, "m", nm);
            LUMENOR_SET(self, "v", nv);
            return out;
        }
        // The same formulas through Python operators. Keep their order aligned with the native
        // loop, or results would depend on the operand types.
        nb::handle g_h = grads;
        nb::object nm = nb::float_(beta1) * m_obj + nb::float_(1 - beta1) * g_h;
        nb::object sq =
            nb::steal(kit::check(PyNumber_Power(g_h.ptr(), nb::int_(2).ptr(), Py_None)));
        nb::object nv = nb::float_(beta2) * v_obj + nb::float_(1 - beta2) * sq;
        LUMENOR_SET(self, "m", nm);
        LUMENOR_SET(self, "v", nv);
        nb::object m_hat = nb::steal(kit::check(PyNumber_TrueDivide(nm.ptr(), c1.ptr())));
        nb::object v_hat = nb::steal(kit::check(PyNumber_TrueDivide(nv.ptr(), c2.ptr())));
        nb::object denom = np.attr("sqrt")(v_hat) + nb::float_(epsilon);
        nb::object step =
            nb::steal(kit::check(PyNumber_TrueDivide((lr * m_hat).ptr(), denom.ptr())));
        return nb::handle(params) - step;
    }
    // Reached when no name matched. The comparison is case-sensitive, so "Adam" ends up here, and
    // it does so at the first update because the constructor accepts any string.
    kit::raise_value_error("Unknown update method: " + kit::str(method));
}

// None tells the next update to allocate fresh zeros in the shape it is given, and t = 0 restarts
// Adam's corrections. The learning rate and method are kept.
void reset_update(nb::handle self) {
    LUMENOR_SET(self, "velocity", nb::none());
    LUMENOR_SET(self, "m", nb::none());
    LUMENOR_SET(self, "v", nb::none());
    LUMENOR_SET(self, "t", nb::int_(0));
}

// ---------------------------------------------------------------------------------------------
// ConvergenceChecker

double attr_double(nb::handle self, PyObject *name) {
    // Read from the instance each time, so a limit changed from Python applies at the next check.
    nb::object v = nb::steal(kit::check(PyObject_GetAttr(self.ptr(), name)));
    return kit::convert::real(v);
}

// Records the loss and updates the counter before any test can return, so the state is complete
// even on the stopping call. The tests then run in order: patience, gradient norm, change between
// the last two losses.
bool check(nb::handle self, double loss, nb::handle gradients) {
    nb::object history = LUMENOR_GET(self, "loss_history");
    nb::object value = nb::float_(loss);
    if (PyList_CheckExact(history.ptr()))
        kit::check(PyList_Append(history.ptr(), value.ptr()));
    else
        history.attr("append")(value);
    const double tolerance = attr_double(self, LUMENOR_INTERN("tolerance"));
    const double best = attr_double(self, LUMENOR_INTERN("best_loss"));
    // An improvement has to exceed the tolerance. With best 1.0 and tolerance 0.1, a loss of 0.95
    // counts as none and best stays 1.0, so a later 0.89 still qualifies. A NaN loss fails the
    // comparison and adds to the counter.
    if (loss < best - tolerance) {
        LUMENOR_SET(self, "best_loss", nb::float_(loss));
        LUMENOR_SET(self, "no_improvement_count", nb::int_(0));
    } else {
        nb::object count = LUMENOR_GET(self, "no_improvement_count");
        LUMENOR_SET(self, "no_improvement_count",
                    nb::steal(kit::check(PyNumber_Add(count.ptr(), nb::int_(1).ptr()))));
    }
    nb::object count = LUMENOR_GET(self, "no_improvement_count");
    nb::object patience = LUMENOR_GET(self, "patience");
    // The count is of consecutive checks, as an improvement sets it to 0. With patience 10 the
    // tenth check in a row without one stops; patience 0 stops at the first check, whatever the
    // loss.
    if (kit::check(PyObject_RichCompareBool(count.ptr(), patience.ptr(), Py_GE)))
        return true;
    // Needs both the flag and actual gradients. numpy's default norm is the root of the summed
    // squares of the entries.
    if (kit::truthy(LUMENOR_GET(self, "check_gradient")) && !gradients.is_none()) {
        nb::object norm = np.attr("linalg").attr("norm")(gradients);
        if (kit::convert::real(norm) < tolerance)
            return true;
    }
    const Py_ssize_t n = kit::py_len(history);
    // The loss just appended is the last entry, so a first check has nothing to compare with. The
    // absolute difference makes a small rise stop too: 0.5 followed by 0.5000005 differs by 5e-7,
    // below a tolerance of 1e-6.
    if (n >= 2) {
        nb::object last = nb::steal(kit::check(PySequence_GetItem(history.ptr(), n - 1)));
        nb::object before = nb::steal(kit::check(PySequence_GetItem(history.ptr(), n - 2)));
        double change = std::fabs(kit::convert::real(last) - kit::convert::real(before));
        if (change < tolerance)
            return true;
    }
    return false;
}

void reset_checker(nb::handle self) {
    // Infinity makes any finite first loss an improvement, given a finite tolerance.
    LUMENOR_SET(self, "best_loss", nb::float_(std::numeric_limits<double>::infinity()));
    LUMENOR_SET(self, "no_improvement_count", nb::int_(0));
    // A new list is assigned instead of emptying the old one, so a history fetched before the
    // reset keeps its entries.
    LUMENOR_SET(self, "loss_history", nb::list());
}

// ---------------------------------------------------------------------------------------------
// OptimizationLoop

nb::object call1(nb::handle f, nb::handle x) {
    return nb::steal(kit::check(PyObject_CallOneArg(f.ptr(), x.ptr())));
}

kit::OwnMethod check_method, update_method;  ///< the classes' own methods

/// Whether `obj` is an instance of exactly `cls` whose method is the class's own (no instance
/// attribute in the way), so that calling the native code is calling the method.
bool own_method(nb::handle obj, nb::handle cls, const kit::OwnMethod &method) {
    // A subclass or a patched instance fails this test and is called through Python, so its
    // override is respected.
    return (PyObject *) Py_TYPE(obj.ptr()) == cls.ptr() && method.is_own(obj);
}

// Each iteration evaluates the loss, then the gradient, then the checker, and only then updates
// and calls back. A stop therefore returns the parameters that gave the last loss, while running
// to the limit returns parameters one update past it. The updater and checker are not reset here,
// so a second run continues from their state.
nb::object run_loop(nb::handle self, nb::handle initial, nb::handle gradient_function,
                    nb::handle callback) {
    // Works from a copy, so the caller's starting values are not the object handed to the loss
    // function. The initial value must have a copy method.
    nb::object params = initial.attr("copy")();
    nb::list history;
    // PyNumber_Index accepts integers only; a float limit raises TypeError. With a limit of zero
    // or less the loop is skipped and the result has an empty history and a loss of None.
    const int64_t max_it = kit::convert::int64_clamped(
        nb::steal(kit::check(PyNumber_Index(LUMENOR_GET(self, "max_iterations").ptr()))));
    bool stopped = false;
    int64_t ended = -1;
    static PyObject *gradients_kw = kit::check(Py_BuildValue("(s)", "gradients"));
    for (int64_t it = 0; it < max_it; ++it) {
        nb::object loss = call1(LUMENOR_GET(self, "loss_function"), params);
        history.append(loss);
        // Computed before the checker is asked, because the norm test may need it; the stopping
        // iteration thus costs a gradient too. With no gradient function, None is passed on, and
        // the built-in rules reject it.
        nb::object grads =
            gradient_function.is_none() ? nb::none() : call1(gradient_function, params);
        nb::object checker = LUMENOR_GET(self, "convergence_checker");
        bool stop;
        // The direct call leaves out the parameters because the class's own check ignores them.
        // Other checkers receive the loss object unconverted, along with the parameters.
        if (own_method(checker, checker_cls, check_method))
            stop = check(checker, kit::convert::real(loss), grads);
        else
            stop = kit::truthy(checker.attr("check")(loss, params, grads));
        if (stop) {
            stopped = true;
            ended = it;
            break;
        }
        nb::object updater = LUMENOR_GET(self, "parameter_updater");
        if (own_method(updater, update_cls, update_method)) {
            params = update(updater, params, grads);
        } else {
            nb::object method = LUMENOR_GET(updater, "update");
            // The argument count of 1 covers params alone; the second entry is matched to the
            // keyword "gradients" by the names tuple.
            PyObject *args[] = {params.ptr(), grads.ptr()};
            params =
                nb::steal(kit::check(PyObject_Vectorcall(method.ptr(), args, 1, gradients_kw)));
        }
        // The callback sees the updated parameters beside the loss measured before that update. It
        // is not called for the stopping iteration, and its return value is dropped.
        if (!callback.is_none()) {
            nb::object index = nb::int_(it);
            PyObject *cargs[] = {index.ptr(), params.ptr(), loss.ptr()};
            nb::steal(kit::check(PyObject_Vectorcall(callback.ptr(), cargs, 3, nullptr)));
        }
    }
    nb::dict out;
    out["parameters"] = params;
    Py_ssize_t n = (Py_ssize_t) nb::len(history);
    out["loss"] = n ? nb::object(history[n - 1]) : nb::none();
    out["loss_history"] = history;
    out["iterations"] = nb::int_(n);
    // A stop on the final permitted iteration does not count as convergence: with a limit of 100,
    // stopping at index 98 gives true and at index 99 false.
    out["converged"] = nb::bool_(stopped && ended < max_it - 1);
    return out;
}

/// Central differences of `loss` with step 1e-6 per element: the gradient function of a run
/// given none.
nb::object central_differences(nb::object loss) {
    // The returned function captures loss by value and so holds its own reference to it.
    return kit::function<false>(
        "central_differences", "run_yandrove.<locals>.central_differences", kit::module_path,
        [loss](kit::Any<"parameters"> parameters) {
            // Converting to float64 matters for integer input, where an offset of 1e-6 could not
            // be represented.
            nb::object base = np.attr("array")(parameters.object, "dtype"_a = np.attr("float64"));
            nb::object grad = np.attr("zeros_like")(base);
            Array b = nb::cast<Array>(base);
            Array g = nb::cast<Array>(grad);
            const size_t n = b.size();
            // Walks the array as one flat run and calls the loss twice per element, so three
            // parameters cost six calls.
            for (size_t i = 0; i < n; ++i) {
                // Fresh copies for each element keep base intact, even if the loss function writes
                // to its argument or holds on to it.
                nb::object plus = base.attr("copy")();
                nb::object minus = base.attr("copy")();
                nb::cast<Array>(plus).data()[i] = b.data()[i] + central_step;
                nb::cast<Array>(minus).data()[i] = b.data()[i] - central_step;
                double fp = kit::convert::real(call1(loss, plus));
                double fm = kit::convert::real(call1(loss, minus));
                // For a loss of x * x at x = 3 the difference is about 1.2e-5; divided by 2e-6 it
                // gives the slope 6.
                g.data()[i] = (fp - fm) / (2 * central_step);
            }
            return grad;
        });
}

}  // namespace lumenor::workflows::yandrove

using namespace lumenor::workflows::yandrove;

LUMENOR_MODULE(m) {
    m.doc() = "A hybrid optimisation loop with gradient descent, momentum and Adam updates and a "
              "convergence test.";
    // Must come first, as the two lookups below and the functions above go through np.
    np = kit::import_cached("numpy");
    m.attr("np") = np;
    ndarray_type = np.attr("ndarray");
    empty_like = nb::object(np.attr("empty_like")).release();

    update_cls =
        kit::ClassBuilder(m, "ParameterUpdate")
            .doc("One update rule, chosen by name: \"gradient_descent\", \"momentum\" (beta 0.9) "
                 "or \"adam\"\n"
                 "(beta1 0.9, beta2 0.999, epsilon 1e-8). update returns the next parameters.")
            .def("__init__",
                 [](nb::handle self, kit::Float<"learning_rate", 0.01> lr,
                    kit::Str<"method", "gradient_descent"_fs> method) {
                     // Stored as a Python float, which is what the native branch of update
                     // requires.
                     LUMENOR_SET(self, "learning_rate", nb::float_(lr.value));
                     LUMENOR_SET(self, "method", method.object);
                     // Also creates the velocity, m, v and t attributes, which update reads
                     // without testing that they exist.
                     reset_update(self);
                 })
            .def(
                "update",
                [](nb::handle self, kit::Any<"parameters"> p, kit::Any<"gradients", kit::none> g,
                   kit::Float<"loss_change", kit::none>) {
                    // loss_change is accepted for the caller's sake but plays no part in the step.
                    return update(self, p.object, g.object);
                },
                kit::plain,
                "The next parameters from one step of the rule; the inputs are left unchanged.")
            .def(
                "reset", [](nb::handle self) { reset_update(self); }, kit::plain,
                "Drops the momentum and Adam state.")
            .finish()
            .release();

    checker_cls =
        kit::ClassBuilder(m, "ConvergenceChecker")
            .doc("Stops an optimisation after `patience` checks without an improvement of more "
                 "than\n"
                 "`tolerance`, when the last two losses differ by less than it, or (with "
                 "check_gradient)\n"
                 "when the gradient norm falls below it.")
            .def("__init__",
                 [](nb::handle self, kit::Float<"tolerance", 1e-6> tol,
                    kit::Int<"patience", 10> patience, kit::Bool<"check_gradient", false> cg) {
                     LUMENOR_SET(self, "tolerance", nb::float_(tol.value));
                     LUMENOR_SET(self, "patience", patience.object);
                     LUMENOR_SET(self, "check_gradient", nb::bool_(cg));
                     reset_checker(self);
                 })
            .def(
                "check",
                [](nb::handle self, kit::Float<"loss"> loss, kit::Any<"parameters", kit::none>,
                   kit::Any<"gradients", kit::none> g) {
                    return check(self, loss.value, g.object);
                },
                kit::plain, "Records the loss; True when the optimisation should stop.")
            .def(
                "reset", [](nb::handle self) { reset_checker(self); }, kit::plain,
                "Forgets the best loss, the counter and the loss history.")
            .finish()
            .release();

    // Taken after both classes are finished, since own_method compares against the methods as the
    // classes define them.
    check_method = kit::OwnMethod(checker_cls, "check");
    update_method = kit::OwnMethod(update_cls, "update");

    loop_cls =
        kit::ClassBuilder(m, "OptimizationLoop")
            .doc("Evaluates loss_function, asks convergence_checker.check whether to stop, and "
                 "otherwise\n"
                 "steps with parameter_updater.update, for at most max_iterations iterations.")
            .def("__init__",
                 [](nb::handle self, kit::Any<"loss_function"> loss,
                    kit::Any<"parameter_updater"> updater,
                    kit::Any<"convergence_checker", kit::none> checker,
                    kit::Int<"max_iterations", 100> max_it) {
                     LUMENOR_SET(self, "loss_function", loss.object);
                     LUMENOR_SET(self, "parameter_updater", updater.object);
                     // The choice goes by truth value, so None or any checker that evaluates as
                     // false is replaced by a default one with tolerance 1e-6 and patience 10.
                     LUMENOR_SET(self, "convergence_checker",
                                 kit::truthy(checker.object) ? checker.object
                                                             : nb::handle(checker_cls)());
                     LUMENOR_SET(self, "max_iterations", max_it.object);
                 })
            .def(
                "run",
                [](nb::handle self, kit::Any<"initial_parameters"> initial,
                   kit::Any<"gradient_function", kit::none> gf,
                   kit::Any<"callback", kit::none> cb) {
                    return run_loop(self, initial.object, gf.object, cb.object);
                },
                kit::plain,
                "A dictionary of \"parameters\", \"loss\", \"loss_history\", \"iterations\" and "
                "\"converged\"\n"
                "(the checker stopped the loop before its last iteration).")
            .finish()
            .release();

    kit::def(
        m, "run_yandrove",
        [](kit::Any<"loss_function"> loss, kit::Any<"initial_parameters"> initial,
           kit::Float<"learning_rate", 0.01> lr, kit::Int<"max_iterations", 100> max_it,
           kit::Float<"tolerance", 1e-6> tol, kit::Any<"gradient_function", kit::none> gf) {
            const bool given = kit::truthy(gf.object);
            nb::object updater =
                nb::handle(update_cls)(nb::float_(lr.value), given ? "adam" : "gradient_descent");
            // The positional order is tolerance, patience, check_gradient; the false leaves the
            // gradient norm test off. The updater and checker are new for each call, so no state
            // carries over between runs.
            nb::object checker = nb::handle(checker_cls)(nb::float_(tol.value), 10, false);
            nb::object loop = nb::handle(loop_cls)(loss.object, updater, checker, max_it.object);
            // The substitute gradient costs two loss calls per parameter on top of the loop's own:
            // seven per iteration for three parameters.
            nb::object gradient =
                gf.object.is_none() ? central_differences(loss.object) : gf.object;
            return loop.attr("run")(initial.object, gradient);
        },
        kit::plain,
        "Adam with gradient_function, or gradient descent on central differences of the loss\n"
        "(step 1e-6) without one, under a ConvergenceChecker(tolerance, patience=10).");
}
