"""Backend routing, orchestration and monitoring: a Bell circuit routed over qsim, Lightning and
the IonQ backend on the local emulator; twelve circuits spread over two qsim backends and
Lightning (the mock backend takes circuits of the backend interface, not core circuits); every
execution fed to a performance monitor, whose report is printed and whose metrics are written
as JSON.

    PYTHONPATH=build/dev/stage:tools python examples/demo_routing.py [metrics.json]
"""

import asyncio
import os
import sys
import tempfile
import time
from pathlib import Path

TOOLS = Path(__file__).resolve().parents[1] / "tools"
if str(TOOLS) not in sys.path:
    sys.path.insert(0, str(TOOLS))

from ionq_emulator import IonQEmulator  # noqa: E402

from lumenor.backends.brastel import IonQHardwareBackend  # noqa: E402
from lumenor.backends.marbrel import LightningBackend  # noqa: E402
from lumenor.backends.tellumar import QsimBackend  # noqa: E402
from lumenor.core import GateType, UnifiedCircuit  # noqa: E402
from lumenor.ml.yarrowin import BackendConfig, MultiBackendOrchestrator  # noqa: E402
from lumenor.monitoring.hollin import create_hollin  # noqa: E402
from lumenor.routing.selvick import CircuitComplexity, RoutingStrategy, create_selvick  # noqa: E402

HOST_SETTING = "IONQ_REMOTE_HOST"


def bell():
    c = UnifiedCircuit(2)
    c.add_gate(GateType.H, targets=[0])
    c.add_gate(GateType.CNOT, targets=[0, 1])
    return c


def ghz(n):
    c = UnifiedCircuit(n)
    c.add_gate(GateType.H, targets=[0])
    for q in range(n - 1):
        c.add_gate(GateType.CNOT, targets=[q, q + 1])
    return c


def feed(monitor, name, circuit, shots, seconds, cost=0.0, success=True, error=""):
    size = CircuitComplexity.analyze(circuit)
    monitor.record_execution(name, size.n_qubits, size.n_gates, size.depth, shots, seconds, cost=cost,
                             success=success, error_message=error)


def route(monitor, emulator):
    ionq = IonQHardwareBackend(emulator.api_key, target="simulator", poll_interval=0.05)
    backends = {"qsim": QsimBackend(), "lightning": LightningBackend(), "ionq": ionq}
    for strategy in (RoutingStrategy.SPEED, RoutingStrategy.COST, RoutingStrategy.PRECISION):
        router = create_selvick(strategy=strategy)
        router.register_backend("ionq", ionq, 0.01)  # billed per 1000 shots
        router.register_backend("qsim", backends["qsim"])
        router.register_backend("lightning", backends["lightning"])
        backend, score = router.select_backend(bell())
        print(f"{strategy.value:>9}: selected {score!r}")
    router = create_selvick(backends, RoutingStrategy.BALANCED)
    for shots in (500, 1000):
        chosen = router.select_backend(bell(), shots)[1].backend_name  # the first candidate tried
        start = time.time()
        result = router.execute_with_fallback(bell(), shots=shots)
        feed(monitor, chosen, bell(), shots, time.time() - start)
        counts = ", ".join(f"{k}: {v}" for k, v in sorted(result.counts.items()))
        print(f"Bell with fallback on {chosen}, {shots} shots: {counts}")
    start = time.time()
    result = ionq.execute(bell(), shots=1000)
    feed(monitor, "ionq", bell(), 1000, time.time() - start, cost=result.metadata.get("estimated_cost_usd", 0.0))
    print("Backend statistics:", {n: round(s["success_rate"], 2) for n, s in router.get_backend_statistics().items()})


def spread(monitor):
    configs = [BackendConfig(QsimBackend(), "qsim", priority=2), BackendConfig(LightningBackend(), "lightning", 1),
               BackendConfig(QsimBackend(num_threads=1), "qsim-1", 0)]
    orchestrator = MultiBackendOrchestrator(configs)
    circuits = [ghz(2 + i % 4) for i in range(12)]
    start = time.time()
    results = asyncio.run(orchestrator.execute_distributed(circuits, 200))
    elapsed = time.time() - start
    for i, (circuit, result) in enumerate(zip(circuits, results)):
        name = configs[i % 3].name
        feed(monitor, name, circuit, 200, elapsed / len(circuits))
    top = [max(r.counts, key=r.counts.get) for r in results]
    print(f"12 circuits over qsim, Lightning and qsim-1 in {elapsed * 1000:.0f} ms; most frequent: {top}")
    stats = orchestrator.get_statistics()
    print("Orchestrator:", {n: s["total_circuits"] for n, s in stats["backends"].items()},
          f"{stats['average_time_per_circuit_ms']:.2f} ms per circuit")


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    monitor = create_hollin(history_size=1000)
    with IonQEmulator(api_key="demo-key") as emulator:
        previous = os.environ.get(HOST_SETTING)
        os.environ[HOST_SETTING] = emulator.url
        try:
            route(monitor, emulator)
        finally:
            if previous is None:
                os.environ.pop(HOST_SETTING, None)
            else:
                os.environ[HOST_SETTING] = previous
    spread(monitor)
    monitor.print_summary()
    path = argv[0] if argv else os.path.join(tempfile.mkdtemp(prefix="lumenor_routing_"), "metrics.json")
    monitor.export_to_json(path, include_history=True)
    print(f"Metrics written to {path}")


if __name__ == "__main__":
    main()
