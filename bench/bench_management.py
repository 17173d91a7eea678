"""Speed of backend management, printed per call.

    make build && PYTHONPATH=build/dev/stage python bench/bench_management.py

1. ``MockQuantumBackend.execute_circuit`` against the same sampling written in Python, both
   drawing from numpy's global generator (Bell and GHZ circuits, with and without noise);
2. ``BackendManager.find_best_backend`` over 50 registered backends;
3. ``EnhancedBackendManager``: fetching a loaded backend, a statistics report, selection of the
   healthiest of 50 entries, and a health check of every loaded entry.
"""

import asyncio

from timing import best_of, pin_threads, print_header  # noqa: E402

THREADS = pin_threads()  # before numpy and the peers start their pools

import numpy as np  # noqa: E402

from lumenor.backends.felmora import EnhancedBackendManager  # noqa: E402
from lumenor.backends.korvain import GateType, QuantumCircuit, create_bell_state_circuit, create_ghz_state_circuit  # noqa: E402
from lumenor.backends.lithmar import BackendManager, MockQuantumBackend  # noqa: E402


def python_sampling(circuit, shots, noise_level):
    measured = set()
    for gate in circuit.gates:
        if gate.gate_type == GateType.MEASURE:
            measured.update(gate.qubits)
    n = len(measured) if measured else circuit.n_qubits
    entangled = any(g.gate_type in (GateType.CNOT, GateType.CZ, GateType.SWAP) for g in circuit.gates)
    counts = {}
    for _ in range(shots):
        if entangled and np.random.random() < (1 - noise_level) * 0.5:
            outcome = "0" * n
        elif entangled and np.random.random() < (1 - noise_level) * 0.5:
            outcome = "1" * n
        else:
            outcome = "".join(str(np.random.randint(2)) for _ in range(n))
        counts[outcome] = counts.get(outcome, 0) + 1
    if noise_level > 0:
        noisy = {}
        for outcome, count in counts.items():
            flipped = "".join(("1" if b == "0" else "0") if np.random.random() < noise_level * 0.1 else b
                              for b in outcome)
            noisy[flipped] = noisy.get(flipped, 0) + count
        counts = noisy
    return {k: v / shots for k, v in counts.items()}


def bench_mock(shots=1000):
    rows = []
    for title, circuit in [("Bell", create_bell_state_circuit()), ("GHZ(10)", create_ghz_state_circuit(10))]:
        for noise in (0.0, 0.1):
            backend = MockQuantumBackend(max_qubits=20, noise_level=noise)

            async def native(n=20):
                for _ in range(n):
                    await backend.execute_circuit(circuit, shots)

            t_cpp = best_of(lambda: asyncio.run(native())) / 20
            t_py = best_of(lambda: [python_sampling(circuit, shots, noise) for _ in range(3)], 3) / 3
            rows.append((f"{title} noise={noise}", t_cpp * 1e6, t_py * 1e6))
    return rows


class Sized:
    def __init__(self, n):
        self.n = n

    def is_available(self):
        return True

    def get_capabilities(self):
        from lumenor.backends.korvain import BackendCapabilities, BackendType
        return BackendCapabilities(self.n, [], BackendType.SIMULATOR)

    def estimate_cost(self, circuit, shots):
        return 0.0


def per_call(fn, n):
    return best_of(lambda: [fn() for _ in range(n)]) / n * 1e6


def main():
    print_header(__doc__.splitlines()[0], peers=["numpy"], threads=THREADS)
    print(f"{'mock execute_circuit (1000 shots)':<36}{'native us':>12}{'python us':>12}{'ratio':>8}")
    for name, cpp, py in bench_mock():
        print(f"  {name:<34}{cpp:>12.1f}{py:>12.1f}{py / cpp:>7.0f}x")

    manager = BackendManager()
    for i in range(50):
        manager.register_backend(f"b{i}", Sized(i + 1))
    circuit = QuantumCircuit(10)
    print(f"find_best_backend, 50 backends: {per_call(lambda: manager.find_best_backend(circuit, max_cost=1.0), 200):.1f} us")

    enhanced = EnhancedBackendManager()
    for i in range(50):
        enhanced.register_backend_instance(f"b{i}", Sized(i + 1), priority=i % 7)
    print(f"EnhancedBackendManager.get_backend (loaded): {per_call(lambda: enhanced.get_backend('b7'), 20000):.2f} us")
    print(f"EnhancedBackendManager.update_backend_stats: {per_call(lambda: enhanced.update_backend_stats('b7', True, 0.01), 20000):.2f} us")
    print(f"get_healthy_backend, 50 entries: {per_call(enhanced.get_healthy_backend, 2000):.1f} us")
    print(f"check_all_health, 50 entries: {per_call(enhanced.check_all_health, 200):.1f} us")


if __name__ == "__main__":
    main()
