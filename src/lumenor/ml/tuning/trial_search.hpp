// What grid search, random search and the Bayesian optimizer's fallback share: the scoring
// direction, the best-score rule, trial-result entries and the ranked view of the results.
#pragma once

#include "lumenor/kit/kit.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace lumenor::ml::tuning {

namespace nb = nanobind;
namespace kit = lumenor::kit;
using namespace nb::literals;

/// Checks a scoring text and tells whether it asks for the smallest score.
inline bool check_scoring(nb::handle scoring) {
    if (PyUnicode_CompareWithASCIIString(scoring.ptr(), "min") == 0)
        return true;
    if (PyUnicode_CompareWithASCIIString(scoring.ptr(), "max") == 0)
        return false;
    kit::raise_value_error("scoring must be 'min' or 'max', got: " + kit::str(scoring));
}

/// Whether the object's `scoring` attribute equals "min" (any other value counts as "max").
inline bool scoring_is_min(nb::handle self) {
    nb::object s = LUMENOR_GET(self, "scoring");
    nb::object min_text = nb::str("min");
    return kit::check(PyObject_RichCompareBool(s.ptr(), min_text.ptr(), Py_EQ)) == 1;
}

/// The starting best score of a search: +inf when minimising, -inf otherwise.
inline nb::object start_score(bool minimize) {
    return nb::float_(minimize ? std::numeric_limits<double>::infinity()
                               : -std::numeric_limits<double>::infinity());
}

/// The running best of a search: the best score object, with a fast path for float scores.
class Best {
public:
    explicit Best(bool minimize) : minimize_(minimize), score_(start_score(minimize)) {
        value_ = minimize ? std::numeric_limits<double>::infinity()
                          : -std::numeric_limits<double>::infinity();
        is_float_ = true;
    }

    /// Whether `score` is strictly better than the best so far (NaN never is); raises what
    /// the comparison or its truth value raises.
    bool improves(nb::handle score) const {
        PyObject *s = score.ptr();
        if (is_float_ && PyFloat_CheckExact(s)) {
            const double v = PyFloat_AS_DOUBLE(s);
            return minimize_ ? v < value_ : v > value_;
        }
        return kit::check(PyObject_RichCompareBool(s, score_.ptr(), minimize_ ? Py_LT : Py_GT)) ==
               1;
    }

    void take(nb::handle score) {
        score_ = nb::borrow(score);
        is_float_ = PyFloat_CheckExact(score.ptr());
        if (is_float_)
            value_ = PyFloat_AS_DOUBLE(score.ptr());
    }

    const nb::object &score() const { return score_; }

private:
    bool minimize_;
    nb::object score_;
    double value_;
    bool is_float_;
};

/// `get_best_score`: None, or the stored best score as a float.
inline nb::object best_score_as_float(nb::handle self) {
    nb::object best = LUMENOR_GET(self, "best_score");
    if (best.is_none())
        return best;
    return nb::steal(kit::check(PyNumber_Float(best.ptr())));
}

/// Whether a score is a NaN (a float, or a numpy floating scalar); anything else is not.
inline bool is_nan_score(PyObject *score) {
    if (PyFloat_Check(score))
        return std::isnan(PyFloat_AS_DOUBLE(score));
    nb::handle floating = kit::import_cached("numpy", "floating");
    if (PyObject_TypeCheck(score, (PyTypeObject *) floating.ptr())) {
        double d = PyFloat_AsDouble(score);
        if (d == -1.0 && PyErr_Occurred())
            kit::raise_current();
        return std::isnan(d);
    }
    return false;
}

/// `get_top_k`: the results sorted by score (ascending for "min", descending otherwise,
/// stable both ways), NaN scores after all others, cut as `sorted[:k]` cuts.
inline nb::list top_k(nb::handle self, nb::handle k) {
    nb::object results = LUMENOR_GET(self, "results");
    if (!kit::truthy(results))
        return nb::list();
    const bool minimize = scoring_is_min(self);
    nb::handle getter = kit::import_cached("operator", "itemgetter");
    nb::object by_score = getter("score");
    nb::list ordered, nans;
    nb::object it = nb::steal(kit::check(PyObject_GetIter(results.ptr())));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object entry = nb::steal(raw);
        nb::object score = nb::steal(kit::check(PyObject_CallOneArg(by_score.ptr(), entry.ptr())));
        if (is_nan_score(score.ptr()))
            nans.append(entry);
        else
            ordered.append(entry);
    }
    if (PyErr_Occurred())
        kit::raise_current();
    ordered.attr("sort")("key"_a = by_score, "reverse"_a = !minimize);
    kit::check(PyList_SetSlice(ordered.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, nans.ptr()));
    nb::object stop = nb::borrow(k);
    nb::object slice = nb::steal(kit::check(PySlice_New(nullptr, stop.ptr(), nullptr)));
    return nb::steal<nb::list>(kit::check(PyObject_GetItem(ordered.ptr(), slice.ptr())));
}

/// A trial-result entry: {"params": params, "score": score} and, when `trial` is given,
/// "trial": trial. Entries are copies of a template dictionary (one block copy of its key
/// table) whose values are then replaced.
inline nb::object entry(nb::handle params, nb::handle score, nb::handle trial = nb::handle()) {
    static PyObject *with_trial = nullptr, *without_trial = nullptr;
    PyObject *&shape = trial.is_valid() ? with_trial : without_trial;
    if (!shape) {
        shape = kit::check(PyDict_New());
        kit::check(PyDict_SetItem(shape, LUMENOR_INTERN("params"), Py_None));
        kit::check(PyDict_SetItem(shape, LUMENOR_INTERN("score"), Py_None));
        if (trial.is_valid())
            kit::check(PyDict_SetItem(shape, LUMENOR_INTERN("trial"), Py_None));
    }
    nb::object d = nb::steal(kit::check(PyDict_Copy(shape)));
    kit::check(PyDict_SetItem(d.ptr(), LUMENOR_INTERN("params"), params.ptr()));
    kit::check(PyDict_SetItem(d.ptr(), LUMENOR_INTERN("score"), score.ptr()));
    if (trial.is_valid())
        kit::check(PyDict_SetItem(d.ptr(), LUMENOR_INTERN("trial"), trial.ptr()));
    return d;
}

/// `results.append(item)`, straight into a list.
inline void append_to(nb::handle results, nb::handle item) {
    if (PyList_CheckExact(results.ptr())) {
        kit::check(PyList_Append(results.ptr(), item.ptr()));
        return;
    }
    nb::object r = nb::steal(
        kit::check(PyObject_CallMethodOneArg(results.ptr(), LUMENOR_INTERN("append"), item.ptr())));
}

/// Takes an ordinary error out of the interpreter (returns it), or leaves C++ with anything
/// else (interrupts, exit requests), which no search catches.
inline nb::object take_ordinary_error() {
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        kit::raise_current();
    return nb::steal(kit::fetch_exception());
}

/// `str(exc)`, or a placeholder when the text itself fails.
inline nb::object error_text(nb::handle exc) {
    PyObject *text = PyObject_Str(exc.ptr());
    if (!text) {
        PyErr_Clear();
        return nb::str("<unprintable exception>");
    }
    return nb::steal(text);
}

/// `"{:.6f}".format(score)`: the score with six decimals (inf, -inf and nan as Python writes them).
inline std::string six_decimals(nb::handle score) {
    nb::object spec = nb::str(".6f");
    nb::object text = nb::steal(kit::check(PyObject_Format(score.ptr(), spec.ptr())));
    return nb::cast<std::string>(text);
}

/// A shallow copy of a parameter dictionary, `params.copy()`.
inline nb::object shallow_copy(nb::handle params) {
    if (PyDict_CheckExact(params.ptr()))
        return nb::steal(kit::check(PyDict_Copy(params.ptr())));
    return nb::steal(kit::check(PyObject_CallMethodNoArgs(params.ptr(), LUMENOR_INTERN("copy"))));
}

/// Takes a strictly better score: into `best`, as the object's `best_score`, with a copy of
/// `params` as its `best_params`.
inline void take_best(nb::handle self, Best &best, nb::handle score, nb::handle params) {
    best.take(score);
    LUMENOR_SET(self, "best_score", score);
    LUMENOR_SET(self, "best_params", shallow_copy(params));
}

/// `take_best`, then, when `verbose`, the line "Trial <trial>/<total>: New best score = ...".
inline void take_best(nb::handle self, Best &best, nb::handle score, nb::handle params,
                      bool verbose, nb::handle trial, nb::handle total) {
    take_best(self, best, score, params);
    if (verbose)
        kit::logger().log(kit::Logger::info_level, "Trial " + kit::str(trial) + "/" +
                                                       kit::str(total) +
                                                       ": New best score = " + six_decimals(score));
}

/// One evaluation: calls `objective(params)` and hands the score to `on_score`. An ordinary
/// exception from either is returned, for the caller to log; anything else propagates. An
/// invalid object when all went well.
template <typename F>
nb::object evaluate_trial(PyObject *objective, nb::handle params, F &&on_score) {
    PyObject *raw = PyObject_CallOneArg(objective, params.ptr());
    if (!raw)
        return take_ordinary_error();
    nb::object score = nb::steal(raw);
    try {
        on_score(score);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        return nb::borrow(e.value());
    }
    return nb::object();
}

/// The end of a search: when `verbose`, logs "<search> complete. Best score: ..., Best params: ...";
/// returns (best_params, best_score).
inline nb::tuple search_outcome(nb::handle self, const Best &best, bool verbose,
                                const char *search) {
    nb::object best_params = LUMENOR_GET(self, "best_params");
    if (verbose)
        kit::logger().log(kit::Logger::info_level, std::string(search) + " complete. Best score: " +
                                                       six_decimals(best.score()) +
                                                       ", Best params: " + kit::str(best_params));
    return nb::make_tuple(best_params, best.score());
}

/// The accessors every search class has: `get_results` (the list itself), `get_best_params` and
/// `get_best_score` (a float, or None); with `top_k_doc`, also `get_top_k(k=5)` under that text.
inline kit::ClassBuilder &def_result_accessors(kit::ClassBuilder &cls,
                                               const char *top_k_doc = nullptr) {
    cls.def(
           "get_results", [](nb::handle self) { return LUMENOR_GET(self, "results"); }, kit::plain,
           "The list of trial results itself.")
        .def(
            "get_best_params", [](nb::handle self) { return LUMENOR_GET(self, "best_params"); },
            kit::plain, "The best parameter dictionary, or None.")
        .def(
            "get_best_score", [](nb::handle self) { return best_score_as_float(self); }, kit::plain,
            "The best score as a float, or None.");
    if (top_k_doc)
        cls.def(
            "get_top_k", [](nb::handle self, kit::Int<"k", 5> k) { return top_k(self, k.object); },
            kit::plain, top_k_doc);
    return cls;
}

}  // namespace lumenor::ml::tuning
