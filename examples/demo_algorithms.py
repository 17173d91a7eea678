"""Variational algorithms on the Lightning backend: MaxCut of a 4-node ring by ULMERIC, and the
ground energy of a 2-qubit molecular Hamiltonian by CALVENOR next to numpy's.

    make build && PYTHONPATH=build/dev/stage python examples/demo_algorithms.py

The algorithms' own simulators turn RY and RZ in the opposite sense to the textbook forms that
Lightning applies, so the small adapters below hand Lightning the circuit with those angles
negated; CALVENOR's adapter also reorders Lightning's state (qubit 0 the most significant bit)
into the algorithms' layout (qubit q is bit q of the index).
"""

import asyncio

import numpy as np

from lumenor.algorithms.calvenor import CALVENOR, create_hardware_efficient_ansatz
from lumenor.algorithms.ulmeric import ULMERIC, create_maxcut_hamiltonian
from lumenor.backends.marbrel import LightningBackend
from lumenor.core import GateType, UnifiedCircuit

SHOTS = 512
RING = [(0, 1), (1, 2), (2, 3), (3, 0)]
# H2 in a reduced 2-qubit basis: (coefficient, Pauli string with character q on qubit q)
MOLECULE = [(-0.4804, "II"), (0.3435, "ZI"), (-0.4347, "IZ"), (0.5716, "ZZ"), (0.091, "XX"), (0.091, "YY")]
PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1, -1])}


def for_lightning(circuit):
    """The circuit with its RY and RZ angles negated."""
    out = UnifiedCircuit(n_qubits=circuit.n_qubits)
    for g in circuit.gates:
        params = dict(g.parameters) if g.parameters else {}
        if g.gate_type in (GateType.RY, GateType.RZ):
            params["angle"] = -params["angle"]
        if params:
            out.add_gate(g.gate_type, targets=list(g.targets), parameters=params)
        else:
            out.add_gate(g.gate_type, targets=list(g.targets))
    return out


class LightningCounts:
    """ULMERIC's backend: counts keyed qubit 0 first, as Lightning's are."""

    def __init__(self, backend):
        self.backend = backend

    def execute(self, circuit, n_shots=1000):
        return dict(self.backend.execute(for_lightning(circuit), shots=n_shots).counts)


class LightningState:
    """CALVENOR's backend: the exact state with qubit q as bit q of the index."""

    def __init__(self, backend):
        self.backend = backend

    def execute(self, circuit):
        n = circuit.n_qubits
        state = np.asarray(self.backend.get_state_vector(for_lightning(circuit)))
        return state.reshape([2] * n).transpose(list(range(n))[::-1]).reshape(-1)


def maxcut(backend):
    np.random.seed(1)
    optimiser = ULMERIC(create_maxcut_hamiltonian(RING), n_layers=1, max_iterations=40)
    result = optimiser.run(backend=LightningCounts(backend), n_shots=SHOTS)
    bits = result.optimal_solution
    cut = sum(bits[i] != bits[j] for i, j in RING)
    print(f"MaxCut of the 4-node ring by ULMERIC (p = 1) on Lightning, {SHOTS} shots per estimate:")
    print(f"  {result.n_iterations} cost estimates, best cost {result.optimal_cost:.3f}; most frequent "
          f"cut {bits} (p = {result.solution_probability:.2f}) cuts {cut} of {len(RING)} edges")
    return cut


def ground_energy(backend):
    np.random.seed(3)
    solver = CALVENOR(MOLECULE, create_hardware_efficient_ansatz(2, 2), optimizer_method="BFGS", tol=1e-10)
    result = solver.run(backend=LightningState(backend))
    matrix = sum(c * np.kron(PAULI[p[1]], PAULI[p[0]]) for c, p in MOLECULE)
    exact = float(np.linalg.eigvalsh(matrix)[0])
    print(f"Ground energy of a 2-qubit molecular Hamiltonian by CALVENOR on Lightning "
          f"({result.n_iterations} energies): {result.eigenvalue:.6f}, numpy {exact:.6f}")
    return result.eigenvalue, exact


def main():
    backend = LightningBackend()
    try:
        cut = maxcut(backend)
        energy, exact = ground_energy(backend)
    finally:
        asyncio.run(backend.close())
    assert cut == 4, f"ULMERIC's most frequent cut cuts {cut} edges, not the maximum 4"
    assert abs(energy - exact) < 1e-6, f"CALVENOR reached {energy}, numpy's ground energy is {exact}"


if __name__ == "__main__":
    main()
