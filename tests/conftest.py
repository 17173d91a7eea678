"""Shared test set-up: every test runs against the built package and reaches no network."""

import socket
import sys
from pathlib import Path

import pytest

TOOLS = Path(__file__).resolve().parents[1] / "tools"
if str(TOOLS) not in sys.path:
    sys.path.insert(0, str(TOOLS))

# The local IonQ API emulator and its fixtures (ionq_emulator, ionq_cirq_service, ...), and the
# release of the session at exit (release_session.py).
pytest_plugins = ["ionq_emulator.pytest_plugin", "release_session"]


@pytest.fixture(autouse=True)
def _no_internet(monkeypatch):
    """Refuses connections to anything but this machine, so no test reaches the internet."""
    real_connect = socket.socket.connect

    def guarded(sock, address):
        host = address[0] if isinstance(address, tuple) else address
        if isinstance(host, str) and host not in ("127.0.0.1", "localhost", "::1") and not host.startswith("127.") and sock.family != socket.AF_UNIX:
            raise OSError(f"test tried to reach {host!r}: tests stay on this machine")
        return real_connect(sock, address)

    monkeypatch.setattr(socket.socket, "connect", guarded)


def _encodable(text):
    """`text` with lone surrogates written as escapes: a report travels between parallel test
    workers as UTF-8, and tests of undecodable file names log such text."""
    if isinstance(text, str):
        try:
            text.encode("utf-8")
        except UnicodeEncodeError:
            return text.encode("utf-8", "backslashreplace").decode("utf-8")
    return text


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    report.sections = [(title, _encodable(content)) for title, content in report.sections]


# Suites that run each case in subprocesses of their own: the longest by far. They go first, so
# that the parallel workers (which steal queued tests from one another) do not end the run
# waiting on one of them.
_SLOW_FIRST = ("robustness",)


def pytest_collection_modifyitems(session, config, items):
    def slow(item):
        parts = Path(str(item.fspath)).parts
        return any(name in parts for name in _SLOW_FIRST)
    items[:] = [i for i in items if slow(i)] + [i for i in items if not slow(i)]

