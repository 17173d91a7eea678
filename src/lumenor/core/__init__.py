"""The core circuit model: ``UnifiedCircuit``, ``Gate``, ``GateType`` and ``Parameter``.

Importing the package also loads the converters, which attach ``to_cirq``, ``to_qiskit``,
``to_ionq_native``, ``from_cirq`` and ``from_qiskit`` to ``UnifiedCircuit``.
"""

from lumenor.core.unified_circuit import Gate, GateType, Parameter, UnifiedCircuit

try:
    from lumenor.core import gantrel  # noqa: F401
except ModuleNotFoundError as error:  # a partial build without the converters
    if error.name != "lumenor.core.gantrel":
        raise

__all__ = ["Gate", "GateType", "Parameter", "UnifiedCircuit"]

try:
    from lumenor.core.drumelin import CircuitOptimizer  # also attaches UnifiedCircuit.optimize
    __all__.append("CircuitOptimizer")
except ModuleNotFoundError as error:  # a partial build without the optimiser
    if error.name != "lumenor.core.drumelin":
        raise
