// The backend-client interface that the asynchronous executor drives, and its two clients:
// a native, threaded simulator of layer circuits and the IonQ client over the hardware
// backend's adapter.
#include "lumenor/kit/kit.hpp"
#include "lumenor/core/gates.hpp"
#include "lumenor/core/kernels.hpp"
#include "lumenor/core/parallel.hpp"
#include "lumenor/core/pauli_expectations.hpp"
#include "lumenor/core/single_qubit.hpp"
#include "lumenor/core/small_state.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <cmath>
#include <complex>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kit = lumenor::kit;
namespace nb = nanobind;
namespace core = lumenor::core;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::runtime {
namespace {

// Shared body of the four abstract methods that the module registers on BackendClient: it touches
// no state, and awaiting it yields None.
kit::Coro abstract_op(nb::handle) { co_return nb::none(); }

// ---------------------------------------------------------------------------------------------
// Layer circuits as native programs

enum class OpKind : uint8_t { RY, RZ, H, X, Y, Z, CNOT };
// Order carries no meaning here; simulate picks the x, y or z list of the expectations by
// comparing against these values.
enum class Basis : uint8_t { X, Y, Z };

// One gate after parsing. Qubits are already in core numbering, so qubit_of has reversed the layer
// index. A one-qubit gate leaves b at 0, and a gate other than RY or RZ leaves angle at 0.
struct Op {
    OpKind kind;
    core::qubit_t a = 0, b = 0;  // core qubits (target, or control and target)
    double angle = 0.0;
};

struct Plan;

// One circuit, ready to run without Python. The worker thread reads the plain C++ members alone;
// basis_names is a Python object and is touched with the interpreter lock held, when submit builds
// the program and when the results are assembled.
struct Program {
    core::qubit_t n = 0;
    std::vector<std::complex<double>> initial;  // empty: |0...0>
    std::shared_ptr<const Plan> plan;           // the gates; shared by the rows of one gate list
    std::vector<double> angles;                 // per gate of the plan: its angle (0 without one)
    std::vector<Basis> bases;
    nb::object basis_names;  // the circuit's own list of names, for the result keys
};

/// A gate list and the passes that run it, fixed by its structure alone (not by its angles):
/// runs of one-qubit gates, each applied as one 2×2 per qubit, and runs of CNOTs, each of at
/// least three applied as one permutation.
struct Plan {
    // A run of three or more CNOTs becomes NETWORK, a run of one or two stays CNOT and is applied
    // gate by gate, and everything between CNOTs is ROTATIONS, which here includes H, X, Y and Z.
    enum class Kind : uint8_t { ROTATIONS, NETWORK, CNOT };
    struct Step {
        Kind kind;
        size_t first, last;                  // the ops [first, last)
        std::vector<core::qubit_t> qubits;   // ROTATIONS: the qubits acted on, ascending
        // An offset into the row's flat matrix list: the matrix for qubits[k] is at mats + k. The
        // two lists must keep the same order.
        size_t mats = 0;                     // ROTATIONS: the first of its matrices in a row's list
        core::kernels::CnotNetwork network;  // NETWORK
    };
    core::qubit_t n = 0;
    // The angle field of these ops still holds the values of the row that was parsed in full. Code
    // that reads an op from here must overwrite the angle with the row's own, as fused_matrices
    // does.
    std::vector<Op> ops;  // kinds and qubits (the angles are each row's)
    std::vector<Step> steps;
    size_t mats = 0;  // fused matrices of a row
};

// Cuts the gate list into maximal runs, alternating between CNOTs and one-qubit gates. For three
// RY on qubits 0, 1 and 2, then three CNOTs, then an RZ on qubit 0, the steps are ROTATIONS [0, 3)
// with mats 0, NETWORK [3, 6), and ROTATIONS [6, 7) with mats 3; plan->mats ends at 4. Two
// ROTATIONS steps are never adjacent, which simulate relies on when it defers a diagonal.
std::shared_ptr<const Plan> make_plan(core::qubit_t n, std::vector<Op> gates) {
    auto plan = std::make_shared<Plan>();
    plan->n = n;
    plan->ops = std::move(gates);
    const std::vector<Op> &ops = plan->ops;
    for (size_t i = 0; i < ops.size();) {
        Plan::Step s;
        s.first = i;
        if (ops[i].kind == OpKind::CNOT) {
            size_t j = i;
            while (j < ops.size() && ops[j].kind == OpKind::CNOT)
                ++j;
            // The network is built once here and then shared by the rows that share the plan,
            // since CNOTs carry no angle.
            if (j - i >= 3) {
                std::vector<std::pair<core::qubit_t, core::qubit_t>> gates;
                for (size_t k = i; k < j; ++k)
                    gates.emplace_back(ops[k].a, ops[k].b);
                s.kind = Plan::Kind::NETWORK;
                s.network = core::kernels::CnotNetwork(n, gates);
            } else {
                s.kind = Plan::Kind::CNOT;
            }
            i = j;
        } else {
            s.kind = Plan::Kind::ROTATIONS;
            // A flag per qubit, read back in ascending order, gives a sorted list without
            // duplicates however the gates were ordered. simulate needs that order to split low
            // qubits from high ones.
            std::vector<bool> has(n, false);
            for (; i < ops.size() && ops[i].kind != OpKind::CNOT; ++i)
                has[ops[i].a] = true;
            for (core::qubit_t q = 0; q < n; ++q)
                if (has[q])
                    s.qubits.push_back(q);
            // Reserve one matrix slot per distinct qubit of the run, not per gate: five gates on
            // two qubits take two slots.
            s.mats = plan->mats;
            plan->mats += s.qubits.size();
        }
        s.last = i;
        plan->steps.push_back(std::move(s));
    }
    return plan;
}

/// Expectations of one program: per basis in turn, one value per layer qubit.
using Values = std::vector<double>;

// Thrown while a circuit is read and caught in SimulatorEngine::submit, which turns it into a
// FAILED job carrying this message. It is not a std::exception, so a handler for that type would
// not catch it.
struct ParseError {
    std::string message;
};

// The index is the circuit's position in the submitted list, counted from 0.
[[noreturn]] void fail(size_t index, const std::string &why) {
    throw ParseError{"Circuit " + std::to_string(index) + ": " + why};
}

/// `dict[key]` as a strong reference (null when missing): reading the other entries runs
/// Python code (an `__index__`, a `__float__`) that may drop this one from the dictionary.
nb::object item(PyObject *dict, PyObject *key) {
    // A lookup that raises, for example from a key's own comparison, is treated like a missing
    // key. The pending error must be cleared, or a later PyErr_Occurred check would blame an
    // unrelated call.
    PyObject *v = PyDict_GetItemWithError(dict, key);
    if (!v && PyErr_Occurred())
        PyErr_Clear();
    return nb::borrow(v);
}
#define KEY(text) LUMENOR_INTERN(text)

/// `text` equals the ASCII `name` (interned names compare by address first).
bool is_name(PyObject *text, PyObject *interned, const char *name) {
    // The address test settles the usual case. The text comparison is still needed, because an
    // equal string built at run time can be another object.
    return text == interned || PyUnicode_CompareWithASCIIString(text, name) == 0;
}

/// A layer qubit index in [0, n), as the core qubit n-1-q (layer qubit 0 is the most
/// significant bit of a basis-state index, as in PennyLane).
core::qubit_t qubit_of(size_t index, PyObject *value, core::qubit_t n, const char *what) {
    // With n = 4, layer qubit 0 becomes core qubit 3 and layer qubit 3 becomes core qubit 0.
    // Python's bool is a subclass of int, so True passes the type check below and counts as qubit
    // 1.
    if (!value || value == Py_None)
        fail(index, std::string("gate without \"") + what + "\"");
    if (!PyLong_Check(value))
        fail(index, std::string("\"") + what + "\" must be an int, got " + Py_TYPE(value)->tp_name);
    long long q = PyLong_AsLongLong(value);
    // -1 is both a possible value and the error mark, so the pending exception tells them apart. A
    // plain -1 goes on to the range check; an int too large for 64 bits stops here.
    if (q == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        fail(index, std::string("\"") + what + "\" out of range");
    }
    if (q < 0 || q >= (long long) n)
        fail(index,
             "qubit " + std::to_string(q) + " out of range for " + std::to_string(n) + " qubits");
    return (core::qubit_t) (n - 1 - q);
}

// Finds the angle in two steps: the gate names a parameter, and the circuit's parameters bind that
// name. A gate without a name, a circuit without a parameter dictionary and a name without a
// binding each give 0.0, while a bound value that is not a finite real number is refused.
double angle_of(size_t index, PyObject *gate, PyObject *params) {
    nb::object name = item(gate, KEY("param"));
    if (!name.is_valid() || name.is_none() || !params || !PyDict_Check(params))
        return 0.0;
    // Looked up directly and not through item, because an error here must be told apart from a
    // missing key: a name such as a list cannot be hashed and is reported, while an unbound one
    // means 0.0.
    nb::object v = nb::borrow(PyDict_GetItemWithError(params, name.ptr()));
    if (!v.is_valid()) {
        if (PyErr_Occurred()) {
            PyErr_Clear();
            fail(index, "unhashable parameter name");
        }
        return 0.0;
    }
    // Accepts ints and objects with __float__ as well as floats, so this call can run Python code;
    // v is an owned reference for that reason.
    double a = PyFloat_AsDouble(v.ptr());
    if (a == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        fail(index, "angle " + kit::repr(name) + " is not a real number");
    }
    if (!std::isfinite(a))
        fail(index, "angle " + kit::repr(name) + " is not finite");
    return a;
}

/// A normalised copy of `count` amplitudes; refuses zero rows and values that are not finite.
/// The checks and the norm run without branches, the norm in four interleaved sums.
template <typename T>
std::vector<std::complex<double>> normalised(size_t index, const T *data, size_t count) {
    // Separate sums remove the dependency of one addition on the one before it, so several can be
    // in flight at once. Their order of addition is fixed, so the same row gives the same rounding
    // each time.
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    bool finite = true;
    auto norm_of = [&](size_t i) {
        const std::complex<double> a(data[i]);
        // The single & evaluates both tests without a jump, and finite stays false once a bad
        // value is met. The refusal waits until the loops are done.
        finite &= std::isfinite(a.real()) & std::isfinite(a.imag());
        return a.real() * a.real() + a.imag() * a.imag();
    };
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        s0 += norm_of(i);
        s1 += norm_of(i + 1);
        s2 += norm_of(i + 2);
        s3 += norm_of(i + 3);
    }
    // The last zero to three amplitudes, when count is not a multiple of 4, go into the first sum.
    for (; i < count; ++i)
        s0 += norm_of(i);
    if (!finite)
        fail(index, "data row holds a value that is not finite");
    const double norm = (s0 + s1) + (s2 + s3);
    if (norm == 0.0)
        fail(index, "data row is all zeros");
    // For the row [3, 4] the norm is 25 and the scale 0.2, giving [0.6, 0.8]. The zero test above
    // keeps this division finite for an empty state.
    const double scale = 1.0 / std::sqrt(norm);
    std::vector<std::complex<double>> out(count);
    // The standard lets an array of std::complex<double> be read and written as pairs of doubles,
    // real part first; the loop below writes plain doubles through that view.
    double *o = reinterpret_cast<double *>(out.data());
    for (size_t k = 0; k < count; ++k) {
        const std::complex<double> a(data[k]);
        o[2 * k] = a.real() * scale;
        o[2 * k + 1] = a.imag() * scale;
    }
    return out;
}

// Reads a data row as 2^n amplitudes and returns a normalised copy, so the program keeps no tie to
// the caller's memory. A one-dimensional contiguous buffer of doubles skips numpy; anything else,
// such as a list, a float32 or a complex array, is converted to complex128 first. The length must
// match exactly: 3 qubits need 8 entries, and shorter rows are not padded.
std::vector<std::complex<double>> load_row(size_t index, nb::handle row, core::qubit_t n) {
    const size_t dim = size_t{1} << n;
    {  // a contiguous float64 vector is read in place
        kit::Buffer buffer;
        if (PyObject_CheckBuffer(row.ptr()) &&
            buffer.try_acquire(row, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) {
            const Py_buffer &view = buffer.view();
            // The format must be tested as well as the size: 64-bit integers also have 8-byte
            // items and would be misread as doubles. A buffer that fails the test is released at
            // the end of this block, before numpy reads the row.
            if (view.ndim == 1 && buffer.format() == "d" && view.itemsize == 8) {
                const size_t count = (size_t) view.shape[0];
                if (count != dim)
                    fail(index, "data row has " + std::to_string(count) + " entries, expected " +
                                    std::to_string(dim) + " for " + std::to_string(n) + " qubits");
                return normalised(index, (const double *) view.buf, count);
            }
        }
    }
    nb::handle np = kit::import_cached("numpy");
    nb::object arr;
    try {
        arr = np.attr("ascontiguousarray")(row, "dtype"_a = np.attr("complex128"));
    } catch (nb::python_error &e) {
        // Conversion errors become a message about this circuit; an exception that is_ordinary
        // rejects passes through unchanged and is not recorded as a failed job by the ParseError
        // handler.
        if (!kit::is_ordinary(e))
            throw;
        fail(index, "data row is not numeric: " + kit::exception_text(e));
    }
    kit::Buffer buffer(arr, PyBUF_C_CONTIGUOUS);
    const Py_buffer &view = buffer.view();
    // view.len counts bytes, so 8 complex128 entries give 128 / 16 = 8.
    const size_t count = (size_t) view.len / sizeof(std::complex<double>);
    if (view.ndim > 1)
        fail(index, "data row must be one-dimensional");
    if (count != dim)
        fail(index, "data row has " + std::to_string(count) + " entries, expected " +
                        std::to_string(dim) + " for " + std::to_string(n) + " qubits");
    return normalised(index, (const std::complex<double> *) view.buf, count);
}

// A state of 28 qubits is 2^28 amplitudes of 16 bytes, or 4 GiB, before the scratch buffer of
// equal size that a CNOT network needs. The limit also keeps the shifts by n well inside 64 bits.
constexpr core::qubit_t max_simulated_qubits = 28;

struct Memo;
Program parse_full(size_t index, nb::handle circuit, Memo &memo);

/// The structure of the last parsed gate list: rows bound from one template share their gate
/// dictionaries, so only the angles (and the row) need reading again.
struct Memo {
    // Holding the dictionaries keeps their addresses from being reused, so equal pointers really
    // mean the same object.
    std::vector<nb::object> gates;  // the dictionaries, held, compared by identity
    // Doubles as the switch of the memo: while it is null, parse takes the full path. It is
    // therefore cleared first and set last in parse_full.
    nb::object bases;               // the bases list, held, compared by identity
    core::qubit_t n = 0;
    bool encoded = false;
    Program program;                 // ops with their angles, bases and names
    // Indexed like the ops, not like gates: an encoding gate has an entry in gates but none here.
    // For encoding, RY with "w0" and a CNOT, gates has three entries and params has two, "w0" and
    // null.
    std::vector<PyObject *> params;  // per op: the "param" name of a rotation, else null
    std::vector<nb::object> hold;    // keeps those names alive
};

// Turns one circuit into a Program. When the gate objects and the bases list are those remembered
// from the last full parse, it copies the shared plan and reads just the bound angles and the data
// row; otherwise it calls parse_full, which also refreshes the memo.
Program parse(size_t index, nb::handle circuit, Memo &memo) {
    // Fast path: the same gate dictionaries and bases as the previous circuit.
    if (memo.bases.is_valid()) {
        // One of them absent: the full parse tells what is missing.
        nb::object hold[4];
        // Each attribute is held in its own reference, since one computed by a property could
        // otherwise die before it is used. They are fetched in turn, each only if the one before
        // exists, so a valid hold[3] implies that the other three are valid too.
        hold[0] = kit::optional_attr(circuit, KEY("n_qubits"));
        if (hold[0].is_valid())
            hold[1] = kit::optional_attr(circuit, KEY("gates"));
        if (hold[1].is_valid())
            hold[2] = kit::optional_attr(circuit, KEY("measurement_bases"));
        if (hold[2].is_valid())
            hold[3] = kit::optional_attr(circuit, KEY("parameters"));
        PyObject *n_obj = hold[0].ptr(), *gates = hold[1].ptr(), *bases = hold[2].ptr(),
                 *params = hold[3].ptr();
        // The order of these tests matters: params being non-null is what allows
        // PyList_Check(gates) and PyLong_Check(n_obj), and the list check is what allows the size
        // and item macros. A circuit without bases of its own, or with None, does not match and is
        // parsed in full.
        bool same = params && PyDict_Check(params) && PyList_Check(gates) &&
                    bases == memo.bases.ptr() && PyLong_Check(n_obj) &&
                    PyLong_AsLongLong(n_obj) == (long long) memo.n &&
                    (size_t) PyList_GET_SIZE(gates) == memo.gates.size();
        for (size_t g = 0; same && g < memo.gates.size(); ++g)
            same = PyList_GET_ITEM(gates, g) == memo.gates[g].ptr();
        // An n_qubits too large for 64 bits leaves an error behind while the comparison simply
        // fails; clear it so that the full parse starts without one.
        if (PyErr_Occurred())
            PyErr_Clear();
        if (same) {
            Program p;
            p.n = memo.n;
            // Start from the remembered angles and overwrite those with a parameter name. The
            // slots left alone belong to gates without one, whose angle is 0 in every row.
            p.angles = memo.program.angles;
            p.plan = memo.program.plan;
            p.bases = memo.program.bases;
            p.basis_names = memo.program.basis_names;
            for (size_t k = 0; k < p.angles.size(); ++k)
                if (memo.params[k]) {
                    nb::object v = nb::borrow(PyDict_GetItemWithError(params, memo.params[k]));
                    if (!v.is_valid() && PyErr_Occurred())
                        PyErr_Clear();
                    // An unbound name gives 0.0, as in angle_of, and not the angle remembered from
                    // the earlier row.
                    double a = 0.0;
                    if (v.is_valid()) {
                        a = PyFloat_AsDouble(v.ptr());
                        if (a == -1.0 && PyErr_Occurred()) {
                            PyErr_Clear();
                            fail(index,
                                 "angle " + kit::repr(memo.params[k]) + " is not a real number");
                        }
                        if (!std::isfinite(a))
                            fail(index, "angle " + kit::repr(memo.params[k]) + " is not finite");
                    }
                    p.angles[k] = a;
                }
            // The row is read per circuit and is not part of the memo, because rows bound from one
            // template differ exactly here.
            if (memo.encoded) {
                nb::object row = item(params, KEY("data"));
                if (!row.is_valid())
                    fail(index, "encoding gate without a bound \"data\" row");
                p.initial = load_row(index, row, p.n);
            }
            return p;
        }
    }
    Program p = parse_full(index, circuit, memo);
    return p;
}

// Validates and reads everything about a circuit, then stores the structure in the memo if it can
// be recognised again. Failures leave through fail with the circuit's index, and the memo stays
// switched off in that case.
Program parse_full(size_t index, nb::handle circuit, Memo &memo) {
    // Switch the memo off before anything can fail, so that a half-updated one is not matched
    // against the next circuit.
    memo.bases = nb::object();
    std::vector<nb::object> op_params;
    Program p;
    nb::object n_obj = kit::optional_attr(circuit, "n_qubits"),
               gates = kit::optional_attr(circuit, "gates");
    if (!n_obj.is_valid() || !gates.is_valid())
        fail(index, "a " + std::string(Py_TYPE(circuit.ptr())->tp_name) +
                        " is not a layer circuit (it needs n_qubits and gates)");
    if (!PyLong_Check(n_obj.ptr()))
        fail(index, "n_qubits must be an int");
    // An overflow returns -1, which the range check below refuses, so the error needs only
    // clearing.
    long long n = PyLong_AsLongLong(n_obj.ptr());
    if (n == -1 && PyErr_Occurred())
        PyErr_Clear();
    if (n < 1 || n > (long long) max_simulated_qubits)
        fail(index, "n_qubits must be between 1 and " + std::to_string(max_simulated_qubits) +
                        ", got " + kit::str(n_obj));
    p.n = (core::qubit_t) n;
    nb::object params = kit::optional_attr(circuit, "parameters");
    PyObject *pd = params.is_valid() && PyDict_Check(params.ptr()) ? params.ptr() : nullptr;
    // A snapshot of the gates, each held with what is read from it: an angle's __float__ or a
    // qubit's conversion may change the circuit's list and dictionaries.
    nb::object gate_list = nb::steal(PySequence_Tuple(gates.ptr()));
    if (!gate_list.is_valid()) {
        PyErr_Clear();
        fail(index, "gates must be a sequence");
    }
    Py_ssize_t count = PyTuple_GET_SIZE(gate_list.ptr());
    std::vector<Op> ops;
    ops.reserve((size_t) count);
    bool encoded = false;
    for (Py_ssize_t g = 0; g < count; ++g) {
        PyObject *gate = PyTuple_GET_ITEM(gate_list.ptr(), g);
        if (!PyDict_Check(gate))
            fail(index, "gate " + std::to_string(g) + " is not a dictionary");
        nb::object type_held = item(gate, KEY("type"));
        PyObject *type = type_held.ptr();
        if (type && !PyUnicode_Check(type))
            fail(index, "unknown gate type " + kit::repr(type));
        auto is = [&](PyObject *interned, const char *name) {
            return type && is_name(type, interned, name);
        };
        if (is(KEY("encoding"), "encoding")) {
            // The encoding sets the initial state, so it cannot follow a gate. It adds no op: op
            // indices, angles and op_params start at the first real gate.
            if (encoded || !ops.empty())
                fail(index, "the encoding gate must come first, once");
            nb::object row = pd ? item(pd, KEY("data")) : nb::object();
            if (!row.is_valid())
                fail(index, "encoding gate without a bound \"data\" row");
            p.initial = load_row(index, row, p.n);
            encoded = true;
            continue;
        }
        Op op;
        if (is(KEY("CNOT"), "CNOT")) {
            op.kind = OpKind::CNOT;
            op.a = qubit_of(index, item(gate, KEY("control")).ptr(), p.n, "control");
            op.b = qubit_of(index, item(gate, KEY("target")).ptr(), p.n, "target");
            // Both values come from the same mapping, so equal core qubits mean equal layer
            // qubits. apply_cnot needs two distinct bits.
            if (op.a == op.b)
                fail(index, "CNOT with the same control and target");
            ops.push_back(op);
            // A null entry keeps op_params in step with ops for a gate that has no parameter.
            op_params.emplace_back();
            continue;
        }
        bool known = true;
        if (is(KEY("RY"), "RY"))
            op.kind = OpKind::RY;
        else if (is(KEY("RZ"), "RZ"))
            op.kind = OpKind::RZ;
        else if (is(KEY("H"), "H"))
            op.kind = OpKind::H;
        else if (is(KEY("X"), "X"))
            op.kind = OpKind::X;
        else if (is(KEY("Y"), "Y"))
            op.kind = OpKind::Y;
        else if (is(KEY("Z"), "Z"))
            op.kind = OpKind::Z;
        else
            known = false;
        if (!known)
            fail(index, "unknown gate type " + (type ? kit::repr(type) : std::string("(none)")));
        op.a = qubit_of(index, item(gate, KEY("qubit")).ptr(), p.n, "qubit");
        nb::object name;
        if (op.kind == OpKind::RY || op.kind == OpKind::RZ) {
            name = item(gate, KEY("param"));
            op.angle = angle_of(index, gate, pd);
            // A None name is stored as null, which is what the fast path tests for.
            if (name.is_none())
                name = nb::object();
        }
        ops.push_back(op);
        op_params.push_back(std::move(name));
    }
    nb::object bases = kit::optional_attr(circuit, "measurement_bases");
    if (!bases.is_valid() || bases.is_none())
        bases = nb::list(nb::make_tuple("Z", "X", "Y"));
    // A private copy, so later changes to the circuit's list do not alter the result keys. Its
    // order is that of p.bases, which pairs names with values in expectation_result.
    nb::object names = nb::steal(PySequence_List(bases.ptr()));
    if (!names.is_valid()) {
        PyErr_Clear();
        fail(index, "measurement_bases must be a list of basis names");
    }
    for (nb::handle b : names) {
        std::string s =
            PyUnicode_Check(b.ptr()) ? std::string(PyUnicode_AsUTF8(b.ptr())) : std::string();
        if (s == "X")
            p.bases.push_back(Basis::X);
        else if (s == "Y")
            p.bases.push_back(Basis::Y);
        else if (s == "Z")
            p.bases.push_back(Basis::Z);
        else
            fail(index, "unknown measurement basis " + kit::repr(b));
    }
    p.basis_names = names;
    for (const Op &op : ops)
        p.angles.push_back(op.angle);
    p.plan = make_plan(p.n, std::move(ops));
    // Only a list of gates with a dictionary of parameters can be remembered, since the fast path
    // reads both with list and dictionary calls.
    if (PyList_Check(gates.ptr()) && pd) {
        memo.gates.clear();
        for (Py_ssize_t g = 0; g < PyList_GET_SIZE(gates.ptr()); ++g)
            memo.gates.push_back(nb::borrow(PyList_GET_ITEM(gates.ptr(), g)));
        // Reading the angles may have run Python code that changed the list. The memo is enabled
        // only if the list still holds the very objects that were parsed; otherwise the plan would
        // describe other gates than the remembered ones.
        bool unchanged = (Py_ssize_t) memo.gates.size() == count;
        for (Py_ssize_t g = 0; unchanged && g < count; ++g)
            unchanged = memo.gates[g].ptr() == PyTuple_GET_ITEM(gate_list.ptr(), g);
        if (unchanged) {
            memo.n = p.n;
            memo.encoded = encoded;
            memo.program.angles = p.angles;
            memo.program.plan = p.plan;
            memo.program.bases = p.bases;
            memo.program.basis_names = p.basis_names;
            memo.params.clear();
            for (const nb::object &o : op_params)
                memo.params.push_back(o.ptr());
            // op_params ends with this function, so the names behind the raw pointers in
            // memo.params get their own references here.
            memo.hold.clear();
            for (const nb::object &o : op_params)
                if (o.is_valid())
                    memo.hold.push_back(o);
            memo.bases = bases;
        }
    }
    return p;
}

/// CNOT as the permutation it is: swaps the target pair wherever the control is set.
template <typename For>
void apply_cnot(std::span<core::cplx<double>> psi, core::qubit_t control, core::qubit_t target,
                const For &par) {
    // Index k runs over a quarter of the state, the indices with both bits removed. Inserting
    // zeros at the two positions, in ascending order, and setting the control bit gives the first
    // of the pair. With control 0, target 2 and three qubits, k = 0 swaps 1 with 5 and k = 1 swaps
    // 3 with 7. Pairs do not overlap, so chunks can run in parallel.
    const core::qubit_t sorted[2] = {std::min(control, target), std::max(control, target)};
    const core::index_t cbit = core::index_t{1} << control, tbit = core::index_t{1} << target;
    core::cplx<double> *a = psi.data();
    par(psi.size() / 4, [=](core::index_t lo, core::index_t hi) {
        for (core::index_t k = lo; k < hi; ++k) {
            const core::index_t i = core::kernels::detail::insert_zero_bits(k, sorted, 2) | cbit;
            std::swap(a[i], a[i | tbit]);
        }
    });
}

// Reads op.angle, so the caller must have put the row's angle there first. The default branch
// stands for Z; a CNOT must not be passed.
core::Mat2<double> matrix_of(const Op &op) {
    switch (op.kind) {
    case OpKind::RY:
        return core::gates::RY<double>(op.angle);
    case OpKind::RZ:
        return core::gates::RZ<double>(op.angle);
    case OpKind::H:
        return core::gates::H<double>();
    case OpKind::X:
        return core::gates::X<double>();
    case OpKind::Y:
        return core::gates::Y<double>();
    default:
        return core::gates::Z<double>();
    }
}

/// Qubits below this are applied block by block, each block of 2^12 amplitudes in cache.
constexpr core::qubit_t block_qubits = 12;
/// States up to this many qubits take their expectations with the in-cache kernel.
constexpr core::qubit_t small_expectation_qubits = 14;

/// What one thread keeps from row to row of a job: the state buffers, and the fused matrices
/// of the last row with the angles they were made from (rows bound from one template
/// usually share every angle).
struct Workspace {
    core::aligned_vector<core::cplx<double>> psi, scratch;
    // Null at first, so the first row of a workspace always computes its matrices.
    std::shared_ptr<const Plan> plan;  // held: the matrices are keyed by it
    std::vector<double> angles;
    std::vector<core::Mat2<double>> mats;
    // States in one block: a run whose gates on a qubit are real ones (RY, H, X) then diagonal
    // ones (RZ, Z), Y counting as the diagonal (-i, i) after X, acts as D·R with R real. Such
    // a qubit is applied as R, and the D of all such qubits of the run as one diagonal.
    std::vector<std::array<double, 4>> real;  // per matrix: R
    std::vector<bool> is_real;                // per matrix: the run is D·R
    std::vector<core::aligned_vector<core::cplx<double>>>
        diagonals;  // per step: empty, or 2^n entries
};

/// A run of one gate kinds on one qubit as D·R, while it keeps that form.
struct RealForm {
    std::array<double, 4> r{1, 0, 0, 1};
    core::cplx<double> d0 = 1, d1 = 1;
    bool diagonal = false, ok = true;

    void real(const std::array<double, 4> &g) {
        if (diagonal) {
            ok = false;
            return;
        }
        // The new gate multiplies from the left, in row-major order. The braces evaluate the four
        // products from the old r before the assignment replaces it.
        r = {g[0] * r[0] + g[1] * r[2], g[0] * r[1] + g[1] * r[3], g[2] * r[0] + g[3] * r[2],
             g[2] * r[1] + g[3] * r[3]};
    }
    void diag(core::cplx<double> e0, core::cplx<double> e1) {
        d0 *= e0;
        d1 *= e1;
        diagonal = true;
    }
    void add(const Op &g) {
        switch (g.kind) {
        case OpKind::RY: {
            const core::Mat2<double> m = core::gates::RY<double>(g.angle);
            return real({m[0].real(), m[1].real(), m[2].real(), m[3].real()});
        }
        case OpKind::H: {
            const core::Mat2<double> m = core::gates::H<double>();
            return real({m[0].real(), m[1].real(), m[2].real(), m[3].real()});
        }
        case OpKind::X:
            return real({0, 1, 1, 0});
        case OpKind::Y:
            // Y = diag(-i, i) · X. A real gate after a Y therefore ends the form, while a Z or RZ
            // may still follow; after an earlier diagonal, this call already clears ok.
            real({0, 1, 1, 0});
            return diag(core::cplx<double>(0, -1), core::cplx<double>(0, 1));
        case OpKind::Z:
            return diag(1, -1);
        case OpKind::RZ: {
            const core::Mat2<double> m = core::gates::RZ<double>(g.angle);
            return diag(m[0], m[3]);
        }
        default:
            ok = false;
        }
    }
};

/// The product of each run of one-qubit gates on each qubit, in the plan's order; reused
/// when the plan and every angle are those of the previous row.
const std::vector<core::Mat2<double>> &fused_matrices(const Program &p, Workspace &ws) {
    const Plan &plan = *p.plan;
    if (ws.plan == p.plan && ws.angles == p.angles)
        return ws.mats;
    ws.plan = p.plan;
    ws.angles = p.angles;
    ws.mats.assign(plan.mats, core::Mat2<double>{});
    std::vector<bool> has(p.n);
    // Indexed by qubit, for the current run only; the 28-qubit limit keeps the index in range.
    core::Mat2<double> *slot[64];
    for (const Plan::Step &s : plan.steps) {
        if (s.kind != Plan::Kind::ROTATIONS)
            continue;
        for (size_t k = 0; k < s.qubits.size(); ++k)
            slot[s.qubits[k]] = &ws.mats[s.mats + k];
        std::fill(has.begin(), has.end(), false);
        for (size_t i = s.first; i < s.last; ++i) {
            Op g = plan.ops[i];
            g.angle = p.angles[i];
            *slot[g.a] = has[g.a] ? core::matmul2(matrix_of(g), *slot[g.a]) : matrix_of(g);
            has[g.a] = true;
        }
    }
    // The old diagonals belong to another plan or other angles, so they go before the early
    // return. Above 12 qubits the block-by-block path uses mats alone and none of the fields
    // below.
    ws.diagonals.clear();
    if (p.n > block_qubits)
        return ws.mats;
    ws.real.assign(plan.mats, {});
    ws.is_real.assign(plan.mats, false);
    ws.diagonals.resize(plan.steps.size());
    const core::index_t dim = core::index_t{1} << p.n;
    std::vector<RealForm> forms(p.n);
    for (size_t k = 0; k < plan.steps.size(); ++k) {
        const Plan::Step &s = plan.steps[k];
        if (s.kind != Plan::Kind::ROTATIONS)
            continue;
        std::fill(forms.begin(), forms.end(), RealForm{});
        for (size_t i = s.first; i < s.last; ++i) {
            Op g = plan.ops[i];
            g.angle = p.angles[i];
            forms[g.a].add(g);
        }
        bool any_diagonal = false;
        // A qubit whose run breaks the form keeps is_real false and contributes nothing to the
        // diagonal, because its full matrix already includes every gate.
        for (size_t j = 0; j < s.qubits.size(); ++j) {
            const RealForm &f = forms[s.qubits[j]];
            ws.is_real[s.mats + j] = f.ok;
            ws.real[s.mats + j] = f.r;
            any_diagonal |= f.ok && f.diagonal;
        }
        if (!any_diagonal)
            continue;
        // The product of the diagonals, qubit by qubit: entry x takes d1 of each qubit set in x.
        auto &d = ws.diagonals[k];
        d.assign(dim, core::cplx<double>(0));
        d[0] = 1;
        // The table doubles once per qubit. With qubit 0 as (a, b) and qubit 1 as (c, e), it grows
        // from [1] to [a, b] and then to [ac, bc, ae, be]. The upper half must be written before
        // d[x] is scaled by e0. Qubits without a diagonal multiply by 1.
        for (core::qubit_t q = 0, len = 1; q < p.n; ++q, len *= 2) {
            const RealForm &f = forms[q];
            const bool use = f.ok && f.diagonal;
            const core::cplx<double> e0 = use ? f.d0 : 1, e1 = use ? f.d1 : 1;
            for (core::index_t x = 0; x < len; ++x) {
                d[x + len] = d[x] * e1;
                d[x] *= e0;
            }
        }
    }
    return ws.mats;
}

template <typename For>
Values simulate(const Program &p, Workspace &ws, const For &par) {
    const core::index_t dim = core::index_t{1} << p.n;
    ws.psi.resize(dim);
    if (p.initial.empty()) {
        std::fill(ws.psi.begin(), ws.psi.end(), core::cplx<double>(0));
        ws.psi[0] = 1.0;
    } else {
        // load_row has checked that the row has exactly 2^n entries, so this overwrites whatever
        // the previous row left in the buffer.
        std::copy(p.initial.begin(), p.initial.end(), ws.psi.begin());
    }
    const std::vector<core::Mat2<double>> &mats = fused_matrices(p, ws);
    const core::qubit_t low = std::min<core::qubit_t>(p.n, block_qubits);
    // Points into ws.diagonals, which does not change during the loop. It is set only for states
    // of at most 12 qubits and must be used or multiplied in before any other gate acts.
    const core::cplx<double> *pending = nullptr;  // a run's diagonal, not applied yet
    for (size_t index = 0; index < p.plan->steps.size(); ++index) {
        const Plan::Step &step = p.plan->steps[index];
        std::span<core::cplx<double>> s(ws.psi.data(), ws.psi.size());
        if (step.kind == Plan::Kind::NETWORK) {
            // A permutation needs a second buffer to write to; the swap below makes that buffer
            // the state without copying it back. Passing the diagonal along saves a separate pass
            // over the state.
            ws.scratch.resize(dim);
            if (pending)
                step.network.apply_after_diagonal(ws.psi.data(), pending, ws.scratch.data());
            else
                step.network.apply(ws.psi.data(), ws.scratch.data(), par);
            pending = nullptr;
            ws.psi.swap(ws.scratch);
            continue;
        }
        if (pending) {  // only a network takes the diagonal along
            core::kernels::multiply_diagonal_small(s, pending);
            pending = nullptr;
        }
        if (step.kind == Plan::Kind::CNOT) {
            for (size_t i = step.first; i < step.last; ++i)
                apply_cnot(s, p.plan->ops[i].a, p.plan->ops[i].b, par);
            continue;
        }
        if (p.n <= block_qubits) {  // one block: see Workspace
            const core::kernels::SimdLevel level = core::kernels::simd_level();
            // A run of RZ or Z alone leaves R at exactly this value, so that qubit needs no pass
            // here and acts through the diagonal only.
            constexpr std::array<double, 4> identity{1, 0, 0, 1};
            for (size_t k = 0; k < step.qubits.size(); ++k) {
                const size_t at = step.mats + k;
                if (!ws.is_real[at])
                    core::kernels::apply_1q_small(s, mats[at], step.qubits[k], level);
                else if (ws.real[at] != identity)
                    core::kernels::apply_real_1q_small(s, ws.real[at], step.qubits[k], level);
            }
            // Delaying the diagonal past the real matrices of the other qubits changes nothing,
            // since gates on different qubits commute, and on its own qubit it comes after R
            // anyway.
            if (!ws.diagonals[index].empty())
                pending = ws.diagonals[index].data();  // applied with the next pass
            continue;
        }
        // Gates on different qubits commute: the low qubits' matrices are applied block by
        // block (each block of 2^low amplitudes stays in cache), the high qubits' one pass each.
        const core::Mat2<double> *m = mats.data() + step.mats;
        const core::qubit_t *qs = step.qubits.data();
        size_t lows = 0;
        // Counts the leading qubits below 12, which works because the list is ascending. For 14
        // qubits and gates on 3, 11 and 13, lows is 2 and the state is handled as 4 blocks of 4096
        // amplitudes, then qubit 13 gets a pass over the whole state.
        while (lows < step.qubits.size() && qs[lows] < low)
            ++lows;
        if (lows > 0) {
            core::cplx<double> *base = ws.psi.data();
            const core::index_t block = core::index_t{1} << low;
            const core::kernels::SimdLevel level = core::kernels::simd_level();
            par(dim >> low, [=](core::index_t lo, core::index_t hi) {
                for (core::index_t c = lo; c < hi; ++c) {
                    std::span<core::cplx<double>> sub(base + c * block, block);
                    for (size_t k = 0; k < lows; ++k)
                        core::kernels::apply_1q_small(sub, m[k], qs[k], level);
                }
            });
        }
        for (size_t k = lows; k < step.qubits.size(); ++k)
            core::kernels::apply_1q(s, m[k], qs[k], par);
    }
    // A circuit ending in a one-qubit run has no later step to take the diagonal, and the X and Y
    // expectations depend on its phases.
    if (pending)
        core::kernels::multiply_diagonal_small(
            std::span<core::cplx<double>>(ws.psi.data(), ws.psi.size()), pending);
    std::span<const core::cplx<double>> psi(ws.psi.data(), ws.psi.size());
    core::PauliExpectations e = p.n <= small_expectation_qubits
                                    ? core::kernels::pauli_expectations_small(psi, p.n)
                                    : core::kernels::pauli_expectations(psi, p.n, par);
    Values out;
    out.reserve(p.bases.size() * p.n);
    for (Basis b : p.bases) {
        const std::vector<double> &src = b == Basis::X ? e.x : b == Basis::Y ? e.y : e.z;
        for (core::qubit_t q = 0; q < p.n; ++q)
            out.push_back(std::clamp(src[p.n - 1 - q], -1.0, 1.0));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The simulator's job table

enum JobState : int { RUNNING, COMPLETED, FAILED, CANCELLED };

// A submitted job, kept at a fixed heap address because its worker refers to it. While the state
// is RUNNING, programs, values and error belong to the worker; the final state is stored after
// they are written, so a reader that sees it may read them.
struct Job {
    std::vector<Program> programs;
    std::vector<Values> values;
    std::atomic<int> state{RUNNING};
    // A request, checked before a row starts: a row in progress runs to its end.
    std::atomic<bool> cancel{false};
    std::string error;
    std::thread worker;
    std::mutex joining;  ///< one join at a time: callers on several threads may wait for the worker

    /// Waits for the worker (if any) without the interpreter lock; a second caller waits for
    /// the first one's join, then finds nothing left to join.
    void join() {
        // Release the interpreter lock before waiting for the mutex, so that a caller queued
        // behind another join does not stop the other Python threads.
        kit::Unlocked release;
        std::lock_guard<std::mutex> guard(joining);
        if (worker.joinable())
            worker.join();
    }
};

/// Work below which a job runs at once on the event loop's thread (amplitude updates).
constexpr double inline_work = 1 << 18;

/// Simulates row `r` of a job, then frees its program's initial state and gates: only the
/// expectations and the basis names stay, for get_results. A job table that lives as long as
/// its client would otherwise keep every row it ever ran.
template <typename For>
void run_row(Job &job, size_t r, Workspace &ws, const For &par) {
    Program &p = job.programs[r];
    job.values[r] = simulate(p, ws, par);
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<std::complex<double>>().swap(p.initial);
    std::vector<double>().swap(p.angles);
    p.plan.reset();
}

// Estimates the work and picks one of three ways to run the rows: threads inside each state, a
// plain loop, or one row per thread. Every thread owns a Workspace, and a row writes only to its
// own program and value slot, so rows need no lock.
void run_job(Job &job, unsigned threads) {
    const size_t rows = job.programs.size();
    double work = 0;
    core::qubit_t widest = 0;
    for (const auto &p : job.programs) {
        // Each gate counts as one pass over the state, with three more passes per qubit. Ten
        // qubits and 34 gates give 1024 · (34 + 30) = 65536.
        work += double(core::index_t{1} << p.n) * double(p.angles.size() + 3 * p.n);
        widest = std::max(widest, p.n);
    }
    unsigned use = (unsigned) std::min<size_t>(threads, rows);
    // The threshold is 2^20: with rows worth 65536 each, 15 rows stay on one thread and 16 may be
    // shared out.
    if (work < inline_work * 4)
        use = 1;
    // One row of 16 qubits is worth at least 65536 · 48 = 3145728, above the threshold, so this
    // branch is taken for a single row or a single thread.
    if (use <= 1 && widest >= 16) {
        // Few large states: each state's loops spread over the threads.
        core::ThreadedFor par(threads, core::index_t{1} << 13);
        Workspace ws;
        for (size_t r = 0; r < rows && !job.cancel.load(); ++r)
            run_row(job, r, ws, par);
        return;
    }
    if (use <= 1) {
        Workspace ws;
        for (size_t r = 0; r < rows && !job.cancel.load(); ++r)
            run_row(job, r, ws, core::SequentialFor{});
        return;
    }
    std::atomic<size_t> next{0};
    auto body = [&] {
        Workspace ws;
        // The shared counter hands out each row once, so threads that draw short rows simply take
        // more of them. Counting past the end is harmless: the comparison with rows ends the loop.
        for (size_t r; (r = next.fetch_add(1)) < rows && !job.cancel.load();)
            run_row(job, r, ws, core::SequentialFor{});
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < use; ++t)
        pool.emplace_back(body);
    // The calling thread works too, which is why the pool starts at 1 and holds use - 1 threads.
    body();
    for (auto &t : pool)
        t.join();
}

// Owns the jobs of one client. Jobs stay in the map until the engine is destroyed, so a result can
// be fetched more than once.
struct SimulatorEngine {
    unsigned threads;
    uint64_t counter = 0;
    std::map<std::string, std::unique_ptr<Job>> jobs;

    explicit SimulatorEngine(unsigned t) : threads(t) {}
    SimulatorEngine(const SimulatorEngine &) = delete;
    SimulatorEngine &operator=(const SimulatorEngine &) = delete;
    ~SimulatorEngine() {
        // Workers hold references into their jobs, so each must be stopped and joined before the
        // map frees them. The wait lasts until the rows in progress are finished.
        for (auto &[id, job] : jobs) {
            job->cancel = true;
            job->join();
        }
    }

    // Reads the circuits on the calling thread, as that needs Python, and then runs them at once
    // or starts a worker. circuits must be a list. An invalid circuit does not raise here: the
    // whole job is stored as FAILED, and its message appears when the results are requested.
    std::string submit(nb::handle circuits) {
        std::string id = "sim_" + std::to_string(++counter);
        auto job = std::make_unique<Job>();
        Job &j = *job;
        try {
            size_t index = 0;
            // One memo per submission, so matching carries over from circuit to circuit within a
            // batch and holds no Python objects afterwards.
            Memo memo;
            j.programs.reserve((size_t) PyList_GET_SIZE(circuits.ptr()));
            for (nb::handle c : circuits)
                j.programs.push_back(parse(index++, c, memo));
        } catch (ParseError &e) {
            j.error = e.message;
            j.programs.clear();
            j.state = FAILED;
            jobs.emplace(id, std::move(job));
            return id;
        }
        j.values.resize(j.programs.size());
        double work = 0;
        for (const auto &p : j.programs)
            work += double(core::index_t{1} << p.n) * double(p.angles.size() + 3 * p.n);
        // Four rows of 65536 updates make exactly 2^18 and still run here; a fifth sends the job
        // to a worker. The inline run keeps the interpreter lock, hence the low limit.
        if (work <= inline_work) {
            run_job(j, 1);
            j.state = COMPLETED;
        } else {
            unsigned t = threads;
            // The reference stays valid when the unique_ptr moves into the map, as only the
            // pointer moves. threads is copied so that the worker does not touch the engine.
            j.worker = std::thread([&j, t] {
                try {
                    run_job(j, t);
                    j.state = j.cancel.load() ? CANCELLED : COMPLETED;
                } catch (std::exception &e) {
                    j.error = e.what();
                    j.state = FAILED;
                }
            });
        }
        jobs.emplace(id, std::move(job));
        return id;
    }

    Job *find(const std::string &id) {
        auto it = jobs.find(id);
        if (it == jobs.end())
            return nullptr;
        Job *j = it->second.get();
        // A final state is the worker's last store, so joining takes almost no time and releases
        // the finished thread. A running job is returned without waiting.
        if (j->state != RUNNING)
            j->join();  // finished: joins at once
        return j;
    }
};

/// The client's engine, held for the call (another thread may replace `_engine`).
struct EngineRef {
    nb::object held;
    SimulatorEngine *engine;
    SimulatorEngine *operator->() const { return engine; }
};

EngineRef engine(nb::handle self) {
    nb::object e = LUMENOR_GET(self, "_engine");
    SimulatorEngine *p = nb::cast<SimulatorEngine *>(e);
    return {std::move(e), p};
}

// A job id that is not a string gives an empty key. Engine ids start with "sim_", so it matches no
// job and is reported as not found.
std::string job_key(nb::handle job_id) {
    if (!PyUnicode_Check(job_id.ptr()))
        return std::string();
    return PyUnicode_AsUTF8(job_id.ptr());
}

void simulator_init(nb::handle self, kit::Int<"max_threads", kit::none> max_threads) {
    // hardware_concurrency may return 0 when the count is unknown, so at least one thread is
    // assumed.
    unsigned t = std::max(1u, std::thread::hardware_concurrency());
    if (!max_threads.is_none()) {
        int64_t v = max_threads.value();
        if (v < 1)
            kit::raise_value_error("max_threads must be at least 1, got " + std::to_string(v));
        t = (unsigned) std::min<int64_t>(v, 256);
    }
    LUMENOR_SET(self, "max_threads", nb::int_(t));
    // Python owns the engine from here on. Calling __init__ again replaces it, and the old one is
    // destroyed, joining its workers, once no call holds it.
    nb::object e = nb::cast(new SimulatorEngine(t), nb::rv_policy::take_ownership);
    LUMENOR_SET(self, "_engine", e);
}

// Takes owned objects rather than handles: the coroutine frame keeps its parameters and can
// outlive the call that made it.
kit::Coro sim_submit(nb::object self, nb::object circuits) {
    EngineRef e = engine(self);
    co_return nb::str(e->submit(circuits).c_str());
}

const char *state_text(int s) {
    switch (s) {
    case RUNNING:
        return "running";
    case COMPLETED:
        return "completed";
    case FAILED:
        return "failed";
    default:
        return "cancelled";
    }
}

kit::Coro sim_status(nb::object self, nb::object job_id) {
    EngineRef e = engine(self);
    Job *j = e->find(job_key(job_id));
    co_return nb::str(j ? state_text(j->state.load()) : "not_found");
}

/// One circuit's result: {"expectations": {basis: [value per qubit]}, "counts": {},
/// "metadata": {"backend": "simulator"}}, every container a fresh one.
nb::object expectation_result(const Program &p, const Values &v) {
    nb::object expectations = nb::steal(kit::check(PyDict_New()));
    const Py_ssize_t bases = PyList_GET_SIZE(p.basis_names.ptr());  // our own list: see parse
    const size_t n = p.n;
    // Values are laid out basis by basis, so basis k starts at k · n; the size test stops before a
    // group that is not complete. A basis listed twice gives one key, with the second list
    // replacing an equal first one.
    for (Py_ssize_t k = 0; k < bases && (size_t) (k + 1) * n <= v.size(); ++k) {
        const double *vals = v.data() + (size_t) k * n;
        nb::object l = nb::steal(kit::check(PyList_New((Py_ssize_t) n)));
        // PyList_SET_ITEM takes over the new float's reference, so nothing is released here.
        for (size_t q = 0; q < n; ++q)
            PyList_SET_ITEM(l.ptr(), (Py_ssize_t) q, kit::check(PyFloat_FromDouble(vals[q])));
        nb::object name = nb::borrow(PyList_GET_ITEM(p.basis_names.ptr(), k));
        if (PyDict_SetItem(expectations.ptr(), name.ptr(), l.ptr()) != 0)
            kit::raise_current();
    }
    nb::object meta = nb::steal(kit::check(PyDict_New()));
    nb::object counts = nb::steal(kit::check(PyDict_New()));
    nb::object out = nb::steal(kit::check(PyDict_New()));
    if (PyDict_SetItem(meta.ptr(), KEY("backend"), KEY("simulator")) != 0 ||
        PyDict_SetItem(out.ptr(), KEY("expectations"), expectations.ptr()) != 0 ||
        PyDict_SetItem(out.ptr(), KEY("counts"), counts.ptr()) != 0 ||
        PyDict_SetItem(out.ptr(), KEY("metadata"), meta.ptr()) != 0)
        kit::raise_current();
    return out;
}

kit::Coro sim_results(nb::object self, nb::object job_id) {
    EngineRef e = engine(self);
    Job *j = e->find(job_key(job_id));
    if (!j)
        kit::raise_value_error("Job " + kit::str(job_id) + " not found");
    // The state is read once, so both tests and the message refer to the same value even if the
    // worker finishes in between.
    int s = j->state.load();
    if (s == FAILED)
        kit::raise_runtime_error("Job " + kit::str(job_id) + " failed: " + j->error);
    if (s != COMPLETED)
        kit::raise_runtime_error("Job " + kit::str(job_id) +
                                 " not completed yet (status: " + state_text(s) + ")");
    nb::list out;
    for (size_t r = 0; r < j->programs.size(); ++r)
        out.append(expectation_result(j->programs[r], j->values[r]));
    co_return out;
}

kit::Coro sim_cancel(nb::object self, nb::object job_id) {
    EngineRef e = engine(self);
    Job *j = e->find(job_key(job_id));
    // Unknown and finished jobs are left as they are. The join waits for the rows in progress,
    // with the interpreter lock released.
    if (j && j->state.load() == RUNNING) {
        j->cancel = true;
        j->join();
        j->state = CANCELLED;
    }
    co_return nb::none();
}

// ---------------------------------------------------------------------------------------------
// IonQ client

void ionq_init(nb::handle self, kit::Str<"api_key", kit::none> api_key,
               kit::Str<"target", "simulator"_fs> target, kit::Int<"shots", 1024> shots,
               kit::Int<"max_workers", 10> max_workers) {
    // Both checks come before the first attribute is set, so a refused call leaves the object as
    // it was.
    if (shots.value() < 1)
        kit::raise_value_error("shots must be at least 1, got " + kit::str(shots.object));
    if (max_workers.value() < 1)
        kit::raise_value_error("max_workers must be at least 1, got " +
                               kit::str(max_workers.object));
    LUMENOR_SET(self, "api_key", api_key.object);
    LUMENOR_SET(self, "target", target.object);
    LUMENOR_SET(self, "shots", shots.object);
    LUMENOR_SET(self, "max_workers", max_workers.object);
    LUMENOR_SET(self, "_adapter", nb::none());
}

/// The adapter over a hardware backend, built at the first submission.
nb::object ionq_adapter(nb::handle self) {
    nb::object adapter = LUMENOR_GET(self, "_adapter");
    if (!adapter.is_none())
        return adapter;
    // An empty api_key counts as missing and falls back to the environment, which is read at the
    // first submission and not when the client is made.
    nb::object key = LUMENOR_GET(self, "api_key");
    if (key.is_none() || !kit::truthy(key))
        key = kit::import_cached("os", "environ").attr("get")("IONQ_API_KEY");
    if (key.is_none() || !kit::truthy(key))
        kit::raise_runtime_error("No IonQ API key: pass api_key to IonQClient or set IONQ_API_KEY");
    // Imported here rather than at module load, so users of the simulator alone do not load the
    // hardware backend.
    nb::object backend_cls =
        nb::module_::import_("lumenor.backends.brastel").attr("IonQHardwareBackend");
    nb::object adapter_cls =
        nb::module_::import_("lumenor.runtime.pelgrove").attr("IonQBackendClientAdapter");
    nb::object backend = backend_cls(key, "target"_a = LUMENOR_GET(self, "target"));
    adapter = adapter_cls(backend, "max_workers"_a = LUMENOR_GET(self, "max_workers"),
                          "shots"_a = LUMENOR_GET(self, "shots"));
    // Stored only after both constructors succeed; if one raises, _adapter stays None and the next
    // submission tries again.
    LUMENOR_SET(self, "_adapter", adapter);
    return adapter;
}

kit::Coro ionq_submit(nb::object self, nb::object circuits) {
    nb::object adapter = ionq_adapter(self);
    nb::object id = co_await adapter.attr("submit_batch")(circuits);
    co_return id;
}

kit::Coro ionq_status(nb::object self, nb::object job_id) {
    nb::object adapter = LUMENOR_GET(self, "_adapter");
    // No adapter means nothing was submitted, so the answer is known without building one or
    // asking for an API key.
    if (adapter.is_none())
        co_return nb::str("not_found");
    nb::object s = co_await adapter.attr("get_status")(job_id);
    co_return s;
}

kit::Coro ionq_results(nb::object self, nb::object job_id) {
    nb::object adapter = LUMENOR_GET(self, "_adapter");
    if (adapter.is_none())
        kit::raise_value_error("Job " + kit::str(job_id) + " not found");
    nb::object r = co_await adapter.attr("get_results")(job_id);
    co_return r;
}

kit::Coro ionq_cancel(nb::object self, nb::object job_id) {
    nb::object adapter = LUMENOR_GET(self, "_adapter");
    // Cancelling before the first submission does nothing, like cancelling an unknown job in the
    // simulator.
    if (!adapter.is_none())
        co_await adapter.attr("cancel_job")(job_id);
    co_return nb::none();
}

}  // namespace
}  // namespace lumenor::runtime

using namespace lumenor::runtime;

LUMENOR_MODULE(m) {
    m.doc() =
        "Backend clients of the asynchronous executor: the interface, a native simulator and IonQ.";
    // Registered without a constructor, so Python code cannot create one; the registration lets
    // simulator_init hand an engine to Python and engine() read it back.
    nb::class_<SimulatorEngine>(m, "_SimulatorEngine");

    // Kept in a variable because both clients below name it as their base class.
    nb::object base =
        kit::ClassBuilder(m, "BackendClient", nb::make_tuple(kit::import_cached("abc", "ABC")))
            .doc("Asynchronous job interface: submit_batch(circuits) -> job id, "
                 "get_status(job_id),\n"
                 "get_results(job_id) -> one result per circuit, cancel_job(job_id).")
            .def(
                "submit_batch",
                [](nb::handle self, kit::Any<"circuits">) { return abstract_op(self); },
                kit::abstract | kit::coroutine)
            .def(
                "get_status", [](nb::handle self, kit::Any<"job_id">) { return abstract_op(self); },
                kit::abstract | kit::coroutine)
            .def(
                "get_results",
                [](nb::handle self, kit::Any<"job_id">) { return abstract_op(self); },
                kit::abstract | kit::coroutine)
            .def(
                "cancel_job", [](nb::handle self, kit::Any<"job_id">) { return abstract_op(self); },
                kit::abstract | kit::coroutine)
            .finish();

    kit::ClassBuilder(m, "SimulatorClient", nb::make_tuple(base))
        .doc("Runs layer circuits exactly, many rows at once on native threads. Results carry the\n"
             "exact X, Y and Z expectation of every qubit for each basis of measurement_bases.\n\n"
             "    client = SimulatorClient()            # max_threads=None: every core")
        .def("__init__",
             [](nb::handle self, kit::Int<"max_threads", kit::none> t) { simulator_init(self, t); })
        .def(
            "submit_batch",
            [](nb::handle self, kit::List<"circuits"> c) {
                // The arguments arrive as borrowed handles; borrow adds a reference to self that
                // the coroutine then owns. The kit::List parameter provides the list that submit
                // reads with the list macros.
                return sim_submit(nb::borrow(self), c.object);
            },
            kit::coroutine)
        .def(
            "get_status",
            [](nb::handle self, kit::Any<"job_id"> j) {
                return sim_status(nb::borrow(self), j.object);
            },
            kit::coroutine)
        .def(
            "get_results",
            [](nb::handle self, kit::Any<"job_id"> j) {
                return sim_results(nb::borrow(self), j.object);
            },
            kit::coroutine)
        .def(
            "cancel_job",
            [](nb::handle self, kit::Any<"job_id"> j) {
                return sim_cancel(nb::borrow(self), j.object);
            },
            kit::coroutine)
        .finish();

    kit::ClassBuilder(m, "IonQClient", nb::make_tuple(base))
        .doc("IonQ jobs through the hardware backend's client adapter, built at the first\n"
             "submission. The API key falls back to IONQ_API_KEY.\n\n"
             "    client = IonQClient(api_key=None, target=\"simulator\", shots=1024, "
             "max_workers=10)")
        .def("__init__", &ionq_init)
        .def(
            "submit_batch",
            [](nb::handle self, kit::List<"circuits"> c) {
                return ionq_submit(nb::borrow(self), c.object);
            },
            kit::coroutine)
        .def(
            "get_status",
            [](nb::handle self, kit::Any<"job_id"> j) {
                return ionq_status(nb::borrow(self), j.object);
            },
            kit::coroutine)
        .def(
            "get_results",
            [](nb::handle self, kit::Any<"job_id"> j) {
                return ionq_results(nb::borrow(self), j.object);
            },
            kit::coroutine)
        .def(
            "cancel_job",
            [](nb::handle self, kit::Any<"job_id"> j) {
                return ionq_cancel(nb::borrow(self), j.object);
            },
            kit::coroutine)
        .finish();
}
