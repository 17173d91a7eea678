"""The local dataset service, driven over plain HTTP: routes, credentials, ids and its CLI."""

from __future__ import annotations

import io
import os
import socket
import subprocess
import sys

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


def get(service, path, key="k", **kwargs):
    return requests.get(service.url + path, headers={"X-API-Key": key} if key else {}, timeout=5, **kwargs)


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
            conn.sendall(f"POST /datasets/huggingface/import HTTP/1.1\r\nHost: x\r\nX-API-Key: k\r\n"
                         f"Content-Length: {length}\r\n\r\n".encode())
            status_line = conn.recv(100).split(b"\r\n")[0]
        assert status_line.split()[1] == b"400"

def test_command_line_prints_its_url(tmp_path):
    proc = subprocess.Popen([sys.executable, "-m", "dataset_service", "--data-dir", str(tmp_path), "--port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    try:
        url = proc.stdout.readline().strip()
        assert url.startswith("http://127.0.0.1:")
        assert requests.get(url + "/health", timeout=5).json() == {"status": "ok"}
    finally:
        proc.terminate()
        proc.wait(timeout=10)
