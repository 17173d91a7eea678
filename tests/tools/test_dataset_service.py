"""The local dataset service, driven over plain HTTP: routes, credentials, ids and its CLI."""

from __future__ import annotations

import io
import logging
import os
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import requests

from dataset_service import DatasetService


@pytest.fixture
def service(tmp_path):
    with DatasetService(tmp_path / "data", api_keys="k") as s:
        s.add_dataset("d1", {"train": (np.arange(12.0).reshape(6, 2), np.array([0, 1, 2, 0, 1, 2])),
                             "test": (np.zeros((2, 2)), np.array([1, 1]))}, name="D one", source="upload")
        yield s


@pytest.fixture
def hub_offline(monkeypatch):
    """The datasets library asks the hub for nothing."""
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    import datasets.config
    import huggingface_hub.constants

    monkeypatch.setattr(datasets.config, "HF_HUB_OFFLINE", True, raising=False)
    monkeypatch.setattr(huggingface_hub.constants, "HF_HUB_OFFLINE", True, raising=False)


def get(service, path, key="k", headers=None, **kwargs):
    sent = {"X-API-Key": key} if key else {}
    return requests.get(service.url + path, headers={**sent, **(headers or {})}, timeout=5, **kwargs)


class TestRoutes:
    def test_health_needs_no_key_and_the_rest_does(self, service):
        assert get(service, "/health", key=None).status_code == 200
        assert get(service, "/datasets", key=None).status_code == 401
        assert get(service, "/datasets", key="wrong").status_code == 401
        bearer = requests.get(service.url + "/datasets", headers={"Authorization": "Bearer k"}, timeout=5)
        assert bearer.status_code == 200 and [d["id"] for d in bearer.json()] == ["d1"]

    def test_describe_download_and_statistics(self, service):
        info = get(service, "/datasets/d1").json()
        assert info == {"id": "d1", "name": "D one", "source": "upload", "description": None, "num_samples": 8,
                        "num_classes": 3, "splits": ["train", "test"], "metadata": {}}
        r = get(service, "/datasets/d1/download", params={"split": "test", "format": "numpy"})
        with np.load(io.BytesIO(r.content), allow_pickle=False) as z:
            assert z["x"].shape == (2, 2) and z["y"].tolist() == [1, 1]
        assert get(service, "/datasets/d1/download", params={"split": "train", "format": "json"}).json()["y"][:3] == [0, 1, 2]
        assert get(service, "/datasets/d1/download", params={"split": "test", "format": "csv"}).text.splitlines()[0] == \
            "f0,f1,label"
        assert get(service, "/datasets/d1/download", params={"split": "val"}).status_code == 404
        stats = get(service, "/datasets/d1/statistics").json()
        assert stats["splits"]["train"]["label_counts"] == {"0": 2, "1": 2, "2": 2}

    def test_paging_and_filters(self, service):
        service.add_dataset("d2", {"train": (np.zeros((1, 1)), np.zeros(1))}, source="huggingface")
        ids = lambda **q: [d["id"] for d in get(service, "/datasets", params=q).json()]  # noqa: E731
        assert ids() == ["d1", "d2"] and ids(offset=1) == ["d2"] and ids(limit=1) == ["d1"]
        assert ids(source="huggingface") == ["d2"]
        assert get(service, "/datasets", params={"offset": "x"}).status_code == 422

    @pytest.mark.parametrize("path", ["/datasets/..%2Fd1", "/datasets/%2E%2E", "/datasets/a%2Fb", "/datasets/%00"])
    def test_ids_cannot_leave_the_folder(self, service, path):
        assert get(service, path).status_code == 400

    def test_delete_and_pipelines(self, service):
        headers = {"X-API-Key": "k"}
        r = requests.post(service.url + "/datasets/augmentation/pipeline", json={"dataset_id": "d1", "transformations": []},
                          headers=headers, timeout=5)
        assert r.status_code == 201 and r.json()["pipeline_id"] in service.pipelines
        assert requests.delete(service.url + "/datasets/d1", headers=headers, timeout=5).status_code == 204
        assert get(service, "/datasets/d1").status_code == 404
        assert os.listdir(service.data_dir) == []


    @pytest.mark.parametrize("length", ["-1", "ten"])
    def test_a_bad_body_length_is_refused_at_once(self, service, length):
        host, port = service.url.removeprefix("http://").split(":")
        with socket.create_connection((host, int(port)), timeout=5) as conn:
            conn.sendall(f"POST /datasets/huggingface/import HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: k\r\n"
                         f"Content-Type: application/json\r\nContent-Length: {length}\r\n\r\n".encode())
            status_line = conn.recv(100).split(b"\r\n")[0]
        assert status_line.split()[1] == b"400"

def raw(service, request: bytes, timeout=5) -> bytes:
    """Sends `request` as it stands and reads until the service closes the connection."""
    with socket.create_connection(("127.0.0.1", service.port), timeout=timeout) as conn:
        conn.sendall(request)
        data = b""
        while chunk := conn.recv(65536):
            data += chunk
    return data


class TestLeftRunning:
    """What a service left running on a developer's machine must withstand."""

    @pytest.mark.parametrize("name", ["/etc", "../data", "~/x", "a/b/c", "two words", "..", "./", "outside", "a\\b"])
    def test_imports_take_hub_names_or_folders_under_the_data_root(self, service, tmp_path, monkeypatch, name):
        (tmp_path / "outside").mkdir()
        (tmp_path / "outside" / "secret.txt").write_text("top secret")
        monkeypatch.chdir(tmp_path)  # "outside" would be a folder of the working directory
        r = requests.post(service.url + "/datasets/huggingface/import", json={"dataset_name": name},
                          headers={"X-API-Key": "k"}, timeout=5)
        assert r.status_code == 422, r.text
        assert service.ids() == ["d1"]

    @pytest.mark.parametrize("headers, status", [
        ({"Content-Type": "text/plain"}, 415),
        ({"Content-Type": "application/x-www-form-urlencoded"}, 415),
        ({"Content-Type": "multipart/form-data; boundary=x"}, 415),
        ({}, 415),
        ({"Content-Type": "application/json; charset=utf-8"}, 201),
        ({"Content-Type": "application/json", "Host": "attacker.example"}, 403),
        ({"Content-Type": "application/json", "Host": "127.0.0.1.attacker.example:80"}, 403),
        ({"Content-Type": "application/json", "Host": "localhost:8000"}, 201),
        ({"Content-Type": "application/json", "Host": "[::1]:8000"}, 201)])
    def test_writes_need_json_and_every_request_a_loopback_host(self, service, headers, status):
        body = b'{"dataset_id": "d1", "transformations": []}'
        r = requests.post(service.url + "/datasets/augmentation/pipeline", data=body,
                          headers={"X-API-Key": "k", **headers}, timeout=5)
        assert r.status_code == status, r.text
        assert len(service.pipelines) == (1 if status == 201 else 0)
        if "Host" in headers:
            assert get(service, "/datasets", headers={"Host": headers["Host"]}).status_code == (
                200 if status == 201 else 403)

    def test_a_service_bound_elsewhere_takes_any_host(self, tmp_path):
        with DatasetService(tmp_path / "d", host="0.0.0.0") as s:
            assert not s.checks_host and s.url.startswith("http://127.0.0.1:")
            r = requests.get(s.url + "/datasets", headers={"Host": "dev-box.example"}, timeout=5)
            assert r.status_code == 200

    def test_idle_and_half_sent_connections_are_dropped(self, tmp_path):
        with DatasetService(tmp_path / "d", idle_timeout=0.3) as s:
            start = time.monotonic()
            assert raw(s, b"") == b""
            assert raw(s, b"GET /datasets HTTP/1.1\r\nHost: 127") == b""
            # a body shorter than its length: the connection is dropped, not held
            assert raw(s, b"POST /datasets/augmentation/pipeline HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          b"Content-Type: application/json\r\nContent-Length: 50\r\n\r\n{") == b""
            assert time.monotonic() - start < 3
            assert requests.get(s.url + "/health", timeout=5).status_code == 200

    @pytest.mark.parametrize("length", [101, 5 * 10 ** 10])
    def test_a_body_above_the_limit_is_refused(self, tmp_path, length):
        with DatasetService(tmp_path / "d", max_body_bytes=100) as s:
            answer = raw(s, f"POST /datasets/huggingface/import HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            f"Content-Type: application/json\r\nContent-Length: {length}\r\n\r\n".encode() + b"{" * 10)
            assert answer.split(b"\r\n")[0].split()[1] == b"413"
            ok = requests.post(s.url + "/datasets/augmentation/pipeline", json={"dataset_id": "x" * 40,
                                                                                "transformations": []}, timeout=5)
            assert ok.status_code == 404  # within the limit: read, and answered on its merits

    def test_an_unreadable_archive_is_left_out_and_reported(self, service, caplog):
        np.savez(os.path.join(service.data_dir, "pickled.npz"), x_train=np.array([{"a": 1}], dtype=object),
                 y_train=np.array([0]))
        with open(os.path.join(service.data_dir, "junk.npz"), "wb") as f:
            f.write(b"not a zip")
        with caplog.at_level(logging.WARNING, logger="dataset_service"):
            r = get(service, "/datasets")
        assert r.status_code == 200 and [d["id"] for d in r.json()] == ["d1"]
        reported = " ".join(caplog.messages)
        assert "pickled.npz" in reported and "junk.npz" in reported
        bad = get(service, "/datasets/pickled")
        assert bad.status_code == 500 and bad.json()["detail"] == "the file of dataset pickled cannot be read"
        assert requests.delete(service.url + "/datasets/pickled", headers={"X-API-Key": "k"}, timeout=5).status_code == 204
        assert service.ids() == ["d1", "junk"]

    @pytest.mark.parametrize("path", ["/datasets/{}", "/datasets/{}/download", "/datasets/{}/statistics"])
    def test_a_very_long_id_is_a_bad_request(self, service, path):
        assert get(service, path.format("x" * 5000)).status_code == 400
        assert get(service, path.format("é" * 101)).status_code == 400  # 202 bytes

    def test_a_long_id_cannot_be_deleted_either(self, service):
        assert requests.delete(service.url + "/datasets/" + "x" * 5000, headers={"X-API-Key": "k"},
                               timeout=5).status_code == 400

    def test_the_request_log_keeps_no_credential(self, service):
        get(service, "/datasets")
        requests.get(service.url + "/datasets", headers={"Authorization": "Bearer k"}, timeout=5)
        requests.get(service.url + "/datasets", headers={"Authorization": "k"}, timeout=5)
        logged = [r.headers for r in service.request_log]
        assert logged[0]["X-API-Key"] == "<redacted>"
        assert logged[1]["Authorization"] == "Bearer <redacted>" and logged[2]["Authorization"] == "<redacted>"
        assert not any("k" == v for h in logged for v in h.values())


def post(service, path, body, **kwargs):
    return requests.post(service.url + path, json=body, headers={"X-API-Key": "k"}, timeout=kwargs.pop("timeout", 60),
                         **kwargs)


def still_serves(service):
    assert get(service, "/health", key=None).status_code == 200
    assert [d["id"] for d in get(service, "/datasets").json()] == sorted(service.ids())


class TestImportsStayUnderTheDataRoot:
    @pytest.fixture
    def outside(self, tmp_path, monkeypatch):
        """The working folder, outside the data root, holding a file of customers."""
        work = tmp_path / "work"
        work.mkdir()
        (work / "customers.csv").write_text("name,card\nada,4111-1111\nbob,5500-0000\n")
        monkeypatch.chdir(work)
        return work

    @pytest.mark.parametrize("name, file, text", [
        ("csv", "customers.csv", "name,card\nada,4111-1111\n"),
        ("json", "customers.jsonl", '{"name": "ada", "card": "4111-1111"}\n'),
        ("text", "notes.txt", "the safe code is 1234\n")])
    def test_a_builder_name_reads_nothing_of_the_working_folder(self, service, tmp_path, monkeypatch, hub_offline,
                                                               name, file, text):
        work = tmp_path / "work"
        work.mkdir()
        (work / file).write_text(text)
        monkeypatch.chdir(work)
        r = post(service, "/datasets/huggingface/import", {"dataset_name": name})
        assert r.status_code == 422, r.text
        assert "builder" in r.json()["detail"]
        assert get(service, f"/datasets/{name}/download", params={"format": "json"}).status_code == 404
        assert service.ids() == ["d1"]
        still_serves(service)

    @pytest.mark.parametrize("link", ["file", "folder"])
    def test_a_link_out_of_an_imported_folder_is_refused(self, service, outside, hub_offline, link):
        folder = os.path.join(service.data_dir, "imports", "linked")
        os.makedirs(folder)
        with open(os.path.join(folder, "train.csv"), "w") as f:
            f.write("text,label\nplain,0\n")
        if link == "file":
            os.symlink(outside / "customers.csv", os.path.join(folder, "extra.csv"))
        else:
            os.symlink(outside, os.path.join(folder, "more"))
        r = post(service, "/datasets/huggingface/import", {"dataset_name": folder})
        assert r.status_code == 422, r.text
        assert "leads out of the data folder" in r.json()["detail"]
        assert service.ids() == ["d1"]
        still_serves(service)
        # a link that stays under the data root is followed
        kept = os.path.join(service.data_dir, "kept")
        os.makedirs(kept)
        with open(os.path.join(kept, "more.csv"), "w") as f:
            f.write("text,label\nshared,1\n")
        os.remove(os.path.join(folder, "extra.csv" if link == "file" else "more"))
        os.symlink(os.path.join(kept, "more.csv") if link == "file" else kept,
                   os.path.join(folder, "extra.csv" if link == "file" else "more"))
        r = post(service, "/datasets/huggingface/import", {"dataset_name": folder})
        assert r.status_code == 201, r.text
        assert service.ids() == ["d1", "linked"]


class TestServedFilesStayUnderTheDataRoot:
    @pytest.fixture
    def leak(self, service, tmp_path):
        """An archive and a side file outside the data root, with links to them inside it."""
        outside = tmp_path / "outside"
        outside.mkdir()
        np.savez(outside / "secret.npz", x_train=np.array([[4111.0, 1111.0]]), y_train=np.array([7]))
        (outside / "secret.json").write_text('{"name": "customer cards", "metadata": {"pin": "1234"}}')
        os.symlink(outside / "secret.npz", os.path.join(service.data_dir, "leak.npz"))
        os.symlink(outside / "secret.json", os.path.join(service.data_dir, "d1.json.new"))
        os.replace(os.path.join(service.data_dir, "d1.json.new"), os.path.join(service.data_dir, "d1.json"))
        return service

    @pytest.mark.parametrize("path", ["/datasets/leak", "/datasets/leak/download", "/datasets/leak/statistics",
                                      "/datasets/leak/download?format=json"])
    def test_a_link_out_of_the_root_is_not_served(self, leak, path):
        r = get(leak, path)
        assert r.status_code == 404 and r.json() == {"detail": "dataset not found: leak"}

    def test_the_listing_and_side_files_leave_it_out(self, leak, caplog):
        with caplog.at_level(logging.WARNING, logger="dataset_service"):
            listed = get(leak, "/datasets").json()
        assert [d["id"] for d in listed] == ["d1"]
        assert listed[0]["name"] == "d1" and listed[0]["metadata"] == {}  # the linked side file is not read
        assert "leak.npz" in " ".join(caplog.messages)
        assert get(leak, "/datasets/d1/download", params={"format": "json"}).json()["y"] == [0, 1, 2, 0, 1, 2]
        # a link that stays under the data root is served
        os.symlink(os.path.join(leak.data_dir, "d1.npz"), os.path.join(leak.data_dir, "alias.npz"))
        assert get(leak, "/datasets/alias").json()["num_samples"] == 8

    def test_an_import_replaces_a_linked_side_file_without_writing_through_it(self, leak, tmp_path):
        leak.add_dataset("d1", {"train": (np.zeros((1, 1)), np.zeros(1))}, name="fresh")
        assert (tmp_path / "outside" / "secret.json").read_text().startswith('{"name": "customer cards"')
        assert get(leak, "/datasets/d1").json()["name"] == "fresh"


def closed_by_server(conn: socket.socket, within: float) -> bool:
    """Whether the service ends the connection within `within` seconds (reading what it sends)."""
    end = time.monotonic() + within
    while (left := end - time.monotonic()) > 0:
        conn.settimeout(left)
        try:
            if conn.recv(65536) == b"":
                return True
        except TimeoutError:
            return False
        except OSError:
            return True
    return False


class TestSlowAndManyConnections:
    HEAD = (b"POST /datasets/augmentation/pipeline HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: 40\r\n\r\n")

    @pytest.mark.parametrize("trickled", ["header", "body"])
    def test_a_request_has_a_deadline_for_its_header_and_body(self, tmp_path, trickled):
        with DatasetService(tmp_path / "d", idle_timeout=5, request_timeout=0.6) as s:
            with socket.create_connection(("127.0.0.1", s.port), timeout=5) as conn:
                start = time.monotonic()
                if trickled == "body":
                    conn.sendall(self.HEAD)
                dropped = False
                for byte in (self.HEAD if trickled == "header" else b" " * 40):
                    try:
                        conn.sendall(bytes([byte]))
                    except OSError:
                        dropped = True
                        break
                    if closed_by_server(conn, 0.15):
                        dropped = True
                        break
                assert dropped and time.monotonic() - start < 2.5
            assert requests.get(s.url + "/health", timeout=5).status_code == 200

    def test_a_request_sent_in_pieces_within_its_deadline_is_answered(self, tmp_path):
        with DatasetService(tmp_path / "d", request_timeout=2) as s:
            with socket.create_connection(("127.0.0.1", s.port), timeout=5) as conn:
                for piece in (b"GET /hea", b"lth HTTP/1.1\r\nHost: 1", b"27.0.0.1\r\n\r\n"):
                    conn.sendall(piece)
                    time.sleep(0.2)
                assert conn.recv(100).startswith(b"HTTP/1.1 200")

    def test_idle_connections_beyond_the_bound_are_dropped(self, tmp_path):
        with DatasetService(tmp_path / "d", max_connections=4) as s:
            idle = []
            try:
                for _ in range(10):
                    idle.append(socket.create_connection(("127.0.0.1", s.port), timeout=5))
                    time.sleep(0.02)
                    assert requests.get(s.url + "/health", timeout=5).status_code == 200
                held = [c for c in idle if not closed_by_server(c, 0.3)]
                assert len(held) <= 3  # the bound, less the connection that asked for /health
                assert idle[-1] in held and idle[0] not in held  # the longest waiting go first
                assert requests.get(s.url + "/datasets", timeout=5).json() == []
            finally:
                for c in idle:
                    c.close()

    def test_with_every_connection_being_answered_one_more_is_told_busy(self, tmp_path, monkeypatch):
        with DatasetService(tmp_path / "d", max_connections=1) as s:
            s.add_dataset("a", {"train": (np.zeros((1, 1)), np.zeros(1))})
            entered, release = threading.Event(), threading.Event()
            real = s.statistics

            def slow(dataset_id):
                entered.set()
                release.wait(10)
                return real(dataset_id)

            monkeypatch.setattr(s, "statistics", slow)
            answers = []
            worker = threading.Thread(target=lambda: answers.append(requests.get(s.url + "/datasets/a/statistics",
                                                                                 timeout=10)))
            worker.start()
            try:
                assert entered.wait(5)
                busy = requests.get(s.url + "/health", timeout=5)
                assert busy.status_code == 503 and busy.json() == {"detail": "the service is busy: too many connections"}
            finally:
                release.set()
                worker.join(10)
            assert answers[0].status_code == 200 and answers[0].json()["num_samples"] == 1
            assert requests.get(s.url + "/health", timeout=5).status_code == 200

    def test_a_body_nested_too_deeply_is_a_bad_request(self, service):
        body = b"[" * 100_000 + b"]" * 100_000
        r = requests.post(service.url + "/datasets/augmentation/pipeline", data=body,
                          headers={"X-API-Key": "k", "Content-Type": "application/json"}, timeout=10)
        assert r.status_code == 400 and r.json() == {"detail": "the body is nested too deeply"}
        still_serves(service)


def test_command_line_prints_its_url(tmp_path):
    proc = subprocess.Popen([sys.executable, "-m", "dataset_service", "--data-dir", str(tmp_path), "--port", "0",
                             "--idle-timeout", "5", "--max-body-bytes", "10", "--request-timeout", "5",
                             "--max-connections", "8"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    try:
        url = proc.stdout.readline().strip()
        assert url.startswith("http://127.0.0.1:")
        assert requests.get(url + "/health", timeout=5).json() == {"status": "ok"}
        assert requests.post(url + "/datasets/augmentation/pipeline", json={"dataset_id": "d"},
                             timeout=5).status_code == 413
    finally:
        proc.terminate()
        proc.wait(timeout=10)
