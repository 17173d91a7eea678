"""Lumenor: quantum computing and quantum machine learning.

Each module of the package is a native extension; import the one you need,
for example ``from lumenor.backends.korvain import CircuitBuilder``.
"""

__version__ = "0.1.0"
