"""Quantum layers: feature extraction, pooling, regularisation."""
