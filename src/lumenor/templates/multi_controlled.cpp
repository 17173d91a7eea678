// Multi-controlled Z and X: one and two controls are CNOT, CZ and CCX (three-qubit Z is H, CCX,
// H); from three controls on, a multi-controlled phase of π built from CNOT and RZ gates.
#include "multi_controlled.hpp"

#include <bit>
#include <cmath>
#include <string>

namespace lumenor::templates {

void multi_controlled_phase(Writer &w, const std::vector<nb::handle> &q, double phi) {
    const size_t k = q.size();
    if (k == 0)
        return;
    if (k > max_phase_qubits)
        kit::raise_value_error("A multi-controlled gate over " + std::to_string(k) +
                               " qubits is not built: without ancillas it takes 2**" +
                               std::to_string(k + 1) + " − 3 gates (at most " +
                               std::to_string(max_phase_qubits) + " qubits)");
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

} // namespace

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
    kit::def(m, "_apply_multi_controlled_z",
             [](kit::Any<"circuit"> circuit, kit::List<"qubits"> qubits) {
                 Writer w(circuit.get());
                 multi_controlled_z(w, qubits.object);
             },
             kit::plain,
             "Appends a Z on the last of `qubits` controlled by all the others (the same phase "
             "flip of |1…1⟩ whichever qubit is the target); returns None.");
    kit::def(m, "_apply_multi_controlled_x",
             [](kit::Any<"circuit"> circuit, kit::List<"controls"> controls, kit::Int<"target"> target) {
                 Writer w(circuit.get());
                 multi_controlled_x(w, controls.object, target.object);
             },
             kit::plain, "Appends an X on `target` controlled by every qubit of `controls`; returns None.");
}

} // namespace lumenor::templates
