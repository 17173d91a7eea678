"""pytest fixtures around the IonQ emulator.

Load with ``pytest_plugins = ["ionq_emulator.pytest_plugin"]`` in the root
conftest (with the ``tools`` folder on ``sys.path``), or import the names
below into a conftest. The module defines fixtures only, no hooks, so doing
both is harmless.

* ``ionq_emulator_session``: one server for the whole session.
* ``ionq_emulator``: that server, reset before and after the test (no jobs,
  no faults, empty request log, initial key and delays).
* ``ionq_cirq_service``: a ``cirq_ionq.Service`` talking to it.
* ``ionq_qiskit_provider``: a ``qiskit_ionq.IonQProvider`` talking to it.
"""

from __future__ import annotations

import pytest

from .server import IonQEmulator

__all__ = [
    "cirq_service",
    "qiskit_provider",
    "ionq_emulator_session",
    "ionq_emulator",
    "ionq_cirq_service",
    "ionq_qiskit_provider",
]


def cirq_service(emulator: IonQEmulator, api_key: str | None = None, **kwargs):
    """A cirq-ionq Service for the emulator.

    cirq-ionq keeps only scheme and host of ``remote_host`` and appends its
    own ``/v0.4``. Retries of 429/5xx stop after ``max_retry_seconds``
    (2 s here instead of cirq's hour).
    """
    import cirq_ionq

    kwargs.setdefault("max_retry_seconds", 2)
    return cirq_ionq.Service(
        remote_host=emulator.url, api_key=api_key or emulator.api_key, **kwargs
    )


def qiskit_provider(emulator: IonQEmulator, monkeypatch, token: str | None = None, **kwargs):
    """A qiskit-ionq IonQProvider for the emulator.

    ``url`` must include the version path. qiskit-ionq sizes its backends
    with an unauthenticated ``GET {url}/backends/{name}`` whose URL comes
    from the environment, not from the provider, so the environment is
    pointed at the emulator for the rest of the test.
    """
    from qiskit_ionq import IonQProvider

    url = emulator.base_url("v0.4")
    monkeypatch.setenv("QISKIT_IONQ_API_URL", url)
    monkeypatch.setenv("IONQ_API_URL", url)
    return IonQProvider(token=token or emulator.api_key, url=url, **kwargs)


@pytest.fixture(scope="session")
def ionq_emulator_session():
    with IonQEmulator() as emulator:
        yield emulator


@pytest.fixture
def ionq_emulator(ionq_emulator_session):
    ionq_emulator_session.reset()
    yield ionq_emulator_session
    ionq_emulator_session.reset()


@pytest.fixture
def ionq_cirq_service(ionq_emulator):
    return cirq_service(ionq_emulator)


@pytest.fixture
def ionq_qiskit_provider(ionq_emulator, monkeypatch):
    return qiskit_provider(ionq_emulator, monkeypatch)
