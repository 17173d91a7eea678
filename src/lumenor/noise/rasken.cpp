// Device noise as quantum channels: NoiseParameters, the NoiseModel channels (Kraus operators,
// confusion matrix, noise-tagged circuit copies), their composite and the device presets.
#include "lumenor/kit/kit.hpp"

#include "lumenor/core/gates.hpp"
#include "lumenor/core/relaxation.hpp"

#include <nanobind/ndarray.h>

#include <array>
#include <cmath>
#include <complex>
#include <string>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::noise {

using cplx = std::complex<double>;
using Mat2 = std::array<cplx, 4>;

// Classes of this module, kept for the life of the process like the module itself.
nb::handle noise_model_cls;       ///< NoiseModel, whose constructor every channel calls
nb::handle noise_parameters_cls;  ///< NoiseParameters

// ---------------------------------------------------------------------------------------------
// Numbers, with numpy's semantics where they show

/// numpy's scalar square root: NaN for a negative argument, with numpy's RuntimeWarning.
double np_sqrt(double x) {
    // A negative argument warns and still falls through to std::sqrt, which returns NaN.
    // PyErr_WarnEx returns a negative value when the active warning filter turns the warning into
    // an exception, and that exception must be raised here. A NaN argument fails x < 0, so it
    // passes through without a warning.
    if (x < 0 && PyErr_WarnEx(PyExc_RuntimeWarning, "invalid value encountered in sqrt", 1) < 0)
        kit::raise_current();
    return std::sqrt(x);
}

/// `numpy.exp(value)` on a Python number, for the rates a constructor stores (numpy floats).
nb::object py_exp(nb::handle value) { return kit::import_cached("numpy", "exp")(value); }

// Python equality, so an int, a float and a numpy scalar compare by value.
// PyObject_RichCompareBool reports 1, 0 or -1 for an exception, which is why the result goes
// through kit::check before it is compared with 1. Identical objects count as equal without their
// own comparison being called.
bool py_eq(nb::handle a, nb::handle b) {
    return kit::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) == 1;
}

/// A new numpy array of `rows`×`cols` entries copied from `values` (row-major).
template <typename T>
nb::object to_numpy(const T *values, size_t rows, size_t cols) {
    const size_t n = rows * cols;
    T *buf = new T[n];
    std::copy(values, values + n, buf);
    // The capsule takes over the buffer and is handed to the array as its owner, so the memory
    // lives as long as the array does and must not be deleted in this function. The deleter has to
    // cast back to T, the type the buffer was allocated with.
    nb::capsule owner(buf, [](void *p) noexcept { delete[] static_cast<T *>(p); });
    size_t shape[2] = {rows, cols};
    return nb::ndarray<nb::numpy, T, nb::ndim<2>>(buf, 2, shape, owner).cast();
}

nb::object complex_matrix(const Mat2 &m) { return to_numpy(m.data(), 2, 2); }

/// `matrix * s` as numpy multiplies a complex array by a real scalar: s is promoted to s + 0j
/// and the full complex product is taken, so a NaN scalar turns every entry NaN.
Mat2 scaled(const Mat2 &m, double s) {
    Mat2 out;
    // The products with 0.0 are not redundant: they carry a NaN or infinity from one component
    // into the other. With s = NaN the entry 0 + 0j becomes NaN + NaNj, where a plain
    // component-wise product could leave a clean zero in other cases, such as an infinite
    // component times a finite s.
    for (size_t i = 0; i < 4; ++i)
        out[i] = cplx(m[i].real() * s - m[i].imag() * 0.0, m[i].real() * 0.0 + m[i].imag() * s);
    return out;
}

/// A matrix written as rows with `dtype=complex`: each entry is (value + 0j).
Mat2 from_rows(double a, double b, double c, double d) {
    return {cplx(a), cplx(b), cplx(c), cplx(d)};
}

// ---------------------------------------------------------------------------------------------
// Shared behaviour of the channels

void call_base_init(nb::handle self, nb::handle parameters) {
    // Runs the base constructor through the Python class, which stores the record as
    // self.parameters. It needs noise_model_cls to be set, so the module body must have built
    // NoiseModel before a channel is constructed.
    noise_model_cls.attr("__init__")(self, parameters);
}

// Reads the record at call time, so values that a constructor wrote back into it, such as a
// clamped t2_time, show up here. The type entry is the name of the object's runtime class, so a
// subclass reports its own name.
nb::object to_dict(nb::handle self) {
    nb::object p = LUMENOR_GET(self, "parameters");
    nb::dict fields;
    for (const char *name :
         {"error_rate", "t1_time", "t2_time", "gate_time", "temperature", "readout_error"})
        fields[name] = p.attr(name);
    nb::dict out;
    out["type"] = nb::steal(kit::check(PyType_GetName(Py_TYPE(self.ptr()))));
    out["parameters"] = fields;
    return out;
}

/// A new circuit with the input's qubit count and the same gate objects, tagged with the
/// model's description; nothing else of the input is carried over.
nb::object noise_tagged_copy(nb::handle self, nb::handle circuit) {
    nb::object noisy = kit::import_cached("lumenor.core", "UnifiedCircuit")(
        "n_qubits"_a = LUMENOR_GET(circuit, "n_qubits"));
    // The list of gates is copied but the gates in it are shared: adding a gate to one circuit
    // leaves the other alone, while changing a gate object in place is seen through both.
    LUMENOR_SET(noisy, "gates", LUMENOR_GET(circuit, "gates").attr("copy")());
    nb::object metadata = LUMENOR_GET(noisy, "_metadata");
    // Called as a Python method rather than through the C++ to_dict, so that a class overriding
    // to_dict has its own description stored.
    metadata["noise_model"] = self.attr("to_dict")();
    return noisy;
}

// ---------------------------------------------------------------------------------------------
// Depolarizing, amplitude damping, phase damping

nb::object depolarizing_kraus(nb::handle self, nb::handle gate_type) {
    nb::handle kinds = kit::import_cached("lumenor.core", "GateType");
    // The two-qubit kinds get 4×4 operators built from their own rate; other gate types fall
    // through to the 2×2 set below. Kinds are compared with Python equality against the GateType
    // members.
    bool two_qubit = py_eq(gate_type, kinds.attr("CNOT")) || py_eq(gate_type, kinds.attr("CZ")) ||
                     py_eq(gate_type, kinds.attr("SWAP"));
    nb::list out;
    if (two_qubit) {
        // The constructor stores ten times error_rate here: 0.001 gives p = 0.01, hence keep =
        // √0.99 ≈ 0.995 and flip = 0.1. Once error_rate exceeds 0.1, 1 - p is negative and np_sqrt
        // warns and yields NaN.
        double p = kit::convert::real(LUMENOR_GET(self, "two_qubit_error_rate"));
        double keep = np_sqrt(1 - p), flip = np_sqrt(p);
        // √(1−p)·I4 and √p·(X ⊗ I): a bit flip of the pair's first qubit, as real matrices.
        std::array<double, 16> identity{}, x_first{};
        // Walks a row-major 4×4 matrix. r ^ 2 toggles the high bit of the two-bit basis index,
        // which is the first qubit, so row 0 has its entry in column 2, row 1 in column 3, row 2
        // in column 0 and row 3 in column 1.
        for (size_t i = 0; i < 16; ++i) {
            size_t r = i / 4, c = i % 4;
            identity[i] = (r == c ? 1.0 : 0.0) * keep;
            x_first[i] = (c == (r ^ 2) ? 1.0 : 0.0) * flip;
        }
        out.append(to_numpy(identity.data(), 4, 4));
        out.append(to_numpy(x_first.data(), 4, 4));
        return out;
    }
    double p = kit::convert::real(LUMENOR_GET(self, "single_qubit_error_rate"));
    // The error probability is split evenly over X, Y and Z. Each of these squares to the
    // identity, so the weights add up to (1 − p) + 3·(p/3) = 1 and the set preserves the trace.
    // For p = 0.003, pauli = √0.001 ≈ 0.0316.
    double keep = np_sqrt(1 - p), pauli = np_sqrt(p / 3);
    out.append(complex_matrix(scaled(core::gates::I<double>(), keep)));
    out.append(complex_matrix(scaled(core::gates::X<double>(), pauli)));
    out.append(complex_matrix(scaled(core::gates::Y<double>(), pauli)));
    out.append(complex_matrix(scaled(core::gates::Z<double>(), pauli)));
    return out;
}

/// 1 − exp(−rates_per_time · gate_time / time), after the checks shared by both damping channels:
/// γ = 1 − exp(−t/T1), whose K0 keeps √(1−γ) = exp(−t/2T1) of the coherence, and
/// λ = 1 − exp(−2t/T2), whose K0 keeps √(1−λ) = exp(−t/T2) of it, as T2 defines.
nb::object damping_rate(nb::handle parameters, const char *time_field, const char *none_message,
                        const char *zero_message, int rates_per_time) {
    nb::object time = parameters.attr(time_field);
    nb::object gate_time = LUMENOR_GET(parameters, "gate_time");
    // None is tested before any arithmetic, because negating or dividing it would raise a
    // TypeError instead of the channel's own message.
    if (time.is_none() || gate_time.is_none())
        kit::raise_value_error(none_message);
    // Checked ahead of the division so that a zero time, int or float, gives a ValueError naming
    // the field.
    if (py_eq(time, nb::int_(0)))
        kit::raise_value_error(zero_message);
    // Works on Python objects throughout, so the stored rate is a numpy float. For gate_time =
    // 0.05 and a time of 100 the ratio is −0.0005 and the result about 0.0005; with a time of 75
    // and two rates per time it is −0.00133 and about 0.00133.
    nb::object ratio = nb::steal(kit::check(PyNumber_TrueDivide((-gate_time).ptr(), time.ptr())));
    if (rates_per_time != 1)
        ratio = ratio * nb::int_(rates_per_time);
    return nb::int_(1) - py_exp(ratio);
}

// Both damping channels share K0 = diag(1, √(1−rate)) and differ in where √rate goes: the upper
// right entry moves |1⟩ to |0⟩, the lower right one leaves the populations alone. In either case
// the weights on |1⟩ add up to one: rate = 0.36 gives 0.8 in K0 and 0.6 in K1, and 0.64 + 0.36 =
// 1.
nb::object damping_kraus(double rate, bool amplitude) {
    nb::list out;
    out.append(complex_matrix(from_rows(1, 0, 0, np_sqrt(1 - rate))));
    double r = np_sqrt(rate);
    out.append(complex_matrix(amplitude ? from_rows(0, r, 0, 0) : from_rows(0, 0, 0, r)));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Thermal relaxation and readout error

constexpr double h_bar = 1.054571817e-34;     ///< J·s
constexpr double k_boltzmann = 1.380649e-23;  ///< J/K
constexpr double typical_freq = 5e9;          ///< Hz, a nominal qubit frequency
constexpr double pi = 3.141592653589793;      ///< numpy's pi

// The order matters: the checks come first, then the clamp of T2, and only then the rates, which
// rely on the clamped value. Because the clamp is written into the caller's record, models that
// share the record see it too.
void thermal_init(nb::handle self, nb::handle parameters) {
    call_base_init(self, parameters);
    nb::object t1 = LUMENOR_GET(parameters, "t1_time"), t2 = LUMENOR_GET(parameters, "t2_time");
    nb::object gate_time = LUMENOR_GET(parameters, "gate_time");
    if (t1.is_none() || t2.is_none() || gate_time.is_none())
        kit::raise_value_error("ThermalRelaxation requires t1_time, t2_time, and gate_time");
    nb::object zero = nb::int_(0);
    // Both times are divisors below, so zero is refused here.
    if (py_eq(t1, zero) || py_eq(t2, zero))
        kit::raise_value_error("t1_time and t2_time cannot be zero");
    nb::object twice_t1 = nb::int_(2) * t1;
    // Dephasing from T1 alone limits T2 to 2·T1; a longer T2 would make the pure dephasing rate
    // negative. With T1 = 30 and T2 = 70 the limit is 60, and 60 replaces 70 both in the record
    // and in the local t2. Equality is allowed and triggers no warning.
    if (kit::check(PyObject_RichCompareBool(t2.ptr(), twice_t1.ptr(), Py_GT))) {
        kit::logger().warning(
            "T2 ({}\u00b5s) > 2*T1 ({}\u00b5s) violates physical constraint, clamping T2", t2,
            twice_t1);
        LUMENOR_SET(parameters, "t2_time", twice_t1);
        t2 = LUMENOR_GET(parameters, "t2_time");
    }
    // E = h·f with h = 2π·ħ, evaluated left to right as ((ħ·2)·π)·f.
    const double energy = h_bar * 2 * pi * typical_freq;
    nb::object temperature = LUMENOR_GET(parameters, "temperature");
    nb::object p_excited;
    // Zero temperature would make kT zero and the division below fail. The limit of the formula is
    // no excitation, so 0.0 is set directly; a temperature of None is treated the same way.
    if (py_eq(temperature, zero) || temperature.is_none()) {
        p_excited = nb::float_(0.0);
    } else {
        // Two-level Boltzmann population 1 / (1 + exp(E / kT)), with the temperature in kelvin. At
        // 0.015 the energy of about 3.31e-24 J over kT of about 2.07e-25 J gives a ratio near 16
        // and p_excited of about 1.1e-7.
        nb::object kt = nb::float_(k_boltzmann) * temperature;
        nb::object ratio = nb::float_(energy) / kt;
        p_excited = nb::int_(1) / (nb::int_(1) + py_exp(ratio));
    }
    LUMENOR_SET(self, "p_excited", p_excited);
    // These are dimensionless ratios of gate time to decay time, not probabilities; the
    // exponentials are left to the Kraus construction. The gate time and T1, T2 must therefore be
    // in the same unit.
    nb::object gamma_t1 = nb::steal(kit::check(PyNumber_TrueDivide(gate_time.ptr(), t1.ptr())));
    nb::object gamma_t2 = nb::steal(kit::check(PyNumber_TrueDivide(gate_time.ptr(), t2.ptr())));
    // T1 relaxation already costs the coherence half of gamma_t1, and the remainder is pure
    // dephasing. For a gate time of 0.05 with T1 = 100 and T2 = 75: 0.000667 − 0.00025 ≈ 0.000417.
    nb::object difference = gamma_t2 - gamma_t1 / nb::int_(2);
    // At T2 = 2·T1 the difference is zero up to rounding, so a tiny negative result is replaced by
    // zero. A NaN difference also fails the comparison and becomes zero.
    nb::object gamma_phi = kit::check(PyObject_RichCompareBool(difference.ptr(), zero.ptr(), Py_GT))
                               ? difference
                               : zero;
    LUMENOR_SET(self, "gamma_t1", gamma_t1);
    LUMENOR_SET(self, "gamma_t2", gamma_t2);
    LUMENOR_SET(self, "gamma_phi", gamma_phi);
    kit::logger().debug("Thermal relaxation: T1={}\u00b5s, T2={}\u00b5s, p_excited={:.6f}", t1, t2,
                        p_excited);
}

/// K0 (no jump), K1 (decay), K2 (thermal excitation), K3 (dephasing): generalised amplitude
/// damping towards `p_excited` over exp(−gamma_t1), then pure dephasing over exp(−gamma_phi), so
/// that the coherence decays as exp(−t/T2) and the set is complete.
nb::object thermal_kraus(nb::handle self) {
    // Uses the rates stored at construction; changing the record afterwards does not alter the
    // operators.
    const double gamma_t1 = kit::convert::real(LUMENOR_GET(self, "gamma_t1"));
    const double p_excited = kit::convert::real(LUMENOR_GET(self, "p_excited"));
    const double gamma_phi = kit::convert::real(LUMENOR_GET(self, "gamma_phi"));
    core::relaxation::ThermalKraus k =
        core::relaxation::thermal_relaxation_kraus(gamma_t1, gamma_phi, p_excited);
    // The computation only flags an invalid square root, so the numpy-style warning is issued
    // here, once for the whole set. As in np_sqrt, a warning turned into an exception has to be
    // raised.
    if (k.invalid && PyErr_WarnEx(PyExc_RuntimeWarning, "invalid value encountered in sqrt", 1) < 0)
        kit::raise_current();
    nb::list out;
    for (const Mat2 &op : k.ops)
        out.append(complex_matrix(op));
    return out;
}

// Each row sums to one: row 0 uses p0, the chance of reading 1 after preparing 0, and row 1 uses
// p1, the chance of reading 0 after preparing 1. With both at 0.02 the result is [[0.98, 0.02],
// [0.02, 0.98]].
nb::object confusion_matrix(nb::handle self) {
    nb::object p0 = LUMENOR_GET(self, "p0"), p1 = LUMENOR_GET(self, "p1");
    nb::object one = nb::int_(1);
    nb::list rows;
    rows.append(nb::make_tuple(one - p0, p0));
    rows.append(nb::make_tuple(p1, one - p1));
    nb::list as_lists;
    for (nb::handle r : rows)
        as_lists.append(nb::list(r));
    return kit::import_cached("numpy", "array")(as_lists);
}

// ---------------------------------------------------------------------------------------------
// Composite

nb::object composite_kraus(nb::handle self, nb::handle gate_type) {
    nb::object members = LUMENOR_GET(self, "rasken");
    // The first member's operators start the running product. Index 0 exists because the
    // constructor refuses an empty list. Going through the Python method lets members be
    // composites themselves.
    nb::object kraus = members[nb::int_(0)].attr("get_kraus_operators")(gate_type);
    Py_ssize_t n = nb::len(members);
    for (Py_ssize_t m = 1; m < n; ++m) {
        nb::object next = members[nb::int_(m)].attr("get_kraus_operators")(gate_type);
        nb::list combined;
        // Every pair of a new operator and an accumulated one of equal shape gives a product, with
        // the new one on the left because it acts later. Sizes multiply: for a single-qubit gate
        // in a device model, 4 thermal and 4 depolarizing operators give 16, and the readout
        // identity keeps them at 16.
        for (nb::handle k_next : next) {
            nb::object shape = LUMENOR_GET(k_next, "shape");
            for (nb::handle k_prev : kraus)
                if (py_eq(shape, LUMENOR_GET(k_prev, "shape")))
                    combined.append(
                        nb::steal(kit::check(PyNumber_MatrixMultiply(k_next.ptr(), k_prev.ptr()))));
        }
        // If no pair matched in shape, the accumulated operators stay as they were, so the result
        // does not become an empty list.
        if (PyList_GET_SIZE(combined.ptr()) > 0)
            kraus = combined;
    }
    // Products are gathered in a list, so this can fail only when the result is still what the
    // first member returned, for instance a tuple from a custom model.
    if (!PyList_Check(kraus.ptr()))
        kit::raise_type_error("Expected list, got " + kit::py_type_name(kraus));
    return kraus;
}

// Each member receives the circuit returned by the one before it, so list order matters and the
// caller gets the circuit that the last member returned. The loop runs over a copy of the member
// list, so a member that changes the list does not disturb the iteration.
nb::object composite_apply(nb::handle self, nb::handle circuit) {
    nb::object noisy = nb::borrow(circuit);
    nb::object members = LUMENOR_GET(self, "rasken");
    for (nb::handle model : nb::list(members))
        noisy = model.attr("apply_to_circuit")(noisy);
    return noisy;
}

// The type is a fixed string here, not the runtime class name used by the base to_dict. Members
// describe themselves through their own to_dict, so a nested composite yields a nested
// description.
nb::object composite_to_dict(nb::handle self) {
    nb::list members;
    for (nb::handle model : LUMENOR_GET(self, "rasken"))
        members.append(model.attr("to_dict")());
    nb::dict out;
    out["type"] = "CompositeNoiseModel";
    out["rasken"] = members;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Device presets

struct Preset {
    const char *name;
    double error_rate;
    // Decay times in µs, the same unit as gate_time. They are integers so that the Python record
    // holds ints.
    long t1, t2;
    double gate_time;
    bool integer_gate_time;  ///< "ionq": 10 µs, an integer
    double temperature;
    double readout_error;
};

// Each row keeps T2 at or below 2·T1, so no preset sets off the clamp in thermal_init, and has
// nonzero times, as the constructors require. The "generic" row must remain, since
// create_device_noise_model looks it up as the fallback.
constexpr Preset presets[] = {
    {"ibm_generic", 0.001, 100, 75, 0.05, false, 0.015, 0.02},
    {"ionq", 0.0001, 10000, 1000, 10, true, 0.0, 0.005},
    {"rigetti", 0.002, 30, 20, 0.04, false, 0.015, 0.03},
    {"google", 0.0015, 80, 60, 0.025, false, 0.02, 0.015},
    {"generic", 0.005, 50, 40, 0.1, false, 0.015, 0.05},
};

// Arguments are passed by position, so their order must match the order in which the module body
// declares the fields of NoiseParameters. The two branches for gate_time are wrapped as nb::object
// to give the conditional a single type.
nb::object preset_record(const Preset &p) {
    nb::object gate_time = p.integer_gate_time ? nb::object(nb::int_((long) p.gate_time))
                                               : nb::object(nb::float_(p.gate_time));
    return noise_parameters_cls(p.error_rate, p.t1, p.t2, gate_time, p.temperature,
                                p.readout_error);
}

// The Python parameter names and defaults are part of the argument types: device_name defaults to
// "generic" and custom_params to None.
nb::object create_device_noise_model(kit::Str<"device_name", "generic"_fs> device_name,
                                     kit::Any<"custom_params", kit::none> custom_params) {
    // The records are built anew on each call because the model constructors may write into the
    // one they receive; shared records would carry such changes into later models.
    nb::dict configs;
    for (const Preset &p : presets)
        configs[p.name] = preset_record(p);
    nb::object params;
    // Tests truth, not just None: any falsy custom_params falls back to the preset. When custom
    // parameters are used, device_name only appears in the log message.
    if (kit::truthy(custom_params.get()))
        params = custom_params.object;
    else
        params = configs.attr("get")(device_name.object, configs["generic"]);
    // The classes are looked up on the module at call time, so a replaced module attribute takes
    // effect here.
    nb::handle m = kit::this_module();
    // The three models share one record. Thermal relaxation is built first and so rejects missing
    // times before the others exist, and a T2 it clamps or a readout error that the readout model
    // fills in is visible to all of them.
    nb::object thermal = m.attr("ThermalRelaxationNoise")(params);
    nb::object depolarizing = m.attr("DepolarizingNoise")(params);
    nb::object readout = m.attr("ReadoutErrorNoise")(params);
    kit::logger().info("Created {} noise model: {}", device_name.object, params);
    // The order is the order of application: relaxation acts first and stands rightmost in the
    // Kraus products. Readout comes last, so the circuit returned by the composite carries its
    // readout_confusion entry.
    nb::list members;
    members.append(thermal);
    members.append(depolarizing);
    members.append(readout);
    return m.attr("CompositeNoiseModel")(members);
}

}  // namespace lumenor::noise

using namespace lumenor::noise;

LUMENOR_MODULE(m) {
    m.doc() = "Device noise as quantum channels: Kraus operators, confusion matrices and presets.";

    nb::handle abc = kit::import_cached("abc");
    // Makes the imported helpers available as attributes of this module, as Python-level imports
    // would be.
    m.attr("dataclass") = kit::import_cached("dataclasses", "dataclass");
    m.attr("ABC") = abc.attr("ABC");
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    m.attr("logging") = kit::import_cached("logging");
    m.attr("np") = kit::import_cached("numpy");
    m.attr("UnifiedCircuit") = kit::import_cached("lumenor.core", "UnifiedCircuit");
    m.attr("GateType") = kit::import_cached("lumenor.core", "GateType");

    nb::handle float_t = kit::import_cached("builtins", "float");
    nb::object optional_float = kit::import_cached("typing", "Optional")[float_t];
    // The declaration order of the fields is the positional order that preset_record depends on.
    // Times default to None so that a channel can tell a missing value from a zero and raise for
    // it. The global is a plain handle without ownership, hence the explicit inc_ref at the end.
    noise_parameters_cls =
        kit::RecordBuilder(m, "NoiseParameters")
            .doc("Parameters for noise models.")
            .field_default("error_rate", kit::Kind::any, nb::float_(0.001), float_t)
            .field("t1_time", kit::Kind::any, kit::Default::none, nb::handle(), optional_float)
            .field("t2_time", kit::Kind::any, kit::Default::none, nb::handle(), optional_float)
            .field("gate_time", kit::Kind::any, kit::Default::none, nb::handle(), optional_float)
            .field_default("temperature", kit::Kind::any, nb::float_(0.015), float_t)
            .field("readout_error", kit::Kind::any, kit::Default::none, nb::handle(),
                   optional_float)
            .finish()
            .type()
            .inc_ref();

    // Must be assigned before the channel classes are built, since they derive from it and their
    // constructors call it through this handle. release() hands the reference to the global, which
    // never gives it back.
    noise_model_cls =
        kit::ClassBuilder(m, "NoiseModel", nb::make_tuple(abc.attr("ABC")))
            .doc("A noise channel that follows each gate: its Kraus operators and noise-tagged "
                 "circuit copies.")
            .def("__init__",
                 [](nb::handle self, kit::Any<"parameters"> parameters) {
                     // Keeps the caller's record itself rather than a copy, so later writes to it,
                     // including those of the channel constructors, show through self.parameters.
                     LUMENOR_SET(self, "parameters", parameters.object);
                 })
            .def(
                "apply_to_circuit", [](nb::handle, kit::Any<"circuit">) { return nb::none(); },
                kit::abstract, "The noisy version of the circuit.")
            .def(
                "get_kraus_operators", [](nb::handle, kit::Any<"gate_type">) { return nb::none(); },
                kit::abstract,
                "The Kraus operators of the channel that follows one gate of this kind.")
            .def(
                "to_dict", [](nb::handle self) { return to_dict(self); }, kit::plain,
                "{'type': class name, 'parameters': the six fields of the record}.")
            .finish()
            .release();
    nb::object base = nb::make_tuple(noise_model_cls);

    // Shared by the channels whose circuit copy needs nothing beyond the model's description; the
    // readout and composite models supply their own version.
    auto tagged = [](nb::handle self, kit::Any<"circuit"> circuit) {
        return noise_tagged_copy(self, circuit);
    };
    const char *tagged_doc =
        "A new circuit with the same gates whose metadata holds this model's description.";

    kit::ClassBuilder(m, "DepolarizingNoise", base)
        .doc("A random Pauli error after each gate; two-qubit gates (CNOT, CZ, SWAP) at ten times "
             "the rate.")
        .def("__init__",
             [](nb::handle self, kit::Any<"parameters"> parameters) {
                 call_base_init(self, parameters);
                 nb::object rate = LUMENOR_GET(parameters.object, "error_rate");
                 // Both rates are fixed at construction, so a later change of error_rate in the
                 // record reaches to_dict but not the operators.
                 LUMENOR_SET(self, "single_qubit_error_rate", rate);
                 LUMENOR_SET(self, "two_qubit_error_rate", rate * nb::int_(10));
             })
        .def(
            "get_kraus_operators",
            [](nb::handle self, kit::Any<"gate_type"> gate_type) {
                return depolarizing_kraus(self, gate_type);
            },
            kit::plain,
            "[√(1−p)·I, √(p/3)·X, √(p/3)·Y, √(p/3)·Z]; for CNOT, CZ, SWAP [√(1−p)·I4, √p·(X⊗I)].")
        .def("apply_to_circuit", tagged, kit::plain, tagged_doc)
        .finish();

    kit::ClassBuilder(m, "AmplitudeDampingNoise", base)
        .doc("Energy relaxation during one gate at zero temperature: γ = 1 − exp(−gate_time / T1).")
        .def("__init__",
             [](nb::handle self, kit::Any<"parameters"> parameters) {
                 call_base_init(self, parameters);
                 nb::object gamma = damping_rate(parameters, "t1_time",
                                                 "AmplitudeDamping requires t1_time and gate_time",
                                                 "t1_time cannot be zero", 1);
                 LUMENOR_SET(self, "gamma", gamma);
                 kit::logger().debug("Amplitude damping: \u03b3 = {:.6f} (T1={}\u00b5s)", gamma,
                                     LUMENOR_GET(parameters.object, "t1_time"));
             })
        .def(
            "get_kraus_operators",
            [](nb::handle self, kit::Any<"gate_type">) {
                // The gate type is ignored: the same pair of 2×2 operators is returned for every
                // gate.
                return damping_kraus(kit::convert::real(LUMENOR_GET(self, "gamma")), true);
            },
            kit::plain, "[[1, 0], [0, √(1−γ)]] and [[0, √γ], [0, 0]].")
        .def("apply_to_circuit", tagged, kit::plain, tagged_doc)
        .finish();

    kit::ClassBuilder(m, "PhaseDampingNoise", base)
        .doc("Pure dephasing during one gate: λ = 1 − exp(−2·gate_time / T2), so that the "
             "coherence\n"
             "|ρ01| decays as exp(−gate_time / T2).")
        .def("__init__",
             [](nb::handle self, kit::Any<"parameters"> parameters) {
                 call_base_init(self, parameters);
                 // The 2 compensates for the square root in K0. With gate_time = 1 and T2 = 10, λ
                 // = 1 − exp(−0.2) ≈ 0.181, and K0 keeps √0.819 ≈ 0.905 = exp(−0.1) of the
                 // coherence.
                 nb::object lambda = damping_rate(parameters, "t2_time",
                                                  "PhaseDamping requires t2_time and gate_time",
                                                  "t2_time cannot be zero", 2);
                 LUMENOR_SET(self, "lambda_param", lambda);
                 kit::logger().debug("Phase damping: \u03bb = {:.6f} (T2={}\u00b5s)", lambda,
                                     LUMENOR_GET(parameters.object, "t2_time"));
             })
        .def(
            "get_kraus_operators",
            [](nb::handle self, kit::Any<"gate_type">) {
                return damping_kraus(kit::convert::real(LUMENOR_GET(self, "lambda_param")), false);
            },
            kit::plain, "[[1, 0], [0, √(1−λ)]] and [[0, 0], [0, √λ]].")
        .def("apply_to_circuit", tagged, kit::plain, tagged_doc)
        .finish();

    kit::ClassBuilder(m, "ThermalRelaxationNoise", base)
        .doc("T1 relaxation and T2 dephasing during one gate at the record's temperature (qubit at "
             "5 GHz).\n\n"
             "The constructor clamps T2 to 2·T1 in the record itself. The four Kraus operators "
             "form a\n"
             "complete set: generalised amplitude damping towards p_excited (populations relax as\n"
             "exp(−gate_time / T1)), then pure dephasing, the coherence decaying as exp(−gate_time "
             "/ T2).")
        .def("__init__", [](nb::handle self,
                            kit::Any<"parameters"> parameters) { thermal_init(self, parameters); })
        .def(
            "get_kraus_operators",
            [](nb::handle self, kit::Any<"gate_type">) { return thermal_kraus(self); }, kit::plain,
            "K0 (no jump), K1 (decay), K2 (thermal excitation), K3 (dephasing); the same for every "
            "gate.")
        .def("apply_to_circuit", tagged, kit::plain, tagged_doc)
        .finish();

    kit::ClassBuilder(m, "ReadoutErrorNoise", base)
        .doc("A symmetric bit flip at measurement, as a 2×2 confusion matrix (rows prepared, "
             "columns read).")
        .def("__init__",
             [](nb::handle self, kit::Any<"parameters"> parameters) {
                 call_base_init(self, parameters);
                 // A missing readout error becomes 0.01 in the record itself, so to_dict and other
                 // models sharing the record see it. An explicit 0 is not None and is kept. The
                 // default has to be set before p0 and p1 are read.
                 if (LUMENOR_GET(parameters.object, "readout_error").is_none())
                     LUMENOR_SET(parameters.object, "readout_error", nb::float_(0.01));
                 LUMENOR_SET(self, "p0", LUMENOR_GET(parameters.object, "readout_error"));
                 LUMENOR_SET(self, "p1", LUMENOR_GET(parameters.object, "readout_error"));
             })
        .def(
            "get_kraus_operators",
            [](nb::handle, kit::Any<"gate_type">) {
                nb::list out;
                // A 2×2 identity leaves the products of a composite unchanged, so the readout
                // model can be a member without affecting the gate noise.
                out.append(complex_matrix(from_rows(1, 0, 0, 1)));
                return out;
            },
            kit::plain, "[the 2×2 identity]: readout errors are not gate noise.")
        .def(
            "get_confusion_matrix", [](nb::handle self) { return confusion_matrix(self); },
            kit::plain, "[[1 − p0, p0], [p1, 1 − p1]].")
        .def(
            "apply_to_circuit",
            [](nb::handle self, kit::Any<"circuit"> circuit) {
                nb::object noisy = noise_tagged_copy(self, circuit);
                nb::object metadata = LUMENOR_GET(noisy, "_metadata");
                // Added to the metadata of the new circuit, not the input's. tolist turns the
                // numpy array into plain nested lists of Python numbers, and the method call
                // honours an overridden get_confusion_matrix.
                metadata["readout_confusion"] =
                    self.attr("get_confusion_matrix")().attr("tolist")();
                return noisy;
            },
            kit::plain, "The noise-tagged copy, also carrying 'readout_confusion' as nested lists.")
        .finish();

    kit::ClassBuilder(m, "CompositeNoiseModel", base)
        .doc("Several noise models applied in order; their Kraus operators multiply, later ones on "
             "the left.")
        .def("__init__",
             [](nb::handle self, kit::List<"rasken"> rasken) {
                 // Refused before element 0 is read; composite_kraus relies on there being a first
                 // member as well.
                 if (PyList_GET_SIZE(rasken.object.ptr()) == 0)
                     kit::raise_value_error(
                         "CompositeNoiseModel requires at least one noise model");
                 nb::object first = rasken.get()[0];
                 // The composite has no record of its own: its parameters attribute is the first
                 // member's record, whatever the other members were built from.
                 call_base_init(self, LUMENOR_GET(first, "parameters"));
                 LUMENOR_SET(self, "rasken", rasken.object);
             })
        .def(
            "get_kraus_operators",
            [](nb::handle self, kit::Any<"gate_type"> gate_type) {
                return composite_kraus(self, gate_type);
            },
            kit::plain, "Products K_next·K_prev over the members, for operators of equal shape.")
        .def(
            "apply_to_circuit",
            [](nb::handle self, kit::Any<"circuit"> circuit) {
                return composite_apply(self, circuit);
            },
            kit::plain, "Each member's apply_to_circuit in turn.")
        .def(
            "to_dict", [](nb::handle self) { return composite_to_dict(self); }, kit::plain,
            "{'type': 'CompositeNoiseModel', 'rasken': [each member's to_dict()]}.")
        .finish();

    kit::def(
        m, "create_device_noise_model", &create_device_noise_model, kit::plain,
        "Thermal relaxation, depolarizing and readout noise of a device preset ('ibm_generic', "
        "'ionq',\n"
        "'rigetti', 'google', 'generic'; any other name gets 'generic'), or of custom_params.");
}
