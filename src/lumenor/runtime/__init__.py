"""Asynchronous execution runtime and gradient strategies."""
