// Zero-noise extrapolation: a circuit is run at amplified noise by folding its gates (each
// fold appends G^-1, G right after a gate G) and the measured values are fitted back to zero
// noise by a line, a polynomial, an exponential decay or Richardson's table.
//
// Folding reaches the requested scale as nearly as whole folds can: F single folds in all, F
// the integer that brings the gate count n + 2F nearest f * n (a half rounds up), spread over
// the m foldable gates in circuit order (F / m on each, one more on the first F mod m). Each
// value is fitted at the scale the folded circuit reached, (n + 2F) / n; a circuit with no
// foldable gate runs unfolded and is fitted at the requested factors. Factors that fold to the
// same scale give one point, the mean of their values; with fewer distinct scales than the method
// needs the run warns and fits a line (the exponential fit's own fall-back), or takes the value
// at the one scale left. The Richardson table is Neville's rule: the value at zero of the
// polynomial through the points.
#include "mitigation_common.hpp"

#include "lumenor/core/mitigation.hpp"

#include <algorithm>
#include <cmath>

namespace lumenor::mitigation {
namespace {

namespace cm = lumenor::core::mitigation;

// Filled in once by the module initialiser below; mitigate then builds its result from it by
// position, so the two must agree on field order.
kit::Record zne_result;
// Like gate_class and kinds, this holds a reference released by the module initialiser and not
// given back, so the raw pointer stays valid for as long as the process uses it.
PyObject *method_enum = nullptr;
PyObject *gate_class = nullptr;

enum Inverse { SELF, ROTATION, NONE };
// The order carries meaning: the kinds before RX are their own inverse, and those from RX on are
// inverted by negating an angle. A new kind must go on the right side of RX and at the same
// position in kind_names.
enum { H, X, Y, Z, CNOT, CZ, SWAP, RX, RY, RZ, N_KINDS };
PyObject *kinds[N_KINDS];
const char *kind_names[N_KINDS] = {"H", "X", "Y", "Z", "CNOT", "CZ", "SWAP", "RX", "RY", "RZ"};

nb::handle method_member(const char *name) { return nb::handle(method_enum).attr(name); }

Inverse inverse_kind(PyObject *type) {
    // Identity is tried over the whole table first because it needs no Python call; only a type
    // that matches no stored object pays for the equality pass below.
    for (int k = 0; k < N_KINDS; ++k)
        if (type == kinds[k])
            return k < RX ? SELF : ROTATION;
    for (int k = 0; k < N_KINDS; ++k)
        if (kit::check(PyObject_RichCompareBool(type, kinds[k], Py_EQ)) == 1)
            return k < RX ? SELF : ROTATION;
    return NONE;
}

/// The inverse of `gate`, or None; logs the skip of a gate that has none.
nb::object inverse_gate(nb::handle gate) {
    nb::object type = LUMENOR_GET(gate, "gate_type");
    Inverse k = inverse_kind(type.ptr());
    // A self-inverse gate is returned as the same object, so folding it adds further references to
    // one gate and builds nothing.
    if (k == SELF)
        return nb::borrow(gate);
    if (k == NONE) {
        kit::logger().debug("Cannot fold gate {}, skipping", type);
        return nb::none();
    }
    nb::object targets = LUMENOR_GET(gate, "targets");
    nb::object controls = LUMENOR_GET(gate, "controls");
    nb::object params = LUMENOR_GET(gate, "parameters");
    nb::handle cls(gate_class);
    // The new gate's parameters hold the negated angle alone: RX with angle 0.3 becomes RX with
    // -0.3. When the dictionary lacks an angle, 0.0 stands in for it.
    if (!params.is_none() && kit::truthy(params)) {
        nb::object angle = params.attr("get")("angle", 0.0);
        nb::dict p;
        p["angle"] = nb::steal(kit::check(PyNumber_Negative(angle.ptr())));
        return cls("gate_type"_a = type, "targets"_a = targets, "controls"_a = controls,
                   "parameters"_a = p);
    }
    return cls("gate_type"_a = type, "targets"_a = targets, "controls"_a = controls);
}

// fold returns the circuit and its scale together because the scale reached can differ from the
// factor asked for, and the fit needs the former.
struct Folded {
    nb::object circuit;
    double scale;  ///< the noise scale reached, the value's abscissa in the fit
};

Folded fold(nb::handle circuit, double f) {
    // The baseline run gets the caller's own circuit object, and its gates are not even read.
    if (f == 1.0)
        return {nb::borrow(circuit), 1.0};
    nb::list gates = gate_list(circuit);
    // A copy of the list pins the gates and their count. Finding inverses and creating circuits
    // calls into Python, and the borrowed items and n used below must hold whatever happens to the
    // circuit's own list meanwhile.
    nb::list snapshot =
        nb::steal<nb::list>(kit::check(PyList_GetSlice(gates.ptr(), 0, PY_SSIZE_T_MAX)));
    const Py_ssize_t n = PyList_GET_SIZE(snapshot.ptr());
    auto too_small = [&] {
        kit::logger().warning("Noise factor {} too small, using factor 1.0", f);
        return Folded{nb::borrow(circuit), 1.0};
    };
    // init already refuses NaN, but amplify_noise hands over its factor unchecked, and infinity
    // passes init's test. Both must stop here, before the arithmetic that ends in an integer cast.
    if (std::isnan(f))
        kit::raise_value_error("cannot convert float NaN to integer");
    if (std::isinf(f))
        kit::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    // Without gates there is no n to divide by, so the scale cannot be computed. Factors below 3
    // return the circuit itself at scale 1.0; from 3 up the result is a new empty circuit that
    // reports f as its scale.
    if (n == 0) {
        if (std::trunc((f - 1.0) * 0.5) < 1.0)
            return too_small();
        return {new_circuit(LUMENOR_GET(circuit, "n_qubits")), f};
    }
    // Kept as a double until its size has been checked. Ten gates at f = 1.05 give floor(0.25 +
    // 0.5) = 0, so nothing folds; a factor below 1 gives zero or less and takes the same exit.
    const double wanted = std::floor((double) n * (f - 1.0) * 0.5 + 0.5);
    if (wanted <= 0.0)
        return too_small();
    // Which gates fold, and their inverses.
    std::vector<PyObject *> inverse((size_t) n, nullptr);
    // The inverse vector holds bare pointers, so this list must live until the last append below.
    // Entries left null mark gates that are copied but not folded.
    nb::list keep;  // owns the inverses made here
    size_t m = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object inv = inverse_gate(nb::handle(PyList_GET_ITEM(snapshot.ptr(), i)));
        if (!inv.is_none()) {
            keep.append(inv);
            inverse[(size_t) i] = inv.ptr();
            ++m;
        }
    }
    nb::object out = new_circuit(LUMENOR_GET(circuit, "n_qubits"));
    nb::list out_gates = gate_list(out);
    // This case has to leave before the division by m below. The gates are copied unchanged, and
    // the requested f is reported as the scale, so different factors still give different
    // abscissas.
    if (m == 0) {
        for (Py_ssize_t i = 0; i < n; ++i)
            kit::check(PyList_Append(out_gates.ptr(), PyList_GET_ITEM(snapshot.ptr(), i)));
        return {out, f};
    }
    // Must run before the cast to an integer and before the append loop, as a large factor can ask
    // for an enormous list. The sum is done in doubles, so it cannot wrap, and it counts 8 bytes
    // for each list entry.
    require_memory(((double) n + 2.0 * wanted) * 8.0,
                   "a folded circuit of " + std::to_string((double) n + 2 * wanted) + " gates");
    const auto folds = (uint64_t) wanted;
    // Five folds over three foldable gates give each = 1 and extra = 2, so the gates get 2, 2 and
    // 1 folds.
    const uint64_t each = folds / m, extra = folds % m;
    size_t seen = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *g = PyList_GET_ITEM(snapshot.ptr(), i);
        kit::check(PyList_Append(out_gates.ptr(), g));
        PyObject *inv = inverse[(size_t) i];
        if (!inv)
            continue;
        // seen advances only for foldable gates, since the others have already left the loop body;
        // extra folds therefore go to the first foldable gates, not to the first positions in the
        // circuit.
        const uint64_t k = each + (seen++ < extra ? 1 : 0);
        // With k = 2 the output reads G, G^-1, G, G^-1, G, which still acts as a single G. The
        // pair must go in with the inverse first, because G itself has just been appended.
        for (uint64_t r = 0; r < k; ++r) {
            kit::check(PyList_Append(out_gates.ptr(), inv));
            kit::check(PyList_Append(out_gates.ptr(), g));
        }
    }
    // The counts used here are those actually written, so the same n and the same number of folds
    // give exactly the same double; fit_reached relies on that when it compares scales with ==.
    return {out, ((double) n + 2.0 * wanted) / (double) n};
}

// ---------------------------------------------------------------------------------------------
// Fits

nb::object np(const char *name) { return nb::borrow(kit::import_cached("numpy", name)); }

// Goes through Python's subtraction, so it serves numpy arrays, where it works element by element,
// as well as plain numbers; a Python error is raised through the check.
nb::object sub(nb::handle a, nb::handle b) {
    return nb::steal(kit::check(PyNumber_Subtract(a.ptr(), b.ptr())));
}

// One minus the residual sum of squares over the spread about the mean. It turns negative when the
// fit is worse than the mean, and is 0.0 when the values do not vary, which also avoids dividing
// by zero.
double r_squared(nb::handle y, nb::handle y_fit) {
    nb::object d = sub(y, y_fit);
    double ss_res =
        kit::convert::real(np("sum")(nb::steal(kit::check(PyNumber_Multiply(d.ptr(), d.ptr())))));
    nb::object e = sub(y, np("mean")(y));
    double ss_tot =
        kit::convert::real(np("sum")(nb::steal(kit::check(PyNumber_Multiply(e.ptr(), e.ptr())))));
    return ss_tot > 0 ? 1.0 - ss_res / ss_tot : 0.0;
}

// polyfit lists coefficients from the highest power down, so the last one is the constant term,
// which is the polynomial's value at zero noise. Values 0.9, 0.8, 0.7 at scales 1, 2, 3 give slope
// -0.1 and the result 1.0.
nb::tuple polynomial_fit(nb::handle x, nb::handle y, nb::handle degree) {
    nb::object coeffs = np("polyfit")(x, y, degree);
    nb::object y_fit = np("polyval")(coeffs, x);
    double r2 = r_squared(y, y_fit);
    nb::object last = coeffs[nb::int_(-1)];
    return nb::make_tuple(kit::convert::real(last), r2);
}

nb::tuple linear(nb::handle x, nb::handle y) { return polynomial_fit(x, y, nb::int_(1)); }

// The curve a * exp(-b * x) + c as a Python callable for curve_fit. Its arithmetic uses Python's
// operators and numpy's exp, so x may be a whole array.
nb::object model_function() {
    // Built on the first call and kept for the life of the process; each caller gets a new
    // reference to the same function.
    static PyObject *fn = [] {
        nb::object f = nb::cpp_function(
            [](nb::object x, nb::object a, nb::object b, nb::object c) {
                nb::object bx = nb::steal(kit::check(PyNumber_Multiply(b.ptr(), x.ptr())));
                nb::object e = np("exp")(nb::steal(kit::check(PyNumber_Negative(bx.ptr()))));
                nb::object ae = nb::steal(kit::check(PyNumber_Multiply(a.ptr(), e.ptr())));
                return nb::steal(kit::check(PyNumber_Add(ae.ptr(), c.ptr())));
            },
            nb::arg("x"), nb::arg("a"), nb::arg("b"), nb::arg("c"));
        return f.release().ptr();
    }();
    return nb::borrow(fn);
}

// At x = 0 the model is a + c, which is the value returned. The starting guess takes the last
// value as the plateau c and the drop from first to last as a, so it fits best when the points
// come in order of rising noise.
nb::tuple exponential(nb::handle x, nb::handle y) {
    // The whole fit sits inside the try because curve_fit raises when it does not converge or has
    // fewer points than its three parameters. Those errors lead to the linear fit below, while
    // exceptions that is_ordinary rejects travel on to the caller.
    try {
        nb::object y0 = y[nb::int_(0)], yl = y[nb::int_(-1)];
        nb::list p0;
        p0.append(sub(y0, yl));
        p0.append(0.5);
        p0.append(yl);
        nb::object fitted = kit::import_cached("scipy.optimize", "curve_fit")(
            model_function(), x, y, "p0"_a = p0, "maxfev"_a = 10000);
        nb::object popt = fitted[nb::int_(0)];
        nb::object a = popt[nb::int_(0)], b = popt[nb::int_(1)], c = popt[nb::int_(2)];
        nb::object y_fit = model_function()(x, a, b, c);
        double r2 = r_squared(y, y_fit);
        return nb::make_tuple(
            kit::convert::real(nb::steal(kit::check(PyNumber_Add(a.ptr(), c.ptr())))), r2);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        kit::logger().warning("Exponential fit failed: {}, falling back to linear", e.value());
    }
    return linear(x, y);
}

// The number of values decides the size of the table: surplus scales are cut off, while too few
// raise an IndexError. A single value is returned as it is, with quality 1.0.
nb::tuple richardson(nb::handle x, nb::handle y) {
    std::vector<double> xs = from_numpy(x), ys = from_numpy(y);
    const size_t n = ys.size();
    if (n < 2) {
        if (n == 0)
            kit::raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
        return nb::make_tuple(ys[0], 1.0);
    }
    if (xs.size() < n)
        kit::raise(PyExc_IndexError, "index " + std::to_string(xs.size()) +
                                         " is out of bounds for axis 0 with size " +
                                         std::to_string(xs.size()));
    xs.resize(n);
    auto t = cm::neville_at_zero(xs, ys);
    const double value = t[n - 1];
    // With two points there is no earlier extrapolated estimate to compare with, so the quality
    // stays at this fixed figure.
    double quality = 0.8;
    if (n > 2) {
        // Quality falls with the relative change between the last two table entries: 1.0 after 0.9
        // gives a change of 0.1 and a quality of 0.9. The small addend keeps the division defined
        // when the value is zero, and the next line holds the result at zero or above, NaN
        // included.
        const double improvement = std::fabs(value - t[n - 2]) / (std::fabs(value) + 1e-10);
        quality = (1.0 - improvement > 0.0) ? 1.0 - improvement : 0.0;
    }
    return nb::make_tuple(value, quality);
}

// Turns both inputs into float64 arrays, which the fits rely on for element-wise arithmetic, then
// picks the fit. The fits are called as attributes of self, so a Python subclass that overrides
// one of them is respected.
nb::tuple extrapolate(nb::handle self, nb::handle factors, nb::handle values) {
    nb::object x = np("asarray")(factors, "dtype"_a = "float64");
    nb::object y = np("asarray")(values, "dtype"_a = "float64");
    nb::object method = LUMENOR_GET(self, "extrapolation_method");
    // Compares by equality, not identity. The enum's members are also strings, so an extrapolator
    // whose method is the plain text "linear" still selects the linear fit.
    auto is = [&](const char *name) {
        return kit::check(
                   PyObject_RichCompareBool(method.ptr(), method_member(name).ptr(), Py_EQ)) == 1;
    };
    if (is("LINEAR"))
        return nb::borrow<nb::tuple>(self.attr("_linear_extrapolation")(x, y));
    if (is("POLYNOMIAL"))
        return nb::borrow<nb::tuple>(self.attr("_polynomial_extrapolation")(x, y));
    if (is("EXPONENTIAL"))
        return nb::borrow<nb::tuple>(self.attr("_exponential_extrapolation")(x, y));
    if (is("RICHARDSON"))
        return nb::borrow<nb::tuple>(self.attr("_richardson_extrapolation")(x, y));
    kit::raise_value_error("Unknown extrapolation method: " + kit::str(method));
}

// ---------------------------------------------------------------------------------------------
// The extrapolator

void init(nb::handle self, nb::handle factors, nb::handle method, nb::handle degree) {
    // Factors are checked, given a baseline, sorted and stripped of duplicates before any
    // attribute is set, so a refused list leaves self without them. For example, 3, 2, 3 becomes
    // 1, 2, 3, with a warning about the added baseline.
    std::vector<double> fs;
    // An empty sequence counts as not given and gets the default factors.
    if (!factors.is_none() && kit::truthy(factors)) {
        for (nb::handle v : factors)
            fs.push_back(kit::convert::real(v));
    } else {
        fs = {1.0, 2.0, 3.0};
    }
    // Written as a negated comparison so that NaN is refused too; a NaN would break the ordering
    // that the sort needs.
    for (double f : fs)
        if (!(f >= 1.0))
            kit::raise_value_error("All noise factors must be >= 1.0");
    if (std::find(fs.begin(), fs.end(), 1.0) == fs.end()) {
        kit::logger().warning("Adding baseline noise factor 1.0");
        fs.insert(fs.begin(), 1.0);
    }
    // unique drops only adjacent repeats, so the sort must come first. It also puts 1.0 at the
    // front, and mitigate takes the first measured value as its unmitigated reference.
    std::sort(fs.begin(), fs.end());
    fs.erase(std::unique(fs.begin(), fs.end()), fs.end());
    nb::list out;
    for (double f : fs)
        out.append(f);
    LUMENOR_SET(self, "noise_factors", out);
    LUMENOR_SET(self, "extrapolation_method", method);
    LUMENOR_SET(self, "polynomial_degree", degree);
}

/// The value text of a method member; anything else as it is.
nb::object method_text(nb::handle method) {
    return PyObject_TypeCheck(method.ptr(), (PyTypeObject *) method_enum)
               ? nb::object(method.attr("value"))
               : nb::borrow(method);
}

/// The number of distinct points the extrapolator's method needs; 0 when the method or the
/// degree is not one the fits accept (`extrapolate` then raises its own error).
size_t points_needed(nb::handle self) {
    nb::object method = LUMENOR_GET(self, "extrapolation_method");
    auto is = [&](const char *name) {
        return kit::check(
                   PyObject_RichCompareBool(method.ptr(), method_member(name).ptr(), Py_EQ)) == 1;
    };
    if (is("LINEAR") || is("RICHARDSON"))
        return 2;
    if (is("EXPONENTIAL"))
        return 3;
    if (!is("POLYNOMIAL"))
        return 0;
    // A degree that is not an integer, such as 2.5, makes PyNumber_Index fail. The pending error
    // is cleared before returning, and the 0 sends the caller on to the normal fit, which deals
    // with the degree itself.
    nb::object degree = nb::steal(PyNumber_Index(LUMENOR_GET(self, "polynomial_degree").ptr()));
    if (!degree.is_valid()) {
        PyErr_Clear();
        return 0;
    }
    // A polynomial of degree d has d + 1 coefficients, so degree 2 needs three points. Clamping
    // and the upper cap keep the + 1 from overflowing for huge degrees.
    const int64_t d = kit::convert::int64_clamped(degree);
    return d < 0 ? 0 : (size_t) std::min<int64_t>(d, 1 << 20) + 1;
}

/// The fit of values measured at the scales reached when some factors folded to the same
/// scale: one point per distinct scale, the mean of its values. With fewer points than the
/// method needs it warns and fits a line, or takes the value at the one scale left.
nb::tuple fit_reached(nb::handle self, nb::handle factors, const std::vector<double> &scales,
                      nb::handle raw) {
    // Sorts indices, not scales, so that each scale stays paired with its entry in raw. A circuit
    // of one foldable gate at factors 1, 2, 3 reaches scales 1, 3, 3; values 0.9, 0.7, 0.5 then
    // become the points (1, 0.9) and (3, 0.6).
    std::vector<size_t> order(scales.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return scales[a] < scales[b]; });
    std::vector<double> xs, ys;
    std::vector<size_t> counts;
    for (size_t i : order) {
        const double v = kit::convert::real(nb::handle(PyList_GET_ITEM(raw.ptr(), (Py_ssize_t) i)));
        // Exact comparison is enough, as equal fold counts give identical doubles. After the sort
        // equal scales are neighbours, so looking at the last point finds any repeat.
        if (xs.empty() || scales[i] != xs.back()) {
            xs.push_back(scales[i]);
            ys.push_back(0.0);
            counts.push_back(0);
        }
        ys.back() += v;
        ++counts.back();
    }
    nb::list x, y;
    for (size_t k = 0; k < xs.size(); ++k) {
        x.append(xs[k]);
        y.append(ys[k] / (double) counts[k]);
    }
    const size_t needed = points_needed(self);
    // A need of 0, meaning a method or degree that was not recognised, always passes this test,
    // which leaves the error to extrapolate.
    if (xs.size() >= needed)
        return nb::borrow<nb::tuple>(self.attr("extrapolate")(x, y));
    nb::object method = LUMENOR_GET(self, "extrapolation_method");
    if (xs.size() >= 2) {
        kit::logger().warning(
            "Noise factors {} reach only {} distinct noise scales {}, fewer than the {} points "
            "that {} extrapolation needs; falling back to linear",
            factors, nb::int_(xs.size()), x, nb::int_(needed), method_text(method));
        // This call bypasses extrapolate, which would choose the configured method again, so the
        // conversion to float64 arrays has to be done here.
        nb::object asarray = np("asarray");
        return nb::borrow<nb::tuple>(self.attr("_linear_extrapolation")(
            asarray(x, "dtype"_a = "float64"), asarray(y, "dtype"_a = "float64")));
    }
    // Reached when no factor adds a fold, as with ten gates at factors 1.0 and 1.05. A line needs
    // two points, so the mean at that scale is the answer.
    kit::logger().warning(
        "Noise factors {} reach the one noise scale {}; using its value without extrapolation",
        factors, nb::object(x[0]));
    // A single point is Richardson's table of one entry (quality 1.0); for the fits that report
    // r squared, data that do not vary give 0.0.
    const bool richardson = kit::check(PyObject_RichCompareBool(
                                method.ptr(), method_member("RICHARDSON").ptr(), Py_EQ)) == 1;
    return nb::make_tuple(nb::object(y[0]), richardson ? 1.0 : 0.0);
}

// Folds and executes once for each factor, in list order, then fits the values at the scales
// reached. The result reports the requested factors, not those scales.
nb::object mitigate(nb::handle self, nb::handle circuit, nb::handle executor, nb::handle metadata) {
    nb::object factors = LUMENOR_GET(self, "noise_factors");
    nb::list requested, reached, raw;
    std::vector<double> scales;
    for (nb::handle f : factors) {
        double fv = kit::convert::real(f);
        Folded folded = fold(circuit, fv);
        // The executor is called synchronously, and an exception from it ends the whole run with
        // no partial result.
        nb::object value = executor(folded.circuit);
        raw.append(value);
        requested.append(f);
        reached.append(folded.scale);
        scales.push_back(folded.scale);
        kit::logger().debug("Noise factor {}: value = {}", f, value);
    }
    // A sorted copy, because scales must keep the order of raw for fit_reached. Any repeat makes
    // unique stop short of the end, and only then is the merging path taken.
    std::vector<double> distinct(scales);
    std::sort(distinct.begin(), distinct.end());
    const bool collapsed = std::unique(distinct.begin(), distinct.end()) != distinct.end();
    nb::tuple fit = collapsed ? fit_reached(self, requested, scales, raw)
                              : nb::borrow<nb::tuple>(self.attr("extrapolate")(reached, raw));
    nb::object mitigated = fit[0], quality = fit[1];
    // The first value is the one measured at factor 1.0 as long as noise_factors is still the
    // sorted list that init stored.
    nb::object raw0 = raw[0];
    nb::object improvement = kit::import_cached("builtins", "abs")(sub(mitigated, raw0));
    kit::logger().info("ZNE: raw={:.4f}, mitigated={:.4f}, improvement={:.4f}", raw0, mitigated,
                       improvement);
    nb::object method = LUMENOR_GET(self, "extrapolation_method");
    nb::object text = method_text(method);
    nb::object meta = (!metadata.is_none() && kit::truthy(metadata)) ? nb::borrow(metadata)
                                                                     : nb::object(nb::dict());
    // These values are positional and must follow the order of the fields declared for ZNEResult
    // in the module initialiser.
    return zne_result.make({mitigated, raw, requested, text, quality, meta});
}

nb::object create(nb::handle cls, nb::handle factors, nb::handle method, nb::handle degree) {
    nb::object member;
    for (nb::handle mbr : nb::handle(method_enum)) {
        nb::object value = mbr.attr("value");
        // The type test must come first, since PyUnicode_Compare expects strings. The match is
        // exact, so "Linear" is not recognised and falls to the warning below; an enum member
        // passes because it is itself a string.
        if (PyUnicode_Check(method.ptr()) && PyUnicode_Compare(value.ptr(), method.ptr()) == 0) {
            member = nb::borrow(mbr);
            break;
        }
    }
    if (!member.is_valid()) {
        kit::logger().warning("Unknown method '{}', using 'linear'", method);
        member = nb::borrow(method_member("LINEAR"));
    }
    return cls("noise_factors"_a = factors, "extrapolation_method"_a = member,
               "polynomial_degree"_a = degree);
}

}  // namespace
}  // namespace lumenor::mitigation

using namespace lumenor::mitigation;
using namespace lumenor::kit::literals;

LUMENOR_MODULE(m) {
    m.doc() = "Zero-noise extrapolation: gate folding to amplify noise, and linear, polynomial,\n"
              "exponential and Richardson fits back to zero noise.";
    nb::module_::import_("numpy");
    m.attr("curve_fit") = nb::module_::import_("scipy.optimize").attr("curve_fit");
    // From here to the filling of kinds the initialiser sets up what inverse_gate reads, so it has
    // to finish before any circuit can be folded.
    load_model(m);
    gate_class = nb::object(nb::module_::import_("lumenor.core.unified_circuit").attr("Gate"))
                     .release()
                     .ptr();
    for (int k = 0; k < N_KINDS; ++k)
        kinds[k] = gate_type(kind_names[k]).release().ptr();

    nb::list members;
    // The first text of each pair is the member name that method_member looks up; the second is
    // the value that create matches and that results report. Changing either means changing its
    // users too.
    for (auto [name, value] : {std::pair{"LINEAR", "linear"},
                               {"POLYNOMIAL", "polynomial"},
                               {"EXPONENTIAL", "exponential"},
                               {"RICHARDSON", "richardson"}})
        members.append(nb::make_tuple(name, value));
    nb::object str_type = nb::borrow((PyObject *) &PyUnicode_Type);
    // The str base makes each member equal to its value text. The module and qualname are passed
    // explicitly because an enum built by a call cannot count on Python to work them out, and
    // pickling needs them.
    nb::object en = kit::import_cached("enum", "Enum")(
        "ExtrapolationMethod", members, "module"_a = m.attr("__name__"),
        "qualname"_a = "ExtrapolationMethod", "type"_a = str_type);
    m.attr("ExtrapolationMethod") = en;
    // release empties en, so the module attribute has to be assigned before this line.
    method_enum = en.release().ptr();

    zne_result =
        kit::RecordBuilder(m, "ZNEResult")
            .doc("One zero-noise extrapolation run: the extrapolated value, the value measured at "
                 "each\n"
                 "requested noise factor, the factors, the method's text and the fit quality.")
            .field("mitigated_value", kit::Kind::real)
            .field("raw_values", kit::Kind::list)
            .field("noise_factors", kit::Kind::list)
            .field("extrapolation_method", kit::Kind::string)
            .field("fit_quality", kit::Kind::real)
            .field("metadata", kit::Kind::dict)
            .finish();

    using Arr = kit::Any<"x">;
    using Vals = kit::Any<"y">;
    nb::object cls =
        kit::ClassBuilder(m, "ZeroNoiseExtrapolator")
            .doc("Runs a circuit at amplified noise through an executor and extrapolates to zero "
                 "noise.")
            .def("__init__",
                 [](nb::handle self, kit::Any<"noise_factors", kit::none> f,
                    kit::Any<"extrapolation_method",
                             kit::none_shown_as<"ExtrapolationMethod.LINEAR">>
                        method,
                    kit::Any<"polynomial_degree", 2> degree) {
                     // None is turned into the LINEAR member here, when an extrapolator is
                     // created, so init always stores a real method.
                     init(self, f.object,
                          method.is_none() ? method_member("LINEAR") : method.object,
                          degree.object);
                 })
            .def(
                "amplify_noise",
                [](nb::handle self, kit::Any<"circuit"> c, kit::Float<"noise_factor"> f) {
                    (void) self;
                    // Only the circuit is handed back; a caller who needs the scale actually
                    // reached must derive it from the gate counts.
                    return fold(c.object, f.value).circuit;
                },
                kit::plain,
                "The circuit folded to the noise factor (the circuit itself when nothing folds).")
            .def("_get_inverse_gate",
                 [](nb::handle, kit::Any<"gate"> g) { return inverse_gate(g.object); })
            .def(
                "extrapolate",
                [](nb::handle self, kit::Any<"noise_factors"> f, kit::Any<"measured_values"> v) {
                    return extrapolate(self, f.object, v.object);
                },
                kit::plain, "(zero-noise value, fit quality) by the extrapolator's method.")
            .def("_linear_extrapolation",
                 [](nb::handle, Arr x, Vals y) { return linear(x.object, y.object); })
            .def("_polynomial_extrapolation",
                 [](nb::handle self, Arr x, Vals y) {
                     // The degree is read at each call, so changing polynomial_degree on an
                     // existing extrapolator affects its next fit.
                     return polynomial_fit(x.object, y.object,
                                           LUMENOR_GET(self, "polynomial_degree"));
                 })
            .def("_exponential_extrapolation",
                 [](nb::handle, Arr x, Vals y) { return exponential(x.object, y.object); })
            .def("_richardson_extrapolation",
                 [](nb::handle, Arr x, Vals y) { return richardson(x.object, y.object); })
            .def(
                "mitigate",
                [](nb::handle self, kit::Any<"circuit"> c, kit::Any<"executor"> ex,
                   kit::Any<"metadata", kit::none> meta) {
                    return mitigate(self, c.object, ex.object, meta.object);
                },
                kit::plain, "Runs the circuit at every noise factor and extrapolates: a ZNEResult.")
            .finish();

    // The lambda captures the class object itself, so the factory keeps building this class even
    // if the module's name for it is later rebound.
    kit::def(
        m, "create_zne_mitigator",
        [cls](kit::Any<"noise_factors", kit::none> f, kit::Any<"method", "linear"_fs> method,
              kit::Any<"polynomial_degree", 2> degree) {
            return create(cls, f.object, method.object, degree.object);
        },
        kit::plain, "A ZeroNoiseExtrapolator with the method named by its value text.");
}
