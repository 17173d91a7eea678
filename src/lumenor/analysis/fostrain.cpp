// Hardware models and resource estimates: the time of one shot, gate and readout error,
// decoherence during the shot, qubit-count compatibility and an abstract cost, from a
// circuit's gate counts, depth and width (through `CircuitComplexity`) and the numbers of a
// hardware model. Four preset models are kept in `HARDWARE_MODELS`.
#include "lumenor/domain/circuit_read.hpp"

#include <cmath>
#include <string>

namespace nb = nanobind;
namespace kit = lumenor::kit;
namespace rd = lumenor::domain::read;
using namespace lumenor::kit::literals;

namespace lumenor::analysis {
namespace {

double real(nb::handle v) { return kit::convert::real(v); }

// Reads the number by attribute name at run time, so a hardware model can be any object with the
// right attributes, not only a `HardwareModel` record. PyObject_GetAttr returns a new reference,
// which `steal` takes over.
double field(nb::handle model, PyObject *name) {
    nb::object v = nb::steal(kit::check(PyObject_GetAttr(model.ptr(), name)));
    return real(v);
}

nb::object complexity(nb::handle self) { return LUMENOR_GET(self, "complexity"); }
nb::object hardware(nb::handle self) { return LUMENOR_GET(self, "hardware"); }

// `op` names a method of the complexity object, which is called without arguments; it is not a
// plain attribute.
double figure(nb::handle self, PyObject *op) { return real(rd::call_method(complexity(self), op)); }

// The two gate counts weight the two gate times into one average, and each layer of the depth is
// charged that average. On the generic preset, 10 one-qubit and 5 two-qubit gates (15 in total) at
// depth 6 give (0.5 + 1.5) / 15 = 0.133 per layer, so 0.8 + 1.0 = 1.8 microseconds.
double execution_time(nb::handle self) {
    nb::object cx = complexity(self);
    double n1 = real(rd::call_method(cx, LUMENOR_INTERN("single_qubit_gate_count")));
    double n2 = real(rd::call_method(cx, LUMENOR_INTERN("two_qubit_gate_count")));
    double d = real(rd::call_method(cx, LUMENOR_INTERN("depth")));
    nb::object hw = hardware(self);
    double total = real(rd::call_method(cx, LUMENOR_INTERN("total_gates")));
    // The floor of 1.0 keeps a circuit without gates from dividing zero by zero: the average is
    // then 0 and only the measurement time remains. A gate that is in `total_gates` but in neither
    // count adds no time, yet lowers the average.
    double avg = (n1 * field(hw, LUMENOR_INTERN("single_qubit_gate_time")) +
                  n2 * field(hw, LUMENOR_INTERN("two_qubit_gate_time"))) /
                 std::max(total, 1.0);
    return d * avg + field(hw, LUMENOR_INTERN("measurement_time"));
}

// Adds the expected number of errors instead of multiplying success chances, so the result is an
// upper estimate that grows linearly. With 10 one-qubit gates, 5 two-qubit gates and 3 qubits on
// the generic preset it is 0.01 + 0.05 + 0.03 = 0.09. Every qubit is charged one readout, whether
// or not the circuit measures it.
double error_rate(nb::handle self) {
    nb::object cx = complexity(self);
    double n1 = real(rd::call_method(cx, LUMENOR_INTERN("single_qubit_gate_count")));
    double n2 = real(rd::call_method(cx, LUMENOR_INTERN("two_qubit_gate_count")));
    nb::object hw = hardware(self);
    double gate = n1 * field(hw, LUMENOR_INTERN("single_qubit_error_rate")) +
                  n2 * field(hw, LUMENOR_INTERN("two_qubit_error_rate"));
    double readout = real(LUMENOR_GET(LUMENOR_GET(self, "circuit"), "n_qubits")) *
                     field(hw, LUMENOR_INTERN("readout_error_rate"));
    double sum = gate + readout;
    // The sum is no probability and can pass 1.0 for large circuits, hence the cap. A NaN fails
    // this comparison and is returned as NaN, not as 1.0.
    return 1.0 < sum ? 1.0 : sum;
}

/// numpy's exp of a float.
double np_exp(double x) {
    nb::object r = rd::call(kit::import_cached("numpy", "exp"), nb::float_(x));
    return real(r);
}

// Takes the shot time from the instance's own method, so a subclass that replaces
// `estimate_execution_time` changes this figure too. The time and T1, T2 must share one unit,
// since only their ratio counts. For t = 1.8, T1 = 100 and T2 = 50, e1 is 0.0178, e2 is 0.0354 and
// the result 0.0526.
double decoherence(nb::handle self) {
    double t = real(rd::call_method(self, LUMENOR_INTERN("estimate_execution_time")));
    nb::object hw = hardware(self);
    double t1 = field(hw, LUMENOR_INTERN("t1")), t2 = field(hw, LUMENOR_INTERN("t2"));
    // Division of doubles by zero does not raise in C++; it would give an infinity or NaN and then
    // a plausible-looking error of 1. The check raises the exception Python arithmetic would.
    if (t1 == 0.0 || t2 == 0.0)
        kit::raise(PyExc_ZeroDivisionError, "float division by zero");
    double e1 = 1.0 - np_exp(-t / t1);
    double e2 = 1.0 - np_exp(-t / t2);
    // Each factor is the chance of surviving one decay, so the product is the chance of surviving
    // both, taken as independent.
    return 1.0 - (1.0 - e1) * (1.0 - e2);
}

// Only the qubit count decides `compatible`. A high error rate adds a line to `issues` but leaves
// the flag true, so a caller must read both.
nb::dict compatibility(nb::handle self) {
    nb::object circuit = LUMENOR_GET(self, "circuit");
    nb::object hw = hardware(self);
    nb::object n = LUMENOR_GET(circuit, "n_qubits");
    nb::object max_q = LUMENOR_GET(hw, "max_qubits");
    nb::list issues;
    bool compatible = true;
    // Compares the Python objects themselves, and an exception from the comparison is passed on by
    // `check`. The test is strict: 127 qubits fit a machine of 127.
    if (kit::check(PyObject_RichCompareBool(n.ptr(), max_q.ptr(), Py_GT)) == 1) {
        compatible = false;
        issues.append(nb::str(
            ("Circuit requires " + kit::str(n) + " qubits, hardware supports " + kit::str(max_q))
                .c_str()));
    }
    // Fetched through the instance and kept as the object it returned, because the same value is
    // compared, formatted and put in the result.
    nb::object rate = rd::call_method(self, LUMENOR_INTERN("estimate_error_rate"));
    nb::object half = nb::float_(0.5);
    if (kit::check(PyObject_RichCompareBool(rate.ptr(), half.ptr(), Py_GT)) == 1) {
        // Python's own formatting turns the fraction into a percentage with two decimals, so
        // 0.6234 reads 62.34%.
        nb::object spec = nb::str(".2%");
        nb::object text = nb::steal(kit::check(PyObject_Format(rate.ptr(), spec.ptr())));
        issues.append(
            nb::str(("High estimated error rate: " + nb::cast<std::string>(text)).c_str()));
    }
    nb::dict d;
    d["compatible"] = nb::bool_(compatible);
    d["issues"] = issues;
    d["hardware"] = LUMENOR_GET(hw, "name");
    d["qubits_required"] = n;
    d["estimated_error_rate"] = rate;
    return d;
}

// Prices one shot from width, gate count and depth, then scales it by the shots. With 3 qubits, 15
// gates and depth 6 a shot costs 0.3 + 0.15 + 0.3 = 0.75, and 1024 shots cost 768. The weights are
// fixed, so the hardware model influences the seconds but not the cost.
nb::dict cost(nb::handle self, nb::object shots) {
    double per_shot = real(rd::call_method(self, LUMENOR_INTERN("estimate_execution_time")));
    double s = real(shots);
    // The shot time is in microseconds; dividing by 1e6 gives seconds. At 1.8 microseconds, 1024
    // shots take about 0.00184 s.
    double seconds = per_shot * s / 1e6;
    double qubit_cost = real(LUMENOR_GET(LUMENOR_GET(self, "circuit"), "n_qubits")) * 0.1;
    double gate_cost = figure(self, LUMENOR_INTERN("total_gates")) * 0.01;
    double depth_cost = figure(self, LUMENOR_INTERN("depth")) * 0.05;
    double base = qubit_cost + gate_cost + depth_cost;
    nb::dict d;
    d["base_cost_per_shot"] = base;
    d["total_cost"] = base * s;
    d["execution_time_seconds"] = seconds;
    // The caller's own object goes back, not the double used in the arithmetic.
    d["shots"] = shots;
    return d;
}

// Each entry comes from a call by name on the instance, so overrides in a subclass show up here as
// well. An exception in one estimate, such as a zero T1, ends the whole summary. Note the units:
// `execution_time_us` is in microseconds, while the nested cost dictionary holds seconds.
nb::dict summary(nb::handle self, nb::object shots) {
    nb::dict d;
    d["complexity"] = rd::call_method(complexity(self), LUMENOR_INTERN("summary"));
    d["execution_time_us"] = rd::call_method(self, LUMENOR_INTERN("estimate_execution_time"));
    d["error_rate"] = rd::call_method(self, LUMENOR_INTERN("estimate_error_rate"));
    d["decoherence_error"] = rd::call_method(self, LUMENOR_INTERN("estimate_decoherence_error"));
    d["hardware_compatibility"] =
        rd::call_method(self, LUMENOR_INTERN("check_hardware_compatibility"));
    d["cost_estimate"] = rd::call_method(self, LUMENOR_INTERN("estimate_cost"), shots);
    return d;
}

/// ResourceEstimator(circuit, HARDWARE_MODELS.get(hardware, HARDWARE_MODELS["generic"])).
nb::object estimator(nb::handle circuit, nb::handle name) {
    nb::object presets = rd::global(LUMENOR_INTERN("HARDWARE_MODELS"));
    // Fetched before the lookup of `name`, as Python evaluates a default argument first: a table
    // without "generic" raises KeyError even when the requested name exists.
    nb::object generic =
        nb::steal(kit::check(PyObject_GetItem(presets.ptr(), LUMENOR_INTERN("generic"))));
    nb::object model = rd::call_method(presets, LUMENOR_INTERN("get"), name, generic);
    return rd::call(rd::global(LUMENOR_INTERN("ResourceEstimator")), circuit, model);
}

}  // namespace
}  // namespace lumenor::analysis

using namespace lumenor::analysis;

// The names set on the module are used again by the code above, which finds `CircuitComplexity`,
// `HARDWARE_MODELS` and `ResourceEstimator` by name when it runs. Renaming one here means changing
// its lookups too.
LUMENOR_MODULE(m) {
    m.doc() = "Hardware models and resource estimates of circuits: execution time, error rate,\n"
              "decoherence, compatibility and cost on preset or given models.";
    m.attr("np") = nb::module_::import_("numpy");
    rd::load_core_model(m, false);
    m.attr("CircuitComplexity") =
        nb::module_::import_("lumenor.analysis.complexity").attr("CircuitComplexity");

    // These defaults repeat the "generic" row of the preset table below, so a model built without
    // arguments equals that preset. Change both together.
    kit::Record model =
        kit::RecordBuilder(m, "HardwareModel")
            .doc("Numbers of one quantum computer (times in microseconds).")
            .field_default("name", kit::Kind::string, nb::str("Generic"))
            .field_default("single_qubit_gate_time", kit::Kind::real, nb::float_(0.05))
            .field_default("two_qubit_gate_time", kit::Kind::real, nb::float_(0.3))
            .field_default("measurement_time", kit::Kind::real, nb::float_(1.0))
            .field_default("single_qubit_error_rate", kit::Kind::real, nb::float_(0.001))
            .field_default("two_qubit_error_rate", kit::Kind::real, nb::float_(0.01))
            .field_default("readout_error_rate", kit::Kind::real, nb::float_(0.01))
            .field_default("t1", kit::Kind::real, nb::float_(100.0))
            .field_default("t2", kit::Kind::real, nb::float_(50.0))
            .field_default("max_qubits", kit::Kind::integer, nb::int_(127))
            .field_default("connectivity", kit::Kind::string, nb::str("all-to-all"))
            .finish();

    // Plain holder for one table row. `t1q`, `t2q` and `tm` are the gate and measurement times,
    // easily confused with `t1` and `t2`, the decoherence times; `e1`, `e2` and `er` are the
    // matching error rates.
    struct Preset {
        const char *key, *name;
        double t1q, t2q, tm, e1, e2, er, t1, t2;
        int max_q;
        const char *conn;
    };
    // All times are in microseconds, so a `t1` of 1000000.0 is one second. The first column is the
    // key that the module functions accept as `hardware`.
    const Preset presets[] = {
        {"generic", "Generic", 0.05, 0.3, 1.0, 0.001, 0.01, 0.01, 100.0, 50.0, 127, "all-to-all"},
        {"ibm_quantum", "IBM Quantum", 0.05, 0.3, 1.0, 0.0005, 0.01, 0.015, 100.0, 80.0, 127,
         "grid"},
        {"ionq", "IonQ", 10.0, 200.0, 100.0, 0.0001, 0.005, 0.001, 1000000.0, 500000.0, 32,
         "all-to-all"},
        {"rigetti", "Rigetti", 0.05, 0.2, 2.0, 0.001, 0.02, 0.03, 50.0, 30.0, 80, "linear"},
    };
    nb::dict table;
    // The values are passed by position and must follow the order in which the record's fields
    // were declared. Most are reals, so two swapped ones would not show up as a type error.
    for (const Preset &p : presets)
        table[p.key] =
            model.make({nb::str(p.name), nb::float_(p.t1q), nb::float_(p.t2q), nb::float_(p.tm),
                        nb::float_(p.e1), nb::float_(p.e2), nb::float_(p.er), nb::float_(p.t1),
                        nb::float_(p.t2), nb::int_(p.max_q), nb::str(p.conn)});
    m.attr("HARDWARE_MODELS") = table;

    using Shots = kit::Int<"shots", 1024>;
    kit::ClassBuilder(m, "ResourceEstimator")
        .doc("Estimates of one circuit on one hardware model (the generic preset by default).")
        .def("__init__",
             [](nb::handle self, kit::Any<"circuit"> circuit,
                kit::Any<"hardware_model", kit::none> hw) {
                 LUMENOR_SET(self, "circuit", circuit.object);
                 nb::object model = hw.object;
                 // Any false value selects the generic preset, not only None.
                 if (!kit::truthy(model)) {
                     nb::object presets = rd::global(LUMENOR_INTERN("HARDWARE_MODELS"));
                     model = nb::steal(
                         kit::check(PyObject_GetItem(presets.ptr(), LUMENOR_INTERN("generic"))));
                 }
                 LUMENOR_SET(self, "hardware", model);
                 // The complexity object is made once, from the circuit given here. Assigning
                 // another `circuit` to the instance later would change the qubit count used for
                 // readout and cost, while gate counts and depth would still come from the first
                 // one.
                 LUMENOR_SET(
                     self, "complexity",
                     rd::call(rd::global(LUMENOR_INTERN("CircuitComplexity")), circuit.object));
             })
        .def(
            "estimate_execution_time", [](nb::handle self) { return execution_time(self); },
            kit::plain, "Microseconds of one shot: depth x average gate time + measurement time.")
        .def(
            "estimate_error_rate", [](nb::handle self) { return error_rate(self); }, kit::plain,
            "Gate and readout error of one shot, added, at most 1.0.")
        .def(
            "estimate_decoherence_error", [](nb::handle self) { return decoherence(self); },
            kit::plain, "1 - exp(-t/T1) exp(-t/T2) for the time t of one shot.")
        .def(
            "check_hardware_compatibility", [](nb::handle self) { return compatibility(self); },
            kit::plain, "Whether the machine has enough qubits, with the issues found.")
        .def(
            "estimate_cost", [](nb::handle self, Shots shots) { return cost(self, shots.object); },
            kit::plain, "Abstract cost and total seconds of `shots` executions.")
        .def(
            "summary", [](nb::handle self, Shots shots) { return summary(self, shots.object); },
            kit::plain, "Complexity, time, errors, compatibility and cost in one dictionary.")
        .finish();

    using Hardware = kit::Str<"hardware", "generic"_fs>;
    // The three module functions work alike: each builds a new estimator for the named preset and
    // calls one of its methods, so nothing is kept between calls.
    kit::def(
        m, "estimate_resources",
        [](kit::Any<"circuit"> c, Hardware hw, Shots shots) {
            return rd::call_method(estimator(c.object, hw.object), LUMENOR_INTERN("summary"),
                                   shots.object);
        },
        kit::plain,
        "The summary of a circuit on the named preset (the generic one for an unknown name).");
    kit::def(
        m, "estimate_execution_time",
        [](kit::Any<"circuit"> c, Hardware hw) {
            return rd::call_method(estimator(c.object, hw.object),
                                   LUMENOR_INTERN("estimate_execution_time"));
        },
        kit::plain, "Microseconds of one shot on the named preset.");
    kit::def(
        m, "estimate_hardware_cost",
        [](kit::Any<"circuit"> c, Hardware hw, Shots shots) {
            return rd::call_method(estimator(c.object, hw.object), LUMENOR_INTERN("estimate_cost"),
                                   shots.object);
        },
        kit::plain, "The cost dictionary on the named preset.");
}
