"""Batched submission, gradient estimation, layers, training control and tracking."""
