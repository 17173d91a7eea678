"""lumenor.data.fennick: the dataset-service client, against the local service of tools/."""

import io
import logging
import socket
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
import requests

import lumenor.data.fennick as fennick
from lumenor.data.fennick import BackendAPIClient, BackendDatasetInfo, create_fennick

LOGGER = "lumenor.data.fennick"


def lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


@pytest.fixture
def client(dataset_service):
    with BackendAPIClient(dataset_service.url) as c:
        yield c


@pytest.fixture
def stocked(dataset_service):
    rng = np.random.default_rng(0)
    dataset_service.add_dataset("abc", {"train": (rng.normal(size=(12, 3)).astype(np.float32), np.arange(12) % 3),
                                        "test": (np.ones((4, 3)), np.array([0, 1, 2, 0]))},
                                name="ABC set", source="huggingface", description="three classes",
                                metadata={"k": 1})
    dataset_service.add_dataset("other", {"train": (np.zeros((2, 2)), np.array([0, 1]))})
    return dataset_service


class TestRecord:
    def test_fields_defaults_and_text_form(self):
        info = BackendDatasetInfo("i", "n", "s")
        assert (info.description, info.num_samples, info.num_classes, info.splits, info.metadata) == (None,) * 5
        assert repr(info) == "BackendDatasetInfo(id='i', name='n', source='s', samples=None, classes=None)"
        full = BackendDatasetInfo(id="i", name="n", source="s", num_samples=5, num_classes=2, splits=["train"])
        assert repr(full).endswith("samples=5, classes=2)")
        assert full == BackendDatasetInfo("i", "n", "s", None, 5, 2, ["train"], None)
        assert BackendDatasetInfo.__doc__ == "Container for backend dataset information."
        with pytest.raises(TypeError):
            hash(full)


class TestClientFrame:
    @pytest.mark.parametrize("given, stored", [("http://h:1/", "http://h:1"), ("http://h:1//", "http://h:1"),
                                               ("http://h:1", "http://h:1")])
    def test_trailing_slashes_are_removed(self, given, stored):
        assert BackendAPIClient(given).base_url == stored

    @pytest.mark.parametrize(
        "api_key, jwt_token, header, word",
        [("key", "tok", ("Authorization", "Bearer tok"), "authenticated"),
         ("key", "", ("X-API-Key", "key"), "authenticated"),
         ("key", None, ("X-API-Key", "key"), "authenticated"),
         (None, None, None, "unauthenticated")])
    def test_one_authentication_header(self, api_key, jwt_token, header, word):
        c = BackendAPIClient("http://h:1", api_key=api_key, jwt_token=jwt_token)
        present = {k: v for k, v in c.session.headers.items() if k in ("Authorization", "X-API-Key")}
        assert present == ({header[0]: header[1]} if header else {})
        assert repr(c) == f"BackendAPIClient(base_url='http://h:1', {word})"
        c.close()

    def test_settings_and_factory_defaults(self, monkeypatch):
        c = BackendAPIClient("http://h:1", timeout=2.9, verify_ssl=0)
        assert c.timeout == 2 and type(c.timeout) is int and c.verify_ssl is False
        d = create_fennick()
        assert (d.base_url, d.timeout, d.verify_ssl, d.api_key, d.jwt_token) == ("http://localhost:8000", 30, True, None, None)
        assert isinstance(d.session, requests.Session)
        monkeypatch.setattr(fennick, "DEFAULT_BASE_URL", "http://127.0.0.1:9/")
        assert BackendAPIClient().base_url == create_fennick().base_url == "http://127.0.0.1:9"

    @pytest.mark.parametrize("kwargs, name", [({"base_url": None}, "base_url"), ({"api_key": 5}, "api_key"),
                                              ({"jwt_token": b"t"}, "jwt_token"), ({"timeout": "3"}, "timeout")])
    def test_argument_types(self, kwargs, name):
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            BackendAPIClient(**kwargs)

    def test_construction_logs_and_close_logs(self, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        with pytest.raises(KeyError):
            with BackendAPIClient("http://h:1/") as c:
                raise KeyError("inside")
        assert lines(caplog) == ["Initialized BackendAPIClient for http://h:1", "Closed BackendAPIClient session"]


class TestRequest:
    def test_http_error_is_logged_once_and_raised(self, client, dataset_service, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        with pytest.raises(requests.HTTPError) as info:
            client._request("GET", "/datasets/none")
        assert info.value.response.status_code == 404
        errors = lines(caplog, logging.ERROR)
        assert len(errors) == 1
        assert errors[0].startswith(f"HTTP error 404 for GET {dataset_service.url}/datasets/none: 404 Client Error")
        assert len(dataset_service.request_log) == 1

    def test_nothing_listening_is_one_connection_error(self, closed_port, caplog):
        c = BackendAPIClient(f"http://127.0.0.1:{closed_port}")
        with pytest.raises(requests.ConnectionError):
            c._request("GET", "/health")
        errors = lines(caplog, logging.ERROR)
        assert len(errors) == 1 and errors[0].startswith(f"Connection error for GET http://127.0.0.1:{closed_port}/health: ")

    def test_a_url_refused_before_sending_is_a_request_error(self, caplog):
        c = BackendAPIClient("nohost")
        with pytest.raises(requests.exceptions.MissingSchema):
            c._request("GET", "/health")
        assert lines(caplog, logging.ERROR)[0].startswith("Request error for GET nohost/health: ")

    def test_every_request_carries_the_client_settings(self, client, dataset_service, monkeypatch):
        seen = []
        real = client.session.request

        def spy(**kwargs):
            seen.append(kwargs)
            return real(**kwargs)

        monkeypatch.setattr(client.session, "request", spy)
        client.timeout = 7
        client._request("GET", "/health", params={"a": "1"}, stream=False)
        assert seen == [{"method": "GET", "url": dataset_service.url + "/health", "params": {"a": "1"},
                         "json": None, "timeout": 7, "verify": True, "stream": False}]

    def test_repeated_keyword_is_refused_before_sending(self, client, dataset_service):
        with pytest.raises(TypeError, match="multiple values for keyword argument 'timeout'"):
            client._request("GET", "/health", timeout=1)
        assert dataset_service.request_log == []

    @pytest.mark.parametrize("args, name", [((1, "/x"), "method"), (("GET", None), "endpoint")])
    def test_argument_types(self, client, args, name):
        with pytest.raises(TypeError, match=f"Argument '{name}'"):
            client._request(*args)


class TestEndpoints:
    def test_listing_sends_offset_source_limit_in_order(self, client, stocked):
        records = client.list_datasets()
        assert [r.id for r in records] == ["abc", "other"]
        abc = records[0]
        assert (abc.name, abc.source, abc.description, abc.num_samples, abc.num_classes, abc.splits, abc.metadata) == (
            "ABC set", "huggingface", "three classes", 16, 3, ["train", "test"], {"k": 1})
        assert stocked.request_log[-1].query == {"offset": ["0"]}
        assert [r.id for r in client.list_datasets(source="huggingface", limit=10, offset=0)] == ["abc"]
        client.list_datasets("huggingface", 10, 20)
        assert list(stocked.request_log[-1].query.items()) == [("offset", ["20"]), ("source", ["huggingface"]),
                                                              ("limit", ["10"])]
        client.list_datasets("", 0)
        assert stocked.request_log[-1].query == {"offset": ["0"]}

    def test_get_and_download(self, client, stocked, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        info = client.get_dataset("abc")
        assert lines(caplog)[-1] == "Retrieved dataset: " + repr(info)
        x, y = client.download_dataset_data("abc")
        assert stocked.request_log[-1].path == "/datasets/abc/download"
        assert stocked.request_log[-1].query == {"split": ["train"], "format": ["numpy"]}
        ref_x, ref_y = stocked.split_arrays("abc", "train")
        assert x.dtype == np.float32 and np.array_equal(x, ref_x) and np.array_equal(y, ref_y)
        assert lines(caplog)[-1] == "Downloaded train split for dataset abc: 12 samples"
        jx, jy = client.download_dataset_data("abc", "test", "json")
        assert jx.shape == (4, 3) and jy.tolist() == [0, 1, 2, 0]

    def test_download_formats(self, client, stocked, caplog):
        with pytest.raises(ValueError, match=r"Unsupported format: parquet. Use 'numpy', 'json', or 'csv'"):
            client.download_dataset_data("abc", format="parquet")
        sent = len(stocked.request_log)
        with pytest.raises(NotImplementedError, match="CSV format support not yet implemented"):
            client.download_dataset_data("abc", format="csv")
        assert len(stocked.request_log) == sent + 1 and stocked.request_log[-1].query["format"] == ["csv"]
        with pytest.raises(requests.HTTPError):
            client.download_dataset_data("missing", format="csv")

    def test_archives_must_be_plain_arrays(self, odd_server):
        c = BackendAPIClient(odd_server.url)
        buf = io.BytesIO()
        np.savez(buf, x=np.array([{"a": 1}], dtype=object), y=np.zeros(1))
        odd_server.answers[("GET", "/datasets/p/download")] = (200, buf.getvalue())
        with pytest.raises(ValueError, match="allow_pickle"):
            c.download_dataset_data("p")
        buf = io.BytesIO()
        np.savez(buf, x=np.zeros(2))
        odd_server.answers[("GET", "/datasets/q/download")] = (200, buf.getvalue())
        with pytest.raises(KeyError):
            c.download_dataset_data("q")

    def test_delete_statistics_and_pipeline(self, client, stocked, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        stats = client.get_dataset_statistics("abc")
        assert stats["splits"]["train"]["num_samples"] == 12
        pid = client.create_augmentation_pipeline("abc", [{"name": "flip"}])
        assert stocked.pipelines[pid] == {"dataset_id": "abc", "transformations": [{"name": "flip"}]}
        assert lines(caplog)[-1] == f"Created augmentation pipeline {pid} for dataset abc"
        assert client.delete_dataset("abc") is True
        assert lines(caplog)[-1] == "Deleted dataset abc"
        assert [r.id for r in client.list_datasets()] == ["other"]
        with pytest.raises(requests.HTTPError):
            client.delete_dataset("abc")

    def test_hub_import_through_the_datasets_library(self, client, stocked, tmp_path, caplog):
        import pandas as pd

        # the service imports local folders only from under its data folder
        folder = tmp_path / "service" / "imports" / "tiny_csv"
        folder.mkdir(parents=True)
        pd.DataFrame({"text": ["a", "b", "c"], "label": [0, 1, 0]}).to_csv(folder / "train.csv", index=False)
        caplog.set_level(logging.INFO, LOGGER)
        record = client.import_huggingface_dataset(str(folder), "", {})
        assert stocked.request_log[-1].body == {"dataset_name": str(folder)}
        assert record.source == "huggingface" and record.splits == ["train"] and record.num_samples == 3
        assert lines(caplog)[-1] == "Imported HuggingFace dataset: " + repr(record)
        x, y = client.download_dataset_data(record.id, format="json")
        assert x.tolist() == ["a", "b", "c"] and y.tolist() == [0, 1, 0]
        # the same name again does not replace the data set silently
        with pytest.raises(requests.HTTPError) as clash:
            client.import_huggingface_dataset(str(folder), None, {"train": "test"})
        assert clash.value.response.status_code == 409
        assert client.get_dataset(record.id).splits == ["train"]
        client.delete_dataset(record.id)
        mapped = client.import_huggingface_dataset(str(folder), None, {"train": "test"})
        assert stocked.request_log[-1].body == {"dataset_name": str(folder), "split_mapping": {"train": "test"}}
        assert mapped.splits == ["test"]
        again = requests.post(stocked.url + "/datasets/huggingface/import", timeout=60,
                              json={"dataset_name": str(folder), "overwrite": True})
        assert again.status_code == 201 and again.json()["splits"] == ["train"]

    def test_hub_import_of_a_folder_elsewhere_is_refused(self, client, stocked, tmp_path):
        folder = tmp_path / "elsewhere"
        folder.mkdir()
        (folder / "train.csv").write_text("text,label\nprivate,0\n")
        with pytest.raises(requests.HTTPError) as refused:
            client.import_huggingface_dataset(str(folder))
        assert refused.value.response.status_code == 422
        assert [r.id for r in client.list_datasets()] == ["abc", "other"]

    def test_odd_answers(self, odd_server, caplog):
        c = BackendAPIClient(odd_server.url)
        odd_server.answers[("GET", "/datasets")] = (200, [{"id": "a", "name": "A"}, {"id": "b"}])
        with pytest.raises(KeyError):
            c.list_datasets()
        odd_server.answers[("GET", "/datasets/a")] = (200, {"id": "a", "name": "A", "splits": None})
        info = c.get_dataset("a")
        assert (info.source, info.splits, info.metadata) == ("unknown", None, {})
        odd_server.answers[("GET", "/datasets/b")] = (200, {"id": "b", "name": "B"})
        info = c.get_dataset("b")
        assert (info.description, info.num_samples, info.splits, info.metadata) == (None, None, [], {})
        odd_server.answers[("POST", "/datasets/huggingface/import")] = (200, {"id": "h", "name": "H", "source": "x"})
        assert c.import_huggingface_dataset("h").source == "huggingface"
        c.import_huggingface_dataset("h", "cfg", {"a": "b"})
        import json
        assert json.loads(odd_server.requests[-1][3]) == {"dataset_name": "h", "dataset_config": "cfg",
                                                          "split_mapping": {"a": "b"}}
        odd_server.answers[("GET", "/datasets/a/statistics")] = (200, [1, 2])
        caplog.set_level(logging.INFO, LOGGER)
        with pytest.raises(TypeError, match="Expected dict, got list"):
            c.get_dataset_statistics("a")
        assert lines(caplog)[-1] == "Retrieved statistics for dataset a"
        odd_server.answers[("GET", "/datasets/a/statistics")] = (200, None)
        assert c.get_dataset_statistics("a") is None
        odd_server.answers[("POST", "/datasets/augmentation/pipeline")] = (200, {"pipeline_id": 5})
        with pytest.raises(TypeError, match="Expected str, got int"):
            c.create_augmentation_pipeline("a", [])
        odd_server.answers[("POST", "/datasets/augmentation/pipeline")] = (200, {"other": 1})
        with pytest.raises(KeyError):
            c.create_augmentation_pipeline("a", [])
        odd_server.answers[("DELETE", "/datasets/a")] = (204, b"")
        assert c.delete_dataset("a") is True

    @pytest.mark.parametrize("call", [lambda c: c.get_dataset(None), lambda c: c.list_datasets(limit="5"),
                                      lambda c: c.create_augmentation_pipeline("a", ("t",)),
                                      lambda c: c.import_huggingface_dataset("a", split_mapping=[])])
    def test_argument_types_send_nothing(self, client, dataset_service, call):
        with pytest.raises(TypeError, match="Argument '.*' has incorrect type"):
            call(client)
        assert dataset_service.request_log == []


class TestIdsStayInTheirPath:
    @pytest.mark.parametrize("dataset_id, path", [("abc#1", "/datasets/abc%231"), ("../health", "/datasets/..%2Fhealth"),
                                                  ("huggingface/import", "/datasets/huggingface%2Fimport"),
                                                  ("a b-c_d.e", "/datasets/a%20b-c_d.e"), ("abc", "/datasets/abc")])
    def test_delete_sends_one_encoded_segment(self, client, dataset_service, dataset_id, path):
        with pytest.raises(requests.HTTPError):
            client.delete_dataset(dataset_id)
        assert [(r.method, r.path) for r in dataset_service.request_log] == [("DELETE", path)]

    def test_download_query_stays_in_the_id(self, client, dataset_service):
        with pytest.raises(requests.HTTPError):
            client.download_dataset_data("abc?split=test")
        record = dataset_service.request_log[-1]
        assert record.path == "/datasets/abc%3Fsplit%3Dtest/download"
        assert record.query == {"split": ["train"], "format": ["numpy"]}

    @pytest.mark.parametrize("dataset_id", ["", ".", ".."])
    @pytest.mark.parametrize("call", ["get_dataset", "delete_dataset", "get_dataset_statistics", "download_dataset_data"])
    def test_dot_names_are_refused_before_sending(self, client, dataset_service, dataset_id, call):
        with pytest.raises(ValueError, match="Invalid dataset_id"):
            getattr(client, call)(dataset_id)
        assert dataset_service.request_log == []


class TestWholeCallTimeOut:
    """The time-out bounds a whole call, not each socket read: a server that trickles its answer
    one byte at a time cannot hold the caller."""

    HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n"
    # no length: the body ends where the connection does, so a body cut short still reads as JSON
    UNSIZED = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n[]"

    @pytest.mark.parametrize("at_once", [b"", HEAD, UNSIZED], ids=["trickled-head", "trickled-body", "unsized-body"])
    def test_a_trickling_server_cannot_hold_a_call(self, dataset_service, caplog, at_once):
        stop = threading.Event()
        listener = socket.create_server(("127.0.0.1", 0))
        port = listener.getsockname()[1]

        def trickle():
            conn, _ = listener.accept()
            with conn:
                conn.recv(65536)
                conn.sendall(at_once)
                for byte in ((b"" if at_once else self.HEAD) + b" " * 40)[:80]:
                    if stop.wait(0.25):
                        break
                    try:
                        conn.sendall(bytes([byte]))
                    except OSError:
                        break

        thread = threading.Thread(target=trickle, daemon=True)
        thread.start()
        client = BackendAPIClient(f"http://127.0.0.1:{port}", timeout=1)
        try:
            start = time.monotonic()
            with pytest.raises(requests.exceptions.Timeout, match="did not complete within its time-out of 1 s"):
                client.list_datasets()
            assert time.monotonic() - start < 2.5
            error, = lines(caplog, logging.ERROR)
            assert error.startswith(f"Timeout error for GET http://127.0.0.1:{port}/datasets: ")
            # the client and its pool still serve the next call
            client.base_url = dataset_service.url
            assert client.health_check() is True
        finally:
            stop.set()
            thread.join(timeout=5)
            listener.close()
            client.close()


class TestCredentialsStayWithTheirOrigin:
    @pytest.fixture
    def other(self, other_odd_server):
        other_odd_server.answers[("GET", "/datasets")] = (200, [{"id": "o", "name": "Other"}])
        return other_odd_server

    @pytest.mark.parametrize("credentials", [{"api_key": "sekrit"}, {"jwt_token": "tok"}], ids=["key", "token"])
    @pytest.mark.parametrize("where", ["localhost:{other}", "127.0.0.1:{other}", "//127.0.0.1:{other}",
                                       "https://127.0.0.1:{port}"])
    def test_no_redirect_to_another_scheme_host_or_port_is_followed(self, odd_server, other, caplog, credentials,
                                                                    where):
        port, other_port = odd_server.url.rsplit(":", 1)[1], other.url.rsplit(":", 1)[1]
        target = where.format(other=other_port, port=port)
        target = target if target.startswith(("//", "https:")) else "http://" + target
        odd_server.answers[("GET", "/datasets")] = (302, b"", {"Location": target + "/datasets"})
        with BackendAPIClient(odd_server.url, **credentials) as c:
            with pytest.raises(requests.RequestException, match="refused to follow a redirect to "):
                c.list_datasets()
            assert other.requests == []
            error, = lines(caplog, logging.ERROR)
            assert error.startswith(f"Request error for GET {odd_server.url}/datasets: refused to follow a redirect")
            # the client goes on working; a redirect within its origin is followed with the credentials
            odd_server.answers[("GET", "/datasets")] = (301, b"", {"Location": "/datasets/all"})
            odd_server.answers[("GET", "/datasets/all")] = (200, [{"id": "a", "name": "A"}])
            assert [r.id for r in c.list_datasets()] == ["a"]
            sent = odd_server.requests[-1][2]
            assert sent.get("X-API-Key") == credentials.get("api_key")
            assert sent.get("Authorization") == ("Bearer tok" if "jwt_token" in credentials else None)
        if not target.startswith("https:"):
            # a client without credentials has none to keep: it follows any redirect
            odd_server.answers[("GET", "/datasets")] = (302, b"", {"Location": target + "/datasets"})
            with BackendAPIClient(odd_server.url) as c:
                assert [r.id for r in c.list_datasets()] == ["o"]


class EndlessServer:
    """Answers every request with a body that never ends: chunked, or under a huge length."""

    def __init__(self, framing):
        self.framing, self.stop, self.sent = framing, threading.Event(), []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.listener.settimeout(0.1)
        while not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except TimeoutError:
                continue
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        chunk = b"[" + b" " * 65534 + b"]"
        with conn:
            conn.recv(65536)
            framing = b"Transfer-Encoding: chunked" if self.framing == "chunked" else b"Content-Length: 100000000000"
            total = 0
            try:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + framing + b"\r\n\r\n")
                while not self.stop.is_set() and total < 1 << 31:
                    conn.sendall(b"%x\r\n%s\r\n" % (len(chunk), chunk) if self.framing == "chunked" else chunk)
                    total += len(chunk)
            except OSError:
                pass
            self.sent.append(total)

    def close(self):
        self.stop.set()
        self.thread.join(timeout=5)
        self.listener.close()


class TestAnswerBound:
    @pytest.mark.parametrize("framing", ["chunked", "length"])
    @pytest.mark.parametrize("call", [lambda c: c.list_datasets(), lambda c: c.get_dataset_statistics("a"),
                                      lambda c: c.download_dataset_data("a", format="json")],
                             ids=["list", "statistics", "json-download"])
    def test_an_answer_above_the_bound_is_refused(self, monkeypatch, caplog, framing, call):
        monkeypatch.setattr(fennick, "MAX_RESPONSE_BYTES", 1 << 20)
        server = EndlessServer(framing)
        try:
            with BackendAPIClient(server.url, timeout=20) as c:
                start = time.monotonic()
                with pytest.raises(requests.RequestException, match=r"is larger than 1048576 bytes") as refused:
                    call(c)
                assert not isinstance(refused.value, requests.Timeout) and time.monotonic() - start < 10
            error, = lines(caplog, logging.ERROR)
            assert error.startswith(f"Request error for GET {server.url}/datasets") and "larger than" in error
        finally:
            server.close()
        assert all(sent < 64 << 20 for sent in server.sent)  # the client stopped reading

    def test_a_numpy_download_is_not_bound(self, client, stocked, monkeypatch):
        monkeypatch.setattr(fennick, "MAX_RESPONSE_BYTES", 1 << 16)
        big = np.arange(50_000, dtype=np.float64).reshape(-1, 2)
        stocked.add_dataset("big", {"train": (big, np.arange(len(big)) % 2)})
        x, y = client.download_dataset_data("big")
        assert np.array_equal(x, big) and y.shape == (25_000,)
        with pytest.raises(requests.RequestException, match="is larger than 65536 bytes"):
            client.download_dataset_data("big", format="json")
        assert [r.id for r in client.list_datasets()] == ["abc", "big", "other"]  # small answers pass

    def test_the_bound_is_checked(self, client, monkeypatch):
        monkeypatch.setattr(fennick, "MAX_RESPONSE_BYTES", "1 MB")
        with pytest.raises(TypeError, match="MAX_RESPONSE_BYTES must be a non-negative int or None"):
            client.list_datasets()
        monkeypatch.setattr(fennick, "MAX_RESPONSE_BYTES", None)
        assert client.list_datasets() == []


class TestHealth:
    def test_service_is_healthy(self, client):
        assert client.health_check() is True

    def test_other_statuses(self, odd_server, caplog):
        c = BackendAPIClient(odd_server.url)
        odd_server.answers[("GET", "/health")] = (204, b"")
        assert c.health_check() is False and lines(caplog, logging.ERROR) == []
        odd_server.answers[("GET", "/health")] = (503, {"detail": "down"})
        assert c.health_check() is False
        errors = lines(caplog, logging.ERROR)
        assert len(errors) == 2 and errors[0].startswith("HTTP error 503") and errors[1].startswith("Health check failed: ")

    def test_nothing_listening(self, closed_port, caplog):
        assert BackendAPIClient(f"http://127.0.0.1:{closed_port}").health_check() is False
        errors = lines(caplog, logging.ERROR)
        assert errors[0].startswith("Connection error for GET") and errors[1].startswith("Health check failed: ")


def test_module_loads_without_requests_or_numpy():
    code = textwrap.dedent("""
        import sys
        sys.modules["requests"] = None
        sys.modules["numpy"] = None
        import lumenor.data.fennick as f
        print(f.REQUESTS_AVAILABLE, f.NUMPY_AVAILABLE)
        try:
            f.BackendAPIClient()
        except ImportError as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.splitlines() == [
        "False False", "requests library is required for BackendAPIClient. Install it with: pip install requests"]
