"""Speed of the IonQ hardware backend, on the local IonQ emulator.

    make build && PYTHONPATH=build/dev/stage:tools python bench/bench_brastel.py

1. native-gate compilation of a 24-qubit, 1,200-gate circuit, per input gate;
2. the whole way of one Bell circuit (compile, convert, submit, poll, results) on the emulator;
3. a batch of 20 jobs that each take 0.2 s on the emulator, one after another and in the
   thread pool: with w workers the batch should take about ceil(20 / w) job times.
"""

import logging
import math
import os
import sys
from pathlib import Path

TOOLS = Path(__file__).resolve().parents[1] / "tools"
if str(TOOLS) not in sys.path:
    sys.path.insert(0, str(TOOLS))

from ionq_emulator import IonQEmulator  # noqa: E402

from lumenor.backends.brastel import IonQHardwareBackend  # noqa: E402
from lumenor.core import GateType, UnifiedCircuit  # noqa: E402
from timing import best_of, pin_threads, print_header  # noqa: E402

THREADS = pin_threads()  # before numpy and the peers start their pools


def layered(n_qubits=24, layers=25):
    """H, RY, RZ and CNOT layers: 48 gates a layer."""
    c = UnifiedCircuit(n_qubits=n_qubits)
    for layer in range(layers):
        for q in range(n_qubits):
            kind = (GateType.H, GateType.RY, GateType.RZ)[(layer + q) % 3]
            params = None if kind is GateType.H else {"angle": 0.1 * (q + 1)}
            c.add_gate(kind, targets=[q], parameters=params)
        for q in range(0, n_qubits - 1, 2):
            c.add_gate(GateType.CNOT if layer % 2 else GateType.CZ, targets=[q, q + 1])
        c.add_gate(GateType.CNOT, targets=[n_qubits - 1, 0])
    return c


def bell():
    c = UnifiedCircuit(n_qubits=2)
    c.add_gate(GateType.H, targets=[0])
    c.add_gate(GateType.CNOT, targets=[0, 1])
    return c


def main():
    print_header(__doc__.splitlines()[0], peers=["cirq-ionq", "requests"], threads=THREADS)
    logging.getLogger("lumenor.backends.brastel").setLevel(logging.WARNING + 1)
    with IonQEmulator() as emulator:
        os.environ["CIRQ_IONQ_REMOTE_HOST"] = emulator.url
        backend = IonQHardwareBackend(emulator.api_key, poll_interval=0.05)

        circuit = layered()
        n = len(circuit.gates)
        t = best_of(lambda: backend._compile_to_native_gates(circuit))
        print(f"native compilation: {n} gates in {t * 1e3:.2f} ms, {t / n * 1e6:.2f} us per gate")

        t = best_of(lambda: backend.execute(bell(), shots=1000), 10)
        print(f"one Bell job on the emulator, end to end: {t * 1e3:.1f} ms")

        job_time, jobs = 0.2, 20
        emulator.run_delay = job_time
        sequential = best_of(lambda: backend.execute_batch([bell()] * jobs, shots=100, use_parallel=False), 1)
        for workers in (10, 5):
            parallel = best_of(lambda: backend.execute_batch([bell()] * jobs, shots=100, max_workers=workers), 1)
            ideal = math.ceil(jobs / workers) * job_time
            print(f"batch of {jobs} jobs of {job_time}s: sequential {sequential:.2f}s, "
                  f"{workers} workers {parallel:.2f}s (ideal {ideal:.2f}s), speed-up {sequential / parallel:.1f}x")


if __name__ == "__main__":
    main()
