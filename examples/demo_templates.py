"""Circuit templates at work: a marked-item search among 2**5 bit strings on the qsim backend, and
phase estimation with 4 counting qubits on the Lightning backend.

    make build && PYTHONPATH=build/dev/stage python examples/demo_templates.py
"""

import asyncio
import math

from lumenor.backends.marbrel import LightningBackend
from lumenor.backends.tellumar import QsimBackend
from lumenor.core import GateType
from lumenor.templates.ondralis import create_ondralis_unitary, ondralis
from lumenor.templates.pimsorel import pimsorel_search

SHOTS = 1000
SEARCH_QUBITS = 5
MARKED = "10110"
COUNTING_QUBITS = 4
PHASE = 5 / 16  # e^{2πi·φ}, read back exactly with 4 counting qubits


def search():
    circuit = pimsorel_search(SEARCH_QUBITS, [MARKED])
    iterations = max(1, int(math.pi / 4 * math.sqrt(2 ** SEARCH_QUBITS)))
    backend = QsimBackend()
    counts = backend.execute(circuit, shots=SHOTS).counts
    top = sorted(counts.items(), key=lambda kv: -kv[1])[:3]
    expected = math.sin((2 * iterations + 1) * math.asin(math.sqrt(1 / 2 ** SEARCH_QUBITS))) ** 2
    print(f"Search for {MARKED!r} among {2 ** SEARCH_QUBITS} strings: {iterations} iterations, "
          f"{len(circuit.gates)} gates, qsim, {SHOTS} shots")
    for bits, n in top:
        print(f"  {bits}  {n:5d}" + ("   <- marked" if bits == MARKED else ""))
    print(f"  top count: {top[0][0]} (due probability {expected:.4f})")
    asyncio.run(backend.close())
    return top[0][0]


def phase_estimation():
    # RZ(θ)|1⟩ = e^{iθ/2}|1⟩: θ = 4πφ gives the eigenphase φ; the factory's callable appends the
    # controlled RZ on the target (qubit 4) from each counting qubit.
    target = COUNTING_QUBITS
    unitary = create_ondralis_unitary(GateType.RZ, target, 4 * math.pi * PHASE)
    circuit = ondralis(COUNTING_QUBITS, 1, unitary,
                       state_preparation=lambda c: c.add_gate(GateType.X, targets=[target]))
    backend = LightningBackend()
    counts = backend.execute(circuit, shots=SHOTS).counts
    register = {}
    for bits, n in counts.items():
        register[bits[:COUNTING_QUBITS]] = register.get(bits[:COUNTING_QUBITS], 0) + n
    best = max(register, key=register.get)
    estimate = int(best, 2) / 2 ** COUNTING_QUBITS
    print(f"Phase estimation of e^(2πi·{PHASE}) with {COUNTING_QUBITS} counting qubits on Lightning, "
          f"{SHOTS} shots: register {best} ({register[best]} shots) -> phase {estimate}")
    asyncio.run(backend.close())
    return estimate


def main():
    top = search()
    estimate = phase_estimation()
    assert top == MARKED, f"the search found {top}, not {MARKED}"
    assert estimate == PHASE, f"phase estimation read {estimate}, not {PHASE}"


if __name__ == "__main__":
    main()
