"""Peak memory of the dataset-service client on large answers (traced allocations, MB).

    PYTHONPATH=build/dev/stage:tools python bench/bench_dataset_client.py [--quick]

1. A listing answer of 600 MB without a declared length (whitespace around an empty JSON array,
   sent by a local server) against requests.get().json(). Target: the client refuses it above MAX_RESPONSE_BYTES
   (64 MiB) and its peak stays within twice that bound; requests holds the whole answer.
2. A NumPy download of 100 MB from the local dataset service (in a process of its own, so that
   only the client's allocations are traced) against requests.get and np.load(BytesIO). Target: the client's peak stays within 1.2x the arrays it returns (the
   answer streams to a temporary file); requests holds the answer beside the arrays.
"""

import argparse
import io
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tracemalloc

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))

from timing import pin_threads, print_header  # noqa: E402

THREADS = pin_threads()

import numpy as np  # noqa: E402
import requests  # noqa: E402

MB = 2**20


def peak_mb(fn):
    """(result or the exception raised, peak traced MB above the start, seconds)."""
    tracemalloc.start()
    tracemalloc.reset_peak()
    base = tracemalloc.get_traced_memory()[0]
    start = time.perf_counter()
    try:
        out = fn()
    except Exception as e:  # the refusal is the result here
        out = e
    seconds = time.perf_counter() - start
    peak = tracemalloc.get_traced_memory()[1] - base
    tracemalloc.stop()
    return out, peak / MB, seconds


class BigAnswer:
    """Answers every request with `megabytes` of JSON: whitespace around an empty array."""

    def __init__(self, megabytes):
        self.size = megabytes * MB
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.stop = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        self.listener.settimeout(0.1)
        while not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except (TimeoutError, OSError):
                continue
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        chunk = b" " * MB
        with conn:
            conn.recv(65536)
            try:
                # no length: the answer ends with the connection, so it is read up to the bound
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n[")
                for _ in range(self.size // MB - 1):
                    conn.sendall(chunk)
                conn.sendall(b" " * (MB - 2) + b"]")
            except OSError:
                pass

    def close(self):
        self.stop.set()
        self.listener.close()


def bench_listing(megabytes):
    from lumenor.data.fennick import BackendAPIClient

    server = BigAnswer(megabytes)
    try:
        client = BackendAPIClient(server.url, timeout=120)
        ours, ours_mb, ours_s = peak_mb(client.list_datasets)
        client.close()
        theirs, theirs_mb, theirs_s = peak_mb(lambda: requests.get(server.url + "/datasets", timeout=120).json())
    finally:
        server.close()
    print(f"\n1. a listing answer of {megabytes} MB")
    print(f"   client            peak {ours_mb:8.1f} MB  {ours_s:6.2f} s  -> {type(ours).__name__}: {str(ours)[:70]}")
    print(f"   requests.json()   peak {theirs_mb:8.1f} MB  {theirs_s:6.2f} s  -> {theirs!r}")


def bench_download(folder, megabytes):
    from dataset_service import DatasetService
    from lumenor.data.fennick import BackendAPIClient

    rows = megabytes * MB // (64 * 4)
    x = np.random.default_rng(4).normal(size=(rows, 64)).astype(np.float32)
    y = np.arange(rows)
    data = os.path.join(folder, "service")
    DatasetService(data).add_dataset("big", {"train": (x, y)})
    tools = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools")
    proc = subprocess.Popen([sys.executable, "-m", "dataset_service", "--data-dir", data, "--port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join([tools, *sys.path])))
    try:
        base = proc.stdout.readline().strip()
        client = BackendAPIClient(base, timeout=120)
        url = base + "/datasets/big/download"

        def direct():
            r = requests.get(url, params={"split": "train", "format": "numpy"}, timeout=120)
            r.raise_for_status()
            with np.load(io.BytesIO(r.content), allow_pickle=False) as z:
                return z["x"], z["y"]

        ours, ours_mb, ours_s = peak_mb(lambda: client.download_dataset_data("big"))
        theirs, theirs_mb, theirs_s = peak_mb(direct)
        client.close()
    finally:
        proc.terminate()
        proc.wait(timeout=20)
    assert np.array_equal(ours[0], x) and np.array_equal(theirs[0], x)
    arrays = (x.nbytes + y.nbytes) / MB
    print(f"\n2. a NumPy download of {arrays:.0f} MB of arrays")
    print(f"   client            peak {ours_mb:8.1f} MB  {ours_s:6.2f} s  ({ours_mb / arrays:.2f}x the arrays)")
    print(f"   requests+np.load  peak {theirs_mb:8.1f} MB  {theirs_s:6.2f} s  ({theirs_mb / arrays:.2f}x the arrays)")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small sizes")
    args = parser.parse_args(argv)
    print_header(__doc__.splitlines()[0], peers=["requests", "numpy"], threads=THREADS)
    scale = 10 if args.quick else 1
    bench_listing(100 if args.quick else 600)  # above the bound either way
    with tempfile.TemporaryDirectory() as folder:
        bench_download(folder, 100 // scale)


if __name__ == "__main__":
    main()
