// A stand-alone IonQ backend over Cirq circuits (IonQQuantumBackend) with its circuit
// builders: amplitude encoding, entangled encodings and a tunnelling-search circuit.
#include "lumenor/core/qubit_count.hpp"
#include "lumenor/domain/cirq_ionq.hpp"
#include "lumenor/kit/blocking.hpp"
#include "lumenor/kit/kit.hpp"
#include "lumenor/domain/tally.hpp"
#include "run_checks.hpp"
#include "simulator_limits.hpp"

#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace domain = lumenor::domain;
namespace core = lumenor::core;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::backends {
namespace {

kit::Record circuit_result;

nb::handle cirq() { return kit::import_cached("cirq"); }
nb::handle np() { return kit::import_cached("numpy"); }

/// `f(*args)` for a list or tuple of arguments.
nb::object call_with(nb::handle f, nb::handle args) {
    return nb::steal(kit::check(PyObject_Call(f.ptr(), nb::tuple(args).ptr(), nullptr)));
}

/// `cirq.LineQubit.range(n)`.
nb::object line_qubits(int64_t n) { return cirq().attr("LineQubit").attr("range")(n); }

/// The number of qubits that hold `length` amplitudes: ceil(log2(length)), 0 for one or none.
int64_t qubits_for(int64_t length) {
    return length <= 1 ? 0 : (int64_t) core::qubits_for_length((uint64_t) length);
}

/// The most qubits whose state this backend prepares (as `_decompose_to_native_gates` does).
constexpr int64_t max_state_qubits = 30;

/// Refuses, before anything is read or built, a vector too long for any state this backend
/// prepares.
void check_state_size(int64_t length, const char *what) {
    const int64_t n = qubits_for(length);
    if (n > max_state_qubits)
        kit::raise_value_error(std::string(what) + " of " + std::to_string(length) +
                               " amplitudes needs " + std::to_string(n) +
                               " qubits; states of at most " + std::to_string(max_state_qubits) +
                               " qubits can be prepared");
}

// ---------------------------------------------------------------------------------------------
// State preparation

/// The real amplitudes of `state` as doubles: ValueError for anything that is not a finite,
/// real, one-dimensional vector of `expected` entries (any length when `expected` < 0) with a
/// nonzero norm.
std::vector<double> real_amplitudes(nb::handle state, int64_t expected, const char *what) {
    nb::object array = np().attr("asarray")(state);
    int64_t ndim = nb::cast<int64_t>(array.attr("ndim"));
    if (ndim != 1)
        kit::raise_value_error(std::string(what) + " must be one-dimensional, got " +
                               std::to_string(ndim) + " dimensions");
    int64_t length = nb::cast<int64_t>(array.attr("size"));
    if (length == 0)
        kit::raise_value_error(std::string(what) + " is empty");
    check_state_size(length, what);  // before any element is read
    if (expected >= 0 && length != expected)
        kit::raise_value_error("expected " + std::to_string(expected) + " amplitudes, got " +
                               std::to_string(length));
    if (kit::truthy(np().attr("iscomplexobj")(array))) {
        if (kit::truthy(np().attr("any")(array.attr("imag"))))
            kit::raise_value_error(std::string(what) +
                                   " has complex amplitudes; only real amplitudes can be prepared");
        array = array.attr("real");
    }
    nb::object values = np().attr("ascontiguousarray")(array, "dtype"_a = np().attr("float64"));
    kit::Buffer view(values, PyBUF_C_CONTIGUOUS);
    const auto *data = (const double *) view.data();
    std::vector<double> out(data, data + length);
    double norm = 0.0;
    for (double a : out) {
        if (!std::isfinite(a))
            kit::raise_value_error(std::string(what) + " has non-finite amplitudes");
        norm += a * a;
    }
    if (norm == 0.0)
        kit::raise_value_error(std::string(what) + " has zero norm and cannot be normalised");
    return out;
}

/// Angles of one uniformly controlled RY: entry p rotates the target when the controls hold
/// the prefix p (first control most significant). Non-final levels split the weight of each
/// block between its halves; the final level splits the signed pair, which sets the signs.
std::vector<double> level_angles(const std::vector<double> &amplitudes, int level, int n_qubits) {
    const size_t block = size_t{1} << (n_qubits - level), half = block / 2;
    const size_t prefixes = size_t{1} << level;
    std::vector<double> angles(prefixes);
    for (size_t p = 0; p < prefixes; ++p) {
        const double *b = amplitudes.data() + p * block;
        double zero = 0.0, one = 0.0;
        if (half == 1) {
            zero = b[0];
            one = b[1];
        } else {
            for (size_t i = 0; i < half; ++i) {
                zero += b[i] * b[i];
                one += b[half + i] * b[half + i];
            }
            zero = std::sqrt(zero);
            one = std::sqrt(one);
        }
        angles[p] = 2.0 * std::atan2(one, zero);
    }
    return angles;
}

/// In place: entry m becomes the sum over j of (-1)^popcount(j & m) times entry j.
void walsh_hadamard(std::vector<double> &v) {
    for (size_t h = 1; h < v.size(); h *= 2)
        for (size_t i = 0; i < v.size(); i += 2 * h)
            for (size_t j = i; j < i + h; ++j) {
                const double a = v[j], b = v[j + h];
                v[j] = a + b;
                v[j + h] = a - b;
            }
}

/// RY rotations and CNOTs that prepare `amplitudes` (real, length 2^n, qubit 0 the most
/// significant bit of an index, as in Cirq) from |0…0⟩: for each qubit k, a rotation of k
/// uniformly controlled by qubits 0…k-1 (Möttönen et al., "Transformation of quantum states
/// using uniformly controlled rotations", 2004). Each uniformly controlled rotation is 2^k
/// RYs between CNOTs whose controls follow a Gray code; the rotation angles are the
/// Walsh-Hadamard transform of the block angles, and the CNOTs between two rotations merge
/// when the rotations in between vanish.
nb::list state_preparation(const std::vector<double> &amplitudes, nb::handle qubits) {
    nb::list ops;
    const int n = (int) nb::len(qubits);
    nb::object ry = cirq().attr("ry"), cnot = cirq().attr("CNOT");
    constexpr double tiny = 1e-12;
    for (int k = 0; k < n; ++k) {
        nb::object target = qubits[k];
        std::vector<double> alpha = level_angles(amplitudes, k, n);
        const size_t count = alpha.size();
        walsh_hadamard(alpha);
        std::vector<double> theta(count);
        for (size_t i = 0; i < count; ++i)
            theta[i] = alpha[i ^ (i >> 1)] / (double) count;
        size_t parity = 0;  // controls whose CNOT is pending on the target
        auto flush = [&](size_t mask) {
            for (int bit = k - 1; bit >= 0; --bit)
                if ((mask >> bit) & 1)
                    ops.append(cnot(qubits[k - 1 - bit], target));
        };
        for (size_t i = 0; i < count; ++i) {
            if (i > 0 && std::abs(theta[i]) < tiny)
                continue;
            const size_t gray = i ^ (i >> 1);
            flush(parity ^ gray);
            parity = gray;
            ops.append(ry(theta[i])(target));
        }
        flush(parity);
    }
    return ops;
}

nb::object decompose_to_native_gates(nb::handle state, nb::handle qubits) {
    const int64_t n = (int64_t) nb::len(qubits);
    if (n > 30)
        kit::raise_value_error("cannot prepare a state of " + std::to_string(n) + " qubits");
    // About 2**(n+1) Cirq operations of some 700 bytes each: refuse what cannot be allocated
    // rather than have the process killed for it.
    const double need = std::ldexp(1024.0, (int) n + 1);
    if (need > 0x1p26 && need > limits::available_memory())
        kit::raise(PyExc_MemoryError,
                   "preparing a state of " + std::to_string(n) + " qubits takes about 2**" +
                       std::to_string(n + 1) + " Cirq operations, which need " +
                       limits::bytes_text(need) + ", and " +
                       limits::bytes_text(limits::available_memory()) + " of memory are available");
    return state_preparation(real_amplitudes(state, int64_t{1} << n, "state"), qubits);
}

nb::object amplitude_encode(nb::handle self, nb::handle vector) {
    std::vector<double> values = real_amplitudes(vector, -1, "vector");
    // The padded copy as doubles and as a list of Python floats.
    const double need = std::ldexp(56.0, (int) qubits_for((int64_t) values.size()));
    if (need > 0x1p26 && need > limits::available_memory())
        kit::raise(PyExc_MemoryError,
                   "encoding a vector of " + std::to_string(values.size()) + " amplitudes needs " +
                       limits::bytes_text(need) + ", and " +
                       limits::bytes_text(limits::available_memory()) + " of memory are available");
    double norm = 0.0;
    for (double a : values)
        norm += a * a;
    norm = std::sqrt(norm);
    const int64_t n_qubits = qubits_for((int64_t) values.size());
    values.resize(size_t{1} << n_qubits, 0.0);
    for (double &a : values)
        a /= norm;
    nb::list entries;
    for (double a : values)
        entries.append(nb::float_(a));
    nb::object padded = np().attr("array")(entries);
    nb::object circuit = cirq().attr("Circuit")();
    circuit.attr("append")(self.attr("_decompose_to_native_gates")(padded, line_qubits(n_qubits)));
    return circuit;
}

// ---------------------------------------------------------------------------------------------
// Composite circuits

nb::object create_entangled_state(nb::handle self, nb::handle vectors) {
    const Py_ssize_t n_vectors = nb::len(vectors);
    if (n_vectors == 0)
        kit::raise_value_error("create_entangled_state needs at least one vector");
    const int64_t first_length = (int64_t) nb::len(nb::object(vectors[0]));
    check_state_size(first_length, "the first vector");
    const int64_t per_vector = qubits_for(first_length);
    if (per_vector == 0)
        kit::raise_value_error("the first vector needs at least two amplitudes to take a qubit");
    nb::object qubits = line_qubits(n_vectors * per_vector);
    nb::object circuit = cirq().attr("Circuit")();
    for (Py_ssize_t i = 0; i < n_vectors; ++i) {
        nb::object vector = vectors[i];
        const int64_t needed = qubits_for((int64_t) nb::len(vector));
        if (needed > per_vector)  // it would spill onto the next block
            kit::raise_value_error("vector " + std::to_string(i) + " needs " +
                                   std::to_string(needed) + " qubits, more than the " +
                                   std::to_string(per_vector) + " of the first vector");
        nb::object encoding = self.attr("amplitude_encode")(vector);
        nb::dict qubit_map;
        for (int64_t j = 0; j < per_vector; ++j)
            qubit_map[cirq().attr("LineQubit")(j)] = qubits[i * per_vector + j];
        circuit.attr("append")(encoding.attr("transform_qubits")(qubit_map));
    }
    circuit.attr("append")(cirq().attr("H")(qubits[0]));
    for (Py_ssize_t i = 0; i + 1 < n_vectors; ++i)
        circuit.attr("append")(
            cirq().attr("CNOT")(qubits[i * per_vector], qubits[(i + 1) * per_vector]));
    return circuit;
}

nb::object quantum_tunneling_circuit(nb::handle self, nb::handle source, double barrier) {
    const int64_t length = (int64_t) nb::len(source);
    check_state_size(length, "the source");
    const int64_t n_qubits = qubits_for(length);
    if (n_qubits == 0)
        kit::raise_value_error("the source needs at least two amplitudes to take a qubit");
    if (!(barrier >= 0.0))
        kit::raise_value_error("barrier must be a non-negative number, got " +
                               kit::repr(nb::float_(barrier)));
    nb::object qubits = line_qubits(n_qubits);
    nb::object circuit = cirq().attr("Circuit")();
    circuit.attr("append")(self.attr("amplitude_encode")(source));

    const int64_t iterations = (int64_t) (M_PI / 4.0 * std::sqrt(std::ldexp(1.0, (int) n_qubits)));
    // A square barrier of height V lets through exp(-2κ) with κ = sqrt(2V).
    const double kappa = std::sqrt(2.0 * barrier);
    const double angle = 2.0 * std::asin(std::sqrt(std::exp(-2.0 * kappa)));
    auto on_every_qubit = [&](const char *gate) {
        nb::list layer;
        for (nb::handle q : qubits)
            layer.append(cirq().attr(gate)(q));
        circuit.attr("append")(layer);
    };
    nb::list controls;
    for (int64_t i = 0; i + 1 < n_qubits; ++i)
        controls.append(qubits[i]);
    for (int64_t it = 0; it < iterations; ++it) {
        circuit.attr("append")(cirq().attr("Z")(qubits[0]));
        on_every_qubit("H");
        on_every_qubit("X");
        if (n_qubits >= 2)
            circuit.attr("append")(
                call_with(cirq().attr("Z")(qubits[n_qubits - 1]).attr("controlled_by"), controls));
        on_every_qubit("X");
        on_every_qubit("H");
        nb::object rotation = cirq().attr("ry")(angle);
        for (nb::handle q : qubits)
            circuit.attr("append")(rotation(q));
    }
    nb::dict key;
    key["key"] = "result";
    circuit.attr("append")(nb::steal(kit::check(
        PyObject_Call(cirq().attr("measure").ptr(), nb::tuple(qubits).ptr(), key.ptr()))));
    return circuit;
}

// ---------------------------------------------------------------------------------------------
// Execution

nb::object process_results(nb::handle results, nb::handle total_shots) {
    nb::object rows = results.attr("measurements").attr("get")("result", nb::list());
    nb::dict counts = domain::tally_rows(rows);
    nb::dict probabilities;
    for (auto [key, count] : counts)
        probabilities[key] =
            nb::steal(kit::check(PyNumber_TrueDivide(count.ptr(), total_shots.ptr())));
    return circuit_result.make({counts, total_shots, probabilities});
}

/// Whether cirq-ionq's Service takes `target` as its default target: it accepts only "qpu"
/// and "simulator" there, while each job may name any target ("qpu.aria-1").
bool sdk_default_target(nb::handle target) {
    for (const char *name : {"simulator", "qpu"})
        if (kit::check(PyObject_RichCompareBool(target.ptr(), nb::str(name).ptr(), Py_EQ)))
            return true;
    return false;
}

/// The cirq.Result inside what a job hands back (cirq-ionq's own result records convert with
/// `to_cirq_result`; a list holds one per circuit).
nb::object as_cirq_result(nb::object answer) {
    if (PyList_Check(answer.ptr())) {
        if (PyList_GET_SIZE(answer.ptr()) == 0)
            kit::raise_value_error("No results returned from IonQ job");
        answer = nb::borrow(PyList_GET_ITEM(answer.ptr(), 0));
    }
    if (!kit::has_attr(answer, "measurements") && kit::has_attr(answer, "to_cirq_result"))
        answer = answer.attr("to_cirq_result")();
    return answer;
}

/// Runs the circuit as one job, as cirq-ionq's Service.run does (create the job, wait for its
/// results), holding the job: when the wait ends early (Ctrl-C, an error of the wait) the job
/// is cancelled before the error goes on, so that it is not left running unwatched.
nb::object execute_circuit(nb::handle self, nb::handle circuit, nb::handle repetitions) {
    checks::require_shots(repetitions, false, "repetitions");
    nb::object service = self.attr("service");
    nb::object program = domain::cirq_ionq_ready(circuit);
    nb::object target = self.attr("target");
    nb::object job =
        sdk_default_target(target)
            ? service.attr("create_job")("circuit"_a = program, "repetitions"_a = repetitions,
                                         "name"_a = "lumenor_query")
            : service.attr("create_job")("circuit"_a = program, "repetitions"_a = repetitions,
                                         "name"_a = "lumenor_query", "target"_a = target);
    nb::object answer;
    try {
        answer = job.attr("results")();
    } catch (nb::python_error &) {
        if (!domain::cirq_ionq_job_ended(job)) {
            nb::object id = job.attr("job_id")();
            try {
                // Not cut short by a second Ctrl-C, which is raised once the request is done.
                kit::call_uninterrupted([job] { return job.attr("cancel")(); });
            } catch (nb::python_error &e) {
                if (!kit::is_ordinary(e))
                    throw;
                std::string text =
                    "Could not cancel IonQ job " + kit::str(id) + ": " + kit::exception_text(e);
                if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0)
                    PyErr_Clear();
            }
        }
        throw;
    }
    return self.attr("_process_results")(as_cirq_result(answer), repetitions);
}

/// The Hadamard layer goes before the circuit's measurements when they all stand at its end:
/// appended after them it would not change what is measured, and cirq-ionq refuses circuits
/// whose measurements are not terminal. A circuit without measurements gets it at its end.
nb::object measure_in_basis(nb::handle self, nb::handle circuit, nb::handle basis) {
    if (kit::check(PyObject_RichCompareBool(basis.ptr(), nb::str("hadamard").ptr(), Py_EQ))) {
        nb::object qubits = kit::import_cached("builtins", "sorted")(circuit.attr("all_qubits")());
        nb::list layer;
        for (nb::handle q : qubits)
            layer.append(cirq().attr("H")(q));
        nb::object found =
            circuit.attr("findall_operations_with_gate_type")(cirq().attr("MeasurementGate"));
        nb::list measurements = nb::list(found);
        bool terminal = nb::len(measurements) > 0 &&
                        kit::truthy(circuit.attr("are_all_measurements_terminal")());
        if (terminal) {
            nb::list removals, ops;
            for (nb::handle entry : measurements) {
                removals.append(nb::make_tuple(entry[0], entry[1]));
                ops.append(entry[1]);
            }
            circuit.attr("batch_remove")(removals);
            circuit.attr("append")(layer);
            circuit.attr("append")(ops);
        } else {
            circuit.attr("append")(layer);
        }
    }
    return self.attr("execute_circuit")(circuit);
}

}  // namespace
}  // namespace lumenor::backends

using namespace lumenor::backends;

LUMENOR_MODULE(m) {
    m.doc() =
        "A stand-alone IonQ backend over Cirq circuits, with state-encoding circuit builders.";
    m.attr("cirq") = kit::import_cached("cirq");
    m.attr("ionq") = kit::import_cached("cirq_ionq");
    m.attr("np") = kit::import_cached("numpy");
    // How long cirq-ionq keeps retrying an unreachable IonQ API before a call fails.
    m.attr("RETRY_SECONDS") = 300.0;

    circuit_result = kit::RecordBuilder(m, "CircuitResult")
                         .doc("Results from quantum circuit execution")
                         .field("counts", kit::Kind::dict)
                         .field("total_shots", kit::Kind::integer)
                         .field("probabilities", kit::Kind::dict)
                         .finish();

    using Self = nb::handle;
    kit::ClassBuilder(m, "IonQQuantumBackend")
        .doc("Runs Cirq circuits on IonQ's simulator or hardware through cirq-ionq.\n\n"
             "    backend = IonQQuantumBackend(api_key)\n"
             "    result = backend.execute_circuit(circuit)   # counts of the measurement "
             "\"result\"\n\n"
             "Counts have one character per qubit of the measurement keyed \"result\", in its "
             "order.")
        .def("__init__",
             [](Self self, kit::Str<"api_key"> api_key, kit::Str<"target", "simulator"_fs> target) {
                 // cirq-ionq reads IONQ_API_KEY itself when handed no key; this backend takes its
                 // key from the caller only.
                 if (!kit::truthy(api_key.object))
                     kit::raise_value_error("IonQ API key required (pass a non-empty api_key)");
                 // cirq-ionq retries an unreachable API with a doubling pause for up to twice its
                 // max_retry_seconds (an hour by default): bounded, so that such a run ends in an error.
                 nb::object retry = LUMENOR_GET(kit::this_module(), "RETRY_SECONDS");
                 nb::object half =
                     nb::steal(kit::check(PyNumber_TrueDivide(retry.ptr(), nb::int_(2).ptr())));
                 nb::object service = kit::import_cached("cirq_ionq", "Service")(
                     "api_key"_a = api_key.object,
                     "default_target"_a =
                         sdk_default_target(target.object) ? target.object : nb::none(),
                     "max_retry_seconds"_a = half);
                 nb::setattr(self, "service", service);
                 nb::setattr(self, "target", target.object);
             })
        .def(
            "execute_circuit",
            [](Self self, kit::Any<"circuit"> circuit, kit::Int<"repetitions", 1000> repetitions) {
                return execute_circuit(self, circuit, repetitions.object);
            },
            kit::plain,
            "Runs the circuit as the job \"lumenor_query\" and counts its measurement \"result\".")
        .def(
            "amplitude_encode",
            [](Self self, kit::Any<"vector"> vector) { return amplitude_encode(self, vector); },
            kit::plain,
            "A circuit preparing the normalised real vector (zero-padded to a power of two) as\n"
            "the state of LineQubit(0)…LineQubit(n-1), qubit 0 the most significant bit.")
        .def(
            "create_entangled_state",
            [](Self self, kit::List<"vectors"> vectors) {
                return create_entangled_state(self, vectors.object);
            },
            kit::plain,
            "Each vector encoded on its own block of qubits, then H and a CNOT chain over the "
            "blocks.")
        .def(
            "quantum_tunneling_circuit",
            [](Self self, kit::Any<"source"> source, kit::Any<"target">,
               kit::Float<"barrier"> barrier) {
                return quantum_tunneling_circuit(self, source, barrier);
            },
            kit::plain,
            "Amplitude-amplification rounds with barrier-dependent RY rotations, measured as "
            "\"result\".")
        .def(
            "measure_in_basis",
            [](Self self, kit::Any<"circuit"> circuit,
               kit::Str<"basis", "computational"_fs> basis) {
                return measure_in_basis(self, circuit, basis.object);
            },
            kit::plain, "Runs the circuit; \"hadamard\" first appends H on every qubit of it.")
        .def(
            "_decompose_to_native_gates",
            [](Self, kit::Any<"state"> state, kit::List<"qubits"> qubits) {
                return decompose_to_native_gates(state, qubits.object);
            },
            kit::plain, "RY and CNOT operations that prepare the real state on the qubits.")
        .def(
            "_process_results",
            [](Self, kit::Any<"results"> results, kit::Int<"total_shots"> total_shots) {
                return process_results(results, total_shots.object);
            },
            kit::plain, "A CircuitResult from the rows measured under \"result\".")
        .finish();
}
