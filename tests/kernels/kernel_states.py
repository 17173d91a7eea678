"""Reference states of core circuits: Cirq's final_state_vector of the converted circuit, in
the package's qubit order (bit q of an amplitude index is qubit q)."""

import cirq
import numpy as np

import lumenor.core  # noqa: F401  (attaches UnifiedCircuit.to_cirq)


def cirq_state(circuit):
    """The state the circuit prepares from |0…0⟩, computed by Cirq."""
    n = circuit.n_qubits
    if n == 0:
        return np.ones(1, dtype=complex)
    qubits = cirq.LineQubit.range(n)
    cc = circuit.to_cirq()
    state = cirq.final_state_vector(cc, qubit_order=qubits, dtype=np.complex128)
    # Cirq's index has qubit 0 as its most significant bit; reverse the axes.
    return state.reshape([2] * n).transpose(list(range(n))[::-1]).reshape(-1)


def cirq_states(points, feature_map):
    return np.array([cirq_state(feature_map(x)) for x in points])


def fidelity_matrix(states_a, states_b):
    return np.abs(states_a.conj() @ states_b.T) ** 2
