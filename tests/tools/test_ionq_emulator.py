"""The IonQ emulator, driven over HTTP and through the real cirq-ionq and qiskit-ionq clients."""

from __future__ import annotations

import math
import os
import re
import socket
import subprocess
import sys
import threading
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
import requests

from ionq_emulator import BACKENDS, CircuitError, IonQEmulator, parse_circuit, probabilities
from ionq_emulator import simulator as sim
from ionq_emulator.pytest_plugin import cirq_service, qiskit_provider

cirq = pytest.importorskip("cirq")
cirq_ionq = pytest.importorskip("cirq_ionq")
qiskit = pytest.importorskip("qiskit")
qiskit_ionq = pytest.importorskip("qiskit_ionq")

from qiskit import QuantumCircuit, transpile  # noqa: E402
from qiskit.providers import JobStatus  # noqa: E402
from qiskit_ionq import exceptions as qiskit_errors  # noqa: E402
from qiskit_ionq.ionq_gates import GPI2Gate, GPIGate, MSGate, ZZGate  # noqa: E402

BELL = [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}]
PI = math.pi


def run_probabilities(circuit, qubits, gateset="qis", native_2q=frozenset({"ms", "zz"})):
    return probabilities(parse_circuit(circuit, qubits, gateset, native_2q))


def assert_probs(actual: dict, expected: dict):
    assert set(actual) == set(expected)
    for key, value in expected.items():
        assert actual[key] == pytest.approx(value, abs=1e-9)


def same_up_to_phase(a: np.ndarray, b: np.ndarray) -> bool:
    k = np.argmax(np.abs(b))
    return np.allclose(a * (b.flat[k] / a.flat[k]), b, atol=1e-9)


class Api:
    """Raw HTTP access to the emulator with the requests library."""

    def __init__(self, emulator: IonQEmulator):
        self.emulator = emulator

    def __call__(self, method, path, *, version="v0.4", key="default", **kwargs):
        headers = kwargs.pop("headers", {})
        if key is not None:
            headers["Authorization"] = (
                f"apiKey {self.emulator.api_key if key == 'default' else key}"
            )
        return requests.request(
            method,
            f"{self.emulator.base_url(version)}{path}",
            headers=headers,
            timeout=10,
            **kwargs,
        )

    def submit(self, circuit=BELL, qubits=2, *, version="v0.4", **fields) -> dict:
        body = {"backend": "simulator", "shots": 100, **fields}
        program = {"qubits": qubits, "circuit": circuit}
        if version == "v0.3":
            body["target"] = body.pop("backend")
            program["format"] = "ionq.circuit.v0"
        else:
            body.setdefault("type", "ionq.circuit.v1")
        body.setdefault("input", program)
        response = self("POST", "/jobs", version=version, json=body)
        assert response.status_code == 200, response.text
        return response.json()


@pytest.fixture
def api(ionq_emulator):
    return Api(ionq_emulator)


@pytest.fixture(autouse=True)
def _quiet_client_warnings():
    # qiskit-ionq warns about transpiler levels and on each retry; neither matters here.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        yield


# ---------------------------------------------------------------------------
# The simulator
# ---------------------------------------------------------------------------


class TestGateMatrices:
    """The native gates match the clients' own definitions (phases in turns)."""

    @pytest.mark.parametrize("phase", [0.0, 0.125, 0.25, -0.4, 1.0])
    def test_single_qubit_native_gates_match_both_clients(self, phase):
        np.testing.assert_allclose(sim.gpi(phase), cirq.unitary(cirq_ionq.GPIGate(phi=phase)))
        np.testing.assert_allclose(sim.gpi2(phase), cirq.unitary(cirq_ionq.GPI2Gate(phi=phase)))
        np.testing.assert_allclose(sim.gpi(phase), np.asarray(GPIGate(phase)))
        np.testing.assert_allclose(sim.gpi2(phase), np.asarray(GPI2Gate(phase)))

    @pytest.mark.parametrize(
        "phi0, phi1, angle", [(0, 0, 0.25), (0.1, 0.3, 0.25), (-0.2, 0.7, 0.1), (0.5, 0.25, 0.05)]
    )
    def test_ms_matches_cirq_and_qiskit(self, phi0, phi1, angle):
        ours = sim.ms(phi0, phi1, angle)
        np.testing.assert_allclose(
            ours, cirq.unitary(cirq_ionq.MSGate(phi0=phi0, phi1=phi1, theta=angle)), atol=1e-12
        )
        # qiskit orders basis states with qubit 0 as the low bit: swap the middle states.
        perm = [0, 2, 1, 3]
        qiskit_matrix = np.asarray(MSGate(phi0, phi1, angle))[np.ix_(perm, perm)]
        np.testing.assert_allclose(ours, qiskit_matrix, atol=1e-12)

    def test_fully_entangling_ms_is_the_published_matrix(self):
        p0, p1 = 0.15, -0.35
        e = lambda x: np.exp(2j * PI * x)  # noqa: E731
        expected = np.array(
            [
                [1, 0, 0, -1j * e(-(p0 + p1))],
                [0, 1, -1j * e(-(p0 - p1)), 0],
                [0, -1j * e(p0 - p1), 1, 0],
                [-1j * e(p0 + p1), 0, 0, 1],
            ]
        ) / math.sqrt(2)
        np.testing.assert_allclose(sim.ms(p0, p1), expected, atol=1e-12)
        np.testing.assert_allclose(sim.ms(p0, p1), sim.ms(p0, p1, 0.25))

    @pytest.mark.parametrize("angle", [0.25, 0.1, -0.3])
    def test_native_zz_matches_both_clients(self, angle):
        np.testing.assert_allclose(
            sim.zz_native(angle), cirq.unitary(cirq_ionq.ZZGate(theta=angle)), atol=1e-12
        )
        np.testing.assert_allclose(sim.zz_native(angle), np.asarray(ZZGate(angle)), atol=1e-12)

    @pytest.mark.parametrize(
        "gate, cirq_gate",
        [
            ({"gate": "v"}, cirq.X**0.5),
            ({"gate": "vi"}, cirq.X**-0.5),
            ({"gate": "s"}, cirq.S),
            ({"gate": "si"}, cirq.S**-1),
            ({"gate": "t"}, cirq.T),
            ({"gate": "ti"}, cirq.T**-1),
            ({"gate": "h"}, cirq.H),
            ({"gate": "y"}, cirq.Y),
            ({"gate": "rx", "rotation": 0.7}, cirq.rx(0.7)),
            ({"gate": "ry", "rotation": -1.1}, cirq.ry(-1.1)),
            ({"gate": "rz", "rotation": 2.3}, cirq.rz(2.3)),
            ({"gate": "z", "rotation": 0.4}, cirq.ZPowGate(exponent=0.4 / PI)),
        ],
    )
    def test_single_qubit_qis_gates_match_cirq(self, gate, cirq_gate):
        (op,) = parse_circuit([{**gate, "target": 0}], 1)
        assert same_up_to_phase(op.matrix, cirq.unitary(cirq_gate))

    @pytest.mark.parametrize(
        "name, cirq_gate", [("xx", cirq.XXPowGate), ("yy", cirq.YYPowGate), ("zz", cirq.ZZPowGate)]
    )
    def test_two_qubit_rotations_match_cirq(self, name, cirq_gate):
        (op,) = parse_circuit([{"gate": name, "targets": [0, 1], "rotation": 0.9}], 2)
        assert same_up_to_phase(op.matrix, cirq.unitary(cirq_gate(exponent=0.9 / PI)))


class TestSimulatorProbabilities:
    """Outcome keys are IonQ's integers with qubit 0 as the least significant bit."""

    @pytest.mark.parametrize(
        "circuit, qubits, expected",
        [
            pytest.param([{"gate": "x", "target": 0}], 2, {1: 1.0}, id="x-on-q0"),
            pytest.param([{"gate": "x", "target": 1}], 2, {2: 1.0}, id="x-on-q1"),
            pytest.param(BELL, 2, {0: 0.5, 3: 0.5}, id="bell"),
            pytest.param(
                [
                    {"gate": "h", "targets": [0]},
                    {"gate": "cnot", "controls": [0], "targets": [1]},
                    {"gate": "x", "controls": [1], "targets": [2]},
                ],
                3,
                {0: 0.5, 7: 0.5},
                id="ghz-list-forms",
            ),
            pytest.param(
                [{"gate": "x", "targets": [0, 1]}, {"gate": "x", "controls": [0, 1], "target": 2}],
                3,
                {7: 1.0},
                id="toffoli",
            ),
            pytest.param(
                [{"gate": "x", "target": 1}, {"gate": "x", "controls": [0, 1], "target": 2}],
                3,
                {2: 1.0},
                id="toffoli-needs-both-controls",
            ),
            pytest.param(
                [{"gate": "x", "target": 0}, {"gate": "swap", "targets": [0, 2]}],
                3,
                {4: 1.0},
                id="swap",
            ),
            pytest.param(
                [
                    {"gate": "h", "target": 0},
                    {"gate": "x", "target": 1},
                    {"gate": "z", "controls": [0], "targets": [1], "rotation": PI},
                    {"gate": "h", "target": 0},
                ],
                2,
                {3: 1.0},
                id="controlled-phase",
            ),
            pytest.param(
                [
                    {"gate": "h", "target": 0},
                    {"gate": "x", "target": 1},
                    {"gate": "rz", "controls": [0], "targets": [1], "rotation": PI},
                    {"gate": "h", "target": 0},
                ],
                2,
                {2: 0.5, 3: 0.5},
                id="controlled-rz-differs-from-phase",
            ),
            pytest.param([{"gate": "v", "target": 0}] * 2, 1, {1: 1.0}, id="v-squared-is-x"),
            pytest.param(
                [{"gate": "v", "target": 0}, {"gate": "vi", "target": 0}], 1, {0: 1.0}, id="v-vi"
            ),
            pytest.param(
                [{"gate": "ry", "target": 0, "rotation": PI / 3}], 1, {0: 0.75, 1: 0.25}, id="ry"
            ),
            pytest.param(
                [{"gate": "xx", "targets": [0, 1], "rotation": PI}], 2, {3: 1.0}, id="xx-pi"
            ),
            pytest.param(
                [{"gate": "yy", "targets": [0, 1], "rotation": PI}], 2, {3: 1.0}, id="yy-pi"
            ),
            pytest.param(
                [{"gate": "zz", "targets": [0, 1], "rotation": PI}], 2, {0: 1.0}, id="zz-pi"
            ),
            pytest.param(
                [
                    {
                        "gate": "pauliexp",
                        "targets": [0, 1],
                        "terms": ["ZX"],
                        "coefficients": [1.0],
                        "time": PI / 6,
                    }
                ],
                2,
                {0: 0.75, 1: 0.25},
                id="pauliexp-last-letter-acts-on-first-target",
            ),
            pytest.param(
                [
                    {
                        "gate": "pauliexp",
                        "targets": [0, 1],
                        "terms": ["XI", "IZ"],
                        "coefficients": [1.0, 0.3],
                        "time": PI / 2,
                    }
                ],
                2,
                {2: 1.0},
                id="pauliexp-commuting-terms",
            ),
            pytest.param(
                [{"gate": "x", "target": 20}], 21, {1 << 20: 1.0}, id="wide-register-sparse-use"
            ),
            pytest.param([], 3, {0: 1.0}, id="empty"),
        ],
    )
    def test_qis_circuits(self, circuit, qubits, expected):
        assert_probs(run_probabilities(circuit, qubits), expected)

    @pytest.mark.parametrize(
        "circuit, expected",
        [
            pytest.param([{"gate": "gpi", "target": 1, "phase": 0.3}], {2: 1.0}, id="gpi-flips"),
            pytest.param(
                [{"gate": "gpi2", "target": 0, "phase": 0.1}] * 2, {1: 1.0}, id="gpi2-twice"
            ),
            pytest.param(
                [{"gate": "ms", "targets": [0, 1], "phases": [0, 0]}],
                {0: 0.5, 3: 0.5},
                id="ms-default",
            ),
            pytest.param(
                [{"gate": "ms", "targets": [0, 1], "phases": [0.2, 0.1], "angle": 0.125}],
                {0: math.cos(PI / 8) ** 2, 3: math.sin(PI / 8) ** 2},
                id="ms-partial",
            ),
            pytest.param(
                [
                    {"gate": "gpi2", "target": 0, "phase": 0},
                    {"gate": "gpi2", "target": 0, "phase": 0.5},
                ],
                {0: 1.0},
                id="gpi2-inverse",
            ),
        ],
    )
    def test_native_circuits(self, circuit, expected):
        assert_probs(run_probabilities(circuit, 2, "native"), expected)

    @pytest.mark.parametrize(
        "circuit",
        [
            [
                {"gate": "gpi2", "target": 0, "phase": 0},
                {"gate": "gpi2", "target": 2, "phase": 0.3},
                {"gate": "zz", "targets": [2, 0], "angle": 0.17},
                {"gate": "gpi2", "target": 2, "phase": 0.25},
                {"gate": "ms", "targets": [1, 2], "phases": [0.1, -0.45], "angle": 0.2},
                {"gate": "gpi", "target": 0, "phase": 0.6},
                {"gate": "gpi2", "target": 1, "phase": -0.8},
            ],
            [
                {"gate": "gpi2", "target": 1, "phase": 0.05},
                {"gate": "ms", "targets": [2, 0], "phases": [0.7, 0.2]},
                {"gate": "zz", "targets": [0, 1], "angle": -0.3},
                {"gate": "gpi2", "target": 0, "phase": 0.9},
                {"gate": "gpi2", "target": 1, "phase": 0.4},
            ],
        ],
    )
    def test_native_circuits_agree_with_cirq_ionq_gates(self, circuit):
        q = cirq.LineQubit.range(3)
        make = {
            "gpi": lambda g: cirq_ionq.GPIGate(phi=g["phase"]).on(q[g["target"]]),
            "gpi2": lambda g: cirq_ionq.GPI2Gate(phi=g["phase"]).on(q[g["target"]]),
            "ms": lambda g: cirq_ionq.MSGate(
                phi0=g["phases"][0], phi1=g["phases"][1], theta=g.get("angle", 0.25)
            ).on(*(q[t] for t in g["targets"])),
            "zz": lambda g: cirq_ionq.ZZGate(theta=g["angle"]).on(*(q[t] for t in g["targets"])),
        }
        state = cirq.final_state_vector(
            cirq.Circuit(make[g["gate"]](g) for g in circuit), qubit_order=q, dtype=np.complex128
        )
        # cirq indexes states big-endian (qubit 0 most significant); IonQ keys are little-endian.
        expected = {
            int(format(i, "03b")[::-1], 2): float(abs(a) ** 2)
            for i, a in enumerate(state)
            if abs(a) ** 2 > 1e-12
        }
        assert_probs(run_probabilities(circuit, 3, "native"), expected)

    def test_native_zz_accepts_cirq_phase_key(self):
        by_phase = run_probabilities(
            [
                {"gate": "gpi2", "target": 0, "phase": 0},
                {"gate": "zz", "targets": [0, 1], "phase": 0.1},
                {"gate": "gpi2", "target": 0, "phase": 0.25},
            ],
            2,
            "native",
        )
        by_angle = run_probabilities(
            [
                {"gate": "gpi2", "target": 0, "phase": 0},
                {"gate": "zz", "targets": [0, 1], "angle": 0.1},
                {"gate": "gpi2", "target": 0, "phase": 0.25},
            ],
            2,
            "native",
        )
        assert by_phase == pytest.approx(by_angle)
        assert len(by_phase) == 2  # the ZZ phase changed the interference

    def test_active_qubit_limit(self):
        circuit = [{"gate": "h", "target": q} for q in range(5)]
        with pytest.raises(CircuitError, match="at most 4 active qubits"):
            probabilities(parse_circuit(circuit, 5), max_qubits=4)


class TestCircuitValidation:
    @pytest.mark.parametrize(
        "circuit, gateset, message",
        [
            ([{"gate": "foo", "target": 0}], "qis", "unknown gate 'foo'"),
            ([{"gate": "x", "target": 2}], "qis", "out of range"),
            ([{"gate": "x", "target": -1}], "qis", "out of range"),
            ([{"gate": "x", "target": "0"}], "qis", "non-integer qubit"),
            ([{"gate": "x"}], "qis", "names no target"),
            ([{"gate": "cnot", "control": 0, "target": 0}], "qis", "uses a qubit twice"),
            ([{"gate": "rx", "target": 0}], "qis", "'rotation'"),
            ([{"gate": "rx", "target": 0, "rotation": "1"}], "qis", "'rotation'"),
            (
                [{"gate": "h", "target": 0}, {"gate": "gpi", "target": 0, "phase": 0}],
                "qis",
                "cannot be mixed",
            ),
            ([{"gate": "zz", "targets": [0, 1], "phase": 0.25}], "qis", "native angle"),
            ([{"gate": "h", "target": 0}], "native", "cannot be mixed"),
            ([{"gate": "gpi", "target": 0, "phase": 1.5}], "native", "outside [-1, 1]"),
            (
                [{"gate": "ms", "targets": [0, 1], "phases": [0, 0], "angle": 0.3}],
                "native",
                "(0, 0.25]",
            ),
            (
                [{"gate": "ms", "targets": [0, 1], "phases": [0, 0], "angle": 0}],
                "native",
                "(0, 0.25]",
            ),
            ([{"gate": "ms", "targets": [0, 1], "phases": [0]}], "native", "two numbers"),
            ([{"gate": "ms", "targets": [0], "phases": [0, 0]}], "native", "exactly two targets"),
            (
                [{"gate": "gpi", "target": 0, "control": 1, "phase": 0}],
                "native",
                "cannot be controlled",
            ),
            (
                [
                    {
                        "gate": "pauliexp",
                        "targets": [0, 1],
                        "terms": ["X"],
                        "coefficients": [1],
                        "time": 1,
                    }
                ],
                "qis",
                "pauliexp",
            ),
            ([{"gate": "x", "target": 0}], "openqasm", "unknown gateset"),
            ("h 0", "qis", "must be a list"),
        ],
    )
    def test_invalid_circuits(self, circuit, gateset, message):
        with pytest.raises(CircuitError, match=re.escape(message)):
            parse_circuit(circuit, 2, gateset)

    def test_native_two_qubit_gate_restricted_per_backend(self):
        zz = [{"gate": "zz", "targets": [0, 1], "angle": 0.25}]
        with pytest.raises(CircuitError, match="not supported on this backend"):
            parse_circuit(zz, 2, "native", BACKENDS["qpu.aria-1"][1])
        assert parse_circuit(zz, 2, "native", BACKENDS["qpu.forte-1"][1])


# ---------------------------------------------------------------------------
# The HTTP API
# ---------------------------------------------------------------------------


class TestBackendsAndErrors:
    @pytest.mark.parametrize("version", ["v0.3", "v0.4"])
    def test_backends_need_no_key(self, api, version):
        response = api("GET", "/backends", version=version, key=None)
        assert response.status_code == 200
        listed = {b["backend"]: b for b in response.json()}
        assert {name: b["qubits"] for name, b in listed.items()} == {
            "simulator": 29,
            "qpu.aria-1": 25,
            "qpu.aria-2": 25,
            "qpu.forte-1": 36,
        }
        assert {b["status"] for b in listed.values()} == {"available"}

    def test_single_backend(self, api):
        assert api("GET", "/backends/qpu.forte-1", key=None).json()["qubits"] == 36
        assert api("GET", "/backends/qpu.nope", key=None).status_code == 404

    def test_characterizations(self, api):
        (entry,) = api("GET", "/backends/qpu.aria-1/characterizations", key=None).json()[
            "characterizations"
        ]
        assert entry["backend"] == "qpu.aria-1" and entry["qubits"] == 25
        assert len(entry["connectivity"]) == 25 * 24 // 2
        assert api("GET", "/backends/simulator/characterizations", key=None).json() == {
            "characterizations": []
        }

    @pytest.mark.parametrize(
        "key, headers",
        [(None, {}), ("wrong-key", {}), (None, {"Authorization": "Bearer test-key"})],
        ids=["missing", "wrong", "wrong-scheme"],
    )
    def test_unauthorized_requests_get_401_with_error_shape(self, api, key, headers):
        body = {"backend": "simulator", "input": {"qubits": 2, "circuit": BELL}}
        response = api("POST", "/jobs", key=key, headers=headers, json=body)
        assert response.status_code == 401
        body = response.json()
        assert body["statusCode"] == 401 and body["error"] == "Unauthorized"
        assert "key" in body["message"]
        assert api.emulator.job_ids() == []

    def test_several_keys_and_replacing_the_key(self, api):
        api.emulator.add_api_key("second")
        assert api("GET", "/jobs", key="second").status_code == 200
        assert api("GET", "/jobs", key="test-key").status_code == 200
        api.emulator.api_key = "rotated"
        assert api("GET", "/jobs", key="test-key").status_code == 401
        assert api("GET", "/jobs", key="rotated").status_code == 200

    @pytest.mark.parametrize(
        "method, path",
        [
            ("GET", "/jobs/0000"),
            ("DELETE", "/jobs/0000"),
            ("PUT", "/jobs/0000/status/cancel"),
            ("GET", "/jobs/0000/results/probabilities"),
            ("GET", "/nothing-here"),
        ],
    )
    def test_unknown_resources_are_404(self, api, method, path):
        response = api(method, path)
        assert response.status_code == 404
        assert response.json()["statusCode"] == 404

    def test_unknown_version_is_404(self, ionq_emulator):
        response = requests.get(f"{ionq_emulator.url}/v0.2/backends", timeout=10)
        assert response.status_code == 404 and response.json()["error"] == "Not Found"

    def test_malformed_json_is_400(self, api):
        response = api(
            "POST", "/jobs", data=b"{not json", headers={"Content-Type": "application/json"}
        )
        assert response.status_code == 400
        assert "malformed JSON" in response.json()["message"]

    @pytest.mark.parametrize(
        "change, message",
        [
            ({"backend": None}, "no 'backend'"),
            ({"backend": "qpu.harmony-9"}, "unknown backend"),
            ({"shots": 0}, "shots"),
            ({"shots": "many"}, "shots"),
            ({"type": "ionq.qasm3.v1"}, "unsupported job type"),
            ({"type": "ionq.multi-circuit.v1"}, "input.circuits"),
            ({"input": {"qubits": 0, "circuit": []}}, "positive integer"),
            ({"backend": "qpu.aria-1", "input": {"qubits": 26, "circuit": []}}, "25 qubits"),
            ({"input": {"qubits": 2, "circuit": [{"gate": "cz", "target": 0}]}}, "unknown gate"),
            ({"input": {"qubits": 2, "circuit": [{"gate": "x", "target": 5}]}}, "out of range"),
            ({"input": {"qubits": 2, "gateset": "native", "circuit": BELL}}, "cannot be mixed"),
            (
                {
                    "backend": "qpu.aria-1",
                    "input": {
                        "qubits": 2,
                        "gateset": "native",
                        "circuit": [{"gate": "zz", "targets": [0, 1], "angle": 0.25}],
                    },
                },
                "not supported",
            ),
            ({"noise": {"model": "perfect"}}, "unknown noise model"),
            ({"backend": "qpu.aria-1", "noise": {"model": "aria-1"}}, "simulator only"),
        ],
    )
    def test_invalid_jobs_are_400_and_not_stored(self, api, change, message):
        body = {
            "backend": "simulator",
            "type": "ionq.circuit.v1",
            "shots": 10,
            "input": {"qubits": 2, "circuit": BELL},
        }
        body.update(change)
        response = api("POST", "/jobs", json={k: v for k, v in body.items() if v is not None})
        assert response.status_code == 400
        assert response.json()["statusCode"] == 400 and message in response.json()["message"]
        assert api.emulator.job_ids() == []


class TestJobLifecycle:
    def test_v04_job_record_and_results(self, api):
        job_id = api.submit(shots=500, name="bell", metadata={"k": "v"})["id"]
        record = api("GET", f"/jobs/{job_id}").json()
        assert record["status"] == "completed"
        assert record["backend"] == "simulator" and record["name"] == "bell"
        assert record["metadata"] == {"k": "v"} and record["stats"]["qubits"] == 2
        assert record["stats"]["gate_counts"] == {"1q": 1, "2q": 1}
        assert record["submitted_at"] and record["completed_at"]
        urls = {kind: entry["url"] for kind, entry in record["results"].items()}
        probs = api("GET", urls["probabilities"][len("/v0.4") :]).json()
        assert probs == {"0": pytest.approx(0.5), "3": pytest.approx(0.5)}
        histogram = api("GET", urls["histogram"][len("/v0.4") :]).json()
        shots = api("GET", urls["shots"][len("/v0.4") :]).json()
        assert set(histogram) <= {"0", "3"} and sum(histogram.values()) == 500
        assert len(shots) == 500 and {str(s) for s in shots} == set(histogram)
        assert all(shots.count(int(k)) == n for k, n in histogram.items())

    def test_v03_flow(self, api):
        job_id = api.submit([{"gate": "x", "target": 1}], 2, version="v0.3")["id"]
        record = api("GET", f"/jobs/{job_id}", version="v0.3").json()
        assert record["status"] == "completed" and record["target"] == "simulator"
        assert record["qubits"] == 2 and record["results_url"] == f"/v0.3/jobs/{job_id}/results"
        assert api("GET", f"/jobs/{job_id}/results", version="v0.3").json() == {"2": 1.0}
        assert (
            api("PUT", f"/jobs/{job_id}/status/cancel", version="v0.3").json()["status"]
            == "canceled"
        )

    @pytest.mark.parametrize(
        "ready, run, version, expected",
        [
            (60, 0, "v0.4", "ready"),
            (0, 60, "v0.4", "started"),
            (0, 60, "v0.3", "running"),
            (0, 0, "v0.3", "completed"),
        ],
    )
    def test_status_word_per_version(self, api, ready, run, version, expected):
        api.emulator.ready_delay, api.emulator.run_delay = ready, run
        job_id = api.submit()["id"]
        record = api("GET", f"/jobs/{job_id}", version=version).json()
        assert record["status"] == expected
        results = api("GET", f"/jobs/{job_id}/results/probabilities")
        assert results.status_code == (200 if expected == "completed" else 404)

    def test_status_moves_forward_to_completed(self, api):
        api.emulator.ready_delay, api.emulator.run_delay = 0.05, 0.05
        job_id = api.submit()["id"]
        seen = []
        for _ in range(500):
            status = api("GET", f"/jobs/{job_id}").json()["status"]
            if not seen or seen[-1] != status:
                seen.append(status)
            if status == "completed":
                break
            threading.Event().wait(0.005)
        assert seen[-1] == "completed"
        order = ["ready", "started", "completed"]
        assert [order.index(s) for s in seen] == sorted(order.index(s) for s in seen)

    def test_cancel_and_delete(self, api):
        api.emulator.hang_next()
        job_id = api.submit()["id"]
        assert api("GET", f"/jobs/{job_id}").json()["status"] == "started"
        assert api("PUT", f"/jobs/{job_id}/status/cancel").json() == {
            "id": job_id,
            "status": "canceled",
        }
        assert api("GET", f"/jobs/{job_id}").json()["status"] == "canceled"
        assert api("GET", f"/jobs/{job_id}/results/probabilities").status_code == 404
        assert api("DELETE", f"/jobs/{job_id}").json() == {"id": job_id, "status": "deleted"}
        assert api("GET", f"/jobs/{job_id}").status_code == 404

    def test_active_jobs_are_those_still_waiting_or_running(self, api):
        done = api.submit()["id"]
        api.emulator.fail_next(error="ion lost")
        failed = api.submit()["id"]
        api.emulator.ready_delay = 30.0
        waiting = api.submit()["id"]
        api.emulator.ready_delay, api.emulator.run_delay = 0.0, 30.0
        running, canceled = api.submit()["id"], api.submit()["id"]
        api("PUT", f"/jobs/{canceled}/status/cancel")
        assert [api("GET", f"/jobs/{j}").json()["status"] for j in (done, failed, waiting, running, canceled)] == [
            "completed", "failed", "ready", "started", "canceled"]
        assert api.emulator.active_job_ids() == [waiting, running]

    def test_failed_job_has_failure_and_stays_failed_on_cancel(self, api):
        api.emulator.fail_next(error="ion lost", code="QPUError")
        job_id = api.submit()["id"]
        record = api("GET", f"/jobs/{job_id}").json()
        assert record["status"] == "failed"
        assert record["failure"] == {"code": "QPUError", "error": "ion lost"}
        assert record["results"] is None
        assert api("PUT", f"/jobs/{job_id}/status/cancel").json()["status"] == "failed"

    def test_faults_match_target_and_name_and_run_out(self, api):
        api.emulator.fail_next(2, target="qpu.aria-1")
        api.emulator.hang_next(name="stuck")
        statuses = [
            api("GET", f"/jobs/{api.submit(**fields)['id']}").json()["status"]
            for fields in [
                {},
                {"backend": "qpu.aria-1"},
                {"name": "stuck"},
                {"backend": "qpu.aria-1"},
                {"backend": "qpu.aria-1"},
                {"name": "stuck"},
            ]
        ]
        assert statuses == ["completed", "failed", "started", "failed", "completed", "completed"]

    def test_server_side_cancel(self, api):
        api.emulator.run_delay = 60
        job_id = api.submit()["id"]
        api.emulator.cancel_job(job_id)
        assert api("GET", f"/jobs/{job_id}").json()["status"] == "canceled"

    def test_dry_run_completes_without_results(self, api):
        job_id = api.submit(dry_run=True)["id"]
        record = api("GET", f"/jobs/{job_id}").json()
        assert record["status"] == "completed" and record["dry_run"] is True
        assert record["results"] is None
        assert api("GET", f"/jobs/{job_id}/results/probabilities").status_code == 404

    def test_multi_circuit_job(self, api):
        body = {
            "backend": "simulator",
            "type": "ionq.multi-circuit.v1",
            "shots": 10,
            "input": {
                "qubits": 2,
                "circuits": [
                    {"name": "a", "circuit": BELL},
                    {"name": "b", "circuit": [{"gate": "x", "target": 0}]},
                ],
            },
        }
        job_id = api("POST", "/jobs", json=body).json()["id"]
        record = api("GET", f"/jobs/{job_id}").json()
        children = record["child_job_ids"]
        assert len(children) == 2 and record["stats"]["circuits"] == 2
        aggregated = api("GET", f"/jobs/{job_id}/results/probabilities/aggregated").json()
        assert list(aggregated) == children
        assert aggregated[children[1]] == {"1": 1.0}
        child = api("GET", f"/jobs/{children[0]}").json()
        assert child["name"] == "a" and child["parent_job_id"] == job_id
        assert (
            api("GET", f"/jobs/{children[0]}/results/probabilities").json()
            == aggregated[children[0]]
        )
        assert job_id in api.emulator.job_ids() and children[0] not in api.emulator.job_ids()

    def test_listing_pages_newest_first_and_filters(self, api):
        ids = [api.submit(name=str(i))["id"] for i in range(5)]
        api("PUT", f"/jobs/{ids[1]}/status/cancel")
        first = api("GET", "/jobs", params={"limit": 2}).json()
        assert [j["id"] for j in first["jobs"]] == ids[:2:-1]
        second = api("GET", "/jobs", params={"limit": 2, "next": first["next"]}).json()
        third = api("GET", "/jobs", params={"limit": 2, "next": second["next"]}).json()
        assert [j["id"] for j in second["jobs"] + third["jobs"]] == [ids[2], ids[1], ids[0]]
        assert "next" not in third
        canceled = api("GET", "/jobs", params={"status": "canceled"}).json()["jobs"]
        assert [j["id"] for j in canceled] == [ids[1]]
        assert api("GET", "/jobs", params={"limit": 0}).status_code == 400
        assert api("GET", "/jobs", params={"next": "bogus"}).status_code == 400


class TestSampling:
    def test_qpu_reports_sampled_frequencies(self, api):
        job_id = api.submit(backend="qpu.aria-1", shots=1000)["id"]
        probs = api("GET", f"/jobs/{job_id}/results/probabilities").json()
        histogram = api("GET", f"/jobs/{job_id}/results/histogram").json()
        assert set(probs) == {"0", "3"}
        assert sum(histogram.values()) == 1000
        assert probs == {k: n / 1000 for k, n in histogram.items()}
        assert 400 < histogram["0"] < 600

    def test_sampling_replays_with_the_seed(self, api):
        def histogram():
            job_id = api.submit(backend="qpu.aria-1", shots=200)["id"]
            return api("GET", f"/jobs/{job_id}/results/histogram").json()

        first = histogram()
        api.emulator.reset()
        assert histogram() == first
        api.emulator.reset()
        api.emulator.seed = 99
        assert histogram() != first

    def test_noise_seed_pins_a_job(self, api):
        results = []
        for _ in range(2):
            job_id = api.submit(shots=300, noise={"model": "aria-1", "seed": 7})["id"]
            results.append(api("GET", f"/jobs/{job_id}/results/histogram").json())
        assert results[0] == results[1]

    def test_noise_model_mixes_in_other_outcomes(self, api):
        ghz = BELL + [{"gate": "cnot", "control": 1, "target": 2}] * 5
        job_id = api.submit(ghz, 3, shots=20000, noise={"model": "harmony"})["id"]
        probs = api("GET", f"/jobs/{job_id}/results/probabilities").json()
        assert sum(probs.values()) == pytest.approx(1.0)
        stray = sum(p for k, p in probs.items() if k not in ("0", "7"))
        assert 0 < stray < 0.2
        ideal = api.submit(ghz, 3, noise={"model": "ideal"})["id"]
        assert set(api("GET", f"/jobs/{ideal}/results/probabilities").json()) == {"0", "7"}


class TestFaultsAndLog:
    def test_rate_limit_then_success(self, api):
        api.emulator.rate_limit_next(2, retry_after=3)
        for _ in range(2):
            response = api("GET", "/backends")
            assert response.status_code == 429 and response.headers["Retry-After"] == "3"
            assert response.json()["statusCode"] == 429
        assert api("GET", "/backends").status_code == 200

    def test_rate_limit_filters_by_method(self, api):
        api.emulator.rate_limit_next(1, method="POST")
        assert api("GET", "/jobs").status_code == 200
        assert api("POST", "/jobs", json={}).status_code == 429
        assert api("POST", "/jobs", json={}).status_code == 400

    def test_slow_answers_trip_client_timeouts(self, api):
        api.emulator.request_delay = 0.3
        with pytest.raises(requests.exceptions.ReadTimeout):
            requests.get(f"{api.emulator.base_url()}/backends", timeout=0.05)
        api.emulator.request_delay = 0
        assert api("GET", "/backends").status_code == 200

    def test_log_keeps_requests_but_not_the_key(self, api):
        api.submit(name="logged")
        api("GET", "/jobs", key="bad")
        api("GET", "/jobs", key=None, headers={"Authorization": "test-key"})
        first, second, third = api.emulator.request_log
        assert (first.method, first.path, first.status) == ("POST", "/v0.4/jobs", 200)
        assert first.body["name"] == "logged"
        assert first.headers["Authorization"] == "apiKey <redacted>"
        assert (second.status, third.status) == (401, 401)
        assert third.headers["Authorization"] == "<redacted>"
        assert all(
            "test-key" not in str(r.headers) and "bad" not in str(r.headers)
            for r in api.emulator.request_log
        )
        api.emulator.clear_request_log()
        assert api.emulator.request_log == []

    def test_concurrent_submissions(self, api):
        with ThreadPoolExecutor(max_workers=8) as pool:
            ids = list(pool.map(lambda _: api.submit()["id"], range(40)))
        assert len(set(ids)) == 40
        assert sorted(api.emulator.job_ids()) == sorted(ids)

    def test_gauge_counts_requests_served_at_once(self, api):
        leftover = api.emulator.requests_in_flight  # requests earlier clients gave up on
        api.emulator.reset_peak_requests_in_flight()
        api.emulator.request_delay = 0.2
        with ThreadPoolExecutor(max_workers=6) as pool:
            list(pool.map(lambda _: api("GET", "/backends"), range(6)))
        assert 6 <= api.emulator.peak_requests_in_flight <= 6 + leftover
        api.emulator.request_delay = 0
        for _ in range(3):
            api("GET", "/backends")
        assert api.emulator.requests_in_flight <= leftover

    def test_reset_restores_initial_state(self, api):
        api.emulator.api_key = "other"
        api.emulator.fail_next(5)
        api.emulator.run_delay = 60
        assert api("GET", "/jobs", key="other").status_code == 200
        api.emulator.reset()
        assert api.emulator.api_key == "test-key"
        assert api.emulator.request_log == [] and api.emulator.job_ids() == []
        job_id = api.submit()["id"]
        assert api("GET", f"/jobs/{job_id}").json()["status"] == "completed"


class TestServerProcess:
    def test_context_manager_binds_loopback_and_stops(self):
        with IonQEmulator(api_key=["a", "b"]) as emu:
            assert emu.url.startswith("http://127.0.0.1:")
            assert (
                requests.get(
                    f"{emu.base_url('v0.3')}/jobs",
                    headers={"Authorization": "apiKey b"},
                    timeout=10,
                ).status_code
                == 200
            )
            url = emu.base_url()
        with pytest.raises(requests.exceptions.ConnectionError):
            requests.get(f"{url}/backends", timeout=2)

    def test_clients_queue_while_the_server_is_busy_accepting(self, monkeypatch):
        with IonQEmulator() as emu:
            server = emu._server
            held, release = threading.Event(), threading.Event()
            verify = server.verify_request

            def hold(request, address):
                held.set()
                release.wait(10)
                return verify(request, address)

            monkeypatch.setattr(server, "verify_request", hold)
            clients = [socket.create_connection(("127.0.0.1", emu.port), timeout=5)]
            try:
                assert held.wait(5)  # the accept loop now waits; new clients wait in the backlog
                for _ in range(40):
                    client = socket.socket()
                    client.settimeout(2)
                    clients.append(client)
                    client.connect(("127.0.0.1", emu.port))
            finally:
                release.set()
                for client in clients:
                    client.close()
            assert requests.get(f"{emu.base_url()}/backends", timeout=10).status_code == 200

    def test_command_line_prints_url_first(self):
        tools = os.path.dirname(os.path.dirname(os.path.abspath(sim.__file__)))
        env = {**os.environ, "PYTHONPATH": tools}
        proc = subprocess.Popen(
            [sys.executable, "-m", "ionq_emulator", "--port", "0", "--api-key", "cli-key"],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        try:
            line = []
            reader = threading.Thread(
                target=lambda: line.append(proc.stdout.readline()), daemon=True
            )
            reader.start()
            reader.join(timeout=30)
            assert line and line[0].startswith("http://127.0.0.1:")
            url = line[0].strip()
            ok = requests.get(
                f"{url}/v0.4/jobs", headers={"Authorization": "apiKey cli-key"}, timeout=10
            )
            bad = requests.get(
                f"{url}/v0.4/jobs", headers={"Authorization": "apiKey test-key"}, timeout=10
            )
            assert (ok.status_code, bad.status_code) == (200, 401)
        finally:
            proc.terminate()
            proc.wait(timeout=10)
        assert proc.returncode == 0


# ---------------------------------------------------------------------------
# cirq-ionq end to end
# ---------------------------------------------------------------------------


def cirq_bell(n=2):
    q = cirq.LineQubit.range(n)
    return cirq.Circuit(
        cirq.H(q[0]), *(cirq.CNOT(q[i], q[i + 1]) for i in range(n - 1)), cirq.measure(*q, key="m")
    )


class TestCirqClient:
    @pytest.mark.parametrize("target", ["simulator", "qpu.aria-1", "qpu"])
    @pytest.mark.parametrize("n", [2, 3])
    def test_bell_and_ghz_give_two_outcomes(self, ionq_cirq_service, target, n):
        result = ionq_cirq_service.run(cirq_bell(n), repetitions=400, target=target, seed=3)
        assert isinstance(result, cirq.Result)
        rows = {tuple(r) for r in result.measurements["m"]}
        assert rows == {(0,) * n, (1,) * n}
        assert len(result.measurements["m"]) == 400

    @pytest.mark.parametrize("target", ["simulator", "qpu.aria-1"])
    @pytest.mark.parametrize("flipped, expected", [(0, [1, 0]), (1, [0, 1])])
    def test_asymmetric_circuits_give_the_right_bits(
        self, ionq_cirq_service, target, flipped, expected
    ):
        q = cirq.LineQubit.range(2)
        circuit = cirq.Circuit(
            cirq.X(q[flipped]), cirq.measure(q[0], key="a"), cirq.measure(q[1], key="b")
        )
        result = ionq_cirq_service.run(circuit, repetitions=20, target=target)
        assert result.measurements["a"][:, 0].tolist() == [expected[0]] * 20
        assert result.measurements["b"][:, 0].tolist() == [expected[1]] * 20

    def test_create_job_returns_a_job_with_typed_results(self, ionq_cirq_service):
        job = ionq_cirq_service.create_job(
            cirq_bell(), repetitions=100, target="qpu.aria-1", name="j1"
        )
        assert isinstance(job, cirq_ionq.Job)
        assert job.status() == "completed" and job.name() == "j1" and job.target() == "qpu.aria-1"
        assert job.repetitions() == 100 and job.num_qubits() == 2
        result = job.results()
        assert isinstance(result, cirq_ionq.QPUResult)
        assert set(result.counts()) == {0, 3} and sum(result.counts().values()) == 100
        sim_result = ionq_cirq_service.create_job(cirq_bell(), target="simulator").results()
        assert isinstance(sim_result, cirq_ionq.SimulatorResult)
        assert sim_result.probabilities() == {0: pytest.approx(0.5), 3: pytest.approx(0.5)}

    def test_polling_until_completed(self, ionq_emulator, ionq_cirq_service):
        ionq_emulator.ready_delay, ionq_emulator.run_delay = 0.05, 0.05
        job = ionq_cirq_service.create_job(cirq_bell(), repetitions=10, target="simulator")
        result = job.results(polling_seconds=0.02)
        assert job.status() == "completed"
        assert result.probabilities() == {0: pytest.approx(0.5), 3: pytest.approx(0.5)}

    @pytest.mark.parametrize(
        "gateset, target",
        [
            (cirq_ionq.AriaNativeGateset, "qpu.aria-1"),
            (cirq_ionq.AriaNativeGateset, "simulator"),
            (cirq_ionq.ForteNativeGateset, "qpu.forte-1"),
        ],
    )
    def test_native_circuits(self, ionq_emulator, ionq_cirq_service, gateset, target):
        native = cirq.optimize_for_target_gateset(cirq_bell(3), gateset=gateset())
        result = ionq_cirq_service.run(native, repetitions=200, target=target, seed=1)
        assert {tuple(r) for r in result.measurements["m"]} == {(0, 0, 0), (1, 1, 1)}
        sent = ionq_emulator.request_log[0].body["input"]
        assert sent["gateset"] == "native"
        assert {g["gate"] for g in sent["circuit"]} <= {"gpi", "gpi2", "ms", "zz"}

    def test_hand_written_native_gates(self, ionq_cirq_service):
        q = cirq.LineQubit.range(2)
        circuit = cirq.Circuit(
            cirq_ionq.GPIGate(phi=0.2).on(q[1]),
            cirq_ionq.MSGate(phi0=0, phi1=0).on(q[0], q[1]),
            cirq.measure(*q, key="m"),
        )
        result = ionq_cirq_service.create_job(circuit, target="simulator").results()
        # GPI flips qubit 1 (|01> big-endian), the MS then spreads it onto |10>.
        assert result.probabilities() == {1: pytest.approx(0.5), 2: pytest.approx(0.5)}

    @pytest.mark.parametrize(
        "ops, target",
        [
            (lambda q: [cirq.H(q[0]), cirq_ionq.GPIGate(phi=0.1).on(q[1])], "simulator"),
            (lambda q: [cirq_ionq.ZZGate(theta=0.25).on(q[0], q[1])], "qpu.aria-1"),
        ],
        ids=["mixed-gatesets", "zz-on-aria"],
    )
    def test_rejected_circuits_raise_the_client_error(self, ionq_cirq_service, ops, target):
        q = cirq.LineQubit.range(2)
        circuit = cirq.Circuit(*ops(q), cirq.measure(*q, key="m"))
        with pytest.raises(cirq_ionq.IonQException) as info:
            ionq_cirq_service.create_job(circuit, target=target)
        assert info.value.status_code == 400

    def test_failed_job_raises_with_the_error_text(self, ionq_emulator, ionq_cirq_service):
        ionq_emulator.fail_next(error="trap heated up")
        with pytest.raises(RuntimeError, match="trap heated up"):
            ionq_cirq_service.run(cirq_bell(), repetitions=10, target="simulator")

    def test_canceled_job(self, ionq_emulator, ionq_cirq_service):
        ionq_emulator.hang_next(2)
        job = ionq_cirq_service.create_job(cirq_bell(), target="simulator")
        job.cancel()
        assert job.status() == "canceled"
        with pytest.raises(RuntimeError, match="canceled"):
            job.results()
        # Canceled on the server side, seen by the client's next poll.
        other = ionq_cirq_service.create_job(cirq_bell(), target="simulator")
        ionq_emulator.cancel_job(other.job_id())
        with pytest.raises(RuntimeError, match="canceled"):
            other.results(polling_seconds=0.01)

    def test_hanging_job_times_out(self, ionq_emulator, ionq_cirq_service):
        ionq_emulator.hang_next()
        job = ionq_cirq_service.create_job(cirq_bell(), target="simulator")
        with pytest.raises(TimeoutError):
            job.results(timeout_seconds=0.1, polling_seconds=0.02)

    def test_delete_and_unknown_job(self, ionq_cirq_service):
        job = ionq_cirq_service.create_job(cirq_bell(), target="simulator")
        job.delete()
        with pytest.raises(cirq_ionq.IonQNotFoundException):
            ionq_cirq_service.get_job(job.job_id())

    def test_list_jobs_pages_and_filters(self, ionq_emulator, ionq_cirq_service):
        jobs = [
            ionq_cirq_service.create_job(cirq_bell(), target="simulator", name=str(i))
            for i in range(5)
        ]
        jobs[0].cancel()
        ionq_emulator.clear_request_log()
        listed = ionq_cirq_service.list_jobs(limit=3, batch_size=2)
        assert [j.job_id() for j in listed] == [j.job_id() for j in jobs[:1:-1]]
        pages = [r for r in ionq_emulator.request_log if r.path == "/v0.4/jobs"]
        assert len(pages) == 2 and "next" in pages[1].query
        canceled = ionq_cirq_service.list_jobs(status="canceled")
        assert [j.job_id() for j in canceled] == [jobs[0].job_id()]

    def test_batch_run_keeps_circuit_order(self, ionq_cirq_service):
        q = cirq.LineQubit.range(2)
        flip = cirq.Circuit(cirq.X(q[1]), cirq.measure(*q, key="m"))
        results = ionq_cirq_service.run_batch(
            [cirq_bell(), flip], repetitions=50, target="qpu.aria-1"
        )
        assert {tuple(r) for r in results[0].measurements["m"]} == {(0, 0), (1, 1)}
        assert {tuple(r) for r in results[1].measurements["m"]} == {(0, 1)}

    def test_wrong_key_is_the_clients_auth_error(self, ionq_emulator):
        service = cirq_service(ionq_emulator, api_key="not-the-key")
        with pytest.raises(cirq_ionq.IonQException, match="Not authorized") as info:
            service.run(cirq_bell(), repetitions=10, target="simulator")
        assert info.value.status_code == 401

    def test_rate_limit_is_retried(self, ionq_emulator, ionq_cirq_service):
        ionq_emulator.rate_limit_next(2, retry_after=0)
        result = ionq_cirq_service.run(cirq_bell(), repetitions=10, target="simulator")
        assert len(result.measurements["m"]) == 10
        assert [r.status for r in ionq_emulator.request_log[:3]] == [429, 429, 200]

    def test_rate_limit_exhaustion(self, ionq_emulator):
        service = cirq_service(ionq_emulator, max_retry_seconds=0)
        ionq_emulator.rate_limit_next(50, retry_after=0)
        with pytest.raises(TimeoutError, match="maximum number of retries"):
            service.create_job(cirq_bell(), target="simulator")
        assert ionq_emulator.job_ids() == []


# ---------------------------------------------------------------------------
# qiskit-ionq end to end
# ---------------------------------------------------------------------------


def qiskit_ghz(n=2):
    qc = QuantumCircuit(n, n)
    qc.h(0)
    for i in range(n - 1):
        qc.cx(i, i + 1)
    qc.measure(range(n), range(n))
    return qc


def qiskit_flip(qubit):
    qc = QuantumCircuit(2, 2)
    qc.x(qubit)
    qc.measure([0, 1], [0, 1])
    return qc


class TestQiskitClient:
    @pytest.mark.parametrize(
        "name, qubits", [("simulator", 29), ("qpu.aria-1", 25), ("qpu.forte-1", 36)]
    )
    def test_backend_size_comes_from_the_emulator(self, ionq_qiskit_provider, name, qubits):
        assert ionq_qiskit_provider.get_backend(name).num_qubits == qubits

    @pytest.mark.parametrize("backend", ["simulator", "qpu.aria-1"])
    @pytest.mark.parametrize("n", [2, 3])
    def test_bell_and_ghz_give_two_outcomes(self, ionq_qiskit_provider, backend, n):
        job = ionq_qiskit_provider.get_backend(backend).run(qiskit_ghz(n), shots=300)
        counts = job.result().get_counts()
        assert set(counts) == {"0" * n, "1" * n}
        assert sum(counts.values()) == 300

    @pytest.mark.parametrize("backend", ["simulator", "qpu.aria-1"])
    @pytest.mark.parametrize("qubit, bits", [(0, "01"), (1, "10")])
    def test_asymmetric_circuits_give_the_right_bits(
        self, ionq_qiskit_provider, backend, qubit, bits
    ):
        job = ionq_qiskit_provider.get_backend(backend).run(qiskit_flip(qubit), shots=50)
        assert job.get_counts() == {bits: 50}

    def test_per_shot_memory(self, ionq_qiskit_provider):
        job = ionq_qiskit_provider.get_backend("qpu.aria-1").run(
            qiskit_flip(0), shots=8, memory=True
        )
        assert job.get_memory() == ["01"] * 8

    def test_simulator_noise_model(self, ionq_emulator, ionq_qiskit_provider):
        backend = ionq_qiskit_provider.get_backend("simulator")
        counts = backend.run(qiskit_ghz(), shots=4000, noise_model="harmony").get_counts()
        assert sum(counts.values()) == 4000
        assert set(counts) == {"00", "01", "10", "11"}
        assert counts["00"] + counts["11"] > 0.9 * 4000
        posted = next(r.body for r in ionq_emulator.request_log if r.method == "POST")
        assert posted["noise"]["model"] == "harmony"

    def test_backend_status_and_calibration(self, ionq_qiskit_provider):
        qpu = ionq_qiskit_provider.get_backend("qpu.forte-1")
        assert qpu.status() is True
        assert qpu.calibration().qubits == 36
        assert ionq_qiskit_provider.get_backend("simulator").calibration() is None

    def test_simulator_probabilities_are_exact(self, ionq_qiskit_provider):
        job = ionq_qiskit_provider.get_backend("simulator").run(qiskit_ghz(), shots=100)
        assert job.get_probabilities() == {"00": pytest.approx(0.5), "11": pytest.approx(0.5)}

    @pytest.mark.parametrize("backend", ["simulator", "qpu.aria-1"])
    def test_list_of_circuits_is_one_multi_circuit_job(
        self, ionq_emulator, ionq_qiskit_provider, backend
    ):
        job = ionq_qiskit_provider.get_backend(backend).run(
            [qiskit_ghz(), qiskit_flip(1)], shots=64
        )
        counts = job.result().get_counts()
        assert set(counts[0]) == {"00", "11"} and counts[1] == {"10": 64}
        posted = [r.body for r in ionq_emulator.request_log if r.method == "POST"]
        assert [b["type"] for b in posted] == ["ionq.multi-circuit.v1"]

    @pytest.mark.parametrize(
        "backend, two_qubit", [("qpu.aria-1", "ms"), ("qpu.forte-1", "zz"), ("simulator", "ms")]
    )
    def test_transpiled_native_circuits(
        self, ionq_emulator, ionq_qiskit_provider, backend, two_qubit
    ):
        native_backend = ionq_qiskit_provider.get_backend(backend, gateset="native")
        circuit = transpile(qiskit_ghz(3), backend=native_backend, optimization_level=1)
        counts = native_backend.run(circuit, shots=200).get_counts()
        assert set(counts) == {"000", "111"}
        sent = next(r.body for r in ionq_emulator.request_log if r.method == "POST")["input"]
        assert sent["gateset"] == "native"
        gates = {g["gate"] for g in sent["circuit"]}
        assert two_qubit in gates and gates <= {"gpi", "gpi2", two_qubit}

    def test_hand_written_native_gates(self, ionq_qiskit_provider):
        qc = QuantumCircuit(2, 2)
        qc.append(GPIGate(0.2), [1])
        qc.append(MSGate(0, 0), [0, 1])
        qc.measure([0, 1], [0, 1])
        job = ionq_qiskit_provider.get_backend("simulator", gateset="native").run(qc, shots=100)
        assert job.get_probabilities() == {"01": pytest.approx(0.5), "10": pytest.approx(0.5)}

    def test_status_mapping(self, ionq_emulator, ionq_qiskit_provider):
        backend = ionq_qiskit_provider.get_backend("simulator")
        ionq_emulator.ready_delay = 60
        queued = backend.run(qiskit_ghz(), shots=10)
        ionq_emulator.ready_delay, ionq_emulator.run_delay = 0, 60
        running = backend.run(qiskit_ghz(), shots=10)
        assert queued.status() is JobStatus.QUEUED
        assert running.status() is JobStatus.RUNNING
        running.cancel()
        assert running.status() is JobStatus.CANCELLED

    def test_result_waits_for_completion(self, ionq_emulator, ionq_qiskit_provider):
        ionq_emulator.ready_delay, ionq_emulator.run_delay = 0.05, 0.05
        job = ionq_qiskit_provider.get_backend("qpu.aria-1").run(qiskit_ghz(), shots=100)
        counts = job.result(wait=0.02).get_counts()
        assert set(counts) == {"00", "11"} and sum(counts.values()) == 100

    def test_retrieve_job_by_id(self, ionq_qiskit_provider):
        backend = ionq_qiskit_provider.get_backend("qpu.aria-1")
        job_id = backend.run(qiskit_flip(0), shots=30).job_id()
        assert backend.retrieve_job(job_id).get_counts() == {"01": 30}

    def test_failed_job_raises_the_clients_failure(self, ionq_emulator, ionq_qiskit_provider):
        ionq_emulator.fail_next(error="laser unlocked", code="QPUError")
        job = ionq_qiskit_provider.get_backend("simulator").run(qiskit_ghz(), shots=10)
        with pytest.raises(qiskit_errors.IonQJobFailureError, match="QPUError: laser unlocked"):
            job.result()

    def test_canceled_job_raises_the_clients_state_error(self, ionq_emulator, ionq_qiskit_provider):
        ionq_emulator.hang_next()
        job = ionq_qiskit_provider.get_backend("simulator").run(qiskit_ghz(), shots=10)
        job.cancel()
        with pytest.raises(qiskit_errors.IonQJobStateError, match="canceled"):
            job.result()

    def test_hanging_job_times_out(self, ionq_emulator, ionq_qiskit_provider):
        ionq_emulator.hang_next()
        job = ionq_qiskit_provider.get_backend("simulator").run(qiskit_ghz(), shots=10)
        with pytest.raises(qiskit_errors.IonQJobTimeoutError):
            job.result(timeout=0.1, wait=0.02)

    def test_wrong_key_is_the_clients_api_error(self, ionq_emulator, monkeypatch):
        backend = qiskit_provider(ionq_emulator, monkeypatch, token="nope").get_backend("simulator")
        with pytest.raises(qiskit_errors.IonQAPIError) as info:
            backend.run(qiskit_ghz(), shots=10)
        assert info.value.status_code == 401 and info.value.error_type == "Unauthorized"
        assert info.value.message == "invalid API key"

    def test_rate_limited_submit_is_retried(self, ionq_emulator, ionq_qiskit_provider):
        backend = ionq_qiskit_provider.get_backend("qpu.aria-1")
        ionq_emulator.rate_limit_next(2, method="POST", retry_after=0)
        assert backend.run(qiskit_flip(1), shots=10).get_counts() == {"10": 10}
        assert [r.status for r in ionq_emulator.request_log if r.method == "POST"] == [
            429,
            429,
            200,
        ]

    def test_rate_limit_exhaustion(self, ionq_emulator, ionq_qiskit_provider):
        backend = ionq_qiskit_provider.get_backend("simulator")
        ionq_emulator.rate_limit_next(50, method="POST", retry_after=0)
        with pytest.raises(qiskit_errors.IonQRetriableError):
            backend.run(qiskit_ghz(), shots=10)
        posts = [r.status for r in ionq_emulator.request_log if r.method == "POST"]
        assert posts and set(posts) == {429}
        assert ionq_emulator.job_ids() == []
