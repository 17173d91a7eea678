"""GradientNoiseTracker: gradient statistics against numpy, warnings, queries and summary."""

import collections
import dataclasses
import logging

import numpy as np
import pytest

from lumenor.ml.zorbel import GradientNoiseTracker, GradientStatistics

LOGGER = "lumenor.ml.zorbel"


def numpy_stats(g):
    g = np.asarray(g)
    return (np.linalg.norm(g), np.var(g), np.max(g), np.min(g), np.mean(np.abs(g)))


def numpy_snr(history, k):
    stacked = np.stack(list(history)[-k:])
    return float(np.mean(np.abs(stacked.mean(axis=0)) / (stacked.std(axis=0) + 1e-8)))


@pytest.mark.parametrize("shape", [(1,), (7,), (100,), (129,), (3, 5), (2, 3, 4), (10000,)])
def test_statistics_match_numpy(shape):
    rng = np.random.default_rng(sum(shape))
    tracker = GradientNoiseTracker(window_size=20, compute_snr_window=5)
    grads = [rng.normal(scale=0.5, size=shape) for _ in range(12)]
    for step, g in enumerate(grads):
        stats = tracker.update(g, step)
        norm, var, mx, mn, mag = numpy_stats(g)
        for got, want in [(stats.gradient_norm, norm), (stats.gradient_variance, var),
                          (stats.gradient_max, mx), (stats.gradient_min, mn),
                          (stats.mean_gradient_magnitude, mag)]:
            assert type(got) is np.float64
            assert got == pytest.approx(want, rel=1e-12, abs=1e-300)
        if step + 1 < 5:
            assert stats.gradient_snr == 0.0
        else:
            assert type(stats.gradient_snr) is float
            assert stats.gradient_snr == pytest.approx(numpy_snr(grads[: step + 1], 5), rel=1e-12)
        assert stats.step == step


def test_other_element_types_go_through_numpy():
    tracker = GradientNoiseTracker(window_size=3, compute_snr_window=2)
    a = tracker.update([1.0, -2.0, 3.0], 0)
    assert a.gradient_norm == pytest.approx(np.sqrt(14))
    ints = np.array([1, 2, 4])
    b = tracker.update(ints, 1)
    assert b.gradient_max == 4 and b.gradient_variance == pytest.approx(np.var(ints))
    assert b.gradient_snr == pytest.approx(numpy_snr([[1.0, -2.0, 3.0], ints], 2))
    f32 = np.array([0.5, 0.25], dtype=np.float32)
    c = GradientNoiseTracker().update(f32, 2)
    assert c.gradient_norm == np.linalg.norm(f32)


def test_record_is_a_dataclass_kept_in_history():
    tracker = GradientNoiseTracker()
    g = np.array([1.0, 2.0])
    stats = tracker.update(g, 7)
    assert dataclasses.is_dataclass(stats)
    assert [f.name for f in dataclasses.fields(GradientStatistics)] == [
        "step", "gradient_norm", "gradient_variance", "gradient_snr", "gradient_max", "gradient_min",
        "mean_gradient_magnitude"]
    assert tracker.stats_history[-1] is stats
    assert isinstance(tracker.gradient_history, collections.deque)
    g[0] = 100.0
    assert tracker.gradient_history[0][0] == 1.0
    with pytest.raises(TypeError):
        GradientStatistics(1, 2.0)


def test_construction_checks_and_log(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    GradientNoiseTracker(window_size=10, compute_snr_window=10)
    GradientNoiseTracker()
    assert "Initialized GradientNoiseTracker: window_size=100, snr_window=10" in caplog.messages
    with pytest.raises(ValueError, match=r"^compute_snr_window \(11\) must be <= window_size \(10\)$"):
        GradientNoiseTracker(window_size=10, compute_snr_window=11)
    with pytest.raises(ValueError):
        GradientNoiseTracker(window_size=-1, compute_snr_window=-2)
    with pytest.raises(TypeError, match="Argument 'window_size' has incorrect type"):
        GradientNoiseTracker(window_size="10")
    assert GradientNoiseTracker(window_size=10.9).window_size == 10


def test_history_bounds():
    tracker = GradientNoiseTracker()
    for i in range(150):
        tracker.update(np.full(3, float(i + 1)), i)
    assert len(tracker.gradient_history) == 100 and tracker.gradient_history[0][0] == 51.0
    assert len(tracker.stats_history) == 150
    assert tracker.get_summary()["total_steps"] == 150
    tracker.window_size = 5
    tracker.update(np.ones(3), 150)
    assert len(tracker.gradient_history) == 100


def test_warnings(caplog):
    caplog.set_level(logging.WARNING, LOGGER)
    tracker = GradientNoiseTracker(window_size=5, compute_snr_window=2)
    tracker.update(np.zeros(4), 1)
    tracker.update(np.zeros(4), 2)
    assert caplog.messages == ["Step 1: Very small gradient norm (0.00e+00). Possible barren plateau!",
                               "Step 2: Very small gradient norm (0.00e+00). Possible barren plateau!"]
    caplog.clear()
    tracker.update(np.array([3.0, -3.0, 0.1, 5.0]), 3)
    var = np.var([3.0, -3.0, 0.1, 5.0])
    assert f"Step 3: High gradient variance ({var:.3f}). Consider adaptive measurement or more shots." in caplog.messages
    low = GradientNoiseTracker(window_size=2, compute_snr_window=2)
    low.update(np.array([1.0, 1.0]), 0)
    caplog.clear()
    low.update(np.array([-0.6, -0.6]), 1)
    assert caplog.messages == ["Step 1: Low gradient SNR (0.250). Training may be unstable. "
                               "Consider increasing SPSA samples."]
    caplog.clear()
    tracker.update(np.array([np.nan, 1.0, 1.0, 1.0]), 4)
    assert caplog.messages == []


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_nan_and_failures():
    tracker = GradientNoiseTracker()
    s = tracker.update(np.array([np.nan, 1.0]), 0)
    assert np.isnan(s.gradient_norm) and np.isnan(s.gradient_max)
    with pytest.raises(ValueError):
        tracker.update(np.array([]), 1)
    assert len(tracker.gradient_history) == 2 and len(tracker.stats_history) == 1
    with pytest.raises(AttributeError):
        tracker.update((1.0, 2.0), 2)
    assert len(tracker.gradient_history) == 2


def test_snr_of_window_one_and_mismatched_shapes():
    tracker = GradientNoiseTracker(window_size=4, compute_snr_window=1)
    s = tracker.update(np.array([1.0, -3.0]), 0)
    assert s.gradient_snr == pytest.approx(2.0 / 1e-8)
    t = GradientNoiseTracker(window_size=4, compute_snr_window=2)
    t.update(np.ones(2), 0)
    with pytest.raises(ValueError):
        t.update(np.ones(3), 1)


def test_recent_statistics_and_sampling_advice():
    tracker = GradientNoiseTracker()
    assert tracker.get_recent_statistics() == {}
    assert not tracker.should_increase_samples() and not tracker.should_decrease_samples()
    rng = np.random.default_rng(4)
    for i in range(25):
        tracker.update(rng.normal(size=6), i)
    recs = tracker.stats_history
    got = tracker.get_recent_statistics(n_steps=10)
    assert list(got) == ["avg_gradient_norm", "avg_gradient_variance", "avg_gradient_snr",
                         "avg_gradient_magnitude", "n_steps"]
    assert got["avg_gradient_norm"] == pytest.approx(np.mean([r.gradient_norm for r in recs[-10:]]), rel=1e-14)
    assert got["avg_gradient_snr"] == pytest.approx(np.mean([r.gradient_snr for r in recs[-10:]]), rel=1e-14)
    assert tracker.get_recent_statistics(0)["n_steps"] == 25
    assert tracker.get_recent_statistics(100)["n_steps"] == 25
    assert tracker.get_recent_statistics(-5)["n_steps"] == 20
    assert tracker.get_recent_statistics(-25) == {}
    # Unit-variance gradients: the increase test holds by variance.
    assert tracker.should_increase_samples() is True
    assert tracker.should_decrease_samples() is False
    quiet = GradientNoiseTracker(window_size=2, compute_snr_window=2)
    for i in range(10):
        quiet.update(np.array([1.0, 1.01]) + 1e-4 * i, i)
    assert quiet.should_decrease_samples() is True
    with pytest.raises(TypeError):
        quiet.should_increase_samples(variance_threshold="0.5")


def test_exact_variance_threshold_and_zero_snr():
    tracker = GradientNoiseTracker(window_size=20, compute_snr_window=20)
    for i in range(3):
        tracker.update(np.array([1.0, -0.5, -0.5, 1.0, -1.0, 0.0, 1.0, -1.0]) * np.sqrt(0.5 / 0.6875), i)
    assert tracker.get_recent_statistics()["avg_gradient_variance"] == pytest.approx(0.5)


def test_plateau(caplog):
    caplog.set_level(logging.WARNING, LOGGER)
    tracker = GradientNoiseTracker(window_size=30, compute_snr_window=30)
    assert tracker.detect_plateau(window=0) is True
    assert caplog.messages[-1] == "Training plateau detected: gradient norm < 0.0001 for 0 consecutive steps"
    caplog.clear()
    for i in range(19):
        tracker.update(np.full(2, 1e-6), i)
    assert tracker.detect_plateau() is False and caplog.messages == [m for m in caplog.messages if "barren" in m]
    tracker.update(np.full(2, 1e-6), 19)
    caplog.clear()
    assert tracker.detect_plateau() is True
    assert caplog.messages == ["Training plateau detected: gradient norm < 0.0001 for 20 consecutive steps"]
    norm = tracker.stats_history[-1].gradient_norm
    assert tracker.detect_plateau(threshold=norm) is False
    caplog.clear()
    tracker.detect_plateau(window=5, threshold=1)
    assert caplog.messages == ["Training plateau detected: gradient norm < 1.0 for 5 consecutive steps"]


def test_summary_and_reset(caplog):
    tracker = GradientNoiseTracker(window_size=5, compute_snr_window=3)
    assert tracker.get_summary() == {"total_steps": 0}
    rng = np.random.default_rng(9)
    for i in range(8):
        tracker.update(rng.normal(size=4), i)
    norms = [r.gradient_norm for r in tracker.stats_history]
    snrs = [r.gradient_snr for r in tracker.stats_history if r.gradient_snr > 0]
    summary = tracker.get_summary()
    assert list(summary) == ["total_steps", "mean_gradient_norm", "std_gradient_norm", "mean_variance",
                             "mean_snr", "min_gradient_norm", "max_gradient_norm"]
    assert summary["std_gradient_norm"] == pytest.approx(np.std(norms))
    assert summary["mean_snr"] == pytest.approx(np.mean(snrs))
    assert summary["max_gradient_norm"] == max(norms)
    caplog.set_level(logging.INFO, LOGGER)
    history = tracker.gradient_history
    tracker.reset()
    assert "Reset GradientNoiseTracker" in caplog.messages
    assert tracker.get_summary() == {"total_steps": 0}
    assert tracker.gradient_history is history and history.maxlen == 5
    assert tracker.update(np.ones(2), 0).gradient_snr == 0.0


def test_subclass_overrides_are_used():
    class Tracker(GradientNoiseTracker):
        def _compute_snr(self):
            return 42.0

        def _check_stability(self, stats):
            self.checked = stats.step

    t = Tracker(window_size=2, compute_snr_window=1)
    s = t.update(np.ones(2), 3)
    assert s.gradient_snr == 42.0 and t.checked == 3


@pytest.mark.parametrize("window", [-2**63, -2**63 + 1, -(2**64), -3])
def test_plateau_window_below_minus_the_history_skips_everything(window):
    # history[-window:] with a negative window skips -window records: past the end, none.
    tracker = GradientNoiseTracker()
    assert tracker.detect_plateau(window=window) is True
    for i in range(3):
        tracker.update(np.ones(2), i)
    assert tracker.detect_plateau(window=window) is True


def test_snr_window_below_minus_the_history_takes_no_gradient():
    tracker = GradientNoiseTracker(compute_snr_window=2)
    for i in range(3):
        tracker.update(np.ones(2), i)
    tracker.compute_snr_window = -2**63
    with pytest.raises(ValueError, match="at least one array"):
        tracker._compute_snr()  # np.stack of no gradient, as numpy itself refuses it


class RecordThatEmptiesTheHistory:
    """A record whose gradient_norm property empties the tracker's history when read."""

    def __init__(self, tracker):
        self.tracker = tracker
        self.gradient_variance = self.gradient_snr = self.mean_gradient_magnitude = 0.0

    @property
    def gradient_norm(self):
        self.tracker.stats_history.clear()
        return 0.0


@pytest.mark.parametrize("query, check", [
    (lambda t: t.detect_plateau(window=20), lambda r: r is True),
    (lambda t: t.get_summary(), lambda r: r["total_steps"] == 50 and r["mean_gradient_norm"] == 0.0),
    (lambda t: t.get_recent_statistics(), lambda r: r["n_steps"] == 10 and r["avg_gradient_norm"] == 0.0),
])
def test_queries_read_the_history_as_it_was_when_called(query, check):
    tracker = GradientNoiseTracker()
    tracker.stats_history = [RecordThatEmptiesTheHistory(tracker) for _ in range(50)]
    assert check(query(tracker))
    assert tracker.stats_history == []
