"""Variational algorithms."""
