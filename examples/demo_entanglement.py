"""Bell and GHZ states prepared in Cirq, reconstructed from the exact outcome probabilities of
every product basis, then measured and tested for entanglement; process tomography of an H
gate and of an amplitude-damping channel.

    make build && PYTHONPATH=build/dev/stage python examples/demo_entanglement.py
"""

import itertools

import cirq
import numpy as np

from lumenor.entanglement.measures import EntanglementMeasure
from lumenor.entanglement.verification import EntanglementVerifier, state_fidelity
from lumenor.entanglement.witnesses import EntanglementWitness
from lumenor.tomography.wistrel import linear_inversion, maximum_likelihood_estimation
from lumenor.tomography.zelvanor import reconstruct_process

# Rotations that turn a measurement in X or Y into one in Z.
TO_Z = {"Z": [], "X": [cirq.H], "Y": [cirq.S ** -1, cirq.H]}


def basis_probabilities(circuit, qubits, basis):
    """Exact probabilities of the 2^n outcomes of one product basis, qubit 0 the leading bit."""
    rotated = circuit.copy()
    for q, letter in zip(qubits, basis):
        rotated.append(gate(q) for gate in TO_Z[letter])
    psi = cirq.Simulator().simulate(rotated, qubit_order=qubits).final_state_vector
    return np.abs(psi) ** 2


def tomography_of(name, circuit, qubits):
    n = len(qubits)
    psi = cirq.Simulator().simulate(circuit, qubit_order=qubits).final_state_vector
    data = {"".join(b): basis_probabilities(circuit, qubits, "".join(b)) for b in itertools.product("ZXY", repeat=n)}
    linear = linear_inversion(data, n)
    mle = maximum_likelihood_estimation(data, n)
    print(f"{name}: {len(data)} bases of {2 ** n} outcomes")
    print(f"  fidelity with the prepared state: linear {state_fidelity(psi, linear):.6f}, "
          f"maximum likelihood {state_fidelity(psi, mle):.6f}")
    measures = {k: (None if v is None else round(v, 6)) for k, v in EntanglementMeasure(mle).compute_all_measures().items()}
    print(f"  measures: {measures}")
    print(f"  witness report: {EntanglementWitness(mle).apply_all_tests()}")
    print(f"  separability: {EntanglementWitness(mle).separability_test()}")
    print(f"  identified as: {EntanglementVerifier(mle).identify_state()}")


def main():
    q = cirq.LineQubit.range(3)
    tomography_of("Bell", cirq.Circuit(cirq.H(q[0]), cirq.CNOT(q[0], q[1])), q[:2])
    tomography_of("GHZ(3)", cirq.Circuit(cirq.H(q[0]), cirq.CNOT(q[0], q[1]), cirq.CNOT(q[1], q[2])), q)

    h = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
    res = reconstruct_process(lambda rho: h @ rho @ h.conj().T, 1)
    print("H gate: Pauli transfer matrix")
    print(np.round(res["ptm"], 6))
    print(f"  average fidelity over the inputs: {res['average_fidelity']:.6f}")
    gamma = 0.3
    kraus = [np.array([[1, 0], [0, np.sqrt(1 - gamma)]]), np.array([[0, np.sqrt(gamma)], [0, 0]])]
    res = reconstruct_process(lambda rho: sum(k @ rho @ k.conj().T for k in kraus), 1)
    print(f"Amplitude damping (γ = {gamma}): Pauli transfer matrix")
    print(np.round(res["ptm"], 6))
    print("  chi matrix")
    print(np.round(res["chi_matrix"], 6))


if __name__ == "__main__":
    main()
