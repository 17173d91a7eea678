"""Bell and GHZ circuits on the local simulators: counts side by side, and ⟨Z₀⟩ from the state
vectors of qsim and Lightning.

    make build && PYTHONPATH=build/dev/stage python examples/demo_simulators.py
"""

import asyncio

import numpy as np

from lumenor.backends.korvain import CircuitBuilder
from lumenor.backends.lithmar import MockQuantumBackend
from lumenor.backends.marbrel import LightningBackend
from lumenor.backends.tellumar import QsimBackend
from lumenor.core import GateType, UnifiedCircuit

SHOTS = 1000
GHZ_QUBITS = 5


def bell():
    circuit = UnifiedCircuit(n_qubits=2)
    circuit.add_gate(GateType.H, targets=[0])
    circuit.add_gate(GateType.CNOT, targets=[0, 1])
    return circuit


def ghz(n):
    circuit = UnifiedCircuit(n_qubits=n)
    circuit.add_gate(GateType.H, targets=[0])
    for q in range(n - 1):
        circuit.add_gate(GateType.CNOT, targets=[q, q + 1])
    return circuit


def mock_circuit(n):
    """The same GHZ-type circuit in the backend interface's own circuit model."""
    builder = CircuitBuilder(n).h(0)
    for q in range(n - 1):
        builder.cnot(q, q + 1)
    return builder.measure_all().build()


def z0_of(state):
    """⟨Z on qubit 0⟩ of a state whose most significant index bit is qubit 0."""
    p = np.abs(np.asarray(state)) ** 2
    half = len(p) // 2
    return float(p[:half].sum() - p[half:].sum())


def print_counts(title, columns):
    names = list(columns)
    outcomes = sorted(set().union(*(c.keys() for c in columns.values())))
    print(f"{title}, {SHOTS} shots")
    print("  " + "outcome".ljust(10) + "".join(name.rjust(11) for name in names))
    for outcome in outcomes:
        print("  " + outcome.ljust(10) + "".join(str(columns[name].get(outcome, 0)).rjust(11) for name in names))


def main():
    qsim = QsimBackend()
    lightning = LightningBackend()
    mock = MockQuantumBackend(name="mock")
    backends = [qsim, lightning, mock]

    for title, circuit, n in [("Bell", bell(), 2), (f"GHZ({GHZ_QUBITS})", ghz(GHZ_QUBITS), GHZ_QUBITS)]:
        columns = {
            "qsim": qsim.execute(circuit, shots=SHOTS).counts,
            "lightning": lightning.execute(circuit, shots=SHOTS).counts,
        }
        columns["mock"] = asyncio.run(mock.execute_circuit(mock_circuit(n), SHOTS)).counts
        print_counts(title, columns)
        from_states = (z0_of(qsim.get_state_vector(circuit)), z0_of(lightning.get_state_vector(circuit)))
        computed = (qsim.compute_expectation(circuit, "Z"), lightning.compute_expectation(circuit, "Z"))
        print(f"  <Z0> from the state vectors: qsim {from_states[0]:+.6f}, lightning {from_states[1]:+.6f}"
              f"  (compute_expectation: {computed[0]:+.6f}, {computed[1]:+.6f})")
        print()

    print("Bit strings: qsim and Lightning write qubit 0 as the leftmost character; qsim gives")
    print("characters only to qubits that some gate touches, Lightning one to every declared qubit.")

    async def close_all():
        for backend in backends:
            await backend.close()

    asyncio.run(close_all())


if __name__ == "__main__":
    main()
