"""Fixtures of the runtime tests."""

import pytest


@pytest.fixture
def emulator_host(ionq_emulator, monkeypatch):
    """The local IonQ emulator, where the IonQ clients of these modules send their requests."""
    monkeypatch.setenv("IONQ_REMOTE_HOST", ionq_emulator.url)
    monkeypatch.delenv("CIRQ_IONQ_REMOTE_HOST", raising=False)
    return ionq_emulator
