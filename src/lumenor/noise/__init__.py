"""Noise channels and device noise models."""
