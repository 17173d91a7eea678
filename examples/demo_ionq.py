"""The IonQ hardware backend on the local IonQ emulator: a Bell pair on IonQ's simulator and on
an Aria processor, compiled to IonQ's native gates and as it stands.

    PYTHONPATH=build/dev/stage:tools python examples/demo_ionq.py

Bit strings hold one character per qubit the circuit acts on, lowest qubit first.
"""

import os
import sys
from pathlib import Path

TOOLS = Path(__file__).resolve().parents[1] / "tools"
if str(TOOLS) not in sys.path:
    sys.path.insert(0, str(TOOLS))

from ionq_emulator import IonQEmulator  # noqa: E402

from lumenor.backends.brastel import IonQHardwareBackend  # noqa: E402
from lumenor.core import GateType, UnifiedCircuit  # noqa: E402

HOST_SETTING = "CIRQ_IONQ_REMOTE_HOST"  # cirq-ionq's own host setting, read when a service is made


def bell():
    circuit = UnifiedCircuit(n_qubits=2)
    circuit.add_gate(GateType.H, targets=[0])
    circuit.add_gate(GateType.CNOT, targets=[0, 1])
    return circuit


def main():
    with IonQEmulator(api_key="demo-key") as emulator:
        previous = os.environ.get(HOST_SETTING)
        os.environ[HOST_SETTING] = emulator.url
        try:
            print(f"IonQ emulator at {emulator.url}")
            for target in ("simulator", "qpu.aria-1"):
                for native in (True, False):
                    backend = IonQHardwareBackend(emulator.api_key, target=target,
                                                  use_native_gates=native, poll_interval=0.1)
                    result = backend.execute(bell(), shots=1000)
                    counts = ", ".join(f"{bits}: {n}" for bits, n in sorted(result.counts.items()))
                    gates = "native gates" if native else "abstract gates"
                    cost = result.metadata["estimated_cost_usd"]
                    print(f"Bell on {target} ({gates}): {counts}  (job {result.metadata['job_id']}, "
                          f"estimated ${cost:.2f})")
        finally:
            if previous is None:
                os.environ.pop(HOST_SETTING, None)
            else:
                os.environ[HOST_SETTING] = previous


if __name__ == "__main__":
    main()
