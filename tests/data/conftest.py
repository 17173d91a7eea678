"""Fixtures of the data tests: the local dataset service and a small server of odd answers."""

import json
import os
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

# The hub library reads this when it is first imported: no hub requests, no retries.
os.environ.setdefault("HF_HUB_OFFLINE", "1")

from dataset_service import DatasetService  # noqa: E402


@pytest.fixture
def hub_offline(monkeypatch):
    """The datasets library offline even when it was imported before this folder's tests."""
    import datasets.config
    import huggingface_hub.constants

    monkeypatch.setattr(datasets.config, "HF_HUB_OFFLINE", True, raising=False)
    monkeypatch.setattr(huggingface_hub.constants, "HF_HUB_OFFLINE", True, raising=False)


@pytest.fixture
def dataset_service(tmp_path, hub_offline):
    with DatasetService(tmp_path / "service", hf_cache_dir=str(tmp_path / "service-hf")) as service:
        yield service


@pytest.fixture
def service_default(dataset_service, monkeypatch):
    """The service, with the client module's default base URL pointed at it."""
    import lumenor.data.fennick as fennick

    monkeypatch.setattr(fennick, "DEFAULT_BASE_URL", dataset_service.url)
    return dataset_service


@pytest.fixture
def closed_port():
    """A loopback port with nothing listening on it."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class OddServer:
    """Answers each (method, path with or without its query) with a set (status, JSON body or
    bytes) or (status, body, headers); 404 otherwise."""

    def __init__(self):
        self.answers = {}
        self.requests = []
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                owner.requests.append((self.command, self.path, dict(self.headers), body))
                status, payload, *headers = owner.answers.get((self.command, self.path)) or owner.answers.get(
                    (self.command, self.path.split("?")[0]), (404, {"detail": "no"}))
                data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
                self.send_response(status)
                for name, value in (headers[0] if headers else {}).items():
                    self.send_header(name, value)
                self.send_header("Content-Length", "0" if status == 204 else str(len(data)))
                self.end_headers()
                if status != 204:
                    self.wfile.write(data)

            do_GET = do_POST = do_DELETE = _answer

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=5)


@pytest.fixture
def odd_server():
    server = OddServer()
    yield server
    server.close()


@pytest.fixture
def other_odd_server():
    """A second server of odd answers, on another port."""
    server = OddServer()
    yield server
    server.close()
