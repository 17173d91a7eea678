// Gate-by-gate timing of a circuit: each gate is timed around a caller's function that runs
// it, or around a pause of 1e-6 seconds without one, and the timings become a profile record;
// time per gate kind, the slowest gates, comparisons of two profiles and a summary follow.
//
// The clock is `time.perf_counter` and the pause `time.sleep`, read through the module's `time`
// at each reading, so a caller can install a clock of its own.
#include "profiling_common.hpp"

#include <limits>
#include <string>

namespace lumenor::profiling {
namespace {

// Stands in for a ratio whose divisor is not positive.
constexpr double inf = std::numeric_limits<double>::infinity();

// Guards the divisions in `compare` and `summary`. It uses Python's own comparison, so any numeric
// object works; zero, negative values and NaN all count as not positive.
bool positive(nb::handle v) {
    nb::object zero = nb::int_(0);
    return kit::check(PyObject_RichCompareBool(v.ptr(), zero.ptr(), Py_GT)) == 1;
}
nb::object attr(nb::handle o, PyObject *name) {
    return nb::steal(kit::check(PyObject_GetAttr(o.ptr(), name)));
}

/// `d[key] = d.get(key, start) + value`.
void accumulate(nb::handle d, nb::handle key, nb::handle start, nb::handle value) {
    // The result is a borrowed reference, and null means either an absent key or an error such as
    // an unhashable key. The pending exception decides which, so an error is not mistaken for a
    // first occurrence.
    PyObject *prev = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!prev && PyErr_Occurred())
        kit::raise_current();
    // The start value settles the type of the total: an integer 0 keeps counts integral, and a
    // float 0.0 makes times floats. Three gates of one kind take the count through 1, 2 and 3.
    nb::object total = num(prev ? nb::handle(prev) : start, value, PyNumber_Add);
    kit::check(PyDict_SetItem(d.ptr(), key.ptr(), total.ptr()));
}

// Times the whole loop and, inside it, each gate. The total also covers fetching the gates and
// building their records, so it normally exceeds the sum of the gate times.
nb::object profile_circuit(nb::handle self, nb::handle circuit, nb::handle execute) {
    nb::object start = clock();
    nb::list profiles;
    nb::dict counts;
    // Looked up once, ahead of the loop, along with the constants below, which keeps that work
    // from being repeated for every gate within the measured total.
    nb::object gate_profile = rd::global(LUMENOR_INTERN("GateProfile"));
    nb::object pause = nb::float_(1e-6), zero = nb::int_(0), one = nb::int_(1);
    // The names pair up by position with `args + 1` in the call below, so the two must be changed
    // together.
    nb::object kwnames = nb::make_tuple("gate_type", "targets", "execution_time", "position");
    rd::Gates gates(circuit);
    for (Py_ssize_t i = 0; i < gates.size(); ++i) {
        nb::object gate = gates.at(i);
        // Read after the gate has been fetched, so the fetch is not charged to the gate.
        nb::object gate_start = clock();
        // Tested by truth value, so None and any other false object select the pause.
        if (kit::truthy(execute))
            rd::call(execute, gate);
        else
            rd::call(attr(rd::global(LUMENOR_INTERN("time")), LUMENOR_INTERN("sleep")), pause);
        // The clock is read right after the call and before the gate's attributes, which keeps the
        // bookkeeping out of the gate's own time.
        nb::object elapsed = num(clock(), gate_start, PyNumber_Subtract);
        nb::object type = LUMENOR_GET(gate, "gate_type");
        nb::object pos = nb::int_(i);
        // Slot 0 is left free because PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee write to the
        // entry before the arguments for a while. The positional count is zero, so all four values
        // are passed as keywords.
        PyObject *args[5] = {nullptr, type.ptr(), LUMENOR_GET(gate, "targets").release().ptr(),
                             elapsed.ptr(), pos.ptr()};
        // The array took over the reference to the targets through `release`. This line adopts it
        // again, so it lives until the call is done and is then dropped instead of leaking.
        nb::object targets = nb::steal(args[2]);
        nb::object rec = nb::steal(kit::check(PyObject_Vectorcall(
            gate_profile.ptr(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr())));
        profiles.append(rec);
        accumulate(counts, type, zero, one);
    }
    // Taken before the circuit's qubit count, gate count and depth are read, so those do not add
    // to the total.
    nb::object total = num(clock(), start, PyNumber_Subtract);
    nb::object names = nb::make_tuple("n_qubits", "n_gates", "depth", "total_time", "gate_profiles",
                                      "gate_counts");
    nb::object nq = LUMENOR_GET(circuit, "n_qubits");
    nb::object ng = nb::int_(rd::gate_count(circuit));
    nb::object depth = LUMENOR_GET(circuit, "depth");
    // Follows the order of `names`, again with a free slot in front. avg_gate_time is not passed,
    // since the record's __post_init__ works it out from the total and the gate profiles.
    PyObject *args[7] = {nullptr,     nq.ptr(),       ng.ptr(),    depth.ptr(),
                         total.ptr(), profiles.ptr(), counts.ptr()};
    nb::object profile = nb::steal(
        kit::check(PyObject_Vectorcall(rd::global(LUMENOR_INTERN("CircuitProfile")).ptr(), args + 1,
                                       PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr())));
    // Appended only once the record exists, so an exception from the caller's function leaves the
    // history as it was.
    rd::call_method(LUMENOR_GET(self, "profiles"), LUMENOR_INTERN("append"), profile);
    return profile;
}

// Returns a new list, so the functions that walk it with borrowed items are not affected if the
// profile's own sequence changes, and any iterable works in place of a list.
nb::object gate_profiles(nb::handle profile) {
    nb::object gp = LUMENOR_GET(profile, "gate_profiles");
    return nb::steal(kit::check(PySequence_List(gp.ptr())));
}

// Adds up the time by gate type, with keys in the order in which the types first occur. Two gates
// of one type that took 0.25 and 0.5 give it 0.75.
nb::dict distribution(nb::handle profile) {
    nb::dict d;
    nb::object list = gate_profiles(profile), zero = nb::float_(0.0);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        nb::handle g = PyList_GET_ITEM(list.ptr(), i);
        accumulate(d, LUMENOR_GET(g, "gate_type"), zero, LUMENOR_GET(g, "execution_time"));
    }
    return d;
}

nb::object bottlenecks(nb::handle profile, double threshold) {
    // The cutoff is a share of the total and the comparison is strict. With a total of 4.0 and a
    // threshold of 0.25 it is 1.0, so a gate that took exactly 1.0 is left out.
    nb::object cutoff =
        num(LUMENOR_GET(profile, "total_time"), nb::float_(threshold), PyNumber_Multiply);
    nb::list slow;
    nb::object list = gate_profiles(profile);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        nb::handle g = PyList_GET_ITEM(list.ptr(), i);
        nb::object t = LUMENOR_GET(g, "execution_time");
        if (kit::check(PyObject_RichCompareBool(t.ptr(), cutoff.ptr(), Py_GT)) == 1)
            slow.append(g);
    }
    // Sorting goes through Python's own list sort, which is stable even when reversed, so gates
    // with equal times stay in circuit order.
    nb::object key =
        rd::call(kit::import_cached("operator", "attrgetter"), nb::str("execution_time"));
    nb::object sort = nb::steal(kit::check(PyObject_GetAttrString(slow.ptr(), "sort")));
    nb::object kw = nb::make_tuple("key", "reverse");
    // There are no positional arguments, since list.sort accepts `key` and `reverse` by keyword
    // only; the free first slot serves the same purpose as in `profile_circuit`.
    PyObject *args[3] = {nullptr, key.ptr(), Py_True};
    nb::object r = nb::steal(kit::check(
        PyObject_Vectorcall(sort.ptr(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kw.ptr())));
    return slow;
}

// Differences are the second profile minus the first, while the speedup is first over second.
// Totals of 2.0 and 1.0 give a difference of -1.0, a ratio of 0.5 and a speedup of 2.0, so a
// speedup above 1 means the second was faster.
nb::dict compare(nb::handle p1, nb::handle p2) {
    nb::object t1 = LUMENOR_GET(p1, "total_time"), t2 = LUMENOR_GET(p2, "total_time");
    nb::dict d;
    d["time_diff"] = num(t2, t1, PyNumber_Subtract);
    // Each ratio is guarded by its own divisor. If both totals are zero, the ratio and the speedup
    // are both infinite.
    d["time_ratio"] = positive(t1) ? num(t2, t1, PyNumber_TrueDivide) : nb::object(nb::float_(inf));
    d["gate_count_diff"] =
        num(LUMENOR_GET(p2, "n_gates"), LUMENOR_GET(p1, "n_gates"), PyNumber_Subtract);
    d["depth_diff"] = num(LUMENOR_GET(p2, "depth"), LUMENOR_GET(p1, "depth"), PyNumber_Subtract);
    d["speedup"] = positive(t2) ? num(t1, t2, PyNumber_TrueDivide) : nb::object(nb::float_(inf));
    return d;
}

nb::dict summary(nb::handle profile) {
    nb::list times;
    nb::object list = gate_profiles(profile);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i)
        times.append(LUMENOR_GET(nb::handle(PyList_GET_ITEM(list.ptr(), i)), "execution_time"));
    // Python's min and max raise on an empty list, so a profile without gate timings reports 0.0
    // for the extremes and the spread.
    const bool any = PyList_GET_SIZE(times.ptr()) > 0;
    nb::object total = LUMENOR_GET(profile, "total_time");
    nb::object nq = LUMENOR_GET(profile, "n_qubits"), ng = LUMENOR_GET(profile, "n_gates");
    nb::dict d;
    d["n_qubits"] = nq;
    d["n_gates"] = ng;
    d["depth"] = LUMENOR_GET(profile, "depth");
    d["total_time"] = total;
    // Read from the record, where it was set at construction, so later changes to gate_profiles do
    // not alter it. time_per_gate below is worked out now, from the recorded n_gates.
    d["avg_gate_time"] = LUMENOR_GET(profile, "avg_gate_time");
    d["min_gate_time"] =
        any ? rd::call(kit::import_cached("builtins", "min"), times) : nb::object(nb::float_(0.0));
    d["max_gate_time"] =
        any ? rd::call(kit::import_cached("builtins", "max"), times) : nb::object(nb::float_(0.0));
    // This is numpy's population deviation, converted to a plain Python float; times of 1.0 and
    // 3.0 give 1.0.
    d["std_gate_time"] = any ? nb::object(nb::float_(kit::convert::real(
                                   rd::call(kit::import_cached("numpy", "std"), times))))
                             : nb::object(nb::float_(0.0));
    d["gate_counts"] = LUMENOR_GET(profile, "gate_counts");
    // A qubit count of zero gives 0.0 here, not the infinity used in `compare`.
    d["time_per_qubit"] =
        positive(nq) ? num(total, nq, PyNumber_TrueDivide) : nb::object(nb::float_(0.0));
    d["time_per_gate"] =
        positive(ng) ? num(total, ng, PyNumber_TrueDivide) : nb::object(nb::float_(0.0));
    return d;
}

}  // namespace
}  // namespace lumenor::profiling

using namespace lumenor::profiling;

LUMENOR_MODULE(m) {
    m.doc() = "Gate-by-gate circuit profiling: gate timings, time per kind, bottlenecks,\n"
              "comparisons and summaries.";
    load_profiling_names(m);

    kit::RecordBuilder(m, "GateProfile")
        .doc("Profile data for a single gate.")
        .field("gate_type")
        .field("targets")
        .field("execution_time", kit::Kind::real)
        .field("position", kit::Kind::integer)
        .finish();

    // `profile_circuit` builds this record by keyword, so the field names must match its tuple of
    // names. avg_gate_time has a default, which is what allows that call to omit it.
    kit::RecordBuilder(m, "CircuitProfile")
        .doc("Profile data for an entire circuit.")
        .field("n_qubits", kit::Kind::integer)
        .field("n_gates", kit::Kind::integer)
        .field("depth", kit::Kind::integer)
        .field("total_time", kit::Kind::real)
        .field("gate_profiles", kit::Kind::list, kit::Default::new_list)
        .field("gate_counts", kit::Kind::dict, kit::Default::new_dict)
        .field_default("avg_gate_time", kit::Kind::real, nb::float_(0.0))
        .def(
            "__post_init__",
            [](nb::handle self) {
                nb::object gp = LUMENOR_GET(self, "gate_profiles");
                const Py_ssize_t n = kit::py_len(gp);
                // Skipping the empty case avoids a division by zero and leaves avg_gate_time as it
                // was. Otherwise the computed value replaces any passed in: a total of 2.0 over
                // four gate profiles gives 0.5.
                if (n > 0) {
                    nb::object len = nb::int_(n);
                    LUMENOR_SET(self, "avg_gate_time",
                                num(LUMENOR_GET(self, "total_time"), len, PyNumber_TrueDivide));
                }
            },
            kit::plain,
            "Sets avg_gate_time = total_time / len(gate_profiles) when there are gate profiles.")
        .finish();

    using Profile = kit::Any<"profile">;
    // Only profile_circuit touches the stored list. The other methods work on the profile they are
    // given and ignore the profiler, so they also accept records made by another one.
    kit::ClassBuilder(m, "CircuitProfiler")
        .doc("Profiler for quantum circuits.\n\nMeasures execution time, gate statistics, and "
             "performance metrics.")
        .def("__init__", [](nb::handle self) { LUMENOR_SET(self, "profiles", nb::list()); })
        .def(
            "profile_circuit",
            [](nb::handle self, kit::Any<"circuit"> c, kit::Any<"execute_fn", kit::none> fn) {
                return profile_circuit(self, c.object, fn.object);
            },
            kit::plain,
            "Times every gate (execute_fn(gate), or a 1e-6 s pause) and keeps the profile.")
        .def(
            "get_gate_time_distribution",
            [](nb::handle, Profile p) { return distribution(p.object); }, kit::plain,
            "Summed gate time per gate kind.")
        .def(
            "get_bottlenecks",
            [](nb::handle, Profile p, kit::Float<"threshold", 0.1> t) {
                return bottlenecks(p.object, t.value);
            },
            kit::plain, "The gates slower than threshold x total_time, slowest first.")
        .def(
            "compare_profiles",
            [](nb::handle, kit::Any<"profile1"> a, kit::Any<"profile2"> b) {
                return compare(a.object, b.object);
            },
            kit::plain, "Time difference and ratio, gate and depth differences and the speedup.")
        .def(
            "get_summary", [](nb::handle, Profile p) { return summary(p.object); }, kit::plain,
            "Counts, times and their extremes and spread, per qubit and per gate.")
        .finish();

    kit::def(
        m, "profile_circuit",
        [](kit::Any<"circuit"> c, kit::Any<"execute_fn", kit::none> fn) {
            // The profiler is created for this one call, so its history is not kept and the
            // returned record is the only result. Going through the class by name means a
            // replacement installed in the module is used.
            nb::object p = rd::call(rd::global(LUMENOR_INTERN("CircuitProfiler")));
            return rd::call_method(p, LUMENOR_INTERN("profile_circuit"), c.object, fn.object);
        },
        kit::plain, "CircuitProfiler().profile_circuit(circuit, execute_fn).");
}
