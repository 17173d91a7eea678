// State tomography: StateTomoGraphy collects outcome probabilities of product Pauli bases and
// reconstructs the density matrix by linear inversion or by maximum likelihood; module
// functions do the same in one call.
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

// Turns recorded outcome probabilities of Pauli bases into a density matrix. An instance keeps a
// dictionary from basis string to probabilities; each reconstruction reads it afresh, drops the
// keys that do not fit the current qubit count and hands the rest to a numerical core, whose
// result becomes a 2^n × 2^n complex matrix. Methods reach one another through Python attributes,
// so a subclass can override a single stage. The one-call functions build a temporary instance,
// record every entry and reconstruct. The NumPy and class handles are shared by the whole module
// and set while it initialises.
nb::handle np;
nb::handle tomography_cls;

constexpr int64_t max_qubits = 12;  // a 2^12 × 2^12 complex matrix is 256 MiB; a step holds a few

/// The register size of a reconstruction; numpy's own TypeError for a negative count (2^n is
/// then a fraction), MemoryError past what dense matrices can hold.
unsigned register_size(nb::handle self) {
    // Read from the attribute each time, so reassigning n_qubits changes which recorded bases
    // count in the next reconstruction.
    return register_qubits(LUMENOR_GET(self, "n_qubits"), max_qubits, "a density matrix");
}

/// The recorded bases of n letters Z, X, Y with their first 2^n probabilities.
std::vector<tomo::BasisData> usable_data(nb::handle self, unsigned n) {
    nb::object meas = LUMENOR_GET(self, "measurements");
    std::vector<tomo::BasisData> out;
    const size_t outcomes = size_t(1) << n;
    // An attribute replaced by something other than a dict counts as no data rather than an error.
    if (!PyDict_Check(meas.ptr()))
        return out;
    for (auto &[key, value] : kit::dict_items(meas)) {
        if (!PyUnicode_Check(key.ptr()))
            continue;
        std::string basis = nb::cast<std::string>(key);
        // Only full-register bases are used: with n = 2, "ZX" passes and "Z" is skipped without an
        // error.
        if (basis.size() != n)
            continue;
        tomo::BasisData b;
        bool ok = true;
        for (char c : basis) {
            if (c == 'X')
                b.letters.push_back(1);
            else if (c == 'Y')
                b.letters.push_back(2);
            else if (c == 'Z')
                b.letters.push_back(3);
            else
                ok = false;
        }
        // A single letter outside X, Y and Z, lower case included, discards the whole basis.
        if (!ok)
            continue;
        b.probabilities.resize(outcomes);
        // Indexing goes through Python, so lists, arrays and dicts with integer keys all serve.
        // Too few entries raise the container's own lookup error, while entries past 2^n are
        // ignored.
        for (size_t o = 0; o < outcomes; ++o)
            b.probabilities[o] = kit::convert::real(nb::object(value[nb::int_(o)]));
        out.push_back(std::move(b));
    }
    return out;
}

nb::object linear_inversion_of(nb::handle self) {
    const unsigned n = register_size(self);
    auto data = usable_data(self, n);
    // With n = 1 and only "Z" recorded as [1, 0], ⟨Z⟩ is 1 and ⟨X⟩ and ⟨Y⟩ are 0, so ρ = (I + Z) /
    // 2 = diag(1, 0). Nothing in this formula forces positive eigenvalues: adding "X" as [1, 0]
    // gives eigenvalues (1 ± √2) / 2, about 1.207 and −0.207.
    auto rho = tomo::linear_inversion(data, n);
    return domain::complex_matrix(rho, size_t(1) << n, size_t(1) << n);
}

nb::object maximum_likelihood_of(nb::handle self) {
    const unsigned n = register_size(self);
    auto data = usable_data(self, n);
    // Updates of the form RρR / tr(RρR) with a Hermitian R keep ρ positive semidefinite with trace
    // one, which linear inversion does not guarantee.
    auto res = tomo::maximum_likelihood(data, n, 1e-12, 100000);
    return domain::complex_matrix(res.rho, size_t(1) << n, size_t(1) << n);
}

nb::object matrix_sqrt(nb::handle matrix) {
    // eigh assumes a Hermitian matrix and by default reads only the lower triangle, so other input
    // gives a wrong root without an error.
    nb::tuple wv = nb::borrow<nb::tuple>(kit::import_cached("numpy.linalg", "eigh")(matrix));
    // The clamp has to precede the root: negative eigenvalues, from rounding or from linear
    // inversion, would otherwise become NaN and spread through the product.
    nb::object w = np.attr("sqrt")(np.attr("maximum")(wv[0], 0));
    nb::object V = wv[1];
    return np.attr("matmul")(np.attr("matmul")(V, np.attr("diag")(w)), V.attr("conj")().attr("T"));
}

nb::object fidelity(nb::handle self, nb::handle target) {
    // Called without a method, so the default "linear" applies even if the caller reconstructed
    // with "mle" before.
    nb::object rho = self.attr("reconstruct")();
    nb::object s = self.attr("_matrix_sqrt")(rho);
    // target has to be a density matrix. A state vector would make this product one-dimensional,
    // which eigh refuses. For a Hermitian target the product is Hermitian too, as the second root
    // requires.
    nb::object product = np.attr("matmul")(np.attr("matmul")(s, target), s);
    nb::object r = self.attr("_matrix_sqrt")(product);
    nb::object t = np.attr("real")(np.attr("trace")(r));
    // Clamping negative eigenvalues can raise the trace of s² above 1. With eigenvalues 1.207 and
    // −0.207 and the leading eigenvector as target, t² is 1.207 and is cut to 1.
    return np.attr("clip")(t * t, 0, 1);
}

nb::list default_bases(nb::handle self) {
    nb::object n_obj = LUMENOR_GET(self, "n_qubits");
    const int64_t n = kit::convert::int64_clamped(n_obj);
    if (n < 0)
        kit::raise_type_error("slice indices must be integers or None or have an __index__ method");
    // Checked before the list is filled, since it grows by three entries per qubit.
    if (n > 10000000)
        kit::raise(PyExc_MemoryError,
                   "too many measurement bases for " + std::to_string(n) + " qubits");
    nb::list out;
    // Two qubits give Z, X, Y, Z, X, Y: single letters, not two-letter product bases.
    for (int64_t q = 0; q < n; ++q)
        for (const char *b : {"Z", "X", "Y"})
            out.append(b);
    return out;
}

void init(nb::handle self, nb::handle n_qubits, nb::handle bases) {
    LUMENOR_SET(self, "n_qubits", n_qubits);
    // An empty list is treated like None. The default list reads n_qubits from self, so that
    // attribute has to be set first. The chosen list does not restrict what add_measurement
    // accepts.
    if (!bases.is_none() && nb::len(bases) > 0)
        LUMENOR_SET(self, "measurement_bases", bases);
    else
        LUMENOR_SET(self, "measurement_bases", self.attr("_default_bases")());
    LUMENOR_SET(self, "measurements", nb::dict());
}

nb::object reconstruct(nb::handle self, const std::string &method) {
    // The names are matched exactly, and anything else falls through to the ValueError, which does
    // not return.
    if (method == "linear")
        return self.attr("_linear_inversion")();
    if (method == "mle")
        return self.attr("_maximum_likelihood")();
    kit::raise_value_error("Unknown method: " + method);
}

nb::object reconstruct_from(nb::dict measurements, nb::handle n_qubits, nb::handle method) {
    // Constructing without bases also builds the default list, so its limits on the qubit count
    // apply to the one-call functions as well.
    nb::object t = nb::handle(tomography_cls)(n_qubits);
    for (auto [key, value] : measurements)
        t.attr("add_measurement")(key, value);
    return t.attr("reconstruct")(method);
}

nb::list generate_measurement_bases(int64_t n) {
    if (n < 0)
        kit::raise_type_error("'float' object cannot be interpreted as an integer");
    nb::list out;
    // 3^n capped at 27 without forming 3^n.
    int64_t count = 1;
    // Stops as soon as 27 is reached, so a large n costs three rounds and cannot overflow. With n
    // = 0 the count stays 1 and the result is one empty string.
    for (int64_t q = 0; q < n && count < 27; ++q)
        count *= 3;
    count = std::min<int64_t>(count, 27);
    static const char letters[3] = {'Z', 'X', 'Y'};
    for (int64_t i = 0; i < count; ++i) {
        std::string s(size_t(n), 'Z');
        int64_t x = i;
        // Writes i in base 3 from the right, with Z, X, Y as digits 0, 1, 2. For n = 3 and i = 5
        // the digits are 0, 1, 2, giving "ZXY". Leading zeros are already Z, so the loop may stop
        // once x is 0; for n = 5 the last string is "ZZYYY".
        for (int64_t k = n - 1; k >= 0 && x > 0; --k) {
            s[size_t(k)] = letters[x % 3];
            x /= 3;
        }
        out.append(nb::str(s.c_str(), s.size()));
    }
    return out;
}

}  // namespace lumenor::tomography

using namespace lumenor::tomography;

LUMENOR_MODULE(m) {
    m.doc() = "State tomography from product Pauli measurements.";
    np = kit::import_cached("numpy");
    m.attr("np") = np;

    nb::object cls =
        kit::ClassBuilder(m, "StateTomoGraphy")
            .doc("Outcome probabilities per measurement basis and the density matrix they give.\n\n"
                 "    StateTomoGraphy(n_qubits, measurement_bases=None)\n\n"
                 "A basis of n letters Z, X, Y (qubit 0 leftmost) holds 2^n probabilities, outcome "
                 "index\n"
                 "with qubit 0 the most significant bit, bit 0 meaning eigenvalue +1. A basis "
                 "whose\n"
                 "probabilities are all zero carries nothing and is left out; with nothing usable "
                 "both\n"
                 "methods give I/2^n.")
            .def("__init__",
                 [](nb::handle self, kit::Int<"n_qubits"> n,
                    kit::List<"measurement_bases", kit::none> bases) {
                     init(self, n.object, bases.object);
                 })
            .def(
                "_default_bases", [](nb::handle self) { return default_bases(self); }, kit::plain,
                "\"Z\", \"X\", \"Y\" once per qubit.")
            .def(
                "add_measurement",
                [](nb::handle self, kit::Str<"basis"> basis, kit::Any<"probabilities"> probs) {
                    // Because the object itself is stored, changing a recorded list in place
                    // affects the next reconstruction. measurements must still be a dict here, as
                    // borrow does not check the type.
                    nb::borrow<nb::dict>(LUMENOR_GET(self, "measurements"))[basis.object] =
                        probs.object;
                },
                kit::plain, "Records (or replaces) the probabilities of one basis, uncopied.")
            .def(
                "reconstruct",
                [](nb::handle self, kit::Str<"method", "linear"_fs> method) {
                    return reconstruct(self, method.value());
                },
                kit::plain, "\"linear\" (linear inversion) or \"mle\" (maximum likelihood).")
            .def(
                "_linear_inversion", [](nb::handle self) { return linear_inversion_of(self); },
                kit::plain,
                "Σ_P ⟨P⟩·P / 2^n, ⟨P⟩ averaged over the bases that measure it (0 when none does).")
            .def(
                "_maximum_likelihood", [](nb::handle self) { return maximum_likelihood_of(self); },
                kit::plain,
                "The maximum-likelihood density matrix by the iteration ρ ← RρR / tr(RρR).")
            .def(
                "fidelity",
                [](nb::handle self, kit::Any<"target_state"> target) {
                    return fidelity(self, target.object);
                },
                kit::plain,
                "(tr √(√ρ σ √ρ))² of the linear reconstruction and target_state, clipped to [0, "
                "1].")
            .def(
                "_matrix_sqrt",
                [](nb::handle, kit::Any<"matrix"> matrix) { return matrix_sqrt(matrix.object); },
                kit::plain, "V·diag(√max(λ, 0))·V† from numpy's Hermitian eigen-decomposition.")
            .finish();
    // Releasing gives up ownership without dropping the reference, so the class stays alive for
    // reconstruct_from even if the module attribute is rebound.
    tomography_cls = cls.release();

    kit::def(
        m, "generate_measurement_bases",
        [](kit::Int<"n_qubits"> n) { return generate_measurement_bases(n.clamped()); }, kit::plain,
        "The product bases over Z, X, Y, first qubit slowest, at most 27 of them.");
    kit::def(
        m, "linear_inversion",
        [](kit::Dict<"measurements"> meas, kit::Int<"n_qubits"> n) {
            return reconstruct_from(meas.get(), n.object, nb::str("linear"));
        },
        kit::plain,
        "StateTomoGraphy(n_qubits) with every entry recorded, reconstructed by \"linear\".");
    kit::def(
        m, "maximum_likelihood_estimation",
        [](kit::Dict<"measurements"> meas, kit::Int<"n_qubits"> n) {
            return reconstruct_from(meas.get(), n.object, nb::str("mle"));
        },
        kit::plain,
        "StateTomoGraphy(n_qubits) with every entry recorded, reconstructed by \"mle\".");
    kit::def(
        m, "reconstruct_state",
        [](kit::Dict<"measurements"> meas, kit::Int<"n_qubits"> n,
           kit::Str<"method", "linear"_fs> method) {
            // The method name is only examined after all entries are recorded, so an unknown one
            // raises from reconstruct at the end.
            return reconstruct_from(meas.get(), n.object, method.object);
        },
        kit::plain,
        "StateTomoGraphy(n_qubits) with every entry recorded, reconstructed by method.");
}
