"""The backend clients: the interface, the native simulator (against Cirq) and the IonQ client
(against the local IonQ emulator)."""

import asyncio

import numpy as np
import pytest

from lumenor.layers.quantum_core.harvoll import QuantumCircuit
from lumenor.runtime import fennick
from lumenor.runtime.fennick import BackendClient, IonQClient, SimulatorClient

from layer_circuits import cirq_expectations, layer_template, numpy_expectations

cirq = pytest.importorskip("cirq")


async def run(client, circuits, timeout=20.0):
    job = await client.submit_batch(circuits)
    async with asyncio.timeout(timeout):
        while (status := await client.get_status(job)) in ("running", "submitted"):
            await asyncio.sleep(0.005)
    return job, status


class TestInterface:
    def test_abstract_coroutine_operations(self):
        with pytest.raises(TypeError, match="abstract"):
            BackendClient()
        for name in ("submit_batch", "get_status", "get_results", "cancel_job"):
            assert asyncio.iscoroutinefunction(getattr(BackendClient, name))
        assert issubclass(SimulatorClient, BackendClient) and issubclass(IonQClient, BackendClient)

    def test_both_clients_build_offline_without_arguments(self):
        SimulatorClient()
        c = IonQClient()
        assert (c.api_key, c.target, c.shots, c.max_workers) == (None, "simulator", 1024, 10)


class TestSimulator:
    @pytest.mark.parametrize("n, pattern", [(1, "linear"), (2, "linear"), (4, "linear"), (7, "linear"),
                                            (5, "full"), (13, "full")])
    @pytest.mark.asyncio
    async def test_equals_cirq(self, n, pattern):
        t = layer_template(n, seed=n, pattern=pattern)
        rows = [t.bind_data(np.random.default_rng(k).normal(size=2 ** n)) for k in range(5)]
        client = SimulatorClient()
        job, status = await run(client, rows)
        assert status == "completed"
        results = await client.get_results(job)
        assert len(results) == 5
        for result, row in zip(results, rows):
            assert list(result) == ["expectations", "counts", "metadata"]
            assert result["counts"] == {} and result["metadata"] == {"backend": "simulator"}
            ref = cirq_expectations(row)
            assert list(result["expectations"]) == ["Z", "X", "Y"]
            for basis in "ZXY":
                np.testing.assert_allclose(result["expectations"][basis], ref[basis], atol=1e-10)

    @pytest.mark.parametrize("n, count", [(3, 4), (12, 6)])  # run at once, and on the worker threads
    @pytest.mark.asyncio
    async def test_results_read_again_are_the_same(self, n, count):
        t = layer_template(n, seed=2, pattern="full")
        rows = [t.bind_data(np.random.default_rng(k).normal(size=2 ** n)) for k in range(count)]
        client = SimulatorClient(max_threads=2)
        job, status = await run(client, rows)
        assert status == "completed"
        first, again = await client.get_results(job), await client.get_results(job)
        assert first == again and first is not again
        ref = cirq_expectations(rows[-1])
        for basis in "ZXY":
            np.testing.assert_allclose(again[-1]["expectations"][basis], ref[basis], atol=1e-9)

    @pytest.mark.asyncio
    async def test_rows_of_other_types_are_normalised(self):
        t = layer_template(3, bases=("Y", "Z"))
        rows = [t.bind_data([1, 2, 3, 4, 5, 6, 7, 8]), t.bind_data(np.arange(1, 9, dtype=np.float32) * 7),
                t.bind_data(np.arange(1, 9) * (1 + 1j))]
        client = SimulatorClient()
        job, _ = await run(client, rows)
        results = await client.get_results(job)
        for result, row in zip(results, rows):
            assert list(result["expectations"]) == ["Y", "Z"]
            ref = cirq_expectations(row)
            for basis in "YZ":
                np.testing.assert_allclose(result["expectations"][basis], ref[basis], atol=1e-6)

    @pytest.mark.asyncio
    async def test_without_encoding_the_state_starts_at_zero(self):
        c = QuantumCircuit(2, [{"type": "H", "qubit": 0}, {"type": "CNOT", "control": 0, "target": 1},
                               {"type": "RY", "qubit": 1, "param": "a"}], {"a": 0.3}, ["Z", "X"])
        client = SimulatorClient()
        job, _ = await run(client, [c])
        (result,) = await client.get_results(job)
        ref = cirq_expectations(c)
        np.testing.assert_allclose(result["expectations"]["Z"], ref["Z"], atol=1e-12)
        np.testing.assert_allclose(result["expectations"]["X"], ref["X"], atol=1e-12)

    @pytest.mark.asyncio
    async def test_one_large_row_equals_numpy(self):
        # Past the sizes whose states and CNOT tables stay in cache, on one thread and with the
        # state's passes split over several. The numpy reference agrees with Cirq on a small row.
        small = layer_template(4, seed=4, pattern="full").bind_data(np.arange(1.0, 17.0))
        for basis, values in numpy_expectations(small).items():
            np.testing.assert_allclose(values, cirq_expectations(small)[basis], atol=1e-12)
        t = layer_template(16, depth=1, seed=4, pattern="full")
        (row,) = rows = [t.bind_data(np.random.default_rng(9).normal(size=2 ** 16))]
        ref = numpy_expectations(row)
        for threads in (1, 3):
            client = SimulatorClient(max_threads=threads)
            job, status = await run(client, rows)
            assert status == "completed"
            (result,) = await client.get_results(job)
            for basis in "ZXY":
                np.testing.assert_allclose(result["expectations"][basis], ref[basis], atol=1e-9)

    @pytest.mark.asyncio
    async def test_large_states_run_in_the_background(self):
        t = layer_template(14, depth=1, extra=False)
        rows = [t.bind_data(np.random.default_rng(k).normal(size=2 ** 14)) for k in range(3)]
        client = SimulatorClient(max_threads=2)
        job = await client.submit_batch(rows)
        first = await client.get_status(job)
        assert first in ("running", "completed")
        job2, status = await run(client, rows)
        assert status == "completed"
        results = await client.get_results(job2)
        ref = cirq_expectations(rows[1])
        np.testing.assert_allclose(results[1]["expectations"]["X"], ref["X"], atol=1e-9)

    @pytest.mark.parametrize("circuit, reason", [
        (layer_template(2).bind_data(np.zeros(4)), "data row is all zeros"),
        (layer_template(2).bind_data(np.ones(3)), "data row has 3 entries, expected 4"),
        (layer_template(2).bind_data(np.array([1.0, np.nan, 0, 0])), "not finite"),
        (layer_template(2), 'without a bound "data" row'),
        (QuantumCircuit(1, [{"type": "SWAP", "qubit": 0}], {}, ["Z"]), "unknown gate type 'SWAP'"),
        (QuantumCircuit(1, [{"qubit": 0}], {}, ["Z"]), "unknown gate type"),
        (QuantumCircuit(1, [{"type": "H", "qubit": 0}], {}, ["Z", "W"]), "unknown measurement basis 'W'"),
        (QuantumCircuit(1, [{"type": "H", "qubit": 0}], {}, ["z"]), "unknown measurement basis 'z'"),
        (QuantumCircuit(2, [{"type": "H", "qubit": 2}], {}, ["Z"]), "qubit 2 out of range for 2 qubits"),
        (QuantumCircuit(2, [{"type": "CNOT", "control": 0}], {}, ["Z"]), 'gate without "target"'),
        (QuantumCircuit(1, [{"type": "RY", "qubit": 0, "param": "a"}], {"a": float("inf")}, ["Z"]), "not finite"),
        (QuantumCircuit(1, ["H"], {}, ["Z"]), "not a dictionary"),
        (QuantumCircuit(0, [], {}, ["Z"]), "n_qubits must be between 1 and"),
        ({"n_qubits": 1}, "is not a layer circuit"),
    ])
    @pytest.mark.asyncio
    async def test_a_bad_circuit_fails_its_job_with_the_reason(self, circuit, reason):
        client = SimulatorClient()
        good = layer_template(2).bind_data(np.ones(4))
        job, status = await run(client, [good, circuit])
        assert status == "failed"
        with pytest.raises(RuntimeError, match=rf"^Job {job} failed: Circuit 1: .*{reason}"):
            await client.get_results(job)

    @pytest.mark.parametrize("first", [True, False], ids=["first circuit", "after a row of its template"])
    @pytest.mark.parametrize("name", ["n_qubits", "gates", "measurement_bases", "parameters"])
    @pytest.mark.asyncio
    async def test_an_attribute_that_raises_passes_its_error_on(self, name, first):
        # Only AttributeError means that a circuit lacks an attribute (its job then fails).
        good = layer_template(2).bind_data(np.ones(4))

        def read(attr):
            def get(self):
                if attr == name:
                    raise RuntimeError(f"{attr} is unavailable")
                return getattr(good, attr)

            return property(get)

        row = type("Row", (), {a: read(a) for a in ("n_qubits", "gates", "measurement_bases", "parameters")})()
        with pytest.raises(RuntimeError, match=f"^{name} is unavailable$"):
            await SimulatorClient().submit_batch([row] if first else [good, row])

    @pytest.mark.asyncio
    async def test_unknown_jobs(self):
        client = SimulatorClient()
        assert await client.get_status("nope") == "not_found"
        with pytest.raises(ValueError, match="^Job nope not found$"):
            await client.get_results("nope")
        assert await client.cancel_job("nope") is None

    @pytest.mark.asyncio
    async def test_empty_batch(self):
        client = SimulatorClient()
        job, status = await run(client, [])
        assert status == "completed" and await client.get_results(job) == []

    def test_arguments(self):
        with pytest.raises(ValueError, match="max_threads must be at least 1"):
            SimulatorClient(max_threads=0)
        with pytest.raises(TypeError):
            SimulatorClient("x")

        async def main():
            with pytest.raises(TypeError, match="circuits"):
                await SimulatorClient().submit_batch((1, 2))
        asyncio.run(main())


class TestIonQClient:
    @pytest.mark.asyncio
    async def test_missing_key_fails_the_batch_naming_the_variable(self, monkeypatch, emulator_host):
        monkeypatch.delenv("IONQ_API_KEY", raising=False)
        client = IonQClient()
        with pytest.raises(RuntimeError, match="IONQ_API_KEY"):
            await client.submit_batch([layer_template(1).bind_data(np.ones(2))])
        assert emulator_host.request_log == []
        assert await client.get_status("x") == "not_found"

    @pytest.mark.asyncio
    async def test_key_from_the_environment_and_results_depend_on_the_row(self, monkeypatch, emulator_host):
        pytest.importorskip("cirq_ionq")
        monkeypatch.setenv("IONQ_API_KEY", emulator_host.api_key)
        client = IonQClient(shots=3000)
        t = layer_template(2, depth=1, extra=False)
        rows = [t.bind_data(np.array([1.0, 0, 0, 0])), t.bind_data(np.array([0, 0, 1.0, -1.0]))]
        job, status = await run(client, rows, timeout=60)
        assert status == "completed"
        results = await client.get_results(job)
        for result, row in zip(results, rows):
            ref = cirq_expectations(row)
            for basis in "ZXY":
                np.testing.assert_allclose(result["expectations"][basis], ref[basis], atol=0.12)
            assert result["metadata"]["backend"] == "ionq" and sum(result["counts"].values()) == 3000
        assert not np.allclose(results[0]["expectations"]["Z"], results[1]["expectations"]["Z"], atol=0.2)

    @pytest.mark.parametrize("kwargs, error", [
        (dict(shots=0), ValueError), (dict(max_workers=0), ValueError),
        (dict(api_key=3), TypeError), (dict(target=None), TypeError),
    ])
    def test_argument_errors(self, kwargs, error):
        with pytest.raises(error):
            IonQClient(**kwargs)


@pytest.mark.asyncio
async def test_rows_sharing_gates_but_not_angles_each_get_their_own():
    t = layer_template(3, seed=1)
    a = t.bind_data(np.arange(1.0, 9.0))
    b = t.bind_data(np.arange(1.0, 9.0))
    b.parameters = dict(b.parameters, theta_0_1_y=b.parameters["theta_0_1_y"] + 0.7)
    c = QuantumCircuit(3, list(t.gates), dict(a.parameters), ["X"])  # same gates, other bases
    client = SimulatorClient()
    job, _ = await run(client, [a, b, c, a])
    results = await client.get_results(job)
    for result, circuit in zip(results, [a, b, c, a]):
        ref = cirq_expectations(circuit)
        assert list(result["expectations"]) == circuit.measurement_bases
        for basis in circuit.measurement_bases:
            np.testing.assert_allclose(result["expectations"][basis], ref[basis], atol=1e-10)
    assert results[0]["expectations"]["Z"] != results[1]["expectations"]["Z"]


@pytest.mark.parametrize("n, threads", [(5, 1), (12, 1), (12, 3)])  # at once, one worker, several
@pytest.mark.asyncio
async def test_rows_of_one_template_alternating_angles(n, threads):
    # Rows bound from one template share their gates; a row whose angles differ from the
    # previous row's must not run with that row's gate matrices, on any thread.
    t = layer_template(n, seed=3, pattern="full")
    other = dict(t.parameters, theta_1_0_z=t.parameters["theta_1_0_z"] + 1.1, theta_0_2_y=-0.4)
    rows = []
    for k in range(8):
        row = t.bind_data(np.random.default_rng(k).normal(size=2 ** n))
        if k % 2:
            row.parameters = dict(other, data=row.parameters["data"])
        rows.append(row)
    client = SimulatorClient(max_threads=threads)
    job, status = await run(client, rows)
    assert status == "completed"
    results = await client.get_results(job)
    for result, row in zip(results, rows):
        ref = cirq_expectations(row)
        for basis in "ZXY":
            np.testing.assert_allclose(result["expectations"][basis], ref[basis], atol=1e-10)


@pytest.mark.asyncio
async def test_runs_mixing_real_and_complex_products():
    # One run of one-qubit gates: RZ before RY (a complex product), RY before RZ, a lone RZ,
    # Y after H, and Z before H (diagonal first), on five qubits between two CNOT runs.
    gates = [{"type": "H", "qubit": q} for q in range(5)]
    gates += [{"type": "CNOT", "control": 0, "target": 1}, {"type": "CNOT", "control": 1, "target": 2},
              {"type": "CNOT", "control": 3, "target": 4}]
    gates += [{"type": "RZ", "qubit": 0, "param": "a"}, {"type": "RY", "qubit": 0, "param": "b"},
              {"type": "RY", "qubit": 1, "param": "c"}, {"type": "RZ", "qubit": 1, "param": "a"},
              {"type": "RZ", "qubit": 2, "param": "b"},
              {"type": "H", "qubit": 3}, {"type": "Y", "qubit": 3},
              {"type": "Z", "qubit": 4}, {"type": "H", "qubit": 4}]
    gates += [{"type": "CNOT", "control": 4, "target": 0}]
    c = QuantumCircuit(5, gates, {"a": 0.9, "b": -1.3, "c": 2.2}, ["Z", "X", "Y"])
    client = SimulatorClient()
    job, _ = await run(client, [c, c])
    for result in await client.get_results(job):
        ref = cirq_expectations(c)
        for basis in "ZXY":
            np.testing.assert_allclose(result["expectations"][basis], ref[basis], atol=1e-12)
