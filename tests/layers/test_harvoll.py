"""The layer circuit: its record, structure hash, data binding and complete text form."""

import hashlib
import pickle

import numpy as np
import pytest

from lumenor.layers.quantum_core.harvoll import QuantumCircuit


def template(n=2, bases=("Z", "X", "Y")):
    gates = [{"type": "encoding", "method": "amplitude", "qubits": list(range(n))}]
    params = {}
    for i in range(n):
        for ax in "yz":
            name = f"theta_0_{i}_{ax}"
            params[name] = 0.1 * (i + 1)
            gates.append({"type": "R" + ax.upper(), "qubit": i, "param": name})
    gates += [{"type": "CNOT", "control": i, "target": i + 1} for i in range(n - 1)]
    return QuantumCircuit(n, gates, params, list(bases))


def raising_property(error):
    def read(self):
        raise error("keys unreadable")
    return property(read)


def python_text(c):
    """The same text form, written by Python itself (float repr is complete)."""
    def value(v):
        if isinstance(v, np.ndarray):
            dtype = "" if v.dtype == np.float64 else f", dtype={v.dtype}"
            # numpy writes float32 scalars in their shortest float32 digits
            elements = (str(x) if v.dtype == np.float32 else repr(float(x)) for x in v)
            return "array([" + ", ".join(elements) + "]" + dtype + ")"
        if isinstance(v, dict):
            return "{" + ", ".join(f"{value(k)}: {value(x)}" for k, x in v.items()) + "}"
        if isinstance(v, list):
            return "[" + ", ".join(value(x) for x in v) + "]"
        return repr(v)
    return (f"QuantumCircuit(n_qubits={value(c.n_qubits)}, gates={value(c.gates)}, "
            f"parameters={value(c.parameters)}, measurement_bases={value(c.measurement_bases)})")


class TestRecord:
    def test_fields_by_position_and_keyword(self):
        a = QuantumCircuit(2, [], {}, ["Z"])
        b = QuantumCircuit(n_qubits=2, gates=[], parameters={}, measurement_bases=["Z"])
        assert a == b and a.n_qubits == 2
        a.parameters = {"x": 1.0}
        assert a.parameters == {"x": 1.0}

    def test_every_field_is_required(self):
        with pytest.raises(TypeError, match="measurement_bases"):
            QuantumCircuit(2, [], {})

    def test_pickles(self):
        c = template().bind_data(np.arange(4.0))
        assert str(pickle.loads(pickle.dumps(c))) == str(c)


class TestHash:
    def test_structure_text(self):
        c = template(4)
        assert len(c.gates) == 12
        assert c.hash() == hashlib.md5(b"4_12_['Z', 'X', 'Y']").hexdigest()

    def test_only_structure_counts(self):
        a, b = template(), template()
        b.parameters = {k: v + 1 for k, v in a.parameters.items()}
        assert a.hash() == b.hash() == a.bind_data(np.ones(4)).hash()
        assert template(bases=("X", "Y", "Z")).hash() != a.hash()


class TestBindData:
    def test_copies_share_gates_and_bases(self):
        t = template()
        a, b = t.bind_data(np.ones(4)), t.bind_data(np.zeros(4))
        assert "data" not in t.parameters
        assert a.gates is not t.gates and all(x is y for x, y in zip(a.gates, t.gates))
        assert a.measurement_bases is t.measurement_bases
        assert list(a.parameters)[-1] == "data" and a.parameters["data"] is not b.parameters["data"]

    def test_rebinding_replaces_in_place(self):
        c = template().bind_data(1).bind_data(2)
        assert list(c.parameters).count("data") == 1 and c.parameters["data"] == 2
        d = QuantumCircuit(1, [], {"data": 0, "theta": 1.0}, ["Z"]).bind_data(5)
        assert list(d.parameters) == ["data", "theta"] and d.parameters["data"] == 5

    def test_parameters_must_be_a_mapping(self):
        with pytest.raises(TypeError, match="^argument after \\*\\* must be a mapping, not NoneType$"):
            QuantumCircuit(1, [], None, ["Z"]).bind_data(1)
        with pytest.raises(TypeError):
            QuantumCircuit(1, [], [1, 2], ["Z"]).bind_data(1)

    @pytest.mark.parametrize("keys,error,message", [
        (raising_property(AttributeError), TypeError, "^argument after \\*\\* must be a mapping, not Params$"),
        # Any other error of `keys` is the caller's, as `{**params}` gives it.
        (raising_property(RuntimeError), RuntimeError, "^keys unreadable$")])
    def test_parameters_whose_keys_raise(self, keys, error, message):
        params = type("Params", (), {"__getitem__": lambda self, k: 1.0, "keys": keys})()
        with pytest.raises(error, match=message):
            QuantumCircuit(1, [], params, ["Z"]).bind_data(2)


class TestTextForm:
    @pytest.mark.parametrize("row", [
        np.array([0.1, -2.5e-7, 1e16, 3.0]),
        np.array([1 / 3, 2 / 3, 0.0, -0.0]),
        np.array([0.1, 0.2, 0.3, 0.7], dtype=np.float32),
    ])
    def test_matches_python_written_form(self, row):
        c = template().bind_data(row)
        assert str(c) == repr(c) == python_text(c)

    def test_every_element_of_long_rows_counts(self):
        t = template(11)
        row = np.random.default_rng(0).normal(size=2048)
        text = str(t.bind_data(row))
        assert "..." not in text and text.count(",") > 2048
        for i in (0, 19, 1000, 2047):
            changed = row.copy()
            changed[i] = np.nextafter(changed[i], np.inf)
            assert str(t.bind_data(changed)) != text

    def test_float32_rows_are_complete(self):
        row = np.full(1024, 0.5, dtype=np.float32)
        other = row.copy()
        other[700] = np.nextafter(np.float32(0.5), np.float32(1))
        t = template(10)
        assert str(t.bind_data(row)) != str(t.bind_data(other))

    def test_ninth_decimal_of_an_angle_counts(self):
        a, b = template(), template()
        b.parameters = dict(a.parameters, theta_0_0_y=0.1 + 1e-9)
        assert str(a) != str(b)

    @pytest.mark.parametrize("data", [[0.5, 0.25], (1, 2.0), "text", None, 2**80,
                                      np.arange(4).reshape(2, 2), np.array([1 + 2j, 3j])])
    def test_other_values_are_written_in_full(self, data):
        text = str(template().bind_data(data))
        again = str(template().bind_data(data))
        assert text == again and "..." not in text

    def test_self_containing_list(self):
        gates = []
        gates.append(gates)
        assert "[[...]]" in str(QuantumCircuit(1, gates, {}, []))


def test_non_ascii_text_is_kept():
    c = QuantumCircuit(1, [{"type": "RY", "qubit": 0, "param": "θ_0"}], {"θ_0": 0.5, "naïve 'q'": 1.0}, ["Z"])
    assert str(c) == ("QuantumCircuit(n_qubits=1, gates=[{'type': 'RY', 'qubit': 0, 'param': 'θ_0'}], "
                      "parameters={'θ_0': 0.5, \"naïve 'q'\": 1.0}, measurement_bases=['Z'])")


# ---------------------------------------------------------------------------------------------
# The feature extractor

import asyncio
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "runtime"))
from layer_circuits import cirq_expectations  # noqa: E402
from layer_threads import refuses_closed_loop, run_in_thread  # noqa: E402

from lumenor.layers.quantum_core import QuantumFeatureExtractor  # noqa: E402

SYNC_MESSAGE = "Cannot use synchronous call in async context. Use 'await layer.call_async(inputs)' instead."


def sim(n=2, **kw):
    return QuantumFeatureExtractor(n, backend="simulator", **kw)


class TestConstruction:
    def test_defaults(self):
        q = QuantumFeatureExtractor(8)
        assert (q.depth, q.entanglement, q.measurement_bases, q.backend) == (3, "full", ["Z", "X", "Y"], "ionq")
        assert (q.output_dim, q.n_parameters, q.backend_instance) == (24, 48, None)
        names = list(q.parameters)
        assert len(names) == 48 and names[:3] == ["theta_0_0_y", "theta_0_0_z", "theta_0_1_y"]
        assert names[-1] == "theta_2_7_z"
        assert type(q.executor).__name__ == "AsyncQuantumExecutor"
        assert q.pqc.parameters is q.parameters and q.pqc.measurement_bases is q.measurement_bases

    def test_bases_list_is_kept_and_empty_replaced(self):
        bases = ["X", "Y", "Z"]
        q = sim(4, measurement_bases=bases)
        assert q.measurement_bases is bases and q.output_dim == 12
        assert sim(4, measurement_bases=[]).measurement_bases == ["Z", "X", "Y"]

    @pytest.mark.parametrize("pattern,pairs", [
        ("linear", [(0, 1), (1, 2)]), ("full", [(0, 1), (0, 2), (1, 2)]),
        ("circular", [(0, 1), (1, 2), (2, 0)]), ("Full", []), ("none", [])])
    def test_entanglement_patterns(self, pattern, pairs):
        q = sim(3, depth=2, entanglement=pattern)
        assert len(q.pqc.gates) == 1 + 2 * (6 + len(pairs))
        layer0 = q.pqc.gates[1:1 + 6 + len(pairs)]
        assert [(g["control"], g["target"]) for g in layer0 if g["type"] == "CNOT"] == pairs

    def test_one_qubit_ring_has_no_self_cnot(self):
        q = sim(1, depth=2, entanglement="circular")
        assert [g["type"] for g in q.pqc.gates] == ["encoding", "RY", "RZ", "RY", "RZ"]

    def test_small_template_exactly(self):
        q = sim(2, depth=1, entanglement="linear")
        assert q.pqc.gates == [
            {"type": "encoding", "method": "amplitude", "qubits": [0, 1]},
            {"type": "RY", "qubit": 0, "param": "theta_0_0_y"}, {"type": "RZ", "qubit": 0, "param": "theta_0_0_z"},
            {"type": "RY", "qubit": 1, "param": "theta_0_1_y"}, {"type": "RZ", "qubit": 1, "param": "theta_0_1_z"},
            {"type": "CNOT", "control": 0, "target": 1}]

    def test_depth_zero(self):
        q = sim(3, depth=0)
        assert len(q.pqc.gates) == 1 and q.n_parameters == 0 and q.parameters == {}

    def test_config_keys_in_order(self):
        q = sim(2, measurement_bases=["Y"])
        cfg = q.get_config()
        assert list(cfg) == ["n_qubits", "depth", "entanglement", "measurement_bases", "backend", "output_dim"]
        assert cfg["measurement_bases"] is q.measurement_bases and cfg["output_dim"] == 2

    def test_initial_angles_follow_numpy_global_stream(self):
        np.random.seed(7)
        q = sim(2, depth=2)
        np.random.seed(7)
        expected = [np.random.randn() * 0.1 for _ in range(8)]
        assert list(q.parameters.values()) == expected
        assert sim(2, depth=2).parameters != sim(2, depth=2).parameters

    @pytest.mark.parametrize("kwargs,name", [
        ({"n_qubits": True}, "n_qubits"), ({"n_qubits": 2.0}, "n_qubits"), ({"n_qubits": None}, "n_qubits"),
        ({"n_qubits": np.int64(2)}, "n_qubits"), ({"n_qubits": 2, "depth": False}, "depth"),
        ({"n_qubits": 2, "entanglement": None}, "entanglement"), ({"n_qubits": 2, "backend": 1}, "backend"),
        ({"n_qubits": 2, "measurement_bases": ("Z",)}, "measurement_bases")])
    def test_type_errors_name_the_argument(self, kwargs, name):
        with pytest.raises(TypeError, match=f"'{name}'"):
            QuantumFeatureExtractor(**kwargs)

    @pytest.mark.parametrize("kwargs,name", [({"n_qubits": -1}, "n_qubits"), ({"n_qubits": 2, "depth": -3}, "depth")])
    def test_negative_counts_refused(self, kwargs, name):
        with pytest.raises(ValueError, match=name):
            QuantumFeatureExtractor(backend="simulator", **kwargs)

    def test_executor_errors_propagate(self):
        with pytest.raises(ValueError, match="Unknown backend: nowhere"):
            QuantumFeatureExtractor(2, backend="nowhere")
        with pytest.raises(TypeError, match="bogus"):
            QuantumFeatureExtractor(2, backend="simulator", bogus=1)
        q = QuantumFeatureExtractor(2, backend="simulator", batch_size=7, cache_size=3)
        assert q.executor.batch_size == 7


class TestSetParameters:
    def test_vector_in_canonical_order(self):
        q = sim(2, depth=2)
        q.set_parameters(np.arange(10.0))
        assert list(q.parameters.items())[:3] == [("theta_0_0_y", 0.0), ("theta_0_0_z", 1.0), ("theta_0_1_y", 2.0)]
        assert len(q.parameters) == 8 and q.parameters["theta_1_1_z"] == 7.0
        assert q.pqc.parameters is q.parameters

    def test_short_vector_leaves_angles(self):
        q = sim(2, depth=2)
        before = dict(q.parameters)
        with pytest.raises(IndexError):
            q.set_parameters(np.arange(3.0))
        assert q.parameters == before and q.pqc.parameters is q.parameters

    def test_dict_is_shared_and_attribute_assignment_is_not(self):
        q = sim(1, depth=1)
        d = {"theta_0_0_y": 0.5, "theta_0_0_z": 0.0}
        q.set_parameters(d)
        assert q.parameters is d and q.pqc.parameters is d
        q.parameters = {"theta_0_0_y": 9.0}
        assert q.pqc.parameters is d


def exact_features(q, x):
    enc = q._encode_batch(x)
    rows = []
    for row in enc:
        ref = cirq_expectations(q.pqc.bind_data(row))
        rows.append(np.concatenate([ref[b] for b in q.measurement_bases]))
    return np.array(rows)


class TestPass:
    def test_encoding(self):
        q = sim(2)
        enc = q._encode_batch(np.array([[3.0, 4.0], [0.0, 0.0]]))
        np.testing.assert_allclose(enc, [[0.6, 0.8, 0, 0], [0, 0, 0, 0]], atol=1e-8)
        wide = np.arange(1.0, 7.0)[None, :]
        np.testing.assert_allclose(q._encode_batch(wide), wide[:, :4] / np.linalg.norm(wide), rtol=1e-7)

    @pytest.mark.parametrize("pattern", ["linear", "full", "circular", "none"])
    def test_features_are_exact_expectations(self, pattern):
        np.random.seed(3)
        q = sim(3, depth=2, entanglement=pattern)
        x = np.random.rand(4, 5) - 0.3
        f = q(x)
        assert f.dtype == np.float32 and f.shape == (4, 9)
        np.testing.assert_allclose(f, exact_features(q, x), atol=2e-6)
        assert not np.allclose(f[0], f[1], atol=1e-3)
        q.set_parameters(np.full(12, 0.7))
        g = q(x)
        np.testing.assert_allclose(g, exact_features(q, x), atol=2e-6)
        assert not np.allclose(f, g, atol=1e-3)

    def test_bases_order_and_training_flag(self):
        np.random.seed(4)
        q = sim(2, depth=1, measurement_bases=["Y", "Z"])
        x = np.random.rand(3, 4)
        f = q(x, training=True)
        np.testing.assert_allclose(f, exact_features(q, x), atol=2e-6)
        q.measurement_bases.reverse()
        g = q(x)
        np.testing.assert_allclose(g, np.concatenate([f[:, 2:], f[:, :2]], axis=1), atol=2e-6)

    def test_empty_batch(self):
        q = sim(2)
        f = q(np.zeros((0, 4)))
        assert f.dtype == np.float32 and f.shape == (0,)

    def test_substitute_executor_with_local_results(self):
        np.random.seed(5)
        q = sim(2)
        x = np.random.rand(3, 4)
        enc = q._encode_batch(x)
        state = np.random.get_state()
        local = q._execute_circuits_sync(enc)
        np.random.set_state(state)
        for row, res in zip(enc, local):
            for basis in ["Z", "X", "Y"]:
                np.testing.assert_allclose(res["expectations"][basis], np.tanh(row[:2] + 0.1 * np.random.randn(2)))
        assert local[0]["metadata"] == {"backend": "simulator"} and local[0]["counts"] == {}

        class Local:
            async def submit_batch(self, circuits):
                return local
        q.executor = Local()
        f = q(x)
        assert f.shape == (3, 6) and np.all(np.abs(f) <= 1)
        np.testing.assert_allclose(f[1], np.concatenate([local[1]["expectations"][b] for b in "ZXY"]), rtol=1e-6)

    def test_bad_results(self):
        q = sim(2)

        class Returns:
            def __init__(self, value):
                self.value = value

            async def submit_batch(self, circuits):
                return self.value
        q.executor = Returns(("a",))
        with pytest.raises(TypeError, match="list"):
            q(np.ones((1, 4)))
        q.executor = Returns([{"expectations": {"Z": [0, 0], "X": [0, 0]}}])
        with pytest.raises(KeyError, match="Y"):
            q(np.ones((1, 4)))
        with pytest.raises(TypeError):
            q._extract_features(("x",))

    def test_bad_inputs(self):
        q = sim(2)
        with pytest.raises(Exception):
            q(np.ones(4))
        with pytest.raises(Exception):
            q([[1.0, 2.0]])


class TestEventLoops:
    def test_thread_loop_created_once_and_reused(self):
        q = sim(2, depth=1)
        x = np.random.rand(2, 4)

        def body():
            with pytest.raises(RuntimeError):
                asyncio.get_event_loop_policy().get_event_loop()  # a new thread has none
            a = q(x)
            loop = asyncio.get_event_loop_policy().get_event_loop()
            b = q(x)
            assert asyncio.get_event_loop_policy().get_event_loop() is loop and not loop.is_closed()
            return a, b
        a, b = run_in_thread(body)
        np.testing.assert_allclose(a, b)

    def test_successive_threads(self):
        q = sim(2, depth=1)
        x = np.random.rand(2, 4)
        results = [run_in_thread(lambda: q(x)) for _ in range(3)]
        for r in results[1:]:
            np.testing.assert_allclose(r, results[0])

    def test_successive_asyncio_runs_and_gather(self):
        q = sim(2, depth=1)
        x = np.random.rand(3, 4)

        async def one():
            return await asyncio.wait_for(q.call_async(x), 10)

        async def two():
            return await asyncio.wait_for(asyncio.gather(q.call_async(x), q.call_async(x[:1] * 2)), 10)
        a = run_in_thread(lambda: asyncio.run(one()))
        b = run_in_thread(lambda: asyncio.run(one()))
        c, d = run_in_thread(lambda: asyncio.run(two()))
        np.testing.assert_allclose(a, b)
        np.testing.assert_allclose(c, a)
        assert d.shape == (1, 6)
        np.testing.assert_allclose(d, exact_features(q, x[:1] * 2), atol=2e-6)

    def test_refused_inside_running_loop(self):
        q = sim(2, depth=1)

        async def inner():
            loop = asyncio.get_running_loop()
            with pytest.raises(RuntimeError) as e:
                q(np.ones((1, 4)))
            assert str(e.value) == SYNC_MESSAGE
            return loop
        loop = run_in_thread(lambda: asyncio.run(inner()))
        assert loop.is_closed()

    def test_closed_loop_is_not_replaced(self):
        q = sim(2, depth=1)
        assert refuses_closed_loop(lambda: q(np.ones((1, 4))))


@pytest.fixture
def emulator_host(ionq_emulator, monkeypatch):
    monkeypatch.setenv("IONQ_REMOTE_HOST", ionq_emulator.url)
    monkeypatch.delenv("CIRQ_IONQ_REMOTE_HOST", raising=False)
    return ionq_emulator


def test_hardware_backend_end_to_end(emulator_host):
    pytest.importorskip("cirq_ionq")
    from lumenor.backends.brastel import IonQHardwareBackend

    backend = IonQHardwareBackend(emulator_host.api_key, poll_interval=0.02)
    q = QuantumFeatureExtractor(2, depth=1, entanglement="linear", backend_instance=backend)
    f = run_in_thread(lambda: asyncio.run(asyncio.wait_for(q.call_async(np.random.rand(2, 4)), 60)), 90)
    assert f.shape == (2, 6) and f.dtype == np.float32 and np.all(np.abs(f) <= 1)
