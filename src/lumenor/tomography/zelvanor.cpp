// Process tomography: ProcessTomography records input and output density matrices of a
// process and reconstructs its Pauli transfer matrix and chi matrix; module functions build
// the standard inputs and drive a caller's process over them.
#include "register.hpp"

#include "lumenor/domain/dense_arrays.hpp"

#include "lumenor/core/pauli_tomography.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::tomography {

namespace tomo = core::tomography;
using domain::cplx;

// Both handles are empty until the module initialiser at the end fills them, so no function here
// may run before it.
nb::handle np;
nb::handle process_cls;

constexpr int64_t max_qubits = 6;  // 16^6 transfer-matrix entries, 6^6 input states

// Python's own power keeps the result exact at any size: 3 gives the integer 8. A negative count
// gives a float, so -1 yields 0.5 and no exception.
nb::object two_to(nb::handle n) {
    return nb::steal(kit::check(PyNumber_Power(nb::int_(2).ptr(), n.ptr(), Py_None)));
}

/// The one-qubit states in their order: |0⟩, |1⟩, |+⟩, |+i⟩, |−⟩, |−i⟩ (integer, float and
/// complex arrays as the first four are written).
nb::object one_qubit_state(int k) {
    nb::handle array = np.attr("array");
    // A Python complex factor makes the entries built from it complex, and numpy then picks a
    // complex element type for the whole array. For k = 3 the rows are (0.5, -0.5j) and (0.5j,
    // 0.5).
    nb::object j = nb::steal(PyComplex_FromDoubles(0, 1));
    switch (k) {
    case 0:
        return array(nb::make_tuple(nb::make_tuple(1, 0), nb::make_tuple(0, 0)));
    case 1:
        return array(nb::make_tuple(nb::make_tuple(0, 0), nb::make_tuple(0, 1)));
    case 2:
        return array(nb::make_tuple(nb::make_tuple(0.5, 0.5), nb::make_tuple(0.5, 0.5)));
    case 3:
        return array(nb::make_tuple(nb::make_tuple(0.5, j * nb::float_(-0.5)),
                                    nb::make_tuple(j * nb::float_(0.5), 0.5)));
    case 4:
        return array(nb::make_tuple(nb::make_tuple(0.5, -0.5), nb::make_tuple(-0.5, 0.5)));
    default:
        return array(nb::make_tuple(nb::make_tuple(0.5, j * nb::float_(0.5)),
                                    nb::make_tuple(j * nb::float_(-0.5), 0.5)));
    }
}

/// The `per_qubit`^n Kronecker products of the first `per_qubit` one-qubit states, first qubit
/// slowest; [[1.0]] for no qubits; numpy's TypeError for a negative count.
nb::list product_states(nb::handle n_obj, int per_qubit) {
    const int64_t n = register_qubits(n_obj, max_qubits, "process tomography");
    nb::list out;
    if (n == 0) {
        // The true division turns the 1x1 identity into a float array without changing its value.
        out.append(np.attr("eye")(1) / nb::int_(1));
        return out;
    }
    // One qubit needs no product, so the numpy arrays go out with the element types their literals
    // give. The loop below has to reproduce those same types for larger registers.
    if (n == 1) {
        for (int k = 0; k < per_qubit; ++k)
            out.append(one_qubit_state(k));
        return out;
    }
    // Products built here, each with the element type numpy's kron would give it: integer
    // when every factor is |0⟩ or |1⟩, complex when one is |±i⟩, float otherwise.
    static const int kind[6] = {0, 0, 1, 2, 1, 2};  // 0 int64, 1 float64, 2 complex128
    // Each row is one 2x2 density matrix flattened row by row, so entry (r, c) sits at position 2r
    // + c.
    static const cplx entries[6][4] = {
        {1, 0, 0, 0},           {0, 0, 0, 1},
        {0.5, 0.5, 0.5, 0.5},   {0.5, cplx(0, -0.5), cplx(0, 0.5), 0.5},
        {0.5, -0.5, -0.5, 0.5}, {0.5, cplx(0, 0.5), cplx(0, -0.5), 0.5}};
    const size_t dim = size_t(1) << n;
    // With n held to six this is at most 6^6 = 46656 matrices of 64x64 entries, so neither the
    // count nor the sizes can overflow.
    size_t count = 1;
    for (int64_t q = 0; q < n; ++q)
        count *= size_t(per_qubit);
    // Both buffers are reused for every product. Each pass overwrites all digits and all entries,
    // so nothing carries over from the state before.
    std::vector<int> digits(static_cast<size_t>(n));
    std::vector<cplx> m(dim * dim);
    for (size_t idx = 0; idx < count; ++idx) {
        size_t x = idx;
        int k_max = 0;
        // Reads idx as an n-digit number in base per_qubit, from the last qubit up, which makes
        // the first qubit the slowest. With n = 2 and four states, idx 6 gives digit 2 for qubit 1
        // and digit 1 for qubit 0, the product |1⟩⊗|+⟩.
        for (int64_t q = n - 1; q >= 0; --q) {
            digits[size_t(q)] = int(x % size_t(per_qubit));
            x /= size_t(per_qubit);
            k_max = std::max(k_max, kind[digits[size_t(q)]]);
        }
        for (size_t r = 0; r < dim; ++r)
            for (size_t c = 0; c < dim; ++c) {
                cplx v = 1;
                // An entry of the product is the product of one entry per factor, so the loop can
                // stop at the first zero.
                for (int64_t q = 0; q < n && v != cplx(0); ++q) {
                    // Qubit 0 owns the most significant bit of the row and column index. For n =
                    // 2, r = 2, c = 0 and q = 0, b is 1, the row bit is 1 and the column bit 0,
                    // which selects position 2 of the factor.
                    const unsigned b = unsigned(n - 1 - q);
                    v *= entries[digits[size_t(q)]][((r >> b) & 1) * 2 + ((c >> b) & 1)];
                }
                m[r * dim + c] = v;
            }
        if (k_max == 2) {
            out.append(domain::complex_matrix(m, dim, dim));
        } else if (k_max == 1) {
            out.append(domain::real_matrix(m, dim, dim));
        } else {
            // Products of |0⟩ and |1⟩ alone hold just zeros and ones, so the cast to an integer
            // loses nothing.
            auto a = domain::new_array<int64_t>({dim, dim}, "int64");
            for (size_t e = 0; e < dim * dim; ++e)
                a.data[e] = int64_t(m[e].real());
            out.append(a.array);
        }
    }
    return out;
}

/// The register size of a reconstruction: numpy's TypeError for a negative count (4^n is then a
/// fraction), MemoryError past `max_qubits`.
unsigned register_size(nb::handle self) {
    return register_qubits(LUMENOR_GET(self, "n_qubits"), max_qubits, "process tomography", 2);
}

/// R_ij = tr(P_i E(P_j))/2^n as the least-squares solution over the recorded pairs.
std::vector<cplx> transfer_matrix(nb::handle self, unsigned n) {
    // side = 4^n is the number of Pauli strings. At six qubits it is 4096, and R alone then takes
    // 4096² entries of 16 bytes, 256 MiB.
    const size_t dim = size_t(1) << n, side = dim * dim;
    nb::list pairs = nb::borrow<nb::list>(LUMENOR_GET(self, "input_output_pairs"));
    const size_t count = nb::len(pairs);
    // Row p of A takes the Pauli coefficients of the input of pair p, and row p of B those of its
    // output. One row is one set of linear equations for R.
    auto A = domain::new_array<cplx>({count, side}, "complex128");
    auto B = domain::new_array<cplx>({count, side}, "complex128");
    for (size_t p = 0; p < count; ++p) {
        nb::object pair = pairs[p];
        for (int which = 0; which < 2; ++which) {
            auto v = domain::complex_view(nb::object(pair[nb::int_(which)]));
            // The shape must be checked before the next call, which gets a bare pointer and n and
            // so cannot tell a smaller matrix from a right one.
            if (v.ndim != 2 || v.rows != dim || v.cols != dim)
                kit::raise_value_error("pair " + std::to_string(p) +
                                       " holds a state that is not a " + std::to_string(dim) + "x" +
                                       std::to_string(dim) + " matrix");
            auto c = tomo::pauli_coefficients(v.data, n);
            std::copy(c.begin(), c.end(), (which == 0 ? A.data : B.data) + p * side);
        }
    }
    // One SVD gives both the rank (numpy's default cut-off, as matrix_rank uses) and the fit.
    int64_t rank = 0;
    nb::object solution;
    // Without pairs the solver is not called and rank stays 0. As side is at least 1, the check
    // below then raises, and the empty `solution` is never read.
    if (count > 0) {
        // lstsq returns the solution, the residuals, the rank and the singular values, in that
        // order; items 2 and 0 are used.
        nb::tuple sol = nb::borrow<nb::tuple>(
            kit::import_cached("numpy.linalg", "lstsq")(A.array, B.array, "rcond"_a = nb::none()));
        rank = kit::convert::int64(sol[2]);
        solution = sol[0];
    }
    // A deficient set would still get a minimum-norm answer from lstsq, but not a determined one.
    // For one qubit |0⟩, |1⟩, |+⟩ and |−⟩ are four states of rank 3, because |−⟩⟨−| = |0⟩⟨0| +
    // |1⟩⟨1| - |+⟩⟨+|, so they are refused.
    if (rank < int64_t(side))
        kit::raise_value_error("The recorded input states span an operator space of rank " +
                               std::to_string(rank) + ", need " + std::to_string(side) + " for " +
                               std::to_string(n) + " qubit(s)");
    // The copy loop indexes raw memory row by row, which holds only for a C-contiguous array.
    auto X = nb::cast<nb::ndarray<const cplx, nb::c_contig, nb::device::cpu>>(
        np.attr("ascontiguousarray")(solution));
    // A·Rᵀ = B: X = Rᵀ.
    std::vector<cplx> R(side * side);
    // For a pair with coefficient vectors a and b the process says b = R·a. Written as rows this
    // is aᵀ·Rᵀ = bᵀ, so row j, column i of the solution is R_ij.
    for (size_t j = 0; j < side; ++j)
        for (size_t i = 0; i < side; ++i)
            R[i * side + j] = X.data()[j * side + i];
    return R;
}

// The fit runs again on each call from the pairs recorded so far; nothing is cached, so pairs
// added between two calls count in the second.
nb::object reconstruct_ptm(nb::handle self) {
    const unsigned n = register_size(self);
    auto R = transfer_matrix(self, n);
    const size_t side = size_t(1) << (2 * n);
    return domain::real_matrix(R, side, side);
}

nb::object reconstruct_chi(nb::handle self) {
    const unsigned n = register_size(self);
    auto R = transfer_matrix(self, n);
    // A process that maps Hermitian matrices to Hermitian matrices has a real R. Dropping the
    // imaginary parts here removes rounding residue before it can spread into chi.
    for (auto &x : R)
        x = cplx(x.real(), 0);
    auto chi = tomo::chi_from_ptm(R, n);
    const size_t side = size_t(1) << (2 * n);
    return domain::complex_matrix(chi, side, side);
}

nb::object process_fidelity(nb::handle self, nb::handle target) {
    // The call goes through the Python attribute, so a subclass that overrides the reconstruction
    // is respected.
    nb::object rec = self.attr("reconstruct_chi_matrix")();
    nb::object f = np.attr("real")(np.attr("trace")(np.attr("matmul")(rec, target)));
    // Rounding and fit noise can carry the trace slightly outside the range, such as 1.0000000002,
    // which becomes 1.
    return np.attr("clip")(f, 0, 1);
}

// Each output is compared with its own input and no target enters. For pure inputs a process that
// changes nothing scores 1.0, while a bit flip recorded on |0⟩ alone scores 0.
nb::object average_gate_fidelity(nb::handle self) {
    kit::Snapshot pairs(LUMENOR_GET(self, "input_output_pairs"));
    // numpy's mean of an empty list would be nan with a warning, hence the early return.
    if (pairs.empty())
        return nb::float_(0.0);
    nb::list overlaps;
    for (nb::handle pair : pairs)
        overlaps.append(np.attr("real")(
            np.attr("trace")(np.attr("matmul")(pair[nb::int_(0)], pair[nb::int_(1)]))));
    return np.attr("mean")(overlaps);
}

void init(nb::handle self, nb::handle n_qubits, nb::handle input_states) {
    // 2 ** n_qubits is kept exactly; past this size writing it out alone exhausts the machine.
    if (kit::check(PyObject_RichCompareBool(n_qubits.ptr(), nb::int_(1 << 16).ptr(), Py_GT)))
        kit::raise(PyExc_MemoryError, "a register of " + nb::cast<std::string>(nb::str(n_qubits)) +
                                          " qubits does not fit in memory");
    // n_qubits has to be set before the default states are requested below, since
    // _default_input_states reads it back from self.
    LUMENOR_SET(self, "n_qubits", n_qubits);
    LUMENOR_SET(self, "dim", two_to(n_qubits));
    // An empty list counts as no list. The defaults are built through product_states, so its limit
    // of six qubits applies to the constructor in that case; with states given, a larger register
    // is refused at reconstruction.
    if (!input_states.is_none() && nb::len(input_states) > 0)
        LUMENOR_SET(self, "input_states", input_states);
    else
        LUMENOR_SET(self, "input_states", self.attr("_default_input_states")());
    LUMENOR_SET(self, "input_output_pairs", nb::list());
}

// Shared by the two pair functions of the module: fills a fresh object, then calls the method
// named by `what`. Constructing it without states also builds the default ones, so the limits of
// product_states apply before a pair is looked at.
nb::object from_pairs(nb::list pairs, nb::handle n_qubits, const char *what) {
    nb::object t = nb::handle(process_cls)(n_qubits);
    for (nb::handle element : kit::items_of(pairs)) {
        auto [input, output] = kit::unpack<2>(element);
        t.attr("add_input_output")(input, output);
    }
    return t.attr(what)();
}

// Calls the caller's process once per generated state, 6^n times in all: 36 calls for two qubits.
// An exception from the process ends the run with no partial result.
nb::dict reconstruct_process(nb::handle process, nb::handle n_qubits) {
    nb::object t = nb::handle(process_cls)(n_qubits);
    // The states are held while the caller's process runs on each.
    kit::Snapshot inputs(kit::this_module().attr("generate_input_states")(n_qubits));
    // The same object s goes to the process and into the recorded pair uncopied. The process must
    // return a new matrix and leave s as it is, or the recorded input changes with it.
    for (nb::handle s : inputs)
        t.attr("add_input_output")(s, process(s));
    nb::dict out;
    out["chi_matrix"] = t.attr("reconstruct_chi_matrix")();
    out["ptm"] = t.attr("reconstruct_pauli_transfer_matrix")();
    out["average_fidelity"] = t.attr("average_gate_fidelity")();
    return out;
}

}  // namespace lumenor::tomography

using namespace lumenor::tomography;

LUMENOR_MODULE(m) {
    m.doc() = "Process tomography: Pauli transfer and chi matrices from input and output states.";
    np = kit::import_cached("numpy");
    m.attr("np") = np;

    nb::object cls =
        kit::ClassBuilder(m, "ProcessTomography")
            .doc("Input and output density matrices of a process and the process they give.\n\n"
                 "    ProcessTomography(n_qubits, input_states=None)\n\n"
                 "Pauli strings are ordered I, X, Y, Z per qubit, qubit 0 the most significant.")
            .def("__init__",
                 [](nb::handle self, kit::Int<"n_qubits"> n,
                    kit::List<"input_states", kit::none> states) {
                     init(self, n.object, states.object);
                 })
            .def(
                "_default_input_states",
                [](nb::handle self) { return product_states(LUMENOR_GET(self, "n_qubits"), 4); },
                kit::plain, "The 4^n products of |0⟩, |1⟩, |+⟩, |+i⟩, first qubit slowest.")
            .def(
                "add_input_output",
                [](nb::handle self, kit::Any<"input_state"> in, kit::Any<"output_state"> out) {
                    // Shapes are not checked here. A wrong one surfaces at reconstruction, with
                    // the index of the pair in the message, and a matrix altered after this call
                    // alters the result.
                    nb::borrow<nb::list>(LUMENOR_GET(self, "input_output_pairs"))
                        .append(nb::make_tuple(in.object, out.object));
                },
                kit::plain, "Records one pair, uncopied.")
            .def(
                "reconstruct_chi_matrix", [](nb::handle self) { return reconstruct_chi(self); },
                kit::plain,
                "χ of E(ρ) = Σ χ_mn P_m ρ P_n (trace 1 for a trace-preserving process).")
            .def(
                "reconstruct_pauli_transfer_matrix",
                [](nb::handle self) { return reconstruct_ptm(self); }, kit::plain,
                "R_ij = tr(P_i E(P_j))/2^n, the least-squares fit of the recorded pairs.")
            .def(
                "process_fidelity",
                [](nb::handle self, kit::Any<"target_process"> target) {
                    return process_fidelity(self, target.object);
                },
                kit::plain, "Re tr(χ · target_process) clipped to [0, 1].")
            .def(
                "average_gate_fidelity",
                [](nb::handle self) { return average_gate_fidelity(self); }, kit::plain,
                "The mean of Re tr(input · output) over the pairs (0.0 without pairs).")
            .finish();
    // release() hands the reference over to the global handle, so the class stays alive for
    // from_pairs and reconstruct_process.
    process_cls = cls.release();

    // Six states per qubit overdetermine the fit, where the four defaults just determine it. One
    // qubit gives 6 equations for the 4 unknowns in each row of R, so the least-squares solution
    // averages out some noise.
    kit::def(
        m, "generate_input_states",
        [](kit::Int<"n_qubits"> n) { return product_states(n.object, 6); }, kit::plain,
        "The 6^n products of the six Pauli eigenstates, first qubit slowest.");
    kit::def(
        m, "pauli_transfer_matrix",
        [](kit::List<"input_output_pairs"> pairs, kit::Int<"n_qubits"> n) {
            return from_pairs(pairs.get(), n.object, "reconstruct_pauli_transfer_matrix");
        },
        kit::plain, "The Pauli transfer matrix fitted to the pairs.");
    kit::def(
        m, "chi_matrix_reconstruction",
        [](kit::List<"input_output_pairs"> pairs, kit::Int<"n_qubits"> n) {
            return from_pairs(pairs.get(), n.object, "reconstruct_chi_matrix");
        },
        kit::plain, "The chi matrix fitted to the pairs.");
    kit::def(
        m, "reconstruct_process",
        [](kit::Any<"quantum_process"> process, kit::Int<"n_qubits"> n,
           kit::Int<"n_measurements", 100>) {
            return reconstruct_process(process.object, n.object);
        },
        kit::plain,
        "Runs the process on generate_input_states(n_qubits) and returns \"chi_matrix\", \"ptm\"\n"
        "and \"average_fidelity\".");
}
