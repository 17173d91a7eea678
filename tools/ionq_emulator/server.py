"""An in-process stand-in for the IonQ cloud REST API (v0.3 and v0.4).

The server listens on 127.0.0.1 only, keeps its jobs in memory and runs every
circuit on the numpy simulator of this package. Job status moves with time:
"ready" for ``ready_delay`` seconds, then running ("running" on v0.3,
"started" on v0.4, which is the word qiskit-ionq maps), then "completed" once
``run_delay`` more seconds have passed. Both delays default to 0 so clients
that poll every second or more never have to wait.

Results follow IonQ's keys: the decimal integer of the measured state with
qubit 0 as the least significant bit. The "simulator" backend reports exact
probabilities; QPU backends, and the simulator with a noise model other than
"ideal", sample ``shots`` shots with a seeded generator and report the
sampled frequencies. A noise model is a global depolarizing mix: the ideal
distribution is blended with the uniform one by 1 - Π(1 - e) over the
circuit's gates, with per-gate error rates from ``NOISE_MODELS``.

Routes, under ``/v0.3`` and ``/v0.4`` alike:

    GET    /backends, /backends/{name}, /backends/{name}/characterizations  (no key)
    POST   /jobs                                  ionq.circuit.v1 / ionq.multi-circuit.v1
    GET    /jobs?status=&limit=&next=             newest first; ``next`` pages on
    GET    /jobs/{id}
    PUT    /jobs/{id}/status/cancel               any job that has not failed
    DELETE /jobs/{id}
    GET    /jobs/{id}/results                     v0.3 style: probabilities
    GET    /jobs/{id}/results/{probabilities|histogram|shots}[/aggregated]

A multi-circuit job answers results keyed by child job id, in circuit order.
Errors use IonQ's shape ``{"statusCode", "error", "message"}``.
"""

from __future__ import annotations

import copy
import datetime
import http
import json
import sys
import threading
import time
import uuid
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Iterable
from urllib.parse import parse_qs, urlsplit

import numpy as np

from .simulator import CircuitError, parse_circuit, probabilities

VERSIONS = ("v0.3", "v0.4")
# name -> (qubits, native two-qubit gates accepted there)
BACKENDS: dict[str, tuple[int, frozenset]] = {
    "simulator": (29, frozenset({"ms", "zz"})),
    "qpu.aria-1": (25, frozenset({"ms"})),
    "qpu.aria-2": (25, frozenset({"ms"})),
    "qpu.forte-1": (36, frozenset({"zz"})),
}
# cirq-ionq documents the bare target "qpu"; it runs like the first Aria.
BACKEND_ALIASES = {"qpu": "qpu.aria-1"}
# model -> (one-qubit gate error, two-qubit gate error)
NOISE_MODELS = {
    "ideal": (0.0, 0.0),
    "harmony": (0.002, 0.03),
    "aria-1": (0.0005, 0.006),
    "aria-2": (0.0005, 0.006),
    "forte-1": (0.0002, 0.004),
    "forte-enterprise-1": (0.0002, 0.004),
}
JOB_TYPES = ("ionq.circuit.v1", "ionq.multi-circuit.v1")
MAX_SHOTS = 1_000_000
RESULT_KINDS = ("probabilities", "histogram", "shots")


class ApiError(Exception):
    def __init__(self, status: int, message: str, headers: dict | None = None):
        super().__init__(message)
        self.status, self.message, self.headers = status, message, headers or {}


def error_body(status: int, message: str) -> dict:
    """IonQ's error shape, the one qiskit-ionq's IonQAPIError parses."""
    return {"statusCode": status, "error": http.HTTPStatus(status).phrase, "message": message}


def _iso(t: float | None) -> str | None:
    if t is None:
        return None
    stamp = datetime.datetime.fromtimestamp(t, datetime.timezone.utc)
    return stamp.isoformat(timespec="milliseconds").replace("+00:00", "Z")


@dataclass
class RequestRecord:
    """One request as the server saw it; the API key is never kept."""

    method: str
    path: str
    query: dict
    headers: dict
    body: Any
    status: int = 0


@dataclass
class _Job:
    id: str
    name: str | None
    backend: str
    type: str
    shots: int
    metadata: dict
    noise: dict | None
    settings: dict | None
    dry_run: bool
    qubits: int
    gate_counts: dict
    submitted: float  # wall clock
    clock: float  # monotonic submission time, drives the status
    ready_delay: float
    run_delay: float
    outcome: dict | None = None  # probabilities / histogram / shots of one circuit
    children: list = field(default_factory=list)
    parent: _Job | None = None
    fault: str | None = None  # "fail" or "hang"
    failure: dict | None = None
    canceled_at: float | None = None


class IonQEmulator:
    """Local IonQ API server for tests and demos.

    Use as ``with IonQEmulator(api_key="k") as emu:`` and point clients at
    ``emu.url`` (cirq-ionq) or ``emu.base_url("v0.4")`` (qiskit-ionq, raw HTTP).
    """

    def __init__(
        self,
        api_key: str | Iterable[str] = "test-key",
        *,
        port: int = 0,
        ready_delay: float = 0.0,
        run_delay: float = 0.0,
        request_delay: float = 0.0,
        answer_delay: float = 0.0,
        seed: int | None = 0,
        max_simulated_qubits: int = 20,
    ):
        keys = [api_key] if isinstance(api_key, str) else list(api_key)
        self._defaults = dict(
            api_keys=set(keys),
            primary_key=keys[0] if keys else None,
            ready_delay=ready_delay,
            run_delay=run_delay,
            request_delay=request_delay,
            answer_delay=answer_delay,
            seed=seed,
        )
        self._port = port
        self.max_simulated_qubits = max_simulated_qubits
        self._lock = threading.RLock()
        self._server: _Server | None = None
        self._thread: threading.Thread | None = None
        self.reset()

    # -- lifecycle ---------------------------------------------------------

    def start(self) -> IonQEmulator:
        if self._server is None:
            server = _Server(("127.0.0.1", self._port), _Handler)
            server.emulator = self  # type: ignore[attr-defined]
            self._server = server
            self._thread = threading.Thread(
                target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True
            )
            self._thread.start()
        return self

    def stop(self) -> None:
        server, self._server = self._server, None
        if server is not None:
            server.shutdown()
            server.server_close()
            self._thread.join(timeout=5)

    def __enter__(self) -> IonQEmulator:
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def port(self) -> int:
        if self._server is None:
            raise RuntimeError("the emulator is not running")
        return self._server.server_address[1]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def base_url(self, version: str = "v0.4") -> str:
        if version not in VERSIONS:
            raise ValueError(f"unknown API version {version!r}")
        return f"{self.url}/{version}"

    # -- configuration -----------------------------------------------------

    def reset(self) -> None:
        """Forget jobs, faults and the request log; restore the initial settings."""
        with self._lock:
            d = self._defaults
            self.api_keys: set[str] = set(d["api_keys"])
            self._primary_key = d["primary_key"]
            self.ready_delay: float = d["ready_delay"]
            self.run_delay: float = d["run_delay"]
            self.request_delay: float = d["request_delay"]
            # Held after a job POST was served, before its answer goes out: the job exists,
            # and a client that gives up waiting never learns its id.
            self.answer_delay: float = d["answer_delay"]
            self.seed: int | None = d["seed"]
            self._jobs: dict[str, _Job] = {}
            self._order: list[str] = []  # top-level jobs, oldest first
            self._faults: list[dict] = []
            self._rate_limits: list[dict] = []
            self._log: list[RequestRecord] = []
            self._sequence = 0
            # Requests still being served (a client that gave up) stay counted.
            self._in_flight = getattr(self, "_in_flight", 0)
            self._peak_in_flight = self._in_flight

    @property
    def api_key(self) -> str | None:
        return self._primary_key

    @api_key.setter
    def api_key(self, key: str) -> None:
        """Make ``key`` the only accepted key."""
        with self._lock:
            self._primary_key, self.api_keys = key, {key}

    def add_api_key(self, key: str) -> None:
        with self._lock:
            self.api_keys.add(key)

    def fail_next(
        self,
        count: int = 1,
        error: str = "emulated job failure",
        *,
        code: str = "InternalError",
        target: str | None = None,
        name: str | None = None,
    ) -> None:
        """The next ``count`` jobs (matching target/name if given) end "failed"."""
        self._add_fault("fail", count, target, name, failure={"code": code, "error": error})

    def hang_next(self, count: int = 1, *, target: str | None = None, name: str | None = None):
        """The next ``count`` matching jobs start running and never finish."""
        self._add_fault("hang", count, target, name)

    def rate_limit_next(
        self,
        count: int = 1,
        *,
        retry_after: int = 1,
        method: str | None = None,
        path: str | None = None,
    ) -> None:
        """Answer 429 with Retry-After to the next ``count`` matching requests."""
        with self._lock:
            self._rate_limits.append(
                {"remaining": count, "retry_after": retry_after, "method": method, "path": path}
            )

    def _add_fault(self, kind, count, target, name, failure=None) -> None:
        with self._lock:
            self._faults.append(
                {
                    "kind": kind,
                    "remaining": count,
                    "target": target,
                    "name": name,
                    "failure": failure,
                }
            )

    def cancel_job(self, job_id: str) -> None:
        """Cancel a job from the server side, as an operator would."""
        with self._lock:
            self._cancel(self._get(job_id))

    # -- inspection --------------------------------------------------------

    @property
    def request_log(self) -> list[RequestRecord]:
        with self._lock:
            return list(self._log)

    def clear_request_log(self) -> None:
        with self._lock:
            self._log.clear()

    @property
    def requests_in_flight(self) -> int:
        """Requests being served right now."""
        with self._lock:
            return self._in_flight

    @property
    def peak_requests_in_flight(self) -> int:
        """The most requests served at the same time since the last reset."""
        with self._lock:
            return self._peak_in_flight

    def reset_peak_requests_in_flight(self) -> None:
        with self._lock:
            self._peak_in_flight = self._in_flight

    def job(self, job_id: str, version: str = "v0.4") -> dict:
        """The job record as ``GET /jobs/{id}`` would answer it."""
        with self._lock:
            return self._record(self._get(job_id), version, time.monotonic())

    def job_ids(self) -> list[str]:
        with self._lock:
            return list(self._order)

    def active_job_ids(self) -> list[str]:
        """Jobs, oldest first, that are still waiting or running (not completed, failed or
        canceled): what a client that gave up on its jobs has left being billed."""
        with self._lock:
            now = time.monotonic()
            return [i for i in self._order
                    if self._status(self._jobs[i], now, "v0.4") not in ("completed", "failed", "canceled")]

    # -- request handling --------------------------------------------------

    def handle(self, method: str, target: str, headers: dict, raw: bytes):
        """Serve one request; returns (status, json payload, extra headers)."""
        with self._lock:
            self._in_flight += 1
            self._peak_in_flight = max(self._peak_in_flight, self._in_flight)
        try:
            answer = self._handle(method, target, headers, raw)
            if self.answer_delay and method == "POST":
                time.sleep(self.answer_delay)
            return answer
        finally:
            with self._lock:
                self._in_flight -= 1

    def _handle(self, method: str, target: str, headers: dict, raw: bytes):
        if self.request_delay:
            time.sleep(self.request_delay)
        parts = urlsplit(target)
        query = {k: v[-1] for k, v in parse_qs(parts.query).items()}
        logged = dict(headers)
        for name, value in headers.items():
            if name.lower() == "authorization":
                scheme, sep, _ = str(value).partition(" ")
                logged[name] = f"{scheme} <redacted>" if sep else "<redacted>"
        record = RequestRecord(method, parts.path, query, logged, None)
        extra: dict = {}
        try:
            self._check_rate_limit(method, parts.path)  # the gateway answers before parsing
            record.body = body = self._decode(method, raw)
            status, payload = self._route(method, parts.path, query, headers, body)
        except ApiError as err:
            status, payload, extra = err.status, error_body(err.status, err.message), err.headers
        except Exception as err:  # a bug here must not look like a dropped connection
            status, payload = 500, error_body(500, f"emulator error: {err!r}")
        if record.body is None and raw:
            record.body = raw.decode("utf-8", "replace")
        record.status = status
        with self._lock:
            self._log.append(record)
        return status, payload, extra

    @staticmethod
    def _decode(method: str, raw: bytes):
        if not raw:
            return None
        try:
            return json.loads(raw)
        except (UnicodeDecodeError, json.JSONDecodeError) as err:
            if method in ("POST", "PUT"):
                raise ApiError(400, f"malformed JSON body: {err}") from None
            return raw.decode("utf-8", "replace")  # a GET body is only informative

    def _check_rate_limit(self, method: str, path: str) -> None:
        with self._lock:
            for rule in self._rate_limits:
                if (
                    rule["remaining"] > 0
                    and rule["method"] in (None, method)
                    and (rule["path"] is None or rule["path"] in path)
                ):
                    rule["remaining"] -= 1
                    raise ApiError(
                        429, "rate limit exceeded", {"Retry-After": str(rule["retry_after"])}
                    )

    def _authorize(self, headers: dict) -> None:
        value = next((v for k, v in headers.items() if k.lower() == "authorization"), None)
        if not value:
            raise ApiError(401, "missing API key: send 'Authorization: apiKey <key>'")
        scheme, _, key = str(value).partition(" ")
        with self._lock:
            if scheme != "apiKey" or key.strip() not in self.api_keys:
                raise ApiError(401, "invalid API key")

    def _route(self, method, path, query, headers, body):
        segments = [s for s in path.split("/") if s]
        if not segments or segments[0] not in VERSIONS:
            raise ApiError(404, f"no such route: {path}")
        version, rest = segments[0], segments[1:]
        if rest[:1] == ["backends"] and len(rest) <= 2 and method == "GET":
            return 200, self._backends(rest[1] if len(rest) == 2 else None)
        if rest[:1] == ["backends"] and rest[2:] == ["characterizations"] and method == "GET":
            return 200, self._characterizations(rest[1])
        self._authorize(headers)
        if rest == ["jobs"] and method == "POST":
            return 200, self._create(body, version)  # simulates outside the lock
        now = time.monotonic()
        with self._lock:
            if rest == ["jobs"] and method == "GET":
                return 200, self._list(query, body, version, now)
            if len(rest) < 2 or rest[0] != "jobs":
                raise ApiError(404, f"no such route: {path}")
            job, tail = self._get(rest[1]), rest[2:]
            if not tail and method == "GET":
                return 200, self._record(job, version, now)
            if not tail and method == "DELETE":
                self._delete(job)
                return 200, {"id": job.id, "status": "deleted"}
            if tail == ["status", "cancel"] and method == "PUT":
                self._cancel(job)
                return 200, {"id": job.id, "status": self._status(job, now, version)}
            if method == "GET" and tail[:1] == ["results"]:
                kind = tail[1] if len(tail) > 1 else "probabilities"
                if kind in RESULT_KINDS and tail[2:] in ([], ["aggregated"]):
                    return 200, self._results(job, kind, now)
        raise ApiError(404, f"no such route: {method} {path}")

    # -- backends ------------------------------------------------------------

    def _backends(self, name: str | None):
        entries = [
            {
                "backend": backend,
                "status": "available",
                "qubits": qubits,
                "average_queue_time": 0,
                "last_updated": int(time.time()),
                "has_access": True,
                "degraded": False,
                "noise_models": sorted(NOISE_MODELS) if backend == "simulator" else [],
                "native_gates": sorted({"gpi", "gpi2"} | native),
            }
            for backend, (qubits, native) in BACKENDS.items()
        ]
        if name is None:
            return entries
        for entry in entries:
            if entry["backend"] == name:
                return entry
        raise ApiError(404, f"unknown backend {name!r}")

    def _characterizations(self, name: str) -> dict:
        """What qiskit-ionq's ``backend.status()`` and ``calibration()`` read."""
        qubits = self._backends(name)["qubits"]
        if name == "simulator":
            return {"characterizations": []}
        pairs = [[a, b] for a in range(qubits) for b in range(a + 1, qubits)]
        entry = {
            "id": str(uuid.uuid5(uuid.NAMESPACE_URL, name)),
            "backend": name,
            "date": _iso(time.time()),
            "qubits": qubits,
            "connectivity": pairs,
            "fidelity": {
                "spam": {"median": 0.995},
                "1q": {"median": 0.9998},
                "2q": {"median": 0.995},
            },
            "timing": {"readout": 0.0003, "reset": 0.00002, "1q": 0.000135, "2q": 0.0006},
        }
        return {"characterizations": [entry]}

    # -- jobs --------------------------------------------------------------

    def _get(self, job_id: str) -> _Job:
        job = self._jobs.get(job_id)
        if job is None:
            raise ApiError(404, f"job {job_id} not found")
        return job

    def _create(self, body, version: str) -> dict:
        if not isinstance(body, dict):
            raise ApiError(400, "the job must be a JSON object")
        backend = body.get("backend", body.get("target"))
        if not isinstance(backend, str):
            raise ApiError(400, "the job names no 'backend'")
        resolved = BACKEND_ALIASES.get(backend, backend)
        if resolved not in BACKENDS:
            raise ApiError(400, f"unknown backend {backend!r}")
        max_qubits, native_2q = BACKENDS[resolved]
        shots = _shots(body.get("shots", 100))
        program = body.get("input")
        if not isinstance(program, dict):
            raise ApiError(400, "the job has no 'input' object")
        multi = "circuits" in program
        job_type = body.get("type") or ("ionq.multi-circuit.v1" if multi else "ionq.circuit.v1")
        if job_type not in JOB_TYPES:
            raise ApiError(400, f"unsupported job type {job_type!r}")
        if program.get("format", "ionq.circuit.v0") != "ionq.circuit.v0":
            raise ApiError(400, f"unsupported input format {program.get('format')!r}")
        if multi != (job_type == "ionq.multi-circuit.v1"):
            wanted = "circuits" if job_type == "ionq.multi-circuit.v1" else "circuit"
            raise ApiError(400, f"a {job_type} job takes its gates under 'input.{wanted}'")
        qubits = program.get("qubits")
        if isinstance(qubits, bool) or not isinstance(qubits, int) or qubits < 1:
            raise ApiError(400, "'input.qubits' must be a positive integer")
        if qubits > max_qubits:
            raise ApiError(400, f"{backend} has {max_qubits} qubits, the job asks for {qubits}")
        noise = body.get("noise")
        errors = _noise_errors(noise, resolved)
        gateset = program.get("gateset", "qis")
        if multi:
            circuits = program["circuits"]
            if not isinstance(circuits, list) or not circuits:
                raise ApiError(400, "'input.circuits' must be a non-empty list")
            if any(not isinstance(c, dict) for c in circuits):
                raise ApiError(400, "each entry of 'input.circuits' must be an object")
            gate_lists = [c.get("circuit") for c in circuits]
        else:
            gate_lists = [program.get("circuit")]
        try:
            parsed = [parse_circuit(g, qubits, gateset, native_2q) for g in gate_lists]
            exact = [probabilities(ops, self.max_simulated_qubits) for ops in parsed]
        except CircuitError as err:
            raise ApiError(400, str(err)) from None

        name = body.get("name")
        with self._lock:
            self._sequence += 1
            sequence, seed = self._sequence, self.seed
            ready_delay, run_delay = self.ready_delay, self.run_delay
        # A seed in the noise block pins that job's sampling; otherwise jobs draw
        # from (emulator seed, job number), so a fixed seed replays a whole test.
        noise_seed = (noise or {}).get("seed")
        if isinstance(noise_seed, int) and not isinstance(noise_seed, bool) and noise_seed >= 0:
            rng = np.random.default_rng(noise_seed)
        else:
            rng = np.random.default_rng(None if seed is None else [seed, sequence])
        sampled = resolved != "simulator" or errors != (0.0, 0.0)
        now_wall, now = time.time(), time.monotonic()

        def make(ops_list, outcome, circuit_name=None, parent=None) -> _Job:
            return _Job(
                id=str(uuid.uuid4()),
                name=circuit_name if parent else name,
                backend=backend,
                type="ionq.circuit.v1" if parent else job_type,
                shots=shots,
                metadata=copy.deepcopy(body.get("metadata") or {}),
                noise=copy.deepcopy(noise),
                settings=copy.deepcopy(body.get("settings")),
                dry_run=bool(body.get("dry_run", False)),
                qubits=qubits,
                gate_counts=_gate_counts(ops_list),
                submitted=now_wall,
                clock=now,
                ready_delay=ready_delay,
                run_delay=run_delay,
                outcome=outcome,
                parent=parent,
            )

        outcomes = [_outcome(p, ops, shots, sampled, errors, rng) for p, ops in zip(exact, parsed)]
        if multi:
            job = make([op for ops in parsed for op in ops], None)
            job.children = [
                make(ops, out, c.get("name"), parent=job)
                for ops, out, c in zip(parsed, outcomes, program["circuits"])
            ]
        else:
            job = make(parsed[0], outcomes[0])
        with self._lock:
            for fault in self._faults:
                matches = fault["target"] in (None, backend) and fault["name"] in (None, name)
                if fault["remaining"] > 0 and matches:
                    fault["remaining"] -= 1
                    job.fault, job.failure = fault["kind"], copy.deepcopy(fault["failure"])
                    break
            for j in [job, *job.children]:
                self._jobs[j.id] = j
            self._order.append(job.id)
        return {"id": job.id, "status": "ready", "request": int(now_wall)}

    def _status(self, job: _Job, now: float, version: str) -> str:
        root = job.parent or job
        if root.canceled_at is not None:
            return "canceled"
        elapsed = now - root.clock
        if elapsed < root.ready_delay:
            return "ready"
        if root.fault == "hang" or elapsed < root.ready_delay + root.run_delay:
            return "running" if version == "v0.3" else "started"
        return "failed" if root.fault == "fail" else "completed"

    def _cancel(self, job: _Job) -> None:
        root = job.parent or job
        if root.canceled_at is None and self._status(root, time.monotonic(), "v0.4") != "failed":
            root.canceled_at = time.time()

    def _delete(self, job: _Job) -> None:
        root = job.parent or job
        for j in [root, *root.children]:
            self._jobs.pop(j.id, None)
        if root.id in self._order:
            self._order.remove(root.id)

    def _record(self, job: _Job, version: str, now: float) -> dict:
        root = job.parent or job
        status = self._status(job, now, version)
        began = root.submitted + root.ready_delay if status not in ("ready",) else None
        if status == "canceled":
            ended = root.canceled_at
            began = began if began is not None and began < ended else None
        elif status in ("completed", "failed"):
            ended = began + root.run_delay
        else:
            ended = None
        duration_ms = int(round((ended - began) * 1000)) if began and ended else None
        circuits = len(job.children) or 1
        rec: dict[str, Any] = {
            "id": job.id,
            "name": job.name,
            "status": status,
            "type": job.type,
            "shots": job.shots,
            "metadata": copy.deepcopy(job.metadata),
            "noise": copy.deepcopy(job.noise),
            "settings": copy.deepcopy(job.settings),
            "dry_run": job.dry_run,
        }
        if status == "failed":
            rec["failure"] = copy.deepcopy(root.failure)
        have_results = status == "completed" and not job.dry_run
        if version == "v0.3":
            rec.update(
                target=job.backend,
                request=int(root.submitted),
                start=int(began) if began else None,
                response=int(ended) if ended else None,
                execution_time=duration_ms,
                qubits=job.qubits,
                circuits=circuits,
                gate_counts=job.gate_counts,
            )
            if job.children:
                rec["children"] = [c.id for c in job.children]
            if have_results:
                rec["results_url"] = f"/v0.3/jobs/{job.id}/results"
            return rec
        base = f"/v0.4/jobs/{job.id}/results"
        rec.update(
            backend=job.backend,
            submitted_at=_iso(root.submitted),
            started_at=_iso(began),
            completed_at=_iso(ended),
            execution_duration_ms=duration_ms,
            stats={"qubits": job.qubits, "circuits": circuits, "gate_counts": job.gate_counts},
            results={
                "probabilities": {
                    "url": base
                    + ("/probabilities/aggregated" if job.children else "/probabilities")
                },
                "histogram": {"url": base + "/histogram"},
                "shots": {"url": base + "/shots"},
            }
            if have_results
            else None,
        )
        if job.children:
            rec["child_job_ids"] = [c.id for c in job.children]
        if job.parent:
            rec["parent_job_id"] = job.parent.id
        return rec

    def _list(self, query: dict, body, version: str, now: float) -> dict:
        limit = query.get("limit", body.get("limit") if isinstance(body, dict) else None)
        try:
            limit = int(limit) if limit is not None else 100
        except (TypeError, ValueError):
            raise ApiError(400, f"invalid limit {limit!r}") from None
        if not 1 <= limit <= 1000:
            raise ApiError(400, "limit must be between 1 and 1000")
        jobs = [self._jobs[i] for i in reversed(self._order)]  # newest first
        wanted = query.get("status")
        if wanted:
            jobs = [j for j in jobs if self._status(j, now, version) == wanted]
        start = 0
        if "next" in query:
            ids = [j.id for j in jobs]
            if query["next"] not in ids:
                raise ApiError(400, f"invalid page token {query['next']!r}")
            start = ids.index(query["next"])
        page = jobs[start : start + limit]
        answer: dict[str, Any] = {"jobs": [self._record(j, version, now) for j in page]}
        if start + limit < len(jobs):
            answer["next"] = jobs[start + limit].id
        return answer

    def _results(self, job: _Job, kind: str, now: float):
        status = self._status(job, now, "v0.4")
        if status != "completed" or job.dry_run:
            raise ApiError(404, f"job {job.id} has no results (status {status})")
        if job.children:
            return {c.id: copy.deepcopy(c.outcome[kind]) for c in job.children}
        return copy.deepcopy(job.outcome[kind])


def _shots(value) -> int:
    if isinstance(value, str) and value.strip().isdigit():
        value = int(value)  # cirq-ionq sends shots as a string
    if isinstance(value, bool) or not isinstance(value, int) or not 1 <= value <= MAX_SHOTS:
        raise ApiError(400, f"shots must be an integer from 1 to {MAX_SHOTS}, got {value!r}")
    return value


def _noise_errors(noise, backend: str) -> tuple[float, float]:
    if noise is None:
        return 0.0, 0.0
    model = noise.get("model") if isinstance(noise, dict) else None
    if model not in NOISE_MODELS:
        raise ApiError(400, f"unknown noise model {model!r}; known: {sorted(NOISE_MODELS)}")
    if backend != "simulator" and model != "ideal":
        raise ApiError(400, "noise models apply to the simulator only")
    return NOISE_MODELS[model]


def _gate_counts(ops) -> dict:
    two = sum(len(op.targets) + len(op.controls) > 1 for op in ops)
    return {"1q": len(ops) - two, "2q": two}


def _outcome(exact: dict, ops, shots: int, sampled: bool, errors, rng) -> dict:
    """Probabilities, counts and per-shot outcomes of one circuit."""
    probs = dict(exact)
    if errors != (0.0, 0.0):
        counts = _gate_counts(ops)
        fidelity = (1 - errors[0]) ** counts["1q"] * (1 - errors[1]) ** counts["2q"]
        active = sorted({q for op in ops for q in op.targets + op.controls})
        keys = [
            sum(1 << q for i, q in enumerate(active) if (n >> i) & 1)
            for n in range(2 ** len(active))
        ]
        probs = {k: fidelity * probs.get(k, 0.0) + (1 - fidelity) / len(keys) for k in keys}
    keys = sorted(probs)
    weights = np.array([probs[k] for k in keys])
    draws = rng.choice(len(keys), size=shots, p=weights / weights.sum())
    shot_keys = [keys[i] for i in draws]
    histogram: dict[str, int] = {}
    for k in sorted(shot_keys):
        histogram[str(k)] = histogram.get(str(k), 0) + 1
    if sampled:
        reported = {k: n / shots for k, n in histogram.items()}
    else:
        reported = {str(k): p for k, p in probs.items()}
    return {"probabilities": reported, "histogram": histogram, "shots": shot_keys}


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    # Room for many clients connecting at once (thread pools of batch submitters): with the
    # default backlog of 5 the kernel drops further connection attempts, and each one waits
    # out a one-second SYN retransmission.
    request_queue_size = 128

    def handle_error(self, request, client_address) -> None:
        # A client that gave up (time-out tests) is not a server fault.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class _Handler(BaseHTTPRequestHandler):
    server_version = "IonQEmulator/1.0"

    def _serve(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        emulator: IonQEmulator = self.server.emulator  # type: ignore[attr-defined]
        status, payload, extra = emulator.handle(self.command, self.path, dict(self.headers), raw)
        data = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for key, value in extra.items():
            self.send_header(key, value)
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = _serve

    def log_message(self, format, *args) -> None:  # noqa: A002 - keep test output quiet
        pass
