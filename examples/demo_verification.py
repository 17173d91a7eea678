"""A small circuit optimised with UnifiedCircuit.optimize, then checked exactly through the
unitaries: FormalVerifier's verdict on the optimisation and its comprehensive report.

    make build && PYTHONPATH=build/dev/stage python examples/demo_verification.py
"""

import numpy as np

from lumenor.core import GateType, UnifiedCircuit
from lumenor.verification.formal import FormalVerifier


def small_circuit():
    """A Bell pair with redundant gates the optimizer can remove: H·H, X·X and two RZ that merge."""
    c = UnifiedCircuit(2)
    c.add_gate(GateType.H, [0])
    c.add_gate(GateType.H, [0])
    c.add_gate(GateType.H, [0])
    c.add_gate(GateType.X, [1])
    c.add_gate(GateType.X, [1])
    c.add_gate(GateType.RZ, [1], {"angle": np.pi / 8})
    c.add_gate(GateType.RZ, [1], {"angle": -np.pi / 8})
    c.add_gate(GateType.CNOT, [0, 1])
    return c


def show(title, value, indent="  "):
    if isinstance(value, dict):
        print(f"{indent}{title}:")
        for key, item in value.items():
            show(key, item, indent + "  ")
    elif isinstance(value, np.ndarray):
        print(f"{indent}{title}:")
        for row in str(value).splitlines():
            print(f"{indent}  {row}")
    else:
        print(f"{indent}{title}: {value}")


def main():
    original = small_circuit()
    optimized = original.optimize()
    print(f"original:  {len(original.gates)} gates, depth {original.depth}")
    print(f"optimized: {len(optimized.gates)} gates, depth {optimized.depth}: {optimized!r}")
    verifier = FormalVerifier()
    show("verify_optimization", verifier.verify_optimization(original, optimized), "")
    show("comprehensive_verification (optimized)", verifier.comprehensive_verification(optimized), "")


if __name__ == "__main__":
    main()
