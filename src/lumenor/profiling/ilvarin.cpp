// What a circuit optimisation achieved: gates and depth removed, in absolute terms and in
// percent, how long the pass ran, and whether a caller's verification accepts the result. Every
// measurement joins the profiler's history; statistics, benchmarks over many circuits,
// rankings of variants and a text report are built from the records.
//
// The clock is `time.perf_counter`, read through the module's `time` at each call. Operations
// reach one another through the profiler object, so a subclass's versions are used.
#include "profiling_common.hpp"

#include <string>
#include <vector>

namespace lumenor::profiling {
namespace {

// Compares with Python's own `>`, so integers, floats and numpy scalars all work. A comparison
// that raises gives -1, which has to go through the check before it is tested against 1.
bool greater(nb::handle a, nb::handle b) {
    return kit::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT)) == 1;
}

/// 100 * part / whole when whole > 0, else 0.0.
nb::object percent(nb::handle part, nb::handle whole) {
    nb::object zero = nb::int_(0), hundred = nb::int_(100);
    // Guards the division for a circuit with no gates or no depth. A NaN is not greater than zero
    // either, so it also ends up here.
    if (!greater(whole, zero))
        return nb::float_(0.0);
    // The part is negative when the circuit grew, and the sign is kept: going from 10 gates to 12
    // gives 100 * -2 / 10 = -20.0.
    return num(num(hundred, part, PyNumber_Multiply), whole, PyNumber_TrueDivide);
}

// Reductions are original minus optimised, so a positive number means something was removed. Going
// from 10 gates to 8 records a reduction of 2 and 20.0 percent. The record is both stored in the
// history and returned.
nb::object profile(nb::handle self, nb::handle original, nb::handle optimized, nb::handle verify) {
    nb::object og = nb::int_(rd::gate_count(original)), pg = nb::int_(rd::gate_count(optimized));
    nb::object gate_reduction = num(og, pg, PyNumber_Subtract);
    // Each depth is read once, and the same objects feed the difference, the percentage and the
    // record, so the three agree even if the property computes its value anew on every read.
    nb::object od = LUMENOR_GET(original, "depth"), pd = LUMENOR_GET(optimized, "depth");
    nb::object depth_reduction = num(od, pd, PyNumber_Subtract);
    nb::object gate_pct = percent(gate_reduction, og);
    nb::object depth_pct = percent(depth_reduction, od);
    // Stays true when no verification function is given, so a true flag can also mean that nothing
    // was verified.
    nb::object preserves = nb::bool_(true);
    if (kit::truthy(verify)) {
        try {
            // The returned object is kept as it is, without conversion to a bool, which is why
            // code that reads the field later tests its truth value.
            preserves = rd::call(verify, original, optimized);
        } catch (nb::python_error &e) {
            // An ordinary exception from the verification counts as a rejection and becomes False.
            // Others are passed on, and since that happens before the append below, the history
            // gains no record for the run.
            if (!kit::is_ordinary(e))
                throw;
            preserves = nb::bool_(false);
        }
    }
    // The values go in by position and must follow the field order of OptimizationResult. The 0.0
    // is the time, which this function cannot know because the pass has already run; `timed` fills
    // it in afterwards.
    nb::object record =
        rd::call(rd::global(LUMENOR_INTERN("OptimizationResult")), og, pg, od, pd, nb::float_(0.0),
                 gate_reduction, depth_reduction, gate_pct, depth_pct, preserves);
    rd::call_method(LUMENOR_GET(self, "results"), LUMENOR_INTERN("append"), record);
    return record;
}

// Only the call to `fn` lies between the two clock readings. Counting the gates and verifying the
// result happen later, inside profile_optimization, and so are not part of the measured time.
nb::object timed(nb::handle self, nb::handle original, nb::handle fn, nb::handle verify) {
    nb::object start = clock();
    nb::object optimized = rd::call(fn, original);
    nb::object elapsed = num(clock(), start, PyNumber_Subtract);
    nb::object record =
        rd::call_method(self, LUMENOR_INTERN("profile_optimization"), original, optimized, verify);
    // `profile` returns the very object it appended to the history, so setting the time here
    // updates the stored record as well.
    LUMENOR_SET(record, "optimization_time", elapsed);
    return record;
}

nb::object field_of(nb::handle rec, const char *name) {
    return nb::steal(kit::check(PyObject_GetAttrString(rec.ptr(), name)));
}

/// The values of one field over the records.
nb::list column(const std::vector<nb::object> &records, const char *name) {
    nb::list out;
    for (auto &r : records)
        out.append(field_of(r, name));
    return out;
}

// The numpy scalar is turned into a plain Python float, so the result dictionaries hold no numpy
// types for these entries.
nb::object np_stat(const char *fn, nb::handle values) {
    nb::object r = rd::call(kit::import_cached("numpy", fn), values);
    return nb::float_(kit::convert::real(r));
}

/// max(values): the first largest value itself.
nb::object largest(nb::handle values, bool smallest = false) {
    // `min` returns the first of equal values just as `max` does. Both raise on an empty list, so
    // a caller has to rule that out first, as `statistics` does.
    return rd::call(kit::import_cached("builtins", smallest ? "min" : "max"), values);
}

std::vector<nb::object> records_of(nb::handle list) {
    std::vector<nb::object> out;
    // Copies the history into a new list and then into owned references, so reading record
    // attributes, which may run Python code, cannot disturb the iteration by changing `results`.
    nb::object seq = nb::steal(kit::check(PySequence_List(list.ptr())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i)
        out.push_back(nb::borrow(PyList_GET_ITEM(seq.ptr(), i)));
    return out;
}

nb::dict statistics(nb::handle self) {
    nb::object results = LUMENOR_GET(self, "results");
    nb::dict d;
    // Without records the dictionary stays empty, and the means and extremes below are never asked
    // for an empty list. Callers must not expect the keys to be there.
    if (!kit::truthy(results))
        return d;
    std::vector<nb::object> recs = records_of(results);
    nb::list gp = column(recs, "gate_reduction_pct"), dp = column(recs, "depth_reduction_pct"),
             tm = column(recs, "optimization_time");
    int64_t ok = 0;
    // Each record adds 1 or 0 according to the truth of its flag, whatever object the verification
    // returned. The failed count is the remainder, so the two counts add up to n_optimizations.
    for (auto &r : recs)
        ok += kit::truthy(field_of(r, "preserves_functionality"));
    d["n_optimizations"] = (int64_t) recs.size();
    d["avg_gate_reduction_pct"] = np_stat("mean", gp);
    d["avg_depth_reduction_pct"] = np_stat("mean", dp);
    d["avg_optimization_time"] = np_stat("mean", tm);
    d["max_gate_reduction_pct"] = largest(gp);
    d["max_depth_reduction_pct"] = largest(dp);
    d["min_optimization_time"] = largest(tm, true);
    d["max_optimization_time"] = largest(tm);
    d["successful_optimizations"] = ok;
    d["failed_optimizations"] = (int64_t) recs.size() - ok;
    return d;
}

// Runs the timed profiling for every circuit, so with the profiler's own methods each run also
// joins its history. The figures returned come from this call's records alone, and earlier history
// does not shift them.
nb::dict benchmark(nb::handle self, nb::handle circuits, nb::handle fn, nb::handle verify) {
    std::vector<nb::object> recs;
    nb::list results;
    // The size is read again on each pass because `fn` and `verify` are the caller's code and may
    // change the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(circuits.ptr()); ++i) {
        // An owned reference keeps the circuit alive for the whole measurement, even if the
        // caller's code removes it from the list meanwhile.
        nb::object c = nb::borrow(PyList_GET_ITEM(circuits.ptr(), i));
        nb::object r = rd::call_method(self, LUMENOR_INTERN("profile_optimization_with_timing"), c,
                                       fn, verify);
        // The vector feeds the column helper, and the Python list goes back to the caller; both
        // refer to the same records.
        recs.push_back(r);
        results.append(r);
    }
    nb::list gp = column(recs, "gate_reduction_pct"), dp = column(recs, "depth_reduction_pct"),
             tm = column(recs, "optimization_time");
    int64_t ok = 0;
    for (auto &r : recs)
        ok += kit::truthy(field_of(r, "preserves_functionality"));
    nb::dict d;
    d["n_circuits"] = PyList_GET_SIZE(circuits.ptr());
    d["avg_gate_reduction_pct"] = np_stat("mean", gp);
    // numpy's default is the population deviation, which divides by n: reductions of 10 and 30
    // give a mean of 20.0 and a deviation of 10.0.
    d["std_gate_reduction_pct"] = np_stat("std", gp);
    d["avg_depth_reduction_pct"] = np_stat("mean", dp);
    d["std_depth_reduction_pct"] = np_stat("std", dp);
    d["avg_time"] = np_stat("mean", tm);
    d["std_time"] = np_stat("std", tm);
    d["total_time"] = rd::call(kit::import_cached("builtins", "sum"), tm);
    // The test avoids dividing by zero when there are no circuits. Three accepted results out of
    // four give 0.75.
    d["success_rate"] = recs.empty() ? 0.0 : (double) ok / (double) recs.size();
    d["results"] = results;
    return d;
}

// Works in two passes: each variant is profiled against the same original and summarised under its
// name, then the best entries are picked from those whose flag is true. Every variant also adds a
// record to the history through profile_optimization.
nb::dict compare(nb::handle self, nb::handle original, nb::handle variants) {
    nb::dict out;
    // The items are copied before the loop, so code that runs during profiling can change the
    // dictionary without upsetting the iteration. The pairs in this list own the names and
    // circuits that are used below as plain handles.
    nb::object items = nb::steal(
        kit::check(PySequence_List(nb::steal(kit::check(PyDict_Items(variants.ptr()))).ptr())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::handle pair = PyList_GET_ITEM(items.ptr(), i);
        nb::handle name = PyTuple_GET_ITEM(pair.ptr(), 0),
                   circuit = PyTuple_GET_ITEM(pair.ptr(), 1);
        // No verification function is passed, so `profile` sets the flag to true. The filter
        // further down takes effect when a subclass's version returns a false one.
        nb::object r =
            rd::call_method(self, LUMENOR_INTERN("profile_optimization"), original, circuit);
        nb::dict e;
        e["gate_reduction"] = field_of(r, "gate_reduction");
        e["gate_reduction_pct"] = field_of(r, "gate_reduction_pct");
        e["depth_reduction"] = field_of(r, "depth_reduction");
        e["depth_reduction_pct"] = field_of(r, "depth_reduction_pct");
        e["final_gates"] = field_of(r, "optimized_gates");
        e["final_depth"] = field_of(r, "optimized_depth");
        e["preserves_functionality"] = field_of(r, "preserves_functionality");
        out[name] = e;
    }
    // The valid entries, in the dictionary's order.
    std::vector<std::pair<nb::object, nb::object>> valid;
    // Must be read before the best_ keys are added: their values are names, not entries, and
    // looking up a flag in them would fail.
    nb::object entries = nb::steal(kit::check(PyDict_Items(out.ptr())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
        nb::handle pair = PyList_GET_ITEM(entries.ptr(), i);
        nb::object entry = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1));
        nb::object flag = nb::steal(
            kit::check(PyObject_GetItem(entry.ptr(), LUMENOR_INTERN("preserves_functionality"))));
        if (kit::truthy(flag))
            valid.emplace_back(nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), entry);
    }
    // When nothing is valid, the two best_ keys are left out altogether, so a caller has to test
    // for them.
    if (valid.empty())
        return out;
    // Finds the name with the largest value for one key, starting from the first valid entry. The
    // strict comparison leaves a tie with the earlier variant: 20, 35, 35 picks the second. It
    // needs at least one entry, which the return above ensures.
    auto best = [&](PyObject *key) {
        size_t b = 0;
        nb::object top = nb::steal(kit::check(PyObject_GetItem(valid[0].second.ptr(), key)));
        for (size_t i = 1; i < valid.size(); ++i) {
            nb::object v = nb::steal(kit::check(PyObject_GetItem(valid[i].second.ptr(), key)));
            if (greater(v, top)) {
                top = v;
                b = i;
            }
        }
        return valid[b].first;
    };
    // The two winners are chosen independently, so the names may differ when one variant removes
    // more gates and another more depth.
    nb::object bg = best(LUMENOR_INTERN("gate_reduction_pct"));
    nb::object bd = best(LUMENOR_INTERN("depth_reduction_pct"));
    out["best_gate_reduction"] = bg;
    out["best_depth_reduction"] = bd;
    return out;
}

// Each piece brings its own leading line break, so the text closes on the rule without a trailing
// one. Changes to the wording should keep that pattern.
nb::object report(nb::handle r) {
    const std::string rule(60, '=');
    std::string t = rule + "\nOPTIMIZATION PROFILE REPORT\n" + rule;
    t += "\nOriginal Gates: " + kit::format("{}", field_of(r, "original_gates"));
    t += "\nOptimized Gates: " + kit::format("{}", field_of(r, "optimized_gates"));
    // The count is printed as it stands, with a minus sign if the circuit grew, while the
    // percentage is rounded to two decimals: 33.333 prints as 33.33%.
    t += "\nGate Reduction: " + kit::format("{}", field_of(r, "gate_reduction")) + " (" +
         kit::format("{:.2f}", field_of(r, "gate_reduction_pct")) + "%)";
    t += "\n\nOriginal Depth: " + kit::format("{}", field_of(r, "original_depth"));
    t += "\nOptimized Depth: " + kit::format("{}", field_of(r, "optimized_depth"));
    t += "\nDepth Reduction: " + kit::format("{}", field_of(r, "depth_reduction")) + " (" +
         kit::format("{:.2f}", field_of(r, "depth_reduction_pct")) + "%)";
    t += "\n\nOptimization Time: " + kit::format("{:.6f}", field_of(r, "optimization_time")) +
         " seconds";
    t += "\nPreserves Functionality: ";
    t += kit::truthy(field_of(r, "preserves_functionality")) ? "\u2713 Yes" : "\u2717 No";
    t += "\n" + rule;
    // The check mark and the cross take several bytes each in UTF-8, so the string is decoded
    // explicitly and its length is given in bytes, not characters.
    return nb::steal(kit::check(PyUnicode_DecodeUTF8(t.data(), (Py_ssize_t) t.size(), nullptr)));
}

}  // namespace
}  // namespace lumenor::profiling

using namespace lumenor::profiling;

LUMENOR_MODULE(m) {
    m.doc() = "Optimisation profiling: gate and depth reductions, pass times, verification,\n"
              "history statistics, benchmarks, rankings of variants and a text report.";
    load_profiling_names(m, false);

    // `profile` fills these fields by position, so moving one means changing that call too. The
    // last field accepts any object because it stores whatever the verification function returned.
    kit::RecordBuilder(m, "OptimizationResult")
        .doc("One measurement of an optimisation pass.")
        .field("original_gates", kit::Kind::integer)
        .field("optimized_gates", kit::Kind::integer)
        .field("original_depth", kit::Kind::integer)
        .field("optimized_depth", kit::Kind::integer)
        .field("optimization_time", kit::Kind::real)
        .field("gate_reduction", kit::Kind::integer)
        .field("depth_reduction", kit::Kind::integer)
        .field("gate_reduction_pct", kit::Kind::real)
        .field("depth_reduction_pct", kit::Kind::real)
        .field("preserves_functionality", kit::Kind::any)
        .finish();

    using Verify = kit::Any<"verify_fn", kit::none>;
    // The list set in the constructor is the shared state: profile_optimization appends to it and
    // get_statistics reads it. Nothing here trims it, so it grows with every measurement,
    // including those made by comparisons and benchmarks.
    kit::ClassBuilder(m, "OptimizationProfiler")
        .doc("Measures optimisation passes and keeps every measurement in `results`.")
        .def("__init__", [](nb::handle self) { LUMENOR_SET(self, "results", nb::list()); })
        .def(
            "profile_optimization",
            [](nb::handle self, kit::Any<"original"> o, kit::Any<"optimized"> p, Verify v) {
                return profile(self, o.object, p.object, v.object);
            },
            kit::plain, "The record of an optimisation that has already run (time 0.0).")
        .def(
            "profile_optimization_with_timing",
            [](nb::handle self, kit::Any<"original"> o, kit::Any<"optimization_fn"> fn, Verify v) {
                return timed(self, o.object, fn.object, v.object);
            },
            kit::plain, "Runs and times optimization_fn(original), then profiles its result.")
        .def(
            "compare_optimizations",
            [](nb::handle self, kit::Any<"original"> o, kit::Dict<"optimizations"> variants) {
                return compare(self, o.object, variants.object);
            },
            kit::plain,
            "One entry per named optimised circuit, and the names of the best valid ones.")
        .def(
            "get_statistics", [](nb::handle self) { return statistics(self); }, kit::plain,
            "Means, extremes and counts over the history; empty without records.")
        .def(
            "benchmark_optimization",
            [](nb::handle self, kit::List<"circuits"> circuits, kit::Any<"optimization_fn"> fn,
               Verify v) { return benchmark(self, circuits.object, fn.object, v.object); },
            kit::plain, "Timed profiling of each circuit, with means and standard deviations.")
        .def(
            "generate_report", [](nb::handle, kit::Any<"result"> r) { return report(r.object); },
            kit::plain, "The fourteen-line text report of one record.")
        .finish();

    kit::def(
        m, "profile_optimization",
        [](kit::Any<"original"> o, kit::Any<"optimized"> p, Verify v) {
            // A new profiler is made for each call, so the record goes into a history that nobody
            // else holds and only the returned record remains. The class is looked up by name when
            // the call is made.
            nb::object profiler = rd::call(rd::global(LUMENOR_INTERN("OptimizationProfiler")));
            return rd::call_method(profiler, LUMENOR_INTERN("profile_optimization"), o.object,
                                   p.object, v.object);
        },
        kit::plain, "OptimizationProfiler().profile_optimization(original, optimized, verify_fn).");
}
