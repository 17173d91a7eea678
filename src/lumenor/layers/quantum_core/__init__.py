"""Quantum layers: feature extraction, pooling, regularisation."""

from lumenor.layers.quantum_core.harvoll import QuantumFeatureExtractor

__all__ = ["QuantumFeatureExtractor"]
