"""Calls whose own arguments change the containers a native loop is walking, from a `__repr__`,
an `__index__`, a `__hash__`, a `__float__`, a property or another thread, and single
inputs that once ended the process. Run as

    python reentrant_cases.py NAME...

each named case in turn, printing "ok NAME" after each; a case that the interpreter survives
prints its line, one that frees what a loop still reads ends the process. Run under
PYTHONMALLOC=debug, freed memory is overwritten at once, so such a read cannot go unnoticed."""

import asyncio
import sys
import threading
from pathlib import Path

import numpy as np

from lumenor.core import Gate, GateType, UnifiedCircuit

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def chain(n, width=3):
    c = UnifiedCircuit(width)
    for i in range(n):
        c.add_gate(GateType.RX, targets=[i % width], parameters={"angle": "t"})
    return c


# ---------------------------------------------------------------------------------------------
# The circuit model


@case
def repr_of_a_gate_that_empties_the_circuit():
    c = chain(20)

    class Emptying:
        def __repr__(self):
            c.gates.clear()
            return "Emptying()"

    c.gates.insert(1, Emptying())
    text = repr(c)
    assert text.startswith("UnifiedCircuit(n_qubits=3, gates=[Gate(") and "Emptying()" in text


class EmptyingIndex:
    """A qubit whose conversion empties the list it came from."""

    def __init__(self, value, holder):
        self.value, self.holder = value, holder

    def __index__(self):
        self.holder.clear()
        return self.value


@case
def add_gate_with_a_target_that_empties_the_targets():
    targets = []
    targets += [EmptyingIndex(0, targets), 1]
    gate = UnifiedCircuit(2).add_gate(GateType.CNOT, targets)
    assert gate.targets == [0, 1]


@case
def toffoli_gate_with_a_target_that_empties_the_targets():
    targets = []
    targets += [EmptyingIndex(0, targets), 1, 2]
    assert Gate(GateType.TOFFOLI, targets).targets == [0, 1, 2]


@case
def to_json_with_a_qubit_that_replaces_the_targets():
    c = UnifiedCircuit(3)
    g = c.add_gate(GateType.CNOT, targets=[0, 1])

    class Replacing:
        def __index__(self):
            g.targets = [2, 0]
            return 2

    g.targets.insert(0, Replacing())  # changed in place, so it is read as it stands
    assert '"targets":[2,0,1]' in c.to_json()


class EmptyingKey(str):
    """A parameter name whose hash empties the dictionary it is a key of."""

    holder = None

    def __hash__(self):
        if self.holder is not None:
            self.holder.clear()
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


def emptying_values(name="t", value=0.3):
    values = {}
    key = EmptyingKey(name)
    values[key] = float(value)
    key.holder = values
    return values


@case
def bind_parameters_with_a_key_that_empties_the_values():
    c = chain(4)
    bound = c.bind_parameters(emptying_values())
    assert [g.parameters["angle"] for g in bound.gates] == [0.3] * 4


def packed_hadamards(n, width=3):
    """A circuit holding n packed H gates on qubits 0, 1, 2, 0, ... (not read yet)."""
    import struct

    from lumenor.core.unified_circuit import _append_packed

    c = UnifiedCircuit(width)
    _append_packed(c, b"".join(struct.pack("<BBHiiid", list(GateType).index(GateType.H), 0, 0, q % width, 0, 0, 0.0)
                               for q in range(n)))
    return c


def read_while_made(c, action):
    """c.gates, with `action(c)` run once by a signal handler: the interruption checks that
    making the packed gates runs call it in the middle of the making."""
    import signal

    ran = []

    def handler(signum, frame):
        if not ran:
            ran.append(True)
            signal.setitimer(signal.ITIMER_REAL, 0)
            action(c)

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        return c.gates
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def hadamards_on(gates):
    return [g.targets[0] for g in gates] if all(g.gate_type == GateType.H for g in gates) else None


N_PACKED = 3 * 47_000  # past two interruption checks of the making


@case
def packed_gates_read_by_a_signal_handler_while_they_are_made():
    c = packed_hadamards(N_PACKED)
    inner = []
    gates = read_while_made(c, lambda c: inner.append((len(c.gates), c.depth, len(c.copy().gates))))
    assert inner == [(N_PACKED, N_PACKED // 3, N_PACKED)] and gates is c.gates
    assert hadamards_on(gates) == [q % 3 for q in range(N_PACKED)]


@case
def packed_gates_replaced_by_a_signal_handler_while_they_are_made():
    c = packed_hadamards(N_PACKED)
    gates = read_while_made(c, lambda c: setattr(c, "gates", [Gate(GateType.X, [2])]))
    assert gates is c.gates and [(g.gate_type, g.targets) for g in gates] == [(GateType.X, [2])] and c.depth == 1


@case
def packed_gates_added_to_by_a_signal_handler_while_they_are_made():
    import struct

    from lumenor.core.unified_circuit import _append_packed

    c = packed_hadamards(N_PACKED)
    three = b"".join(struct.pack("<BBHiiid", list(GateType).index(GateType.H), 0, 0, q, 0, 0, 0.0) for q in range(3))
    gates = read_while_made(c, lambda c: (_append_packed(c, three), c.add_gate(GateType.X, targets=[1])))
    assert gates is c.gates and len(gates) == N_PACKED + 4
    assert hadamards_on(gates[:N_PACKED + 3]) == [q % 3 for q in range(N_PACKED)] + [0, 1, 2]
    assert gates[-1].gate_type == GateType.X


@case
def packed_gates_interrupted_while_they_are_made():
    c = packed_hadamards(N_PACKED)

    def interrupt(c):
        raise KeyboardInterrupt

    try:
        read_while_made(c, interrupt)
    except KeyboardInterrupt:
        pass
    assert c.depth == N_PACKED // 3 and hadamards_on(c.gates) == [q % 3 for q in range(N_PACKED)]


@case
def lightning_execute_with_a_key_that_empties_the_values():
    from lumenor.backends.marbrel import LightningBackend

    c = chain(3, width=2)
    result = LightningBackend().execute(c, shots=10, parameters=emptying_values())
    assert result.total_shots == 10


@case
def qsim_execute_with_a_key_that_empties_the_values():
    from lumenor.backends.tellumar import QsimBackend

    c = chain(3, width=2)
    result = QsimBackend().execute(c, shots=10, parameters=emptying_values())
    assert result.total_shots == 10


@case
def lightning_batch_whose_parameters_list_empties():
    from lumenor.backends.marbrel import LightningBackend

    sets = []
    first = emptying_values()
    first_key = next(iter(first))
    sets += [first, {"t": 0.5}]
    first_key.holder = sets  # hashing the first set's name empties the list of sets
    results = LightningBackend().execute_batch([chain(2, width=2), chain(2, width=2)], shots=5, parameters=sets)
    assert [r.total_shots for r in results] == [5, 5]


# ---------------------------------------------------------------------------------------------
# The backend interface


@case
def quantum_circuit_add_gate_with_a_qubit_whose_comparison_empties_the_qubits():
    from lumenor.backends.korvain import GateType as KGateType, QuantumCircuit, QuantumGate

    qubits = []

    class Emptying(int):
        def __gt__(self, other):
            qubits.clear()
            return int.__gt__(self, other)

    qubits += [Emptying(1), Emptying(0), Emptying(2)]
    circuit = QuantumCircuit(3)
    circuit.add_gate(QuantumGate(KGateType.CNOT, qubits))
    assert len(circuit.gates) == 1


@case
def backend_manager_whose_registry_yields_lists():
    from lumenor.backends.lithmar import BackendManager, MockQuantumBackend

    class ListItems(dict):
        def items(self):
            return [[k, v] for k, v in dict.items(self)]

    manager = BackendManager()
    manager.register_backend("mock", MockQuantumBackend())
    manager._backends = ListItems(manager._backends)
    assert [b["name"] for b in manager.list_backends()] == ["mock"]


# ---------------------------------------------------------------------------------------------
# The runtime


@case
def simulator_submit_with_an_angle_that_empties_the_gates():
    from lumenor.layers.quantum_core.harvoll import QuantumCircuit
    from lumenor.runtime.fennick import SimulatorClient

    gates = [{"type": "RY", "qubit": 0, "param": "a"}] + [{"type": "H", "qubit": i % 2} for i in range(20)]
    c = QuantumCircuit(2, gates, {}, ["Z"])

    class Emptying:
        def __float__(self):
            c.gates.clear()
            return 0.25

    c.parameters["a"] = Emptying()

    async def main():
        client = SimulatorClient()
        job = await client.submit_batch([c])
        assert await client.get_status(job) == "completed"
        (result,) = await client.get_results(job)
        # RY(0.25) on qubit 0, then ten H on each qubit: the gates as submitted, not as emptied
        assert np.isclose(result["expectations"]["Z"][0], np.cos(0.25))

    asyncio.run(main())


@case
def adapter_results_whose_counts_empty_the_results():
    from lumenor.runtime.pelgrove import IonQBackendClientAdapter

    results = []

    class Result:
        total_shots = 4

        @property
        def counts(self):
            results.clear()
            return {"0": 4}

        metadata = {}

    results += [Result() for _ in range(6)]
    circuits = [object() for _ in range(6)]
    adapter = IonQBackendClientAdapter.__new__(IonQBackendClientAdapter)
    out = IonQBackendClientAdapter._format_results(adapter, results, circuits, None)
    assert len(out) == 6 and out[0]["expectations"]["Z"] == [1.0]


@case
def feature_extraction_with_a_value_that_empties_its_list():
    from lumenor.layers.quantum_core.harvoll import QuantumFeatureExtractor

    extractor = QuantumFeatureExtractor(2, depth=1, backend="simulator", measurement_bases=["Z"])
    values = []

    class Emptying:
        def __float__(self):
            values.clear()
            return 0.5

    values += [Emptying(), 0.25]
    features = extractor._extract_features([{"expectations": {"Z": values}}])
    assert features.tolist() == [[0.5, 0.25]]


@case
def two_threads_cancel_one_running_job():
    from lumenor.runtime.fennick import SimulatorClient

    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "runtime"))
    from layer_circuits import layer_template

    t = layer_template(16, depth=2, extra=False)
    rows = [t.bind_data(np.random.default_rng(k).normal(size=2 ** 16)) for k in range(8)]
    client = SimulatorClient(max_threads=1)
    job = asyncio.run(client.submit_batch(rows))
    errors = []

    def cancel():
        try:
            asyncio.run(client.cancel_job(job))
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=cancel) for _ in range(2)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=60)
    assert not any(th.is_alive() for th in threads), "a cancel_job call never returned"
    assert not errors, errors
    assert asyncio.run(client.get_status(job)) == "cancelled"


@case
def native_gate_compiler_with_a_bytes_gate_name():
    from lumenor.ml.mervish import IonQNativeGateCompiler

    IonQNativeGateCompiler()._decompose_gate({"gate": "q" * 1000, "target": 0})
    out = IonQNativeGateCompiler()._decompose_gate({"gate": b"h", "target": 0})
    assert out.native_gates == [{"gate": b"h", "target": 0}]  # passed through as unsupported


# ---------------------------------------------------------------------------------------------
# One circuit model instance shared by threads


def run_threads(workers, seconds=1.5):
    stop = threading.Event()
    errors = []

    def loop(work):
        try:
            while not stop.is_set():
                work()
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)
            stop.set()

    threads = [threading.Thread(target=loop, args=(w,)) for w in workers]
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for th in threads:
            th.start()
        stop.wait(seconds)
        stop.set()
        for th in threads:
            th.join()
    finally:
        sys.setswitchinterval(previous)
    assert not errors, errors


@case
def threads_bind_repr_and_copy_one_circuit():
    from lumenor.core import Parameter

    # A Parameter's repr is Python code: another thread runs while the gates are written.
    c = UnifiedCircuit(3)
    c.parameters["t"] = Parameter("t", 0.1, True)

    def refill():
        p = Parameter("t", 0.1, True)
        while len(c.gates) < 30:
            c.add_gate(GateType.RX, targets=[len(c.gates) % 3], parameters={"angle": p})
        del c.gates[5:]
        c.parameters = {"t": p}

    refill()
    run_threads([
        lambda: c.bind_parameters({"t": 0.3}),
        lambda: c.bind_parameters({"t": 0.3}),
        lambda: repr(c),
        lambda: c.copy(),
        lambda: c.to_json(),
        refill,
    ])


@case
def threads_add_gates_and_truncate_one_circuit():
    c = chain(10)

    def truncate():
        del c.gates[5:]

    def replace():
        c.gates = list(c.gates)

    run_threads([
        lambda: c.add_gate(GateType.H, targets=[0]),
        lambda: c.add_gate(GateType.CNOT, targets=[0, 1]),
        truncate,
        replace,
        lambda: repr(c),
        lambda: (c.depth, c.n_parameters, c.copy()),
    ])


if __name__ == "__main__":
    for name in sys.argv[1:]:
        CASES[name]()
        print("ok", name, flush=True)
