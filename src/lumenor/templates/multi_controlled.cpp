// Multi-controlled Z and X: one and two controls are CNOT, CZ and CCX (three-qubit Z is H, CCX,
// H); from three controls on, a multi-controlled phase of π: a Gray-code network of CNOT and RZ
// gates (2**(k+1) − 3 gates on k qubits), or from 5 qubits on, where it is shorter, the
// quadratic recursion of controlled phases and Toffoli ladders that borrow idle qubits.
#include "multi_controlled.hpp"

#include <bit>
#include <cmath>
#include <string>

namespace lumenor::templates {

namespace {

using Qubits = std::vector<nb::handle>;

/// Gates of the Gray-code phase network over k qubits.
double gray_gates(size_t k) { return std::ldexp(1.0, (int) std::min<size_t>(k + 1, 2000)) - 3; }

/// diag(1, …, 1, e^{iφ}) over `q` up to a global phase: one RZ of angle ±φ/2**(k−1) per
/// non-empty subset of the k qubits, in Gray-code order, the parity of each subset gathered by
/// CNOT gates onto its highest member. The last qubit ends as the holder.
void gray_phase(Writer &w, const Qubits &q, double phi) {
    const size_t k = q.size();
    // x_0·x_1···x_{k−1} = 2^{1−k} Σ_{S≠∅} (−1)^{|S|+1} ⊕_{i∈S} x_i, and RZ(a) on a qubit
    // holding the parity p is e^{iap} up to the global phase e^{−ia/2}.
    const double theta = phi / std::ldexp(1.0, (int) k - 1);
    const uint64_t end = uint64_t(1) << k;
    uint64_t prev = 0;
    for (uint64_t i = 1; i < end; ++i) {
        const uint64_t g = i ^ (i >> 1);
        const unsigned top = 63 - (unsigned) std::countl_zero(g);
        if (i > 1) {
            const unsigned flipped = (unsigned) std::countr_zero(g ^ prev);
            if (flipped == top) {
                // a new highest member: the old holder (alone in its subset) passes its bit on
                const unsigned old_top = 63 - (unsigned) std::countl_zero(prev);
                w.gate(Kind::CNOT, {q[old_top], q[top]});
            } else {
                w.gate(Kind::CNOT, {q[flipped], q[top]});
            }
        }
        const bool odd = std::popcount(g) % 2 == 1;
        w.rotation(Kind::RZ, q[top], odd ? theta : -theta);
        prev = g;
    }
}

/// Toffoli gates of X on a target controlled by m qubits with m − 2 borrowed qubits.
double borrowed_chain_gates(size_t m) { return m <= 2 ? 1 : 4.0 * (double) (m - 2); }

/// X on `t` controlled by `c`, with `a` (at least |c| − 2 qubits in any state) borrowed and
/// returned as found: the Toffoli ladder of Barenco et al., Lemma 7.2.
void borrowed_chain(Writer &w, const Qubits &c, const Qubits &a, nb::handle t) {
    const size_t m = c.size();
    if (m == 1) {
        w.gate(Kind::CNOT, {c[0], t});
        return;
    }
    if (m == 2) {
        w.gate(Kind::CCX, {c[0], c[1], t});
        return;
    }
    auto top = [&] { w.gate(Kind::CCX, {c[m - 1], a[m - 3], t}); };
    auto down = [&] {
        for (size_t i = m - 2; i >= 2; --i)
            w.gate(Kind::CCX, {c[i], a[i - 2], a[i - 1]});
    };
    auto bottom = [&] { w.gate(Kind::CCX, {c[0], c[1], a[0]}); };
    auto up = [&] {
        for (size_t i = 2; i + 2 <= m; ++i)
            w.gate(Kind::CCX, {c[i], a[i - 2], a[i - 1]});
    };
    for (int pass = 0; pass < 2; ++pass) {
        top();
        down();
        bottom();
        up();
    }
}

/// Gates of X on a target controlled by m qubits with one borrowed qubit.
double one_borrowed_gates(size_t m) {
    if (m <= 2)
        return 1;
    const size_t m1 = (m + 1) / 2, m2 = m - m1;
    return 2 * borrowed_chain_gates(m1) + 2 * borrowed_chain_gates(m2 + 1);
}

/// X on `t` controlled by `c` with the one borrowed qubit `d`: the controls split in halves A
/// and B, X_d ← A, X_t ← B + d, X_d ← A, X_t ← B + d (each half borrows the other's qubits).
void one_borrowed(Writer &w, const Qubits &c, nb::handle d, nb::handle t) {
    const size_t m = c.size();
    if (m <= 2) {
        borrowed_chain(w, c, {}, t);
        return;
    }
    const size_t m1 = (m + 1) / 2;
    Qubits A(c.begin(), c.begin() + (std::ptrdiff_t) m1);
    Qubits B(c.begin() + (std::ptrdiff_t) m1, c.end());
    Qubits A_spare = B;
    A_spare.push_back(t);
    Qubits Bd = B;
    Bd.push_back(d);
    for (int pass = 0; pass < 2; ++pass) {
        borrowed_chain(w, A, A_spare, d);
        borrowed_chain(w, Bd, A, t);
    }
}

/// Gates of the controlled-phase recursion with k controls.
double recursive_gates(size_t k) {
    double total = k == 0 ? 1 : 5;
    for (size_t j = k; j >= 2; --j)
        total += 10 + 2 * one_borrowed_gates(j - 1);
    return total;
}

/// RZ(a/2) [c], RZ(a/2) [t], CNOT, RZ(−a/2) [t], CNOT: diag(1, 1, 1, e^{ia}) up to a global phase.
void controlled_phase_block(Writer &w, nb::handle c, nb::handle t, double a) {
    w.rotation(Kind::RZ, c, a / 2);
    w.rotation(Kind::RZ, t, a / 2);
    w.gate(Kind::CNOT, {c, t});
    w.rotation(Kind::RZ, t, -a / 2);
    w.gate(Kind::CNOT, {c, t});
}

/// The phase e^{iφ} on `t` controlled by `c` (Barenco et al., Lemma 7.5): with a the last
/// control and b the others all 1, φ/2·(a − (a ⊕ b) + b) = φ·ab; X_a ← rest borrows t.
void recursive_phase(Writer &w, Qubits c, nb::handle t, double phi) {
    while (c.size() >= 2) {
        nb::handle a = c.back();
        c.pop_back();
        controlled_phase_block(w, a, t, phi / 2);
        one_borrowed(w, c, t, a);
        controlled_phase_block(w, a, t, -phi / 2);
        one_borrowed(w, c, t, a);
        phi /= 2;
    }
    if (c.size() == 1)
        controlled_phase_block(w, c[0], t, phi);
    else
        w.rotation(Kind::RZ, t, phi);
}

}  // namespace

void multi_controlled_phase(Writer &w, const std::vector<nb::handle> &q, double phi) {
    const size_t k = q.size();
    if (k == 0)
        return;
    const double gray = gray_gates(k), recursive = recursive_gates(k - 1);
    check_gate_budget(std::min(gray, recursive));
    if (gray <= recursive) {
        gray_phase(w, q, phi);
        return;
    }
    Qubits controls(q.begin(), q.end() - 1);
    recursive_phase(w, std::move(controls), q.back(), phi);
}

namespace {

[[noreturn]] void empty_list() {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    kit::raise_current();
}

std::vector<nb::handle> items(nb::handle list) {
    std::vector<nb::handle> out;
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    out.reserve((size_t) n + 1);
    for (Py_ssize_t i = 0; i < n; ++i)
        out.push_back(PyList_GET_ITEM(list.ptr(), i));
    return out;
}

}  // namespace

void multi_controlled_z(Writer &w, nb::handle qubits) {
    const Py_ssize_t n = PyList_GET_SIZE(qubits.ptr());
    if (n == 0)
        empty_list();
    if (n == 1) {
        w.copy(CoreModel::member(Kind::Z), qubits, nb::handle());
        return;
    }
    if (n == 2) {
        w.copy(CoreModel::member(Kind::CZ), qubits, nb::handle());
        return;
    }
    std::vector<nb::handle> q = items(qubits);
    // the elements stay referenced by the caller's list; hold them in case a gate call changes it
    std::vector<nb::object> hold;
    for (nb::handle h : q)
        hold.push_back(nb::borrow(h));
    if (n == 3) {
        nb::handle target = q[2];
        w.gate(Kind::H, {target});
        w.gate(Kind::CCX, {q[0], q[1], target});
        w.gate(Kind::H, {target});
        return;
    }
    multi_controlled_phase(w, q, M_PI);
}

void multi_controlled_x(Writer &w, nb::handle controls, nb::handle target) {
    const Py_ssize_t m = PyList_GET_SIZE(controls.ptr());
    if (m == 0)
        empty_list();
    std::vector<nb::handle> q = items(controls);
    std::vector<nb::object> hold;
    for (nb::handle h : q)
        hold.push_back(nb::borrow(h));
    if (m == 1) {
        w.gate(Kind::CNOT, {q[0], target});
        return;
    }
    if (m == 2) {
        w.gate(Kind::CCX, {q[0], q[1], target});
        return;
    }
    q.push_back(target);
    w.gate(Kind::H, {target});
    multi_controlled_phase(w, q, M_PI);
    w.gate(Kind::H, {target});
}

void multi_controlled_z_all(Writer &w, int64_t n) {
    nb::object list = nb::steal(kit::check(PyList_New(0)));
    for (int64_t i = 0; i < n; ++i)
        kit::check(PyList_Append(list.ptr(), w.qubit(i).ptr()));
    multi_controlled_z(w, list);
}

void define_multi_controlled(nb::handle m) {
    kit::def(
        m, "_apply_multi_controlled_z",
        [](kit::Any<"circuit"> circuit, kit::List<"qubits"> qubits) {
            Writer w(circuit.get());
            multi_controlled_z(w, qubits.object);
            w.finish();
        },
        kit::plain,
        "Appends a Z on the last of `qubits` controlled by all the others (the same phase "
        "flip of |1…1⟩ whichever qubit is the target); returns None.");
    kit::def(
        m, "_apply_multi_controlled_x",
        [](kit::Any<"circuit"> circuit, kit::List<"controls"> controls, kit::Int<"target"> target) {
            Writer w(circuit.get());
            multi_controlled_x(w, controls.object, target.object);
            w.finish();
        },
        kit::plain,
        "Appends an X on `target` controlled by every qubit of `controls`; returns None.");
}

}  // namespace lumenor::templates
