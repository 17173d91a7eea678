"""Asynchronous execution runtime and gradient strategies."""

from lumenor.runtime.belmaro import AsyncQuantumExecutor

__all__ = ["AsyncQuantumExecutor"]
