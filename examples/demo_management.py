"""Runs the Bell and GHZ circuits on the default manager's mock backend and prints the counts."""

import asyncio

import numpy as np

from lumenor.backends import create_default_lithmar
from lumenor.backends.korvain import CircuitBuilder


def bell_circuit():
    return CircuitBuilder(2).h(0).cnot(0, 1).measure_all().build()


def ghz_circuit(n_qubits):
    builder = CircuitBuilder(n_qubits).h(0)
    for q in range(n_qubits - 1):
        builder.cnot(q, q + 1)
    return builder.measure_all().build()


def report(title, result, top=3):
    print(f"{title}: {result.total_shots} shots on {result.metadata['backend']}")
    counts = ", ".join(f"{bits}={n}" for bits, n in sorted(result.counts.items()))
    print(f"  counts: {counts}")
    common = ", ".join(f"{bits} ({n / result.total_shots:.1%})" for bits, n in result.most_common(top))
    print(f"  most common: {common}")


async def run(shots):
    manager = create_default_lithmar()
    await manager.initialize_all()
    try:
        backend = manager.get_backend()
        for title, circuit in [("Bell", bell_circuit()), ("GHZ(5)", ghz_circuit(5))]:
            report(title, await backend.execute_circuit(circuit, shots=shots))
    finally:
        await manager.close_all()


def main(shots=1000, seed=7):
    """Seeds numpy's global generator, which the mock backend draws from, so runs repeat."""
    np.random.seed(seed)
    asyncio.run(run(shots))


if __name__ == "__main__":
    main()
