"""Adaptive training controller and training orchestrator."""

import dataclasses
import enum
import logging
import subprocess
import sys

import numpy as np
import pytest

from lumenor.ml.nesbrin import (AdaptationEvent, AdaptiveTrainingController, TrainingOrchestrator,
                                TrainingPhase)

LOGGER = "lumenor.ml.nesbrin"


@dataclasses.dataclass
class Record:
    step: int
    train_loss: float = 1.0
    gradient_variance: float = 0.5
    expressibility_score: float | None = None


class Bare:
    """A record with only a step and a loss."""

    def __init__(self, step, loss=1.0):
        self.step, self.train_loss = step, loss


class Policy:
    def __init__(self):
        self.variances, self.resets = [], 0

    def update_policy(self, v):
        self.variances.append(v)

    def get_measurement_config(self, phase):
        return {"phase": phase}

    def reset(self):
        self.resets += 1


def test_lazy_imports():
    code = ("import sys, lumenor.ml.nesbrin\n"
            "mods = [m for m in ('lumenor.ml.zorbel', 'lumenor.analysis.jemstral', 'lumenor.storage.galdrin',"
            " 'lumenor.storage.morvelt') if m in sys.modules]\n"
            "print(mods)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_phase_enum_and_event_record():
    assert issubclass(TrainingPhase, enum.Enum) and not issubclass(TrainingPhase, str)
    assert [m.value for m in TrainingPhase] == ["exploration", "convergence", "refinement"]
    assert TrainingPhase.EXPLORATION != "exploration"
    e = AdaptationEvent(1, "exploration", "phase_transition", "r", None, None)
    assert e.metadata is None and dataclasses.is_dataclass(e)
    assert [f.name for f in dataclasses.fields(AdaptationEvent)] == [
        "step", "phase", "action", "reason", "old_value", "new_value", "metadata"]


def test_fresh_controller(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    c = AdaptiveTrainingController(measurement_policy=Policy())
    assert caplog.messages == ["Initialized AdaptiveTrainingController: depth=3-8, expressibility_threshold=0.3"]
    assert (c.get_training_phase(), c.current_depth, c.get_adaptation_summary()) == ("exploration", 3,
                                                                                      {"total_adaptations": 0})
    assert c.current_phase is TrainingPhase.EXPLORATION
    from lumenor.storage.galdrin import AdaptiveMeasurementPolicy
    assert isinstance(AdaptiveTrainingController().measurement_policy, AdaptiveMeasurementPolicy)
    with pytest.raises(TypeError, match=r"^Argument 'max_depth' has incorrect type \(expected int, got str\)$"):
        AdaptiveTrainingController(max_depth="8")


def test_exploration_ends_after_step_100(caplog):
    c = AdaptiveTrainingController(measurement_policy=Policy(), plateau_window=1000)
    assert c.adapt(Record(100)) == {}
    caplog.set_level(logging.INFO, LOGGER)
    assert c.adapt(Record(101)) == {"phase": "convergence"}
    assert caplog.messages == ["Step 101: Adaptations made: {'phase': 'convergence'}"]
    ev = c.adaptation_log[-1]
    assert ev == AdaptationEvent(101, "exploration", "phase_transition", "completed exploration phase",
                                 "exploration", "convergence", None)


@pytest.mark.parametrize("n,variance,phase", [(49, 0.0, "convergence"), (50, 0.05, "convergence"),
                                              (50, 0.049, "refinement")])
def test_convergence_to_refinement(n, variance, phase):
    c = AdaptiveTrainingController(measurement_policy=Policy(), plateau_window=1000)
    for i in range(n - 1):
        c.adapt(Record(101 + i, gradient_variance=variance))
    c.adapt(Record(200, gradient_variance=variance))
    assert c.get_training_phase() == phase
    if phase == "refinement":
        assert c.adaptation_log[-1].metadata == {"mean_variance": pytest.approx(0.049)}
        assert c.get_measurement_config() == {"phase": "refinement"}


def test_records_without_variance_never_end_convergence():
    policy = Policy()
    c = AdaptiveTrainingController(measurement_policy=policy, plateau_window=1000)
    for i in range(80):
        c.adapt(Bare(101 + i))
    assert c.get_training_phase() == "convergence" and policy.variances == []
    c.adapt(Record(300, gradient_variance=0.0))
    assert policy.variances == [0.0]


def test_depth_growth(caplog):
    class Model:
        def __init__(self):
            self.depths = []

        def set_circuit_depth(self, d):
            self.depths.append(d)

    model = Model()
    c = AdaptiveTrainingController(max_depth=5, measurement_policy=Policy(), plateau_window=1000)
    assert c.adapt(Record(49, expressibility_score=0.1), model) == {}
    caplog.set_level(logging.INFO, LOGGER)
    assert c.adapt(Record(50, expressibility_score=0.1), model) == {"circuit_depth": 4}
    assert "Step 50: Increased circuit depth: 3 \u2192 4 (expressibility=0.100)" in caplog.messages
    assert c.adaptation_log[-1] == AdaptationEvent(50, "exploration", "increase_depth",
                                                   "low expressibility (0.100)", 3, 4, {"expressibility": 0.1})
    assert c.adapt(Record(99, expressibility_score=0.1), model) == {}
    assert c.adapt(Record(100, expressibility_score=0.3), model) == {}
    assert c.adapt(Record(100, expressibility_score=0.29), model) == {"circuit_depth": 5}
    assert c.adapt(Record(500, expressibility_score=0.0), model) == {"phase": "convergence"}
    assert model.depths == [4, 5]
    c.adapt(Record(600, expressibility_score=None))
    assert c.current_depth == 5
    c2 = AdaptiveTrainingController(measurement_policy=Policy(), plateau_window=1000)
    c2.adapt(Record(60, expressibility_score=0.0), object())
    assert c2.current_depth == 4


def test_plateau(caplog):
    c = AdaptiveTrainingController(measurement_policy=Policy())
    for i in range(19):
        assert "plateau_detected" not in c.adapt(Record(i, train_loss=0.5))
    caplog.set_level(logging.WARNING, LOGGER)
    assert c.adapt(Record(19, train_loss=0.5)) == {"plateau_detected": True}
    assert caplog.messages == ["Training plateau detected: improvement=0.000000 over 20 steps",
                               "Step 19: Plateau detected. Consider adjusting learning rate or circuit architecture."]
    assert c.adapt(Record(20, train_loss=0.5)) == {"plateau_detected": True}
    assert c.adaptation_log[-1].metadata == {"window": 20, "threshold": 0.01}
    # A rise smaller than the threshold is a plateau; a larger one is not.
    d = AdaptiveTrainingController(measurement_policy=Policy(), plateau_window=10)
    for i, loss in enumerate(np.linspace(1.0, 1.005, 10)):
        out = d.adapt(Record(i, train_loss=float(loss)))
    assert out == {"plateau_detected": True}
    e = AdaptiveTrainingController(measurement_policy=Policy(), plateau_window=10)
    for i, loss in enumerate(np.linspace(1.0, 0.5, 10)):
        out = e.adapt(Record(i, train_loss=float(loss)))
    assert out == {}


class SlicesToTuples(list):
    """A history whose slices are tuples."""

    def __getitem__(self, key):
        part = list.__getitem__(self, key)
        return tuple(part) if isinstance(key, slice) else part


class EmptiesOnSlice(list):
    """A history whose slice is itself, and whose records empty it when read."""

    def __getitem__(self, key):
        return self if isinstance(key, slice) else list.__getitem__(self, key)


class EmptyingRecord:
    def __init__(self, history, step):
        self.history, self.step = history, step

    @property
    def train_loss(self):
        self.history.clear()
        return 0.5


@pytest.mark.parametrize("make", [
    lambda: SlicesToTuples(Record(i, train_loss=0.5) for i in range(30)),
    lambda: (lambda h: (h.extend(EmptyingRecord(h, i) for i in range(30)), h)[1])(EmptiesOnSlice()),
])
def test_plateau_over_histories_of_other_types(make):
    c = AdaptiveTrainingController(measurement_policy=Policy())
    c.metrics_history = make()
    assert bool(c._detect_plateau()) is True


def test_summary_and_reset(caplog):
    policy = Policy()
    c = AdaptiveTrainingController(measurement_policy=policy, plateau_window=5)
    for i in range(15):
        c.adapt(Record(i, train_loss=1.0))
    s = c.get_adaptation_summary()
    assert s["total_adaptations"] == 11 and s["action_counts"] == {"plateau_detected": 11}
    assert len(s["recent_adaptations"]) == 10 and s["recent_adaptations"][0] == {
        "step": 5, "action": "plateau_detected", "reason": "loss stagnation"}
    c.current_depth = 5
    history = c.metrics_history
    c.reset()
    assert policy.resets == 1 and c.metrics_history is history and history == []
    assert (c.current_depth, c.get_training_phase(), c.get_adaptation_summary()) == (5, "exploration",
                                                                                      {"total_adaptations": 0})

    class Bad(Policy):
        def get_measurement_config(self, phase):
            return ["X"]

    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        AdaptiveTrainingController(measurement_policy=Bad()).get_measurement_config()


def test_adapt_steps_dispatch_through_self():
    class Quiet(AdaptiveTrainingController):
        def _detect_plateau(self):
            return False

        def _update_training_phase(self, metrics):
            return True

    c = Quiet(measurement_policy=Policy(), plateau_window=1)
    assert c.adapt(Record(1)) == {"phase": "exploration"}


def test_errors_keep_the_record():
    c = AdaptiveTrainingController(measurement_policy=Policy())
    with pytest.raises(AttributeError):
        c.adapt(object())
    assert len(c.metrics_history) == 1


class TestOrchestrator:
    def test_first_update_without_circuit(self):
        o = TrainingOrchestrator()
        out = o.update(0, 0, 1.0, np.array([0.1, 0.2]))
        assert list(out) == ["gradient_stats", "quantum_metrics", "adaptations", "phase"]
        assert out["quantum_metrics"] == {} and out["adaptations"] == {} and out["phase"] == "exploration"
        assert out["gradient_stats"] is o.gradient_tracker.stats_history[-1]
        rec = o.controller.metrics_history[-1]
        from lumenor.storage.morvelt import QuantumMetrics
        assert type(rec) is QuantumMetrics
        assert (rec.circuit_depth, rec.entangling_gates, rec.expressibility_score) == (0, 0, None)
        assert rec.grad_norm == pytest.approx(np.linalg.norm([0.1, 0.2]))
        assert rec.gradient_variance == pytest.approx(np.var([0.1, 0.2]))

    def test_with_circuit_and_kwargs(self):
        class Circuit:
            n_qubits = 2
            gates = [("cx", [0, 1]), ("h", [0])]

        o = TrainingOrchestrator()
        out = o.update(1, 0, 0.5, np.ones(2), circuit=Circuit(), val_loss=0.5)
        qm = out["quantum_metrics"]
        assert list(qm) == ["expressibility_score", "circuit_depth", "entangling_gates"]
        assert qm == {"expressibility_score": pytest.approx((0.2 + 1 / 6) / 2), "circuit_depth": 2,
                      "entangling_gates": 1}
        rec = o.controller.metrics_history[-1]
        assert (rec.val_loss, rec.circuit_depth, rec.entangling_gates) == (0.5, 2, 1)
        with pytest.raises(TypeError, match="grad_norm"):
            o.update(2, 0, 0.5, np.ones(2), grad_norm=1.0)
        with pytest.raises(TypeError):
            o.update(3, 0, 0.5, np.ones(2), nonsense=1)
        assert len(o.gradient_tracker.stats_history) == 3 and len(o.controller.metrics_history) == 1

    def test_phase_reported_after_adaptation(self):
        o = TrainingOrchestrator(plateau_window=1000)
        for s in range(101):
            o.update(s, 0, float(s), np.ones(2) * s)
        out = o.update(101, 1, 0.0, np.ones(2))
        assert out["phase"] == "convergence" and out["adaptations"]["phase"] == "convergence"

    def test_settings_reach_the_controller(self):
        assert TrainingOrchestrator(plateau_window=10).controller.plateau_window == 10
        with pytest.raises(TypeError):
            TrainingOrchestrator(window=5)

    def test_config_statistics_reset(self):
        o = TrainingOrchestrator(initial_depth=2, expressibility_threshold=0.9)

        class Shallow:
            n_qubits = 4
            gates = []

        for s in range(60):
            o.update(s, 0, 1.0 + 0.1 * s, np.ones(3) * (s + 1), circuit=Shallow())
        assert o.get_config()["depth"] == 3
        cfg = o.get_config()
        assert cfg["measurement"] == {"bases": ["X", "Y", "Z"], "shots": 4096, "early_stop_confidence": 0.95}
        o.reset()
        assert o.get_config()["phase"] == "exploration" and o.get_config()["depth"] == 3
        assert o.get_statistics() == {"controller": {"total_adaptations": 0}, "gradients": {"total_steps": 0}}
