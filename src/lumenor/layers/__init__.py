"""Quantum and classical layers."""
