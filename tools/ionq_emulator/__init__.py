"""Local stand-in for the IonQ cloud API, for tests and demos.

Start one with ``IonQEmulator().start()`` (or as a context manager), point a
client at ``emulator.url`` / ``emulator.base_url("v0.4")``, and inspect
``emulator.request_log`` or inject faults (``fail_next``, ``hang_next``,
``rate_limit_next``, ``request_delay``, ``cancel_job``).
"""

from .server import BACKENDS, NOISE_MODELS, VERSIONS, IonQEmulator, RequestRecord, error_body
from .simulator import CircuitError, parse_circuit, probabilities

__all__ = [
    "BACKENDS",
    "NOISE_MODELS",
    "VERSIONS",
    "CircuitError",
    "IonQEmulator",
    "RequestRecord",
    "error_body",
    "parse_circuit",
    "probabilities",
]
