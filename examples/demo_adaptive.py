"""Adaptive training control: a short training loop of a 2-qubit circuit through the training
orchestrator, with shots from the allocator, the circuit simplified per epoch, and each step's
measurement taken on qsim with early stopping."""

import asyncio
import logging

import numpy as np

from lumenor.core import GateType, UnifiedCircuit
from lumenor.ml.melvorst import AdaptiveShotAllocator
from lumenor.ml.nesbrin import TrainingOrchestrator
from lumenor.ml.pentrask import AdaptiveCircuitOptimizer
from lumenor.storage.galdrin import EarlyStoppingMeasurement


class Counts:
    """The caller's adapter from a landed backend's `execute` to `run(circuit, shots)`."""

    def __init__(self, backend):
        self.backend = backend

    def run(self, circuit, shots):
        return self.backend.execute(circuit, shots=shots).counts


def ansatz(theta):
    c = UnifiedCircuit(2)
    c.add_gate(GateType.RY, [0], {"angle": float(theta[0])})
    c.add_gate(GateType.RY, [1], {"angle": float(theta[1])})
    c.add_gate(GateType.CNOT, [0, 1])
    return c


def loss_and_gradient(theta):
    # <Z0 Z1> of RY(a)|0> RY(b)|0> followed by a CNOT is cos(a); the loss is 1 - cos(a) + 0.1 b^2.
    loss = 1 - np.cos(theta[0]) + 0.1 * theta[1] ** 2
    return loss, np.array([np.sin(theta[0]), 0.2 * theta[1]])


async def main_async(epochs=3, steps=8):
    from lumenor.backends.tellumar import QsimBackend

    # The plateau warnings of every step are summed up at the end instead.
    logging.getLogger("lumenor.ml.nesbrin").setLevel(logging.ERROR)
    backend = QsimBackend()
    await backend.initialize()
    device = Counts(backend)
    orchestrator = TrainingOrchestrator(initial_depth=2, max_depth=4, plateau_window=10)
    allocator = AdaptiveShotAllocator(min_shots=100, max_shots=400, base_shots=200)
    simplifier = AdaptiveCircuitOptimizer(initial_depth=6, min_depth=3)
    measurement = EarlyStoppingMeasurement(confidence_threshold=0.9, min_shots=50, check_interval=25)
    theta = np.array([1.2, -0.8])
    step = 0
    for epoch in range(epochs):
        ionq = {"qubits": 2, "circuit": [{"gate": "ry", "target": 0, "rotation": float(theta[0])},
                                         {"gate": "ry", "target": 0, "rotation": 0.0},
                                         {"gate": "ry", "target": 1, "rotation": float(theta[1])},
                                         {"gate": "cnot", "control": 0, "target": 1}]}
        simplified = simplifier.optimize_circuit(ionq, epoch=epoch, total_epochs=epochs)
        print(f"epoch {epoch}: circuit of {len(ionq['circuit'])} gates simplified to {len(simplified['circuit'])}")
        for _ in range(steps):
            loss, grad = loss_and_gradient(theta)
            allocator.update_gradient_history(grad)
            shots = allocator.get_shots_for_batch(epoch, epochs)
            result = await measurement.measure_with_early_stop(ansatz(theta), shots, device)
            out = orchestrator.update(step, epoch, loss, grad, circuit=ansatz(theta))
            theta -= 0.4 * grad
            step += 1
        stats = out["gradient_stats"]
        print(f"  loss {loss:.4f}, |grad| {stats.gradient_norm:.4f}, phase {out['phase']}, "
              f"last measurement {result.shots}/{shots} shots (early stop: {result.early_stopped}, "
              f"confidence {result.confidence:.3f}), counts {result.counts}")
    summary = orchestrator.get_statistics()
    print("adaptations:", summary["controller"]["total_adaptations"],
          "| gradient steps:", summary["gradients"]["total_steps"],
          "| measurement savings:", f"{measurement.get_statistics()['savings_rate']:.1%}")
    print("measurement config now:", orchestrator.get_config()["measurement"])


def main():
    asyncio.run(main_async())


if __name__ == "__main__":
    main()
