"""The asynchronous runtime: bound layer circuits through AsyncQuantumExecutor on the native
simulator and on IonQ (the local IonQ emulator), with their per-qubit expectations, the result
cache and the adaptive batch scheduler.

    PYTHONPATH=build/dev/stage:tools python examples/demo_runtime.py
"""

import asyncio
import os
import sys
from pathlib import Path

TOOLS = Path(__file__).resolve().parents[1] / "tools"
if str(TOOLS) not in sys.path:
    sys.path.insert(0, str(TOOLS))

import numpy as np  # noqa: E402

from ionq_emulator import IonQEmulator  # noqa: E402
from lumenor.layers.quantum_core.harvoll import QuantumCircuit  # noqa: E402
from lumenor.optimization.jandrovel import AdaptiveBatchScheduler  # noqa: E402
from lumenor.runtime import AsyncQuantumExecutor  # noqa: E402

HOST_SETTING = "IONQ_REMOTE_HOST"  # cirq-ionq's host setting, read when its service is made


def layer_circuit(n_qubits=2, depth=1):
    """The feature extractor's circuit shape: amplitude encoding, RY and RZ per qubit, CNOTs."""
    rng = np.random.default_rng(7)
    gates = [{"type": "encoding", "method": "amplitude", "qubits": list(range(n_qubits))}]
    params = {}
    for layer in range(depth):
        for q in range(n_qubits):
            for axis in "yz":
                name = f"theta_{layer}_{q}_{axis}"
                params[name] = round(float(rng.uniform(-1, 1)), 3)
                gates.append({"type": "R" + axis.upper(), "qubit": q, "param": name})
        gates += [{"type": "CNOT", "control": q, "target": q + 1} for q in range(n_qubits - 1)]
    return QuantumCircuit(n_qubits, gates, params, ["Z", "X", "Y"])


ROWS = [np.array([1.0, 0.0, 0.0, 0.0]), np.array([0.0, 1.0, 1.0, 0.0]), np.array([0.3, -1.0, 0.2, 0.5])]


def show(results):
    for row, result in zip(ROWS, results):
        values = "  ".join(f"{basis}=[{', '.join(f'{v:+.3f}' for v in vals)}]"
                           for basis, vals in result["expectations"].items())
        print(f"  row {np.array2string(row, precision=2)}: {values}")


async def run_on(executor, template):
    circuits = [template.bind_data(row) for row in ROWS]
    results = await executor.submit_batch(circuits)
    show(results)
    await executor.submit_batch(circuits)  # answered from the cache
    stats = executor.get_stats()
    print(f"  jobs done for {stats['total_completed']} circuits; second pass: {stats['cache_hits']} cache hits "
          f"(hit rate {stats['cache_hit_rate']:.0%})")
    await executor.shutdown()


async def demo():
    template = layer_circuit()
    print("Layer circuit:", template.hash(), f"({len(template.gates)} gates, bases {template.measurement_bases})")

    print("Native simulator (exact expectations):")
    await run_on(AsyncQuantumExecutor("simulator"), template)

    with IonQEmulator(api_key="demo-key") as emulator:
        previous = os.environ.get(HOST_SETTING)
        os.environ[HOST_SETTING] = emulator.url
        try:
            print(f"IonQ client on the emulator at {emulator.url} (4000 shots per basis):")
            executor = AsyncQuantumExecutor("ionq", backend_kwargs={"api_key": emulator.api_key, "shots": 4000})
            await run_on(executor, template)
        finally:
            if previous is None:
                os.environ.pop(HOST_SETTING, None)
            else:
                os.environ[HOST_SETTING] = previous


def main():
    asyncio.run(demo())
    scheduler = AdaptiveBatchScheduler()
    sizes = [scheduler.get_batch_size(120) for _ in range(6)]
    print("Adaptive batch sizes for a queue of 120 circuits:", sizes)


if __name__ == "__main__":
    main()
