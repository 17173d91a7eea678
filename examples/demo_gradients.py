"""Gradients of a small ⟨Z⟩ loss on the Lightning simulator: the parameter-shift rule and SPSA
beside the closed form. After RY(θᵢ) on qubit i, Σᵢ⟨Zᵢ⟩ = Σᵢ cos θᵢ, whose gradient is −sin θ.

    make build && PYTHONPATH=build/dev/stage python examples/demo_gradients.py
"""

import asyncio
import logging

import numpy as np

from lumenor.backends.marbrel import LightningBackend
from lumenor.core import GateType, UnifiedCircuit
from lumenor.ml.xalvorn import SPSAGradientEstimator
from lumenor.ml.zelkor import QuantumGradientComputer

THETA = np.array([0.3, -1.1, 2.0])
SHOTS = 1000
SPSA_ESTIMATES = 200


def circuit(theta):
    c = UnifiedCircuit(n_qubits=len(theta))
    for q, angle in enumerate(theta):
        c.add_gate(GateType.RY, targets=[q], parameters={"angle": float(angle)})
    return c


def z_total(result):
    """Σᵢ⟨Zᵢ⟩ from the counts: every outcome contributes (n − 2·ones) per shot."""
    shots = sum(result.counts.values())
    return sum(n * (len(key) - 2 * key.count("1")) for key, n in result.counts.items()) / shots


async def gradients():
    backend = LightningBackend()  # its default of 1000 shots serves the parameter-shift runs
    shift = await QuantumGradientComputer(backend).compute_gradients(circuit, z_total, THETA)
    spsa = SPSAGradientEstimator(backend)
    # SPSA is unbiased only on average over its random directions: average many estimates.
    estimates = [await spsa.estimate_gradient(circuit, z_total, THETA, shots=SHOTS) for _ in range(SPSA_ESTIMATES)]
    return shift, estimates


def main():
    logging.getLogger("lumenor").setLevel(logging.WARNING)
    np.random.seed(2024)
    shift, estimates = asyncio.run(gradients())
    spsa_mean = np.mean([e.gradients for e in estimates], axis=0)
    closed = -np.sin(THETA)
    print(f"Loss Σ⟨Zᵢ⟩ after RY(θ), θ = {THETA.tolist()}, {SHOTS} shots per circuit on Lightning")
    print(f"  loss: measured {shift.function_value:.4f}, closed form {np.sum(np.cos(THETA)):.4f}")
    print(f"  {'parameter':>9}  {'closed form':>11}  {'param shift':>11}  {'SPSA mean':>11}")
    for i, (c, p, s) in enumerate(zip(closed, shift.gradients, spsa_mean)):
        print(f"  {i:>9}  {c:11.4f}  {p:11.4f}  {s:11.4f}")
    print(f"  parameter shift: {shift.n_circuit_executions} circuit runs; "
          f"SPSA: 2 runs per estimate, mean of {SPSA_ESTIMATES} estimates")


if __name__ == "__main__":
    main()
