"""The smart backend router on the landed simulators, the mock and the IonQ emulator: circuit
sizing, the bounded history, scores by strategy, selection and execution with fallback."""

import logging
import math
import statistics
from collections import deque

import cirq
import pytest

from lumenor.backends.korvain import BackendCapabilities, BackendType, ExecutionResult
from lumenor.backends.lithmar import MockQuantumBackend
from lumenor.backends.marbrel import LightningBackend
from lumenor.backends.tellumar import QsimBackend
from lumenor.core import GateType, Parameter, UnifiedCircuit
from lumenor.routing import selvick
from lumenor.routing.selvick import (BackendScore, CircuitComplexity, PerformanceTracker, RoutingStrategy,
                                     SmartBackendRouter, create_selvick)

LOGGER = "lumenor.routing.selvick"


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def circuit(n, *gates):
    c = UnifiedCircuit(n)
    for kind, targets, *rest in gates:
        c.add_gate(kind, targets=list(targets), **(rest[0] if rest else {}))
    return c


def bell():
    return circuit(2, (GateType.H, [0]), (GateType.CNOT, [0, 1]))


def chain(n, gates):
    """`gates` gates on n qubits: alternately an H and a CNOT over neighbours."""
    c = UnifiedCircuit(n)
    for i in range(gates):
        if i % 2 or n < 2:
            c.add_gate(GateType.H, targets=[i % n])
        else:
            c.add_gate(GateType.CNOT, targets=[i % (n - 1), i % (n - 1) + 1])
    return c


class Fake:
    """A backend of the least the router needs: capabilities, and an execute that can fail."""

    def __init__(self, max_qubits=30, kind=BackendType.SIMULATOR, state_vector=True, fail=None, result=None):
        self.caps = BackendCapabilities(max_qubits=max_qubits, supported_gates=[], backend_type=kind,
                                        supports_state_vector=state_vector)
        self.fail, self.result, self.calls = fail, result, []

    def get_capabilities(self):
        return self.caps

    def execute(self, circuit, shots=1000):
        self.calls.append((circuit, shots))
        if self.fail:
            raise self.fail
        return self.result if self.result is not None else object()


# ---------------------------------------------------------------------------------------------
# Records and sizing


class TestRecords:
    def test_strategies_and_names(self):
        assert [(m.name, m.value) for m in RoutingStrategy] == [
            ("SPEED", "speed"), ("COST", "cost"), ("PRECISION", "precision"), ("BALANCED", "balanced"),
            ("ADAPTIVE", "adaptive")]
        assert selvick.logger.name == LOGGER
        assert selvick.UnifiedCircuit is UnifiedCircuit

    @pytest.mark.parametrize("total, speed, cost, text", [
        (0.87654, 0.9, 1, "BackendScore(sim, total=0.877, speed=0.90, cost=1.00)"),
        (1, 0.0, 0.3, "BackendScore(sim, total=1.000, speed=0.00, cost=0.30)"),
    ])
    def test_score_text(self, total, speed, cost, text):
        assert repr(BackendScore("sim", total, speed, cost, 0.5, 0.5, 0.5)) == text

    def test_score_metadata_is_fresh_and_fields_required(self):
        a = BackendScore("a", 1, 1, 1, 1, 1, 1)
        b = BackendScore(backend_name="b", total_score=1, speed_score=1, cost_score=1, precision_score=1,
                         capability_score=1, availability_score=1)
        a.metadata["x"] = 1
        assert b.metadata == {}
        with pytest.raises(TypeError):
            BackendScore("a", 1, 1, 1, 1, 1)


class TestAnalyze:
    def test_figures_against_cirq(self):
        c = chain(4, 10)
        rec = CircuitComplexity.analyze(c)
        two = sum(1 for op in c.to_cirq().all_operations() if len(op.qubits) == 2)
        assert (rec.n_qubits, rec.n_gates, rec.n_two_qubit_gates, rec.n_parameters) == (4, 10, two, 0)
        assert rec.depth == c.depth
        assert rec.estimated_runtime == pytest.approx(0.009)

    def test_runtime_of_twenty_qubits_and_a_hundred_gates(self):
        assert CircuitComplexity.analyze(chain(20, 100)).estimated_runtime == pytest.approx(0.8954, abs=1e-4)

    def test_empty_circuit(self):
        rec = CircuitComplexity.analyze(UnifiedCircuit(7))
        assert (rec.n_gates, rec.n_two_qubit_gates, rec.estimated_runtime) == (0, 0, 0.001)

    def test_toffoli_and_controlled_gates(self):
        c = circuit(3, (GateType.TOFFOLI, [0, 1, 2]), (GateType.X, [1], {"controls": [0]}),
                    (GateType.X, [2], {"controls": [0, 1]}))
        assert CircuitComplexity.analyze(c).n_two_qubit_gates == 1

    def test_named_parameters_are_counted_once(self):
        c = UnifiedCircuit(2)
        for name in ("a", "b", "a"):
            c.add_gate(GateType.RX, targets=[0], parameters={"angle": name})
        c.parameters.update({name: Parameter(name, 0.0, True) for name in ("a", "b")})
        assert CircuitComplexity.analyze(c).n_parameters == len(c.parameters) == 2

    def test_circuit_without_depth(self):
        class Plain:
            def __init__(self, n):
                self.n_qubits, self.gates, self.parameters = n, chain(4, 10).gates, {}
        assert CircuitComplexity.analyze(Plain(4)).depth == 2
        with pytest.raises(ZeroDivisionError):
            CircuitComplexity.analyze(Plain(0))

    def test_the_circuit_is_not_changed(self):
        c = chain(3, 6)
        before = c.to_json()
        CircuitComplexity.analyze(c)
        assert c.to_json() == before


class TestTracker:
    def test_unrecorded_names(self):
        t = PerformanceTracker()
        assert (t.get_avg_execution_time("x"), t.get_success_rate("x"), t.get_avg_cost("x")) == (1.0, 1.0, 0.0)
        assert t.execution_times == t.success_rates == t.costs == {}
        t.record_execution("x", 0.25, True)
        assert list(t.execution_times["x"]) == [0.25] and t.get_avg_cost("x") == 0.0

    def test_histories_are_bounded_deques(self):
        t = PerformanceTracker()
        times = [float(i) for i in range(101)]
        for v in times:
            t.record_execution("a", v, True, cost=v / 10)
        q = t.execution_times["a"]
        assert isinstance(q, deque) and q.maxlen == 100 and len(q) == 100
        assert t.get_avg_execution_time("a") == statistics.fmean(times[1:])
        assert t.get_avg_cost("a") == pytest.approx(statistics.fmean(v / 10 for v in times[1:]))

    def test_success_rate(self):
        t = PerformanceTracker()
        for ok in (True, True, False, True):
            t.record_execution("a", 1.0, ok)
        assert t.get_success_rate("a") == 0.75
        assert list(t.success_rates["a"]) == [1.0, 1.0, 0.0, 1.0]

    def test_zero_capacity_keeps_nothing(self):
        t = PerformanceTracker(history_size=0)
        t.record_execution("a", 0.01, False, cost=5.0)
        assert (t.get_avg_execution_time("a"), t.get_success_rate("a"), t.get_avg_cost("a")) == (1.0, 1.0, 0.0)

    def test_negative_capacity_is_refused_at_construction(self):
        with pytest.raises(ValueError, match="history_size"):
            PerformanceTracker(-1)

    @pytest.mark.parametrize("args", [(1, 0.1, True), ("a", "slow", True)])
    def test_argument_kinds(self, args):
        with pytest.raises(TypeError):
            PerformanceTracker().record_execution(*args)


# ---------------------------------------------------------------------------------------------
# Router


class TestConstruction:
    @pytest.mark.parametrize("weights, expected", [
        ((), (0.4, 0.3, 0.3)), ((2, 1, 1), (0.5, 0.25, 0.25)), ((0, 0, 0), (0, 0, 0))])
    def test_weights(self, weights, expected):
        r = SmartBackendRouter(RoutingStrategy.BALANCED, *weights)
        assert (r.performance_weight, r.cost_weight, r.precision_weight) == pytest.approx(expected)

    def test_defaults_and_log(self, log):
        r = SmartBackendRouter()
        assert r.strategy is RoutingStrategy.BALANCED and r.backends == {} and r.cost_per_shot == {}
        assert isinstance(r.denthal, PerformanceTracker) and r.denthal.history_size == 100
        assert messages(log) == ["SmartBackendRouter initialized with strategy=RoutingStrategy.BALANCED"]

    def test_zero_weights_select_nothing(self):
        r = SmartBackendRouter(RoutingStrategy.BALANCED, 0, 0, 0)
        r.register_backend("a", Fake())
        with pytest.raises(ValueError, match="^No suitable backend found for circuit$"):
            r.select_backend(bell())

    def test_create_selvick(self):
        assert create_selvick().backends == {} and create_selvick({}).backends == {}
        a, b = Fake(), Fake()
        r = create_selvick({"a": a, "b": b}, RoutingStrategy.COST)
        assert list(r.backends) == ["a", "b"] and r.cost_per_shot == {"a": 0.0, "b": 0.0}
        assert r.strategy is RoutingStrategy.COST
        with pytest.raises(TypeError, match="backends"):
            create_selvick([("a", a)])


class TestRegistration:
    def test_register_and_unregister(self, log):
        r = SmartBackendRouter()
        fake = Fake()
        r.register_backend("sim", fake, 0.0003)
        assert r.capabilities["sim"] is fake.caps and r.cost_per_shot["sim"] == 0.0003
        r.unregister_backend("sim")
        r.unregister_backend("never")
        assert r.backends == r.capabilities == r.cost_per_shot == {}
        assert messages(log)[1:] == ["Registered backend: sim (cost=0.0003/1k shots)", "Unregistered backend: sim"]

    def test_failed_capability_query_enters_nothing(self):
        class Broken(Fake):
            def get_capabilities(self):
                raise RuntimeError("offline")
        r = SmartBackendRouter()
        r.register_backend("good", Fake())
        with pytest.raises(RuntimeError, match="offline"):
            r.register_backend("bad", Broken())
        assert list(r.backends) == list(r.capabilities) == ["good"]
        assert r.select_backend(bell())[1].backend_name == "good"

    def test_history_outlives_registration(self):
        r = SmartBackendRouter()
        r.register_backend("a", Fake(fail=RuntimeError("x")))
        with pytest.raises(RuntimeError):
            r.execute_with_fallback(bell())
        r.unregister_backend("a")
        r.register_backend("a", Fake())
        assert r.get_backend_statistics()["a"]["success_rate"] == 0.0


class TestScores:
    def router(self, **backends):
        r = SmartBackendRouter()
        for name, b in backends.items():
            r.register_backend(name, b)
        return r

    @pytest.mark.parametrize("max_qubits, expected", [(2, 0.0), (10, 1.0), (11, 0.8), (3, 1.0)])
    def test_capability(self, max_qubits, expected):
        r = self.router(a=Fake(max_qubits))
        rec = CircuitComplexity.analyze(chain(3, 3))
        assert r._calculate_capability_score("a", rec) == expected

    def test_insufficient_backend_scores_zero_and_is_never_tried(self):
        small = Fake(max_qubits=1)
        r = self.router(small=small)
        s = r.score_backend("small", bell())
        assert (s.total_score, s.speed_score, s.capability_score, s.metadata) == (
            0.0, 0.0, 0.0, {"reason": "insufficient_capability"})
        with pytest.raises(ValueError, match="^No suitable backends available$"):
            r.execute_with_fallback(bell())
        assert small.calls == [] and r.denthal.execution_times == {}

    def test_equal_totals_when_only_utilisation_differs(self):
        r = self.router(a=Fake(10), b=Fake(11))
        c = chain(3, 3)
        assert r.score_backend("a", c).total_score == r.score_backend("b", c).total_score

    def test_speed_follows_history(self):
        r = self.router(a=Fake())
        rec = CircuitComplexity.analyze(bell())
        assert r._calculate_speed_score("a", rec) == 0.7
        r.denthal.record_execution("a", 0.01, True)
        assert r._calculate_speed_score("a", rec) == 1.0
        assert r._calculate_speed_score("a", CircuitComplexity.analyze(chain(20, 100))) == 0.9

    @pytest.mark.parametrize("cost, shots, expected", [
        (None, 1000, 1.0), (0.0, 1000, 1.0), (0.005, 1000, 0.9), (0.01, 1000, 0.7), (0.05, 1000, 0.7),
        (0.5, 1000, 0.5), (0.5, 2000, 0.3), (2.0, 1000, 0.3)])
    def test_cost(self, cost, shots, expected):
        r = self.router(a=Fake())
        if cost is not None:
            r.cost_per_shot["a"] = cost
        else:
            del r.cost_per_shot["a"]
        assert r._calculate_cost_score("a", shots) == expected

    @pytest.mark.parametrize("kind, sv, expected", [
        (BackendType.SIMULATOR, True, 0.95), (BackendType.NOISY_SIMULATOR, True, 0.95),
        (BackendType.SIMULATOR, False, 0.85), (BackendType.QPU, True, 0.6), (BackendType.MOCK, True, 0.7)])
    def test_precision(self, kind, sv, expected):
        assert self.router(a=Fake(kind=kind, state_vector=sv))._calculate_precision_score("a") == expected

    @pytest.mark.parametrize("strategy, expected", [
        (RoutingStrategy.SPEED, 0.7 * 0.7 + 0.3), (RoutingStrategy.COST, 1.0 * 0.7 + 0.3),
        (RoutingStrategy.PRECISION, 0.95 * 0.7 + 0.3), (RoutingStrategy.BALANCED, 0.4 * 0.7 + 0.3 + 0.3 * 0.95),
        (RoutingStrategy.ADAPTIVE, 0.33 * 0.7 + 0.33 + 0.34 * 0.95)])
    def test_totals(self, strategy, expected):
        r = self.router(a=Fake())
        r.strategy = strategy
        s = r.score_backend("a", bell())
        assert s.total_score == pytest.approx(expected)
        assert s.metadata["strategy"] == strategy.value
        assert isinstance(s.metadata["complexity"], CircuitComplexity)

    def test_adaptive_above_twenty_qubits(self):
        r = self.router(a=Fake())
        r.strategy = RoutingStrategy.ADAPTIVE
        s21 = r.score_backend("a", chain(21, 4))
        assert s21.total_score == pytest.approx(s21.speed_score * 0.6 + 0.4)
        s20 = r.score_backend("a", chain(20, 4))
        assert s20.total_score == pytest.approx((s20.speed_score * 0.33 + 0.33 + 0.34 * 0.95))

    def test_failures_only(self):
        r = self.router(a=Fake())
        r.denthal.record_execution("a", 0.5, False)
        assert r.score_backend("a", bell()).total_score == 0.0
        r.strategy = RoutingStrategy.SPEED
        s = r.score_backend("a", bell())
        assert s.availability_score == 0.0 and s.total_score == pytest.approx(s.speed_score * 0.7)

    def test_unknown_name(self):
        with pytest.raises(KeyError):
            self.router(a=Fake()).score_backend("b", bell())


class TestSelection:
    def test_empty_router(self):
        with pytest.raises(ValueError, match="^No backends registered$"):
            SmartBackendRouter().select_backend(bell())

    def test_ties_keep_registration_order(self, log):
        first, second = Fake(), Fake()
        r = create_selvick({"first": first, "second": second})
        r.register_backend("first", first)
        backend, score = r.select_backend(bell())
        assert backend is first and score.backend_name == "first"
        assert messages(log, logging.INFO)[-1] == f"Selected backend: first (score={score.total_score:.3f})"
        assert messages(log, logging.DEBUG)[-1] == f"All scores: [{score!r}, {r.score_backend('second', bell())!r}]"

    def test_strategy_is_restored(self):
        cheap, fast = Fake(), Fake()
        r = SmartBackendRouter()
        r.register_backend("fast", fast, 5.0)
        r.register_backend("cheap", cheap, 0.0)
        r.denthal.record_execution("fast", 0.001, True)
        assert r.select_backend(bell(), strategy=RoutingStrategy.SPEED)[0] is fast
        backend, score = r.select_backend(bell(), strategy=RoutingStrategy.COST)
        assert backend is cheap and score.metadata["strategy"] == "cost"
        assert r.strategy is RoutingStrategy.BALANCED
        r.unregister_backend("fast")
        r.unregister_backend("cheap")
        r.register_backend("tiny", Fake(max_qubits=1))
        with pytest.raises(ValueError, match="No suitable backend"):
            r.select_backend(bell(), strategy=RoutingStrategy.SPEED)
        assert r.strategy is RoutingStrategy.BALANCED


class TestExecution:
    def test_fallback_order_and_history(self, log):
        sentinel = object()
        a, b, c = Fake(fail=RuntimeError("a down")), Fake(fail=ValueError("b down")), Fake(result=sentinel)
        r = create_selvick({"a": a, "b": b, "c": c})
        assert r.execute_with_fallback(bell(), shots=100) is sentinel
        assert [len(x.calls) for x in (a, b, c)] == [1, 1, 1] and c.calls[0][1] == 100
        assert [list(r.denthal.success_rates[n]) for n in "abc"] == [[0.0], [0.0], [1.0]]
        info = messages(log, logging.INFO)
        assert "Attempting execution with a (attempt 1/3)" in info and "Attempting execution with c (attempt 3/3)" in info
        assert messages(log, logging.WARNING) == ["Execution failed with a: a down", "Execution failed with b: b down"]
        assert any(m.startswith("Execution successful with c in ") and m.endswith("s") for m in info)

    def test_max_retries(self):
        a, b = Fake(fail=RuntimeError("a down")), Fake()
        r = create_selvick({"a": a, "b": b})
        with pytest.raises(RuntimeError, match="^All backends failed. Last error: a down$"):
            r.execute_with_fallback(bell(), max_retries=1)
        assert b.calls == []
        with pytest.raises(RuntimeError, match="^All backends failed. Last error: None$"):
            r.execute_with_fallback(bell(), max_retries=0)

    def test_cost_is_recorded_on_success_only(self):
        ok, bad = Fake(), Fake(fail=RuntimeError("x"))
        r = SmartBackendRouter(RoutingStrategy.SPEED)
        r.register_backend("bad", bad, 0.002)
        r.register_backend("ok", ok, 0.004)
        r.execute_with_fallback(bell(), shots=500)
        assert list(r.denthal.costs["bad"]) == [0.0] and list(r.denthal.costs["ok"]) == [0.002]

    def test_interruptions_pass_through_unrecorded(self):
        r = create_selvick({"a": Fake(fail=KeyboardInterrupt())})
        with pytest.raises(KeyboardInterrupt):
            r.execute_with_fallback(bell())
        assert r.denthal.execution_times == {}

    def test_statistics(self):
        r = create_selvick({"a": Fake()})
        stats = r.get_backend_statistics()
        assert list(stats) == ["a"] and list(stats["a"]) == ["avg_execution_time", "success_rate", "avg_cost",
                                                             "capabilities"]
        assert (stats["a"]["avg_execution_time"], stats["a"]["success_rate"], stats["a"]["avg_cost"]) == (1.0, 1.0, 0.0)
        assert stats["a"]["capabilities"] is r.capabilities["a"]


# ---------------------------------------------------------------------------------------------
# The landed backends


class Kept:
    """Keeps what the wrapped backend's execute returned, to check that it is passed on as is."""

    def __init__(self, backend):
        self.backend, self.returned = backend, []

    def get_capabilities(self):
        return self.backend.get_capabilities()

    def execute(self, circuit, shots=1000):
        self.returned.append(self.backend.execute(circuit, shots=shots))
        return self.returned[-1]


def assert_bell(result, shots):
    assert isinstance(result, ExecutionResult) and result.total_shots == shots
    assert set(result.counts) <= {"00", "11"} and sum(result.counts.values()) == shots
    # Against Cirq's exact state: both outcomes carry half the weight.
    state = cirq.Simulator().simulate(bell().to_cirq()).final_state_vector
    for key in ("00", "11"):
        assert abs(result.counts.get(key, 0) / shots - abs(state[int(key, 2)]) ** 2) < 0.15


class TestLandedBackends:
    def test_qsim_and_lightning(self):
        qsim, lightning = Kept(QsimBackend()), Kept(LightningBackend())
        r = create_selvick({"qsim": qsim, "lightning": lightning})
        backend, score = r.select_backend(bell())
        assert backend is qsim and score.precision_score == 0.95
        result = r.execute_with_fallback(bell(), shots=400)
        assert result is qsim.returned[-1]
        assert_bell(result, 400)

    def test_too_small_simulator_is_skipped(self):
        qsim, lightning = Kept(QsimBackend()), Kept(LightningBackend())
        r = create_selvick({"lightning": lightning, "qsim": qsim})
        big = chain(28, 4)
        assert r.score_backend("lightning", big).metadata == {"reason": "insufficient_capability"}
        assert r.select_backend(big)[0] is qsim

    def test_mock_is_selected_but_cannot_execute(self):
        mock = MockQuantumBackend()
        qsim = QsimBackend()
        r = SmartBackendRouter(RoutingStrategy.COST)
        r.register_backend("mock", mock)
        r.register_backend("qsim", qsim, 1.0)
        assert r.select_backend(bell())[0] is mock
        result = r.execute_with_fallback(bell(), shots=200)
        assert_bell(result, 200)
        assert list(r.denthal.success_rates["mock"]) == [0.0] and list(r.denthal.success_rates["qsim"]) == [1.0]

    def test_ionq_emulator(self, ionq_emulator, monkeypatch):
        from lumenor.backends.brastel import IonQHardwareBackend
        monkeypatch.setenv("IONQ_REMOTE_HOST", ionq_emulator.url)
        monkeypatch.delenv("CIRQ_IONQ_REMOTE_HOST", raising=False)
        ionq = IonQHardwareBackend(ionq_emulator.api_key, target="simulator", poll_interval=0.02)
        qpu = IonQHardwareBackend(ionq_emulator.api_key, target="qpu.aria-1", poll_interval=0.02)
        r = SmartBackendRouter(RoutingStrategy.PRECISION)
        r.register_backend("qpu", qpu, 0.3)
        r.register_backend("ionq", ionq, 0.01)
        backend, score = r.select_backend(bell())
        assert backend is ionq and r.score_backend("qpu", bell()).precision_score == 0.6
        result = r.execute_with_fallback(bell(), shots=300)
        assert_bell(result, 300)
        assert list(r.denthal.costs["ionq"]) == [pytest.approx(0.003)]
