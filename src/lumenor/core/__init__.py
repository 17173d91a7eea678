"""The core circuit model: ``UnifiedCircuit``, ``Gate``, ``GateType`` and ``Parameter``."""

from lumenor.core.unified_circuit import Gate, GateType, Parameter, UnifiedCircuit

__all__ = ["Gate", "GateType", "Parameter", "UnifiedCircuit"]
