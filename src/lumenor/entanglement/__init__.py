"""Entanglement measures, witnesses and verification."""
