"""The core circuit model: ``UnifiedCircuit``, ``Gate``, ``GateType`` and ``Parameter``.

Importing the package also loads the converters, which attach ``to_cirq``, ``to_qiskit``,
``to_ionq_native``, ``from_cirq`` and ``from_qiskit`` to ``UnifiedCircuit``, and the
optimizer, which attaches ``UnifiedCircuit.optimize``. Cirq and Qiskit themselves are imported
by the first conversion that needs them.
"""

from lumenor.core.unified_circuit import Gate, GateType, Parameter, UnifiedCircuit
import lumenor.core.gantrel  # noqa: E402,F401  (attaches the converters)
from lumenor.core.drumelin import CircuitOptimizer  # noqa: E402  (attaches optimize)

__all__ = ["CircuitOptimizer", "Gate", "GateType", "Parameter", "UnifiedCircuit"]
