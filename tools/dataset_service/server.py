"""A local dataset service: the REST API that ``lumenor.data.fennick`` speaks, over a folder.

Each data set is one NumPy archive ``<id>.npz`` in the folder, holding ``x_<split>`` and
``y_<split>`` pairs (the layout ``Dataset.save`` writes: ``x_train``, ``y_train``, ``x_val``,
``x_test``, ...), with an optional ``<id>.json`` beside it for its name, source, description
and metadata. The server listens on 127.0.0.1 only.

Routes:

    GET    /health
    GET    /datasets?offset=&source=&limit=          JSON array of dataset objects
    GET    /datasets/{id}                            one dataset object
    DELETE /datasets/{id}                            204, the files removed
    GET    /datasets/{id}/download?split=&format=    numpy: archive with "x" and "y";
                                                     json: {"x": [...], "y": [...]}; csv: a table
    GET    /datasets/{id}/statistics                 per-split counts, shapes, means
    POST   /datasets/huggingface/import              {"dataset_name", "dataset_config"?,
                                                     "split_mapping"?} through `datasets`
    POST   /datasets/augmentation/pipeline           {"dataset_id", "transformations"}

The id is one path segment, percent-decoded, of at most 200 bytes. With ``api_keys`` set, every
request but ``/health`` needs "X-API-Key: <key>" or "Authorization: Bearer <key>". Errors answer
``{"detail": message}``.

Safe to leave running on a developer's machine: bound to a loopback address, it answers only
requests whose Host is a loopback name (a web page cannot reach it through a name of its own),
and write requests must say "Content-Type: application/json" (which a cross-site form cannot).
An import takes a hub name ("name" or "owner/name") or a folder under the data folder, and
refuses to replace an existing data set unless the body says ``"overwrite": true`` (409
otherwise). The name of a builder of the datasets library ("csv", "json", "imagefolder", ...) is
refused: such a builder reads the files of the working folder. Every path is resolved, links
included: a data set file, or a file of an imported folder, that lies outside the data folder is
neither served nor imported.

Limits, each a setting: a connection is dropped after ``idle_timeout`` seconds without data
(default 30); a request must send its whole header and body within ``request_timeout`` seconds
of its first byte (default 30); a body above ``max_body_bytes`` is refused with 413 (default
1 MiB); at most ``max_connections`` connections are held (default 64): when one more arrives,
the one that has waited longest for its request is dropped, and when every held connection is
being answered, the new one gets 503. A body nested too deeply to decode is a bad request (400).

An archive that cannot be read (a pickled one, say) is left out of the listing and reported on
the ``dataset_service`` logger. The request log keeps no credential: "X-API-Key" and
"Authorization" values are redacted.
"""

from __future__ import annotations

import io
import ipaddress
import json
import logging
import os
import re
import socket
import tempfile
import threading
import time
import uuid
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Iterable
from urllib.parse import parse_qs, unquote, urlsplit

import numpy as np

SPLIT_ORDER = ("train", "val", "validation", "test")
DATA_CANDIDATES = ("image", "img", "pixel_values", "text", "sentence", "input")
LABEL_CANDIDATES = ("label", "labels", "target", "class", "category")
MAX_ID_BYTES = 200  # "<id>.json" and "<id>.npz" must fit a file name (255 bytes)
# The builders that the datasets library ships, should it not list them itself: given as a name,
# each reads the files of the working folder.
KNOWN_BUILDERS = frozenset({
    "arrow", "audiofolder", "cache", "conll", "csv", "eval", "fasta", "fastq", "genbank", "harbor", "hdf5", "iceberg",
    "imagefolder", "json", "lance", "meshfolder", "mmcif", "niftifolder", "pandas", "parquet", "pdb", "pdffolder",
    "sql", "text", "tsfile", "videofolder", "vortex", "webdataset", "xml"})
HUB_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]*(/[A-Za-z0-9][A-Za-z0-9_.-]*)?")
WRITE_METHODS = ("POST", "PUT", "PATCH")

logger = logging.getLogger("dataset_service")


class ApiError(Exception):
    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status, self.message = status, message


@dataclass
class RequestRecord:
    method: str
    path: str
    query: dict[str, list[str]]
    headers: dict[str, str]
    body: Any = None


@dataclass
class _Meta:
    mtime: float
    splits: list[str]
    rows: dict[str, int]
    num_classes: int | None


def _valid_id(dataset_id: str) -> str:
    if len(dataset_id.encode("utf-8", "surrogatepass")) > MAX_ID_BYTES:
        raise ApiError(400, f"invalid dataset id: longer than {MAX_ID_BYTES} bytes")
    if dataset_id in ("", ".", "..") or "/" in dataset_id or "\\" in dataset_id or "\x00" in dataset_id:
        raise ApiError(400, f"invalid dataset id: {dataset_id!r}")
    return dataset_id


def _is_loopback(host: str) -> bool:
    host = host.strip("[]")
    if host.lower() == "localhost" or host.lower().endswith(".localhost"):
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _host_name(header: str) -> str:
    """The name of a Host header, without its port ("[::1]:80" gives "::1")."""
    if header.startswith("["):
        return header[1:].partition("]")[0]
    return header.rpartition(":")[0] if header.count(":") == 1 else header


def _redacted(headers) -> dict[str, str]:
    """The headers for the request log, credentials replaced."""
    logged = {}
    for name, value in headers.items():
        if name.lower() == "authorization":
            scheme, sep, _ = str(value).partition(" ")
            logged[name] = f"{scheme} <redacted>" if sep else "<redacted>"
        elif name.lower() == "x-api-key":
            logged[name] = "<redacted>"
        else:
            logged[name] = value
    return logged


def _slug(text: str) -> str:
    return re.sub(r"[^A-Za-z0-9._-]+", "-", text).strip("-.") or "dataset"


def _builder_names() -> frozenset[str]:
    """The names that the datasets library takes for one of its own builders."""
    try:
        from datasets.packaged_modules import _PACKAGED_DATASETS_MODULES
    except ImportError:
        return KNOWN_BUILDERS
    return KNOWN_BUILDERS | frozenset(_PACKAGED_DATASETS_MODULES)


class DatasetService:
    """The service over ``data_dir``; ``start()`` serves it on a thread, ``stop()`` ends it."""

    def __init__(self, data_dir: str | os.PathLike, port: int = 0, api_keys: Iterable[str] | str | None = None,
                 hf_cache_dir: str | os.PathLike | None = None, *, host: str = "127.0.0.1",
                 idle_timeout: float = 30.0, max_body_bytes: int = 1 << 20, request_timeout: float = 30.0,
                 max_connections: int = 64):
        if not idle_timeout > 0:
            raise ValueError(f"idle_timeout must be a positive number of seconds, got {idle_timeout!r}")
        if not request_timeout > 0:
            raise ValueError(f"request_timeout must be a positive number of seconds, got {request_timeout!r}")
        if max_body_bytes < 0:
            raise ValueError(f"max_body_bytes must not be negative, got {max_body_bytes!r}")
        if max_connections < 1:
            raise ValueError(f"max_connections must be at least 1, got {max_connections!r}")
        self.data_dir = os.fspath(data_dir)
        self.host = host
        self.idle_timeout = float(idle_timeout)
        self.request_timeout = float(request_timeout)
        self.max_body_bytes = int(max_body_bytes)
        self.max_connections = int(max_connections)
        os.makedirs(self.data_dir, exist_ok=True)
        self._root = os.path.realpath(self.data_dir)
        self.api_keys = {api_keys} if isinstance(api_keys, str) else set(api_keys or ())
        self.hf_cache_dir = os.fspath(hf_cache_dir) if hf_cache_dir is not None else None
        self.request_log: list[RequestRecord] = []
        self.pipelines: dict[str, dict] = {}
        self._port = port
        self._lock = threading.Lock()
        self._meta: dict[str, _Meta] = {}
        self._server: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    # -- lifecycle --------------------------------------------------------------------------

    def start(self) -> DatasetService:
        if self._server is None:
            server = _Server((self.host, self._port), _handler_for(self), self.max_connections)
            self._server = server
            self._thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                                            daemon=True, name="dataset-service")
            self._thread.start()
        return self

    def stop(self) -> None:
        server, self._server = self._server, None
        if server is not None:
            server.shutdown()
            server.server_close()
            if self._thread is not None:
                self._thread.join(timeout=5)
            self._thread = None

    def __enter__(self) -> DatasetService:
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def port(self) -> int:
        if self._server is None:
            raise RuntimeError("the dataset service is not running")
        return self._server.server_address[1]

    @property
    def url(self) -> str:
        host = self.host if self.host not in ("", "0.0.0.0", "::") else "127.0.0.1"
        return f"http://[{host}]:{self.port}" if ":" in host else f"http://{host}:{self.port}"

    @property
    def checks_host(self) -> bool:
        """Whether requests must name a loopback host: so while the service listens on loopback only."""
        return _is_loopback(self.host)

    def reset(self) -> None:
        with self._lock:
            self.request_log.clear()
            self.pipelines.clear()

    # -- the folder -------------------------------------------------------------------------

    def _paths(self, dataset_id: str) -> tuple[str, str]:
        base = os.path.join(self.data_dir, _valid_id(dataset_id))
        return base + ".npz", base + ".json"

    def _under_root(self, path: str) -> str | None:
        """`path` resolved (links included) when it lies under the data folder, else None."""
        real = os.path.realpath(path)
        return real if os.path.commonpath([self._root, real]) == self._root else None

    def _archive(self, dataset_id: str) -> str:
        """The resolved path of a data set's archive; 404 when it is missing or lies elsewhere."""
        npz, _ = self._paths(dataset_id)
        if not os.path.exists(npz):
            raise ApiError(404, f"dataset not found: {dataset_id}")
        real = self._under_root(npz)
        if real is None:
            logger.warning("Data set file %s leads out of the data folder %s: not served", npz, self._root)
            raise ApiError(404, f"dataset not found: {dataset_id}")
        return real

    def ids(self) -> list[str]:
        return sorted(name[:-4] for name in os.listdir(self.data_dir) if name.endswith(".npz"))

    def add_dataset(self, dataset_id: str, splits: dict[str, tuple[np.ndarray, np.ndarray]], *, name: str | None = None,
                    source: str = "local", description: str | None = None, metadata: dict | None = None) -> None:
        """Writes a data set: ``splits`` maps a split name to its (x, y) pair."""
        npz, side = self._paths(dataset_id)
        arrays = {}
        for split, (x, y) in splits.items():
            arrays[f"x_{split}"], arrays[f"y_{split}"] = np.asarray(x), np.asarray(y)
        fd, tmp = tempfile.mkstemp(dir=self.data_dir, suffix=".tmp")
        with os.fdopen(fd, "wb") as f:
            np.savez(f, **arrays)
        os.replace(tmp, npz)
        info = {"name": name or dataset_id, "source": source, "description": description, "metadata": metadata or {}}
        # Written beside and moved into place: a link of that name is replaced, never written through.
        fd, tmp = tempfile.mkstemp(dir=self.data_dir, suffix=".tmp")
        with os.fdopen(fd, "w") as f:
            json.dump(info, f)
        os.replace(tmp, side)

    def _meta_of(self, dataset_id: str) -> _Meta:
        npz = self._archive(dataset_id)
        try:
            mtime = os.stat(npz).st_mtime
        except FileNotFoundError:
            raise ApiError(404, f"dataset not found: {dataset_id}") from None
        with self._lock:
            cached = self._meta.get(dataset_id)
        if cached is not None and cached.mtime == mtime:
            return cached
        try:
            with np.load(npz, allow_pickle=False) as data:
                names = [n[2:] for n in data.files if n.startswith("x_") and f"y_{n[2:]}" in data.files]
                order = {s: i for i, s in enumerate(SPLIT_ORDER)}
                names.sort(key=lambda s: (order.get(s, len(order)), s))
                rows = {s: int(data[f"x_{s}"].shape[0]) if data[f"x_{s}"].ndim else 1 for s in names}
                labels = [data[f"y_{s}"] for s in names]
        except Exception as e:  # not an archive, pickled arrays, a broken zip
            logger.warning("Unreadable data set file %s: %s: %s", npz, type(e).__name__, e)
            raise ApiError(500, f"the file of dataset {dataset_id} cannot be read") from None
        classes = None
        if labels and all(lab.dtype.kind in "iub" for lab in labels):
            classes = int(np.unique(np.concatenate([lab.reshape(len(lab), -1) for lab in labels])).size)
        meta = _Meta(mtime, names, rows, classes)
        with self._lock:
            self._meta[dataset_id] = meta
        return meta

    def describe(self, dataset_id: str) -> dict:
        meta = self._meta_of(dataset_id)
        _, side = self._paths(dataset_id)
        info = {}
        if os.path.exists(side):
            real = self._under_root(side)
            if real is None:
                logger.warning("Data set file %s leads out of the data folder %s: not read", side, self._root)
            else:
                with open(real) as f:
                    info = json.load(f)
        return {
            "id": dataset_id,
            "name": info.get("name", dataset_id),
            "source": info.get("source", "local"),
            "description": info.get("description"),
            "num_samples": sum(meta.rows.values()),
            "num_classes": meta.num_classes,
            "splits": list(meta.splits),
            "metadata": info.get("metadata", {}),
        }

    def split_arrays(self, dataset_id: str, split: str) -> tuple[np.ndarray, np.ndarray]:
        meta = self._meta_of(dataset_id)
        if split not in meta.splits:
            raise ApiError(404, f"split not found: {split} (dataset {dataset_id} has {meta.splits})")
        with np.load(self._archive(dataset_id), allow_pickle=False) as data:
            return data[f"x_{split}"], data[f"y_{split}"]

    def delete(self, dataset_id: str) -> None:
        npz, side = self._paths(dataset_id)
        try:
            os.remove(npz)  # an unreadable archive can be deleted too
        except FileNotFoundError:
            raise ApiError(404, f"dataset not found: {dataset_id}") from None
        if os.path.exists(side):
            os.remove(side)
        with self._lock:
            self._meta.pop(dataset_id, None)

    def _hub_source(self, name: str) -> str:
        """What ``load_dataset`` gets for ``name``: a hub name as it is, or the resolved path of a
        folder under the data folder. Anything else (a path elsewhere, a name that the library
        would take for a local path) is refused."""
        local = (os.path.isabs(name) or name.startswith((".", "~")) or "\\" in name or "\x00" in name
                 or os.path.lexists(name))
        if not local:
            if not HUB_NAME.fullmatch(name) or ".." in name:
                raise ApiError(422, "dataset_name must be a hub name ('name' or 'owner/name') "
                                    "or a folder under the data folder")
            if name in _builder_names():
                # load_dataset("csv") reads every CSV file of the working folder, wherever that is.
                raise ApiError(422, f"dataset_name: {name!r} names a builder of the datasets library, which reads "
                                    "files outside the data folder; import a folder under the data folder")
            return name
        if name.startswith("~") or "\x00" in name:
            raise ApiError(422, "dataset_name: only folders under the data folder can be imported")
        path = self._under_root(name)
        if path is None:
            raise ApiError(422, "dataset_name: only folders under the data folder can be imported")
        for folder, dirs, files in os.walk(path):  # links are not followed: each is resolved here
            for entry in dirs + files:
                full = os.path.join(folder, entry)
                if os.path.islink(full) and self._under_root(full) is None:
                    raise ApiError(422, f"dataset_name: {os.path.relpath(full, path)} in {name} leads out of "
                                        "the data folder; only files under the data folder can be imported")
        return path

    def import_hub(self, body: dict) -> dict:
        name = body.get("dataset_name")
        if not isinstance(name, str) or not name:
            raise ApiError(422, "dataset_name must be a non-empty text")
        config = body.get("dataset_config")
        if config is not None and not isinstance(config, str):
            raise ApiError(422, "dataset_config must be a text")
        mapping = body.get("split_mapping") or {}
        if not isinstance(mapping, dict) or not all(isinstance(k, str) and isinstance(v, str)
                                                    for k, v in mapping.items()):
            raise ApiError(422, "split_mapping must map texts to texts")
        overwrite = body.get("overwrite", False)
        if not isinstance(overwrite, bool):
            raise ApiError(422, "overwrite must be true or false")
        source = self._hub_source(name)
        dataset_id = _valid_id(_slug(os.path.basename(name.rstrip("/\\")) + (f"-{config}" if config else "")))
        if not overwrite and os.path.exists(self._paths(dataset_id)[0]):
            raise ApiError(409, f"dataset {dataset_id} exists; send \"overwrite\": true to replace it")
        from datasets import load_dataset

        try:
            hub = load_dataset(source, name=config, cache_dir=self.hf_cache_dir)
        except Exception as e:  # the hub's own failure, as the answer
            raise ApiError(502, f"import of {name} failed: {e}") from e
        first = next(iter(hub.keys()))
        columns = hub[first].column_names
        data_col = next((c for c in DATA_CANDIDATES if c in columns), None) or next(
            (c for c in columns if c not in LABEL_CANDIDATES), columns[0])
        label_col = next((c for c in LABEL_CANDIDATES if c in columns), columns[-1])
        splits = {}
        for hub_split in hub.keys():
            part = hub[hub_split]
            values = part[data_col]
            if len(values) and hasattr(values[0], "mode"):
                x = np.stack([np.asarray(v) for v in values])
            else:
                x = np.asarray(list(values))
            splits[mapping.get(hub_split, hub_split)] = (x, np.asarray(list(part[label_col])))
        self.add_dataset(dataset_id, splits, name=name, source="huggingface",
                         description=f"Imported from {name}", metadata={"config": config, "columns": columns})
        return self.describe(dataset_id)

    def statistics(self, dataset_id: str) -> dict:
        meta = self._meta_of(dataset_id)
        out = {"dataset_id": dataset_id, "num_samples": sum(meta.rows.values()), "splits": {}}
        for split in meta.splits:
            x, y = self.split_arrays(dataset_id, split)
            entry = {"num_samples": int(x.shape[0]) if x.ndim else 1, "shape": list(x.shape), "dtype": str(x.dtype)}
            if x.dtype.kind in "iufb" and x.size:
                entry.update(mean=float(x.mean()), std=float(x.std()), min=float(x.min()), max=float(x.max()))
            if y.dtype.kind in "iub" and y.size:
                values, counts = np.unique(y, return_counts=True)
                entry["label_counts"] = {str(v): int(c) for v, c in zip(values.tolist(), counts.tolist())}
            out["splits"][split] = entry
        return out


def _encode_npz(x: np.ndarray, y: np.ndarray) -> bytes:
    buf = io.BytesIO()
    np.savez(buf, x=x, y=y)
    return buf.getvalue()


def _encode_csv(x: np.ndarray, y: np.ndarray) -> bytes:
    flat = x.reshape(len(x), -1) if x.ndim else x.reshape(1, 1)
    lines = [",".join([f"f{i}" for i in range(flat.shape[1])] + ["label"])]
    for row, label in zip(flat.tolist(), y.tolist()):
        lines.append(",".join([str(v) for v in row] + [str(label)]))
    return ("\n".join(lines) + "\n").encode()


class _Server(ThreadingHTTPServer):
    """A thread per connection, at most `max_connections` of them held. One more connection
    drops the held one that has waited longest for its request (an idle or trickling client),
    or, when every held connection is being answered, is itself answered 503 and closed. It
    waits a moment (BUSY_GRACE) for one of them first: an answer just sent leaves its connection
    marked as being answered until its thread sees the next request or the end of the stream."""

    daemon_threads = True
    request_queue_size = 128  # a burst of connections waits in the backlog for its turn
    BUSY = b'{"detail": "the service is busy: too many connections"}'
    BUSY_GRACE = 0.25  # seconds

    def __init__(self, address, handler, max_connections: int):
        self.max_connections = max_connections
        self._held: dict[socket.socket, tuple[bool, float]] = {}  # connection: (waiting for a request, since)
        self._held_lock = threading.Lock()
        self._held_changed = threading.Condition(self._held_lock)
        super().__init__(address, handler)

    def mark(self, connection: socket.socket, waiting: bool) -> None:
        with self._held_lock:
            if connection in self._held:
                self._held[connection] = (waiting, time.monotonic())
                self._held_changed.notify_all()

    def process_request(self, request, client_address):
        with self._held_lock:
            victim, busy = None, False
            deadline = time.monotonic() + self.BUSY_GRACE
            while len(self._held) >= self.max_connections:
                waiting = [(since, conn) for conn, (w, since) in self._held.items() if w]
                if waiting:
                    victim = min(waiting, key=lambda entry: entry[0])[1]
                    del self._held[victim]
                    break
                left = deadline - time.monotonic()
                if left <= 0:
                    busy = True
                    break
                self._held_changed.wait(left)
            if not busy:
                self._held[request] = (True, time.monotonic())
        if victim is not None:
            try:
                victim.shutdown(socket.SHUT_RDWR)  # its thread sees the end of its stream and ends
            except OSError:
                pass
        if busy:
            try:
                request.settimeout(1.0)
                request.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                                b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(self.BUSY) + self.BUSY)
            except OSError:
                pass
            self.shutdown_request(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            with self._held_lock:
                self._held.pop(request, None)
                self._held_changed.notify_all()
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            with self._held_lock:
                self._held.pop(request, None)
                self._held_changed.notify_all()

    def handle_error(self, request, client_address):
        # A client that hung up, was dropped or sent garbage: not the service's fault.
        logger.debug("Connection from %s ended with an error", client_address, exc_info=True)


class _DeadlineReader(io.RawIOBase):
    """The reading side of a connection: each read waits at most the idle time-out, and, from
    the first byte of a request on, no longer than the request's deadline."""

    def __init__(self, handler):
        super().__init__()
        self._handler = handler

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        h = self._handler
        wait = h.idle_timeout
        if h.deadline is not None:
            left = h.deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"the request was not received within {h.request_timeout} s")
            wait = min(wait, left)
        h.connection.settimeout(wait)
        n = h.connection.recv_into(buffer)
        if n and h.deadline is None:
            h.deadline = time.monotonic() + h.request_timeout
        return n


def _handler_for(service: DatasetService):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "LumenorDatasetService/1.0"
        timeout = service.idle_timeout  # per connection: dropped after this long without data
        idle_timeout = service.idle_timeout
        request_timeout = service.request_timeout  # for a request's whole header and body
        deadline: float | None = None

        def log_message(self, *args):  # quiet
            pass

        def setup(self) -> None:
            super().setup()
            self.rfile.close()
            self.rfile = io.BufferedReader(_DeadlineReader(self))

        def handle_one_request(self) -> None:
            self.deadline = None  # set by the first byte of the request
            self.server.mark(self.connection, True)
            super().handle_one_request()

        def _send(self, status: int, body: bytes = b"", content_type: str = "application/json") -> None:
            self.connection.settimeout(service.idle_timeout)
            self.send_response(status)
            if status != 204:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body) if status != 204 else 0))
            self.end_headers()
            if status != 204 and self.command != "HEAD":
                self.wfile.write(body)

        def _json(self, status: int, value: Any) -> None:
            self._send(status, json.dumps(value).encode())

        def _authorised(self) -> bool:
            if not service.api_keys:
                return True
            key = self.headers.get("X-API-Key")
            auth = self.headers.get("Authorization", "")
            bearer = auth[7:] if auth.startswith("Bearer ") else None
            return key in service.api_keys or bearer in service.api_keys

        def _body(self) -> Any:
            text = self.headers.get("Content-Length") or "0"
            if not text.isascii() or not text.isdigit():
                # A negative length would read until the client hangs up.
                raise ApiError(400, f"bad Content-Length: {text[:40]!r}")
            length = int(text)
            if length > service.max_body_bytes:
                raise ApiError(413, f"the body is larger than {service.max_body_bytes} bytes")
            raw = self.rfile.read(length) if length else b""
            self._body_read = True
            if not raw:
                return None
            try:
                return json.loads(raw)
            except ValueError:
                raise ApiError(400, "the body is not JSON") from None
            except RecursionError:
                raise ApiError(400, "the body is nested too deeply") from None

        def _check_origin(self) -> None:
            host = self.headers.get("Host")
            if service.checks_host and host is not None and not _is_loopback(_host_name(host.strip())):
                raise ApiError(403, "the Host of the request is not a loopback name")
            if self.command in WRITE_METHODS:
                media = (self.headers.get("Content-Type") or "").partition(";")[0].strip().lower()
                if media != "application/json":
                    raise ApiError(415, "write requests must send Content-Type: application/json")

        def _handle(self) -> None:
            parts = urlsplit(self.path)
            query = parse_qs(parts.query)
            self._check_origin()
            body = self._body() if self.command in WRITE_METHODS else None
            self.server.mark(self.connection, False)  # read whole: being answered
            with service._lock:
                service.request_log.append(RequestRecord(self.command, parts.path, query, _redacted(self.headers), body))
            segments = [unquote(s) for s in parts.path.split("/")[1:]]
            if segments == ["health"] and self.command == "GET":
                return self._json(200, {"status": "ok"})
            if not self._authorised():
                raise ApiError(401, "missing or wrong credentials")
            if not segments or segments[0] != "datasets":
                raise ApiError(404, f"no route for {parts.path}")
            rest = segments[1:]
            if rest in ([], [""]):
                if self.command != "GET":
                    raise ApiError(405, "method not allowed")
                return self._list(query)
            if rest == ["huggingface", "import"] and self.command == "POST":
                if not isinstance(body, dict):
                    raise ApiError(422, "the body must be a JSON object")
                return self._json(201, service.import_hub(body))
            if rest == ["augmentation", "pipeline"] and self.command == "POST":
                return self._pipeline(body)
            dataset_id = rest[0]
            if len(rest) == 1:
                if self.command == "GET":
                    return self._json(200, service.describe(dataset_id))
                if self.command == "DELETE":
                    service.delete(dataset_id)
                    return self._send(204)
                raise ApiError(405, "method not allowed")
            if len(rest) == 2 and self.command == "GET":
                if rest[1] == "download":
                    return self._download(dataset_id, query)
                if rest[1] == "statistics":
                    return self._json(200, service.statistics(dataset_id))
            raise ApiError(404, f"no route for {parts.path}")

        def _list(self, query: dict) -> None:
            def one(key: str, default: str | None = None) -> str | None:
                return query.get(key, [default])[0]

            try:
                offset = int(one("offset", "0"))
                limit = int(one("limit")) if one("limit") is not None else None
            except ValueError:
                raise ApiError(422, "offset and limit must be integers") from None
            records = []
            for dataset_id in service.ids():
                try:
                    records.append(service.describe(dataset_id))
                except ApiError:  # unreadable (reported by _meta_of) or removed meanwhile
                    continue
                except Exception as e:  # a broken side file
                    logger.warning("Unreadable data set %s in %s: %s: %s", dataset_id, service.data_dir,
                                   type(e).__name__, e)
            source = one("source")
            if source:
                records = [r for r in records if r["source"] == source]
            records = records[max(offset, 0):]
            if limit is not None and limit >= 0:
                records = records[:limit]
            self._json(200, records)

        def _download(self, dataset_id: str, query: dict) -> None:
            split = query.get("split", ["train"])[0]
            fmt = query.get("format", ["numpy"])[0]
            x, y = service.split_arrays(dataset_id, split)
            if fmt == "numpy":
                return self._send(200, _encode_npz(x, y), "application/octet-stream")
            if fmt == "json":
                return self._json(200, {"x": x.tolist(), "y": y.tolist()})
            if fmt == "csv":
                return self._send(200, _encode_csv(x, y), "text/csv")
            raise ApiError(422, f"unsupported format: {fmt}")

        def _pipeline(self, body: Any) -> None:
            if not isinstance(body, dict) or not isinstance(body.get("dataset_id"), str):
                raise ApiError(422, "the body needs a dataset_id")
            if not isinstance(body.get("transformations"), list):
                raise ApiError(422, "transformations must be a list")
            service.describe(body["dataset_id"])
            pipeline_id = str(uuid.uuid4())
            with service._lock:
                service.pipelines[pipeline_id] = body
            self._json(201, {"pipeline_id": pipeline_id})

        def _dispatch(self) -> None:
            self._body_read = False
            try:
                self._handle()
            except ApiError as e:
                self._refuse(e.status, e.message)
            except TimeoutError:  # a body that stopped coming: the connection is dropped
                self.close_connection = True
            except Exception as e:  # a fault of the service itself
                self._refuse(500, f"{type(e).__name__}: {e}")

        def _refuse(self, status: int, message: str) -> None:
            if self.command in WRITE_METHODS and not self._body_read:
                # The body is still on the wire: the connection cannot carry another request.
                self.close_connection = True
            self._json(status, {"detail": message})

        do_GET = do_POST = do_DELETE = do_PUT = _dispatch

    return Handler
