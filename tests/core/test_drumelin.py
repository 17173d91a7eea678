"""The circuit optimiser: strategies, passes, metrics and UnifiedCircuit.optimize."""

import dataclasses
import random

import cirq
import numpy as np
import pytest

import lumenor.core
from lumenor.core import Gate, GateType, Parameter, UnifiedCircuit
from lumenor.core import drumelin
from lumenor.core.drumelin import CircuitOptimizer, OptimizationMetrics

STRATEGIES = ["none", "basic", "aggressive", "ionq_native", "depth", "gate_count"]
PASSES = ["_basic_optimization", "_aggressive_optimization", "_ionq_native_optimization",
          "_depth_optimization", "_gate_count_optimization", "_apply_gate_patterns",
          "_commute_gates", "_parallelize_gates"]
ROTATIONS = {"RX", "RY", "RZ"}


# --- building and reading circuits ---------------------------------------------------------

def g(kind, *qubits, angle=None, controls=None, **params):
    """A gate written as in the tables: g("RZ", 0, angle=0.5), g("CNOT", 0, 1)."""
    if angle is not None:
        params["angle"] = angle
    return Gate(GateType[kind], targets=list(qubits), controls=controls, parameters=params or None)


def circ(n, *gates, parameters=None):
    c = UnifiedCircuit(n)
    c.gates = list(gates)
    if parameters:
        c.parameters = parameters
    return c


def text(gate):
    """H(0), CNOT(0,1), RZ(0)(0.75), X(0)[c=1]: the gate in the tables' notation."""
    s = f"{gate.gate_type.name}({','.join(map(str, gate.targets))})"
    if gate.gate_type.name in ROTATIONS and "angle" in gate.parameters:
        s += f"({gate.parameters['angle']!r})"
    if gate.controls:
        s += f"[c={','.join(map(str, gate.controls))}]"
    return s


def texts(c):
    return [text(x) for x in c.gates]


# --- a reference unitary, numpy only --------------------------------------------------------

S2 = 1 / np.sqrt(2)
FIXED = {
    "H": np.array([[S2, S2], [S2, -S2]]),
    "X": np.array([[0, 1], [1, 0]]),
    "Y": np.array([[0, -1j], [1j, 0]]),
    "Z": np.diag([1, -1]),
    "S": np.diag([1, 1j]),
    "T": np.diag([1, np.exp(1j * np.pi / 4)]),
    "CNOT": np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]]),
    "CZ": np.diag([1, 1, 1, -1]),
    "SWAP": np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]]),
}


def matrix(kind, angle=0.0):
    if kind in FIXED:
        return FIXED[kind].astype(complex)
    c, s = np.cos(angle / 2), np.sin(angle / 2)
    return {
        "RX": np.array([[c, -1j * s], [-1j * s, c]]),
        "RY": np.array([[c, -s], [s, c]], dtype=complex),
        "RZ": np.diag([np.exp(-1j * angle / 2), np.exp(1j * angle / 2)]),
    }[kind]


def unitary(c):
    """The circuit's unitary, qubit 0 the most significant; `controls` condition the gate."""
    n = c.n_qubits
    u = np.eye(2 ** n, dtype=complex).reshape([2] * n + [2 ** n])
    for gate in c.gates:
        kind = gate.gate_type.name
        m = matrix(kind, gate.parameters.get("angle", 0.0))
        controls = list(gate.controls)
        if controls:
            full = np.eye(2 ** len(controls) * len(m), dtype=complex)
            full[-len(m):, -len(m):] = m
            m = full
        qubits = controls + list(gate.targets)
        k = len(qubits)
        u = np.tensordot(m.reshape([2] * (2 * k)), u, axes=(list(range(k, 2 * k)), qubits))
        u = np.moveaxis(u, list(range(k)), qubits)
    return u.reshape(2 ** n, 2 ** n)


def assert_same_up_to_phase(a, b):
    i = np.unravel_index(np.argmax(np.abs(b)), b.shape)
    phase = a[i] / b[i]
    assert abs(abs(phase) - 1) < 1e-9
    np.testing.assert_allclose(a, phase * b, atol=1e-9)


def assert_computes_the_same(before, after):
    assert after.n_qubits == before.n_qubits
    assert_same_up_to_phase(unitary(after), unitary(before))


# --- random circuits with planted cancellations ----------------------------------------------

ONE_QUBIT = ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ"]
TWO_QUBIT = ["CNOT", "CZ", "SWAP"]


def random_gate(rnd, n):
    kind = rnd.choice(ONE_QUBIT + TWO_QUBIT if n > 1 else ONE_QUBIT)
    qubits = rnd.sample(range(n), 2 if kind in TWO_QUBIT else 1)
    controls = None
    rest = [q for q in range(n) if q not in qubits]
    if rest and rnd.random() < 0.15:
        controls = rnd.sample(rest, 1)
    angle = rnd.choice([rnd.uniform(-4, 4), 0.5, -0.5]) if kind in ROTATIONS else None
    return g(kind, *qubits, angle=angle, controls=controls)


def planted(rnd, n, length):
    """Random gates with cancelling pairs, mergeable rotations, H-CNOT-H runs and pairs split
    by gates on other qubits planted among them; some twins differ only in their controls."""
    gates = []
    while len(gates) < length:
        x = random_gate(rnd, n)
        roll = rnd.random()
        if roll < 0.3:  # a twin right after: cancels or merges (or differs in its controls)
            twin = Gate(x.gate_type, targets=list(x.targets), parameters=dict(x.parameters) or None,
                        controls=list(x.controls) if rnd.random() < 0.8 else None)
            gates += [x, twin]
        elif roll < 0.45 and n > 1:  # twins split by gates elsewhere or by diagonal gates
            others = [q for q in range(n) if q not in x.qubits]
            between = [random_gate(rnd, 1) for _ in range(rnd.randint(1, 2))]
            if others:
                between = [Gate(b.gate_type, targets=[rnd.choice(others)], parameters=dict(b.parameters) or None)
                           for b in between]
            gates += [x, *between, Gate(x.gate_type, targets=list(x.targets),
                                        parameters=dict(x.parameters) or None, controls=x.controls or None)]
        elif roll < 0.55 and n > 1:
            c, t = rnd.sample(range(n), 2)
            h_target = t if rnd.random() < 0.8 else c
            cnot_controls = None
            if rnd.random() < 0.2 and n > 2:
                cnot_controls = [rnd.choice([q for q in range(n) if q not in (c, t)])]
            gates += [g("H", h_target), g("CNOT", c, t, controls=cnot_controls), g("H", h_target)]
        elif roll < 0.65:
            q = rnd.randrange(n)
            gates += [g("RZ", q, angle=rnd.uniform(-2, 2)), g(rnd.choice(["T", "S", "Z"]), q),
                      g("RZ", q, angle=rnd.uniform(-2, 2))]
        else:
            gates.append(x)
    return circ(n, *gates)


RANDOM_CASES = [(seed, 1 + seed % 5, 8 + 4 * (seed % 7)) for seed in range(30)]


def random_case_id(case):
    return f"seed{case[0]}-{case[1]}q-{case[2]}g"


@pytest.fixture
def opt():
    return CircuitOptimizer()


# =============================================================================================


class TestOptimizationMetrics:
    FIELDS = ["original_gate_count", "optimized_gate_count", "original_depth", "optimized_depth",
              "gates_removed", "gates_added"]

    def test_fields_in_order_all_required(self):
        assert [f.name for f in dataclasses.fields(OptimizationMetrics)] == self.FIELDS
        with pytest.raises(TypeError):
            OptimizationMetrics(1, 2, 3, 4, 5)

    def test_positional_keyword_and_equality(self):
        a = OptimizationMetrics(10, 7, 5, 4, 3, 0)
        b = OptimizationMetrics(**dict(zip(self.FIELDS, (10, 7, 5, 4, 3, 0))))
        assert a == b
        assert a != OptimizationMetrics(10, 7, 5, 4, 3, 1)

    @pytest.mark.parametrize("before, after, expected", [
        (10, 7, 30.0), (0, 0, 0.0), (0, 3, 0.0), (4, 5, -25.0), (3, 2, 100 * 1 / 3), (6, 1, 500 / 6),
        (10 ** 20 + 1, 1, 100 * 10 ** 20 / (10 ** 20 + 1)),
    ])
    def test_reduction_percents(self, before, after, expected):
        m = OptimizationMetrics(before, after, before, after, 0, 0)
        assert m.gate_reduction_percent == expected and type(m.gate_reduction_percent) is float
        assert m.depth_reduction_percent == expected

    def test_percents_are_read_only(self):
        with pytest.raises(AttributeError):
            OptimizationMetrics(1, 1, 1, 1, 0, 0).gate_reduction_percent = 5.0

    @pytest.mark.parametrize("values, lines", [
        ((10, 7, 5, 4, 3, 0), ["  Gates: 10 → 7 (30.0% reduction)", "  Depth: 5 → 4 (20.0% reduction)",
                               "  Changes: -3 gates, +0 gates"]),
        ((0, 0, 0, 0, 0, 0), ["  Gates: 0 → 0 (0.0% reduction)", "  Depth: 0 → 0 (0.0% reduction)",
                              "  Changes: -0 gates, +0 gates"]),
        ((4, 6, 4, 5, 0, 2), ["  Gates: 4 → 6 (-50.0% reduction)", "  Depth: 4 → 5 (-25.0% reduction)",
                              "  Changes: -0 gates, +2 gates"]),
        ((3, 2, 3, 3, 1, 0), ["  Gates: 3 → 2 (33.3% reduction)", "  Depth: 3 → 3 (0.0% reduction)",
                              "  Changes: -1 gates, +0 gates"]),
    ], ids=["spec-example", "empty", "grown", "rounded"])
    def test_text_form(self, values, lines):
        m = OptimizationMetrics(*values)
        assert str(m) == "\n".join(["OptimizationMetrics(", *lines, ")"])
        assert repr(m) == str(m)


class TestArgumentChecks:
    @pytest.mark.parametrize("kwargs, message", [
        ({"strategy": None}, "Argument 'strategy' has incorrect type (expected str, got NoneType)"),
        ({"strategy": 1}, "Argument 'strategy' has incorrect type (expected str, got int)"),
        ({"target_backend": 5}, "Argument 'target_backend' has incorrect type (expected str, got int)"),
        ({"target_backend": b"ionq"}, "Argument 'target_backend' has incorrect type (expected str, got bytes)"),
    ])
    def test_refused_everywhere(self, kwargs, message):
        c = circ(1, g("X", 0), g("X", 0))
        for call in (lambda: CircuitOptimizer(**kwargs), lambda: drumelin.optimize(c, **kwargs),
                     lambda: c.optimize(**kwargs)):
            with pytest.raises(TypeError) as info:
                call()
            assert str(info.value) == message
        assert len(c.gates) == 2

    def test_str_subclass_refused(self):
        class Name(str):
            pass
        with pytest.raises(TypeError, match="expected str, got Name"):
            CircuitOptimizer(Name("basic"))

    def test_defaults_and_fields(self):
        o = CircuitOptimizer()
        assert (o.strategy, o.target_backend, o.metrics, o.get_metrics()) == ("auto", None, None, None)
        assert CircuitOptimizer.__bases__ == (object,)
        o.optimize(circ(1, g("X", 0)))
        assert sorted(vars(o)) == ["metrics", "strategy", "target_backend"]
        o2 = CircuitOptimizer("depth", "ionq_qpu")
        assert (o2.strategy, o2.target_backend) == ("depth", "ionq_qpu")
        assert CircuitOptimizer(target_backend="x", strategy="basic").strategy == "basic"


class TestStrategyDispatch:
    def test_metrics_of_a_run(self, opt):
        c = circ(2, g("H", 0), g("X", 1), g("X", 1), g("CNOT", 0, 1))
        opt.strategy = "basic"
        result = opt.optimize(c)
        assert texts(result) == ["H(0)", "CNOT(0,1)"]
        assert opt.get_metrics() is opt.metrics
        assert opt.metrics == OptimizationMetrics(4, 2, 3, 2, 2, 0)

    def test_every_strategy_measures_and_keeps_input(self, opt):
        for strategy in STRATEGIES:
            c = circ(2, g("H", 1), g("CNOT", 0, 1), g("H", 1), g("RZ", 0, angle=0.5),
                     parameters={"theta": Parameter("theta", 0.1)})
            gates_before, params_before = list(c.gates), dict(c.parameters)
            opt.strategy = strategy
            result = opt.optimize(c)
            assert result is not c and c.gates == gates_before and c.parameters == params_before
            m = opt.get_metrics()
            assert (m.original_gate_count, m.optimized_gate_count) == (4, len(result.gates))
            assert (m.original_depth, m.optimized_depth) == (c.depth, result.depth)
            assert result.parameters == c.parameters and result.parameters is not c.parameters

    def test_none_is_an_independent_copy(self, opt):
        c = circ(2, g("X", 0), g("X", 0), g("RZ", 1, angle=0.3))
        opt.strategy = "none"
        result = opt.optimize(c)
        assert result is not c and texts(result) == texts(c)
        m = opt.get_metrics()
        assert (m.gates_removed, m.gates_added, m.gate_reduction_percent, m.depth_reduction_percent) == (0, 0, 0.0, 0.0)

    @pytest.mark.parametrize("strategy", STRATEGIES)
    def test_empty_circuit(self, opt, strategy):
        opt.strategy = strategy
        result = opt.optimize(UnifiedCircuit(3))
        assert result.gates == [] and result.n_qubits == 3
        m = opt.get_metrics()
        assert m == OptimizationMetrics(0, 0, 0, 0, 0, 0)
        assert str(m).split("\n")[1] == "  Gates: 0 → 0 (0.0% reduction)"

    @pytest.mark.parametrize("name", ["Basic", "AUTO", "fast", ""])
    def test_unknown_strategy(self, opt, name):
        c = circ(1, g("X", 0), g("X", 0))
        opt.strategy = "basic"
        opt.optimize(c)
        before = opt.get_metrics()
        opt.strategy = name
        with pytest.raises(ValueError) as info:
            opt.optimize(c)
        assert str(info.value) == f"Unknown optimization strategy: {name}"
        assert opt.get_metrics() is before and len(c.gates) == 2

    def test_unknown_strategy_from_module_function(self):
        with pytest.raises(ValueError, match="^Unknown optimization strategy: Basic$"):
            drumelin.optimize(UnifiedCircuit(1), "Basic")

    @staticmethod
    def unmeasurable():
        c = circ(2, g("X", 0))
        c.gates.append("not a gate")
        return c

    @staticmethod
    def out_of_range_cnot():
        cnot = g("CNOT", 0, 1)
        cnot.targets = [0, 5]
        return circ(2, g("H", 5), cnot, g("H", 5))

    @pytest.mark.parametrize("make, error, message", [
        (unmeasurable, TypeError, "expected a Gate, got str"),
        (out_of_range_cnot, ValueError, "Qubit 5 out of range for circuit with 2 qubits"),
    ], ids=["while-measuring", "while-rewriting"])
    def test_failure_keeps_metrics(self, opt, make, error, message):
        opt.optimize(circ(1, g("X", 0), g("X", 0)))
        before = opt.metrics
        opt.strategy = "aggressive"
        with pytest.raises(error) as info:
            opt.optimize(make.__func__())
        assert str(info.value) == message
        assert opt.metrics is before

    def test_each_call_replaces_metrics(self, opt):
        opt.optimize(circ(1, g("X", 0), g("X", 0)))
        first = opt.metrics
        opt.optimize(circ(1, g("X", 0)))
        assert opt.metrics is not first and opt.metrics.original_gate_count == 1

    def test_module_function_returns_pair(self):
        c = circ(1, g("X", 0), g("X", 0), g("H", 0))
        result, metrics = drumelin.optimize(c, strategy="basic")
        assert texts(result) == ["H(0)"] and metrics == OptimizationMetrics(3, 1, 3, 1, 2, 0)
        assert isinstance(metrics, OptimizationMetrics)

    def test_passes_are_looked_up_on_the_instance(self):
        seen = []

        class Tracing(CircuitOptimizer):
            def _basic_optimization(self, circuit):
                seen.append(len(circuit.gates))
                return super()._basic_optimization(circuit)

        Tracing("ionq_native").optimize(circ(1, g("X", 0), g("X", 0), g("H", 0)))
        assert seen == [3]


class TestAutoSelection:
    @pytest.mark.parametrize("target, expected", [
        (None, "basic"), ("ionq_simulator", "ionq_native"), ("IonQ", "ionq_native"),
        ("SIMULATOR", "aggressive"), ("noisy_simulator", "aggressive"), ("local", "aggressive"),
        ("my_LOCAL_box", "aggressive"), ("qsim", "basic"), ("lightning.qubit", "basic"),
        ("qpu.aria-1", "basic"), ("", "basic"), ("mock_ideal", "basic"),
    ])
    def test_choice(self, target, expected):
        assert CircuitOptimizer(target_backend=target)._auto_select_strategy() == expected

    # [H0, X0, X0, H0]: one basic sweep leaves H, H; the aggressive pass removes everything.
    @pytest.mark.parametrize("target, remaining", [
        (None, ["H(0)", "H(0)"]), ("ionq_simulator", ["H(0)", "H(0)"]), ("SIMULATOR", []),
        ("local", []), ("mock_ideal", ["H(0)", "H(0)"]),
    ])
    def test_auto_runs_the_chosen_strategy(self, target, remaining):
        o = CircuitOptimizer("auto", target)
        result = o.optimize(circ(1, g("H", 0), g("X", 0), g("X", 0), g("H", 0)))
        assert texts(result) == remaining
        assert o.strategy == "auto"

    def test_resolved_afresh_on_every_call(self):
        o = CircuitOptimizer()
        c = circ(1, g("H", 0), g("X", 0), g("X", 0), g("H", 0))
        assert len(o.optimize(c).gates) == 2
        o.target_backend = "local"
        assert len(o.optimize(c).gates) == 0


class TestBasicSweep:
    @pytest.mark.parametrize("gates, expected", [
        ([g("X", 0), g("X", 0)], []),
        ([g("CNOT", 0, 1), g("CNOT", 0, 1)], []),
        ([g("SWAP", 0, 1), g("SWAP", 0, 1)], []),
        ([g("H", 2), g("H", 2), g("Y", 1), g("Y", 1), g("Z", 0), g("Z", 0)], []),
        ([g("CNOT", 0, 1), g("CNOT", 1, 0)], ["CNOT(0,1)", "CNOT(1,0)"]),
        ([g("SWAP", 0, 1), g("SWAP", 1, 0)], ["SWAP(0,1)", "SWAP(1,0)"]),
        ([g("CZ", 0, 1), g("CZ", 0, 1)], ["CZ(0,1)", "CZ(0,1)"]),
        ([g("S", 0), g("S", 0)], ["S(0)", "S(0)"]),
        ([g("T", 0), g("T", 0)], ["T(0)", "T(0)"]),
        ([g("X", 0), g("Y", 0)], ["X(0)", "Y(0)"]),
        ([g("X", 0), g("X", 1)], ["X(0)", "X(1)"]),
        ([g("X", 0), g("H", 1), g("X", 0)], ["X(0)", "H(1)", "X(0)"]),
        ([g("H", 0), g("X", 0), g("X", 0), g("H", 0)], ["H(0)", "H(0)"]),
        ([g("X", 0), g("X", 0), g("X", 0)], ["X(0)"]),
    ], ids=lambda v: "-".join(map(text, v)) if v and isinstance(v[0], Gate) else None)
    def test_cancellation(self, opt, gates, expected):
        c = circ(3, *gates)
        result = opt._basic_optimization(c)
        assert texts(result) == expected
        assert_computes_the_same(c, result)

    def test_kept_gates_are_the_input_objects(self, opt):
        a, b = g("H", 0), g("RZ", 1, angle=0.1)
        result = opt._basic_optimization(circ(2, a, g("X", 1), g("X", 1), b))
        assert result.gates[0] is a and result.gates[1] is b

    def test_gate_tests_as_methods(self, opt):
        assert opt._gates_cancel(g("X", 0), g("X", 0)) is True
        assert opt._gates_cancel(g("X", 0), g("X", 1)) is False
        assert opt._gates_cancel(g("S", 0), g("S", 0)) is False
        assert opt._try_merge_rotations(g("X", 0), g("X", 0)) is None


class TestRotationMerge:
    @pytest.mark.parametrize("gates, expected", [
        ([g("RZ", 0, angle=0.25), g("RZ", 0, angle=0.5)], ["RZ(0)(0.75)"]),
        ([g("RX", 0, angle=0.4), g("RX", 0, angle=-0.4)], ["RX(0)(0.0)"]),
        ([g("RZ", 0, angle=3), g("RZ", 0, angle=4)], ["RZ(0)(7)"]),
        ([g("RY", 0, angle=4.0), g("RY", 0, angle=4.0)], ["RY(0)(8.0)"]),
        ([g("RZ", 0, angle=0.1), g("RZ", 0, angle=0.2), g("RZ", 0, angle=0.3)],
         [f"RZ(0)({0.1 + 0.2!r})", "RZ(0)(0.3)"]),
        ([g("RX", 0, angle=0.5), g("RY", 0, angle=0.5)], ["RX(0)(0.5)", "RY(0)(0.5)"]),
        ([g("RZ", 0, angle=0.1), g("RZ", 1, angle=0.1)], ["RZ(0)(0.1)", "RZ(1)(0.1)"]),
        ([g("RZ", 0), g("RZ", 0, angle=0.1)], ["RZ(0)", "RZ(0)(0.1)"]),
        ([g("RZ", 0, angle=Parameter("t")), g("RZ", 0, angle=0.1)],
         ["RZ(0)(Parameter(name='t', value=0.0, is_symbolic=False))", "RZ(0)(0.1)"]),
        ([g("RZ", 0, angle="theta"), g("RZ", 0, angle=0.1)], ["RZ(0)('theta')", "RZ(0)(0.1)"]),
        ([g("RZ", 0, angle=1j), g("RZ", 0, angle=0.1)], ["RZ(0)(1j)", "RZ(0)(0.1)"]),
    ], ids=["sum", "zero-kept", "no-modulo", "large", "merged-not-remerged", "kinds-differ",
            "qubits-differ", "missing-angle", "parameter", "symbol-name", "complex"])
    def test_merge(self, opt, gates, expected):
        result = opt._basic_optimization(circ(2, *gates))
        assert texts(result) == expected

    def test_numeric_merges_compute_the_same(self, opt):
        c = circ(1, g("RZ", 0, angle=0.25), g("RZ", 0, angle=0.5), g("RX", 0, angle=2.0),
                 g("RX", 0, angle=-0.7), g("RY", 0, angle=np.int64(1)), g("RY", 0, angle=np.int64(2)))
        result = opt._basic_optimization(c)
        assert len(result.gates) == 3
        assert_computes_the_same(c, result)

    def test_merged_gate(self, opt):
        a = g("RZ", 1, angle=0.25, extra="dropped")
        b = g("RZ", 1, angle=0.5, other=1)
        merged = opt._try_merge_rotations(a, b)
        assert merged.gate_type is GateType.RZ and dict(merged.parameters) == {"angle": 0.75}
        assert merged.targets is a.targets and merged.controls == []
        assert a.parameters == {"angle": 0.25, "extra": "dropped"}

    def test_parameters_none_on_a_gate_like_object(self, opt):
        class Bare:
            gate_type = GateType.RZ
            targets = [0]
            controls = None
            parameters = None
        assert opt._try_merge_rotations(Bare(), g("RZ", 0, angle=0.1)) is None
        assert opt._try_merge_rotations(g("RZ", 0, angle=0.1), Bare()) is None


class TestControls:
    """Gates that differ only in their controls act differently and are kept apart."""

    @pytest.mark.parametrize("gates, expected", [
        ([g("X", 0, controls=[1]), g("X", 0)], ["X(0)[c=1]", "X(0)"]),
        ([g("X", 0), g("X", 0, controls=[1])], ["X(0)", "X(0)[c=1]"]),
        ([g("X", 0, controls=[1]), g("X", 0, controls=[2])], ["X(0)[c=1]", "X(0)[c=2]"]),
        ([g("X", 0, controls=[1, 2]), g("X", 0, controls=[2, 1])], []),
        ([g("CNOT", 0, 1, controls=[2]), g("CNOT", 0, 1, controls=[2])], []),
        ([g("RZ", 0, angle=0.5, controls=[1]), g("RZ", 0, angle=0.5)], ["RZ(0)(0.5)[c=1]", "RZ(0)(0.5)"]),
        ([g("RZ", 0, angle=0.5, controls=[1]), g("RZ", 0, angle=0.25, controls=[1])], ["RZ(0)(0.75)[c=1]"]),
        ([g("H", 1), g("CNOT", 0, 1, controls=[2]), g("H", 1)], ["H(1)", "CNOT(0,1)[c=2]", "H(1)"]),
        ([g("H", 1, controls=[2]), g("CNOT", 0, 1), g("H", 1)], ["H(1)[c=2]", "CNOT(0,1)", "H(1)"]),
    ], ids=["controlled-then-plain", "plain-then-controlled", "other-control", "same-control-set",
            "controlled-cnot", "rotation-plain", "rotation-same-controls", "pattern-controlled-cnot",
            "pattern-controlled-h"])
    def test_controls_decide(self, gates, expected):
        c = circ(3, *gates)
        result = CircuitOptimizer("aggressive").optimize(c)
        assert texts(result) == expected
        assert_computes_the_same(c, result)

    def test_merged_controlled_rotation_keeps_controls(self, opt):
        a = g("RX", 0, angle=0.5, controls=[2, 1])
        merged = opt._try_merge_rotations(a, g("RX", 0, angle=0.5, controls=[1, 2]))
        assert merged.controls == [2, 1] and merged.parameters["angle"] == 1.0


class TestGatePatterns:
    @pytest.mark.parametrize("gates, expected", [
        ([g("H", 1), g("CNOT", 0, 1), g("H", 1)], ["CZ(0,1)"]),
        ([g("H", 0), g("CNOT", 1, 0), g("H", 0)], ["CZ(1,0)"]),
        ([g("H", 0), g("CNOT", 0, 1), g("H", 0)], ["H(0)", "CNOT(0,1)", "H(0)"]),
        ([g("H", 1), g("CNOT", 0, 1), g("X", 2), g("H", 1)], ["H(1)", "CNOT(0,1)", "X(2)", "H(1)"]),
        ([g("H", 1), g("CNOT", 0, 1), g("H", 2)], ["H(1)", "CNOT(0,1)", "H(2)"]),
        ([g("H", 1), g("CNOT", 0, 1), g("H", 1), g("H", 1), g("CNOT", 0, 1), g("H", 1)], ["CZ(0,1)", "CZ(0,1)"]),
        ([g("X", 2), g("H", 1), g("CNOT", 0, 1), g("H", 1), g("X", 2)], ["X(2)", "CZ(0,1)", "X(2)"]),
        ([g("H", 1), g("H", 1), g("CNOT", 0, 1), g("H", 1)], ["H(1)", "CZ(0,1)"]),
        ([g("H", 1), g("CNOT", 0, 1)], ["H(1)", "CNOT(0,1)"]),
    ], ids=["target-1", "target-0", "on-control", "not-consecutive", "other-h", "twice", "embedded",
            "after-h", "short"])
    def test_sweep(self, opt, gates, expected):
        c = circ(3, *gates)
        result = opt._apply_gate_patterns(c)
        assert texts(result) == expected
        assert_computes_the_same(c, result)

    def test_cz_takes_the_cnot_targets_and_no_parameters(self, opt):
        cnot = g("CNOT", 2, 0)
        result = opt._apply_gate_patterns(circ(3, g("H", 0), cnot, g("H", 0)))
        (cz,) = result.gates
        assert cz.gate_type is GateType.CZ and cz.targets is cnot.targets and cz.parameters == {}

    def test_basic_keeps_the_cz_pair(self, opt):
        twice = opt._apply_gate_patterns(circ(2, g("H", 1), g("CNOT", 0, 1), g("H", 1),
                                              g("H", 1), g("CNOT", 0, 1), g("H", 1)))
        assert texts(opt._basic_optimization(twice)) == ["CZ(0,1)", "CZ(0,1)"]


class TestCommutation:
    @pytest.mark.parametrize("a, b, expected", [
        (g("X", 0), g("Y", 1), True),
        (g("RZ", 0, angle=0.3), g("T", 0), True),
        (g("Z", 0), g("S", 0), True),
        (g("Z", 0), g("X", 0), False),
        (g("CNOT", 0, 1), g("RZ", 1, angle=0.2), False),
        (g("CNOT", 0, 1), g("X", 2), True),
        (g("CZ", 0, 1), g("CZ", 0, 1), False),
        (g("X", 0, controls=[1]), g("X", 1), False),
        (g("Z", 0, controls=[1]), g("T", 1, controls=[0]), True),
        (g("Z", 0, controls=[1]), g("T", 0), False),
        (g("H", 0), g("H", 0), False),
    ], ids=["disjoint", "diagonal-same", "z-s", "z-x", "cnot-rz-target", "cnot-elsewhere", "cz-cz",
            "control-overlap", "diagonal-same-set", "diagonal-subset", "h-h"])
    def test_can_commute(self, opt, a, b, expected):
        assert opt._can_commute(a, b) is expected
        assert opt._can_commute(b, a) is expected
        if expected:
            assert_same_up_to_phase(unitary(circ(3, a, b)), unitary(circ(3, b, a)))

    @pytest.mark.parametrize("gates", [
        [g("H", 0)],
        [g("H", 0), g("X", 0), g("H", 0)],
        [g("H", 0), g("CNOT", 0, 1), g("X", 1), g("H", 0)],
        [],
    ], ids=["one", "chain", "blocked", "empty"])
    def test_nothing_to_exchange_keeps_order(self, opt, gates):
        c = circ(2, *gates)
        result = opt._commute_gates(c)
        assert [id(x) for x in result.gates] == [id(x) for x in gates]

    @pytest.mark.parametrize("gates, expected", [
        ([g("X", 0), g("Y", 1), g("X", 0)], ["Y(1)"]),
        ([g("CNOT", 0, 1), g("H", 2), g("Z", 3), g("CNOT", 0, 1)], ["H(2)", "Z(3)"]),
        ([g("RZ", 0, angle=0.5), g("T", 0), g("RZ", 0, angle=0.25)], ["RZ(0)(0.75)", "T(0)"]),
        ([g("RZ", 0, angle=0.5), g("T", 0), g("S", 0), g("RZ", 0, angle=0.25)],
         ["RZ(0)(0.75)", "T(0)", "S(0)"]),
        ([g("X", 0), g("CNOT", 0, 1), g("X", 0)], ["X(0)", "CNOT(0,1)", "X(0)"]),
        ([g("RZ", 1, angle=0.5), g("CNOT", 0, 1), g("RZ", 1, angle=0.5)],
         ["RZ(1)(0.5)", "CNOT(0,1)", "RZ(1)(0.5)"]),
        ([g("X", 0), g("Z", 0), g("X", 0)], ["X(0)", "Z(0)", "X(0)"]),
        ([g("X", 0, controls=[1]), g("Y", 2), g("X", 0, controls=[1])], ["Y(2)"]),
        ([g("X", 0, controls=[1]), g("Y", 1), g("X", 0, controls=[1])], ["X(0)[c=1]", "Y(1)", "X(0)[c=1]"]),
    ], ids=["past-other-qubit", "two-qubit-past-others", "rz-past-t", "rz-past-t-s", "blocked-by-cnot",
            "rz-on-cnot-target", "x-blocked-by-z", "controlled-past-other", "controlled-blocked"])
    def test_aggressive_gains_from_reordering(self, gates, expected):
        c = circ(4, *gates)
        result = CircuitOptimizer("aggressive").optimize(c)
        assert texts(result) == expected
        assert_computes_the_same(c, result)

    def test_step_only_permutes(self, opt):
        rnd = random.Random(7)
        c = planted(rnd, 4, 60)
        result = opt._commute_gates(c)
        assert sorted(map(id, result.gates)) == sorted(map(id, c.gates))
        assert result.parameters is not c.parameters
        assert_computes_the_same(c, result)

    def test_long_runs_finish(self, opt):
        c = circ(2, *[g("T", 0) if i % 2 else g("RZ", 0, angle=0.1) for i in range(4000)],
                 *[g("X", 1) for _ in range(3)])
        result = opt._commute_gates(c)
        assert len(result.gates) == len(c.gates)

    def test_gate_with_unusual_qubits_is_a_barrier(self, opt):
        class Odd:
            gate_type = GateType.Y
            targets = ["q"]
            controls = None
            parameters = None
        odd = Odd()
        c = circ(2, g("X", 0), odd, g("X", 0))
        assert [id(x) for x in opt._commute_gates(c).gates] == [id(x) for x in c.gates]


class TestCompositePasses:
    def test_aggressive_on_two_patterns(self):
        c = circ(2, g("H", 1), g("CNOT", 0, 1), g("H", 1), g("H", 1), g("CNOT", 0, 1), g("H", 1))
        opt = CircuitOptimizer("aggressive")
        assert texts(opt._basic_optimization(c)) == ["H(1)", "CNOT(0,1)", "CNOT(0,1)", "H(1)"]
        result = opt.optimize(c)
        assert texts(result) == ["H(1)", "H(1)"]
        assert opt.metrics == OptimizationMetrics(6, 2, 6, 2, 4, 0)

    def test_aggressive_family_gives_the_same_gates(self):
        c = planted(random.Random(3), 4, 50)
        results = [texts(CircuitOptimizer(s).optimize(c)) for s in ("aggressive", "depth", "gate_count")]
        assert results[1] == results[0] and results[2] == results[0]
        assert len(results[0]) < len(c.gates)

    def test_ionq_native_is_one_basic_sweep(self):
        rz = g("RZ", 0, angle=0.1)
        result = CircuitOptimizer("ionq_native").optimize(circ(1, g("X", 0), g("X", 0), rz))
        assert result.gates == [rz] and result.gates[0] is rz
        again = CircuitOptimizer("ionq_native").optimize(circ(1, g("H", 0), g("X", 0), g("X", 0), g("H", 0)))
        assert texts(again) == ["H(0)", "H(0)"]

    def test_parallelize_copies_the_list(self, opt):
        c = circ(2, g("H", 0), g("CNOT", 0, 1), parameters={"a": Parameter("a", 1.0)})
        result = opt._parallelize_gates(c)
        assert result.gates is not c.gates and result.gates == c.gates
        assert all(x is y for x, y in zip(result.gates, c.gates))
        assert result.parameters == c.parameters and result.parameters is not c.parameters

    def test_inner_basic_run_leaves_own_metrics(self, opt):
        opt.strategy = "aggressive"
        opt.optimize(circ(1, g("H", 0), g("X", 0), g("X", 0), g("H", 0), g("Z", 0)))
        assert opt.metrics == OptimizationMetrics(5, 1, 5, 1, 4, 0)

    def test_passes_do_not_change_their_input(self, opt):
        c = planted(random.Random(11), 3, 40)
        ids_before = list(map(id, c.gates))
        texts_before = texts(c)
        for name in PASSES:
            getattr(opt, name)(c)
        assert list(map(id, c.gates)) == ids_before and texts(c) == texts_before


class TestComputesTheSame:
    @pytest.mark.parametrize("case", RANDOM_CASES, ids=random_case_id)
    def test_every_strategy(self, case):
        seed, n, length = case
        c = planted(random.Random(seed), n, length)
        for strategy in STRATEGIES:
            result = CircuitOptimizer(strategy).optimize(c)
            assert_computes_the_same(c, result)

    @pytest.mark.parametrize("case", RANDOM_CASES[::3], ids=random_case_id)
    def test_every_pass(self, opt, case):
        seed, n, length = case
        c = planted(random.Random(seed), n, length)
        for name in PASSES:
            assert_computes_the_same(c, getattr(opt, name)(c))

    @pytest.mark.parametrize("seed", range(5))
    def test_planted_pairs_are_removed(self, seed):
        """Twins planted next to each other and split by gates elsewhere go away."""
        rnd = random.Random(seed)
        core = [random_gate(rnd, 5) for _ in range(20)]
        gates = []
        for x in core:
            gates.append(x)
            if x.gate_type.name in ("H", "X", "Y", "Z", "CNOT", "SWAP"):
                gates.append(Gate(x.gate_type, targets=list(x.targets), controls=x.controls or None))
        c = circ(5, *gates)
        result = CircuitOptimizer("aggressive").optimize(c)
        assert len(result.gates) <= len(core)
        assert_computes_the_same(c, result)

    def test_reference_unitary_agrees_with_cirq(self):
        q = cirq.LineQubit.range(3)
        cases = [(g("H", 0), cirq.H(q[0])), (g("Y", 1), cirq.Y(q[1])), (g("S", 2), cirq.S(q[2])),
                 (g("T", 0), cirq.T(q[0])), (g("RX", 1, angle=0.7), cirq.rx(0.7)(q[1])),
                 (g("RY", 2, angle=-1.1), cirq.ry(-1.1)(q[2])), (g("RZ", 0, angle=2.5), cirq.rz(2.5)(q[0])),
                 (g("CNOT", 2, 0), cirq.CNOT(q[2], q[0])), (g("CZ", 0, 2), cirq.CZ(q[0], q[2])),
                 (g("SWAP", 1, 2), cirq.SWAP(q[1], q[2])), (g("X", 0, controls=[2]), cirq.CNOT(q[2], q[0])),
                 (g("RZ", 1, angle=0.9, controls=[0]), cirq.rz(0.9).controlled()(q[0], q[1]))]
        ours = circ(3, *[a for a, _ in cases])
        theirs = cirq.Circuit([b for _, b in cases])
        assert_same_up_to_phase(unitary(ours), theirs.unitary(qubit_order=q))


class TestAttachment:
    def test_optimize_after_importing_the_package(self):
        assert lumenor.core.CircuitOptimizer is CircuitOptimizer
        c = UnifiedCircuit(2)
        result = c.optimize()
        assert isinstance(result, UnifiedCircuit) and result is not c and result.gates == []

    def test_runs_auto_with_no_target(self):
        c = circ(1, g("H", 0), g("X", 0), g("X", 0), g("H", 0))
        assert texts(c.optimize()) == ["H(0)", "H(0)"]
        assert texts(c.optimize("aggressive")) == []
        assert texts(c.optimize(target_backend="local")) == []
        assert texts(c.optimize(strategy="none")) == texts(c)

    def test_unknown_strategy(self):
        with pytest.raises(ValueError, match="^Unknown optimization strategy: x$"):
            UnifiedCircuit(1).optimize("x")

    def test_reinstalling(self, monkeypatch):
        monkeypatch.setattr(UnifiedCircuit, "optimize", lambda self: "replaced")
        existing = circ(1, g("X", 0), g("X", 0))
        assert existing.optimize() == "replaced"
        assert drumelin._add_optimize_method() is None
        assert existing.optimize().gates == []
        assert UnifiedCircuit.optimize.__name__ == "optimize_circuit"
