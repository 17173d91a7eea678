"""Metric storage, checkpoints and adaptive measurement."""
