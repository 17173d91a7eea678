"""EarlyStopping and ConvergenceDetector: counting, messages, window statistics against numpy, factory."""

import logging
import math

import numpy as np
import pytest

from lumenor.ml.kelmish import ConvergenceDetector, EarlyStopping, create_kelmish

LOGGER = "lumenor.ml.kelmish"


class TestEarlyStopping:
    def test_patience_run_and_messages(self, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        e = EarlyStopping(patience=2)
        assert [e.should_stop(i, 1.0) for i in range(3)] == [False, False, True]
        assert (e.wait, e.best_epoch, e.stopped_epoch) == (2, 0, 2)
        assert caplog.messages == [
            "Initialized EarlyStopping: patience=2, min_delta=0.0, mode=min",
            "Epoch 0: min improved to 1.000000",
            "Epoch 1: No improvement for 1 epochs (patience: 2)",
            "Epoch 2: No improvement for 2 epochs (patience: 2)",
            "Early stopping triggered at epoch 2. Best epoch: 0 with value: 1.000000",
        ]
        # the answer does not latch
        assert e.should_stop(3, 1.5) is True and e.stopped_epoch == 3
        assert e.should_stop(4, 0.5) is False and e.wait == 0

    def test_patience_zero_min_delta_baseline_and_max(self):
        z = EarlyStopping(patience=0)
        assert [z.should_stop(0, 1.0), z.should_stop(1, 0.5), z.should_stop(2, 0.7)] == [False, False, True]
        d = EarlyStopping(min_delta=-0.0)
        d = EarlyStopping(min_delta=0.1)
        d.should_stop(0, 1.0)
        assert d.should_stop(1, 0.95) is False and d.wait == 1
        d.should_stop(2, 0.85)
        assert d.best_value == 0.85 and d.wait == 0
        b = EarlyStopping(patience=1, baseline=0.5, verbose=False)
        assert b.should_stop(0, 0.6) is True and b.best_value == 0.5
        m = EarlyStopping(mode="max")
        assert m._is_improvement(-1e300) and m.should_stop(0, -1e300) is False
        n = EarlyStopping(patience=1)
        assert n.should_stop(0, float("nan")) is True and n.best_value == math.inf

    def test_weights(self):
        e = EarlyStopping()
        w1, w2 = [1.0], [2.0]
        e.should_stop(0, 1.0, w1)
        e.should_stop(1, 0.5)
        assert e.get_best_weights() is w1
        e.should_stop(2, 0.4, weights=w2)
        assert e.get_best_weights() is w2
        off = EarlyStopping(restore_best_weights=False)
        off.should_stop(0, 1.0, w1)
        assert off.get_best_weights() is None

    def test_state_and_reset(self, caplog):
        e = EarlyStopping(mode="max")
        assert e.get_state() == {"wait": 0, "stopped_epoch": 0, "best_epoch": 0, "best_value": -math.inf,
                                 "patience": 10, "min_delta": 0.0, "mode": "max"}
        assert list(e.get_state()) == ["wait", "stopped_epoch", "best_epoch", "best_value", "patience",
                                       "min_delta", "mode"]
        b = EarlyStopping(patience=1, baseline=0.5)
        b.should_stop(3, 0.1, [1])
        b.should_stop(4, 0.2)
        caplog.set_level(logging.INFO, LOGGER)
        b.reset()
        assert (b.wait, b.stopped_epoch, b.best_epoch, b.best_value, b.get_best_weights()) == (0, 0, 0, 0.5, None)
        assert caplog.messages[-1] == "Early stopping state reset"

    def test_quiet(self, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        e = EarlyStopping(patience=1, verbose=False)
        e.should_stop(0, 1.0), e.should_stop(1, 2.0), e.reset()
        assert caplog.messages == ["Initialized EarlyStopping: patience=1, min_delta=0.0, mode=min"]

    @pytest.mark.parametrize("kwargs,message", [
        ({"mode": "MIN"}, "Mode must be 'min' or 'max', got: MIN"),
        ({"patience": -1}, "Patience must be non-negative, got: -1"),
        ({"min_delta": -0.5}, "min_delta must be non-negative, got: -0.5"),
        ({"mode": "x", "patience": -1}, "Mode must be 'min' or 'max', got: x"),
    ])
    def test_construction_errors(self, kwargs, message):
        with pytest.raises(ValueError) as info:
            EarlyStopping(**kwargs)
        assert str(info.value) == message

    def test_argument_kinds(self):
        with pytest.raises(TypeError, match="Argument 'patience'"):
            EarlyStopping(patience="3")
        with pytest.raises(TypeError, match="Argument 'mode'"):
            EarlyStopping(mode=None)
        assert EarlyStopping(patience=2.7).patience == 2
        e = EarlyStopping()
        e.should_stop(3.9, 1)
        assert e.best_epoch == 3 and type(e.best_value) is float
        with pytest.raises(TypeError):
            e.should_stop(1, "x")


def window(values, **kwargs):
    d = ConvergenceDetector(window_size=len(values), **kwargs)
    for i, v in enumerate(values):
        d.update(i, v)
    return d


class TestConvergenceDetector:
    def test_too_little_data(self):
        d = ConvergenceDetector(window_size=3)
        d.update(0, 1.0), d.update(1, 2.0)
        assert (d.has_plateaued(), d.is_diverging(), d.is_oscillating()) == (False, False, False)
        assert d.get_trend_direction() == "insufficient_data"
        assert d.get_statistics() == {"status": "insufficient_data", "samples": 2, "required": 3}

    def test_history_is_bounded(self):
        d = ConvergenceDetector(window_size=3)
        for i in range(10):
            d.update(i, i * 1.5)
        assert d.history == [i * 1.5 for i in range(1, 10)] and d.epochs == list(range(1, 10))

    @pytest.mark.parametrize("values,slope", [([1.0, 2.0, 3.0], 1.0), ([3.0, 1.0], -2.0), ([5.0], 0.0), ([], 0.0)])
    def test_trend(self, values, slope):
        assert ConvergenceDetector()._calculate_trend(values) == slope

    def test_trend_against_numpy(self):
        y = np.random.default_rng(3).normal(size=25)
        assert ConvergenceDetector()._calculate_trend(list(y)) == pytest.approx(np.polyfit(np.arange(25), y, 1)[0])

    def test_plateau(self, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        d = window([2.0, 2.0, 2.0])
        assert d.has_plateaued() and d.get_trend_direction() == "stable"
        assert not d.is_diverging() and not d.is_oscillating()
        assert "Plateau detected: CV=0.000000 < threshold=0.0001" in caplog.messages
        assert window([0.0, 0.0, 0.0]).has_plateaued()
        assert not window([2.0, 2.0, 2.0], plateau_threshold=0.0).has_plateaued()

    def test_divergence_by_mode(self, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        d = window([1.0, 2.0, 3.0])
        assert d.is_diverging() and d.get_trend_direction() == "degrading"
        assert caplog.records[-1].levelno == logging.WARNING
        assert caplog.messages[-1] == "Divergence detected: trend=1.000000, threshold=0.1"
        m = window([1.0, 2.0, 3.0], mode="max")
        assert not m.is_diverging() and m.get_trend_direction() == "improving"
        assert window([1.0, 1.0, 1.0], divergence_threshold=-0.5).is_diverging()

    @pytest.mark.parametrize("values,expected,text", [
        ([1, 2, 1, 2, 1], True, "Oscillation detected: ratio=1.00, changes=3/3"),
        ([1, 2, 3, 4, 5], False, None),
        ([1, 1, 2, 2, 3], True, "Oscillation detected: ratio=1.00, changes=3/3"),
        ([1, 2], False, None),
        ([1, 2, float("nan"), 4, 5], True, None),
    ])
    def test_oscillation(self, caplog, values, expected, text):
        caplog.set_level(logging.INFO, LOGGER)
        assert window(values).is_oscillating() is expected
        if text:
            assert caplog.messages[-1] == text
        assert window(values).is_oscillating(1.0) is False

    def test_statistics_against_numpy(self):
        rng = np.random.default_rng(7)
        values = list(rng.normal(1.0, 0.2, 26))
        values[3] = 0.1  # the best value lies outside the window
        d = ConvergenceDetector(window_size=10, verbose=False)
        for i, v in enumerate(values):
            d.update(i, v)
        stats = d.get_statistics()
        recent = np.array(values[-10:])
        assert list(stats) == ["current_value", "best_value", "mean", "std", "min", "max", "trend",
                               "trend_direction", "has_plateaued", "is_diverging", "is_oscillating",
                               "samples_analyzed"]
        assert stats["current_value"] == values[-1]
        assert stats["best_value"] == min(values) and stats["best_value"] < recent.min()
        assert stats["mean"] == pytest.approx(recent.mean(), rel=1e-14)
        assert stats["std"] == pytest.approx(recent.std(), rel=1e-12)
        assert (stats["min"], stats["max"]) == (recent.min(), recent.max())
        assert stats["trend"] == pytest.approx(np.polyfit(np.arange(10), recent, 1)[0], rel=1e-9)
        assert stats["samples_analyzed"] == 10 and "status" not in stats
        assert window([3.0, 1.0, 2.0], mode="max").get_statistics()["best_value"] == 3.0

    @pytest.mark.parametrize("mode,pick", [("min", np.nanmin), ("max", np.nanmax)])
    def test_a_leading_nan_is_never_the_best_value(self, mode, pick):
        nan = float("nan")
        for values in ([nan, 2.0, 1.0, 3.0], [nan, nan, 5.0, 4.0], [2.0, nan, 1.0, 3.0]):
            assert window(values, mode=mode, verbose=False).get_statistics()["best_value"] == pick(values)
        assert math.isnan(window([nan, nan, nan], mode=mode, verbose=False).get_statistics()["best_value"])

    def test_nan_in_the_window(self):
        d = window([1.0, float("nan"), 1.0], divergence_threshold=-1.0)
        assert not d.has_plateaued() and not d.is_diverging()
        assert d.get_trend_direction() == "degrading"
        assert window([1.0, float("nan"), 1.0], mode="max").get_trend_direction() == "degrading"

    def test_reset_and_errors(self, caplog):
        d = window([1.0, 2.0, 3.0])
        caplog.set_level(logging.INFO, LOGGER)
        d.reset()
        assert d.history == [] and d.epochs == [] and d.window_size == 3
        assert caplog.messages[-1] == "Convergence detector state reset"
        assert d.get_trend_direction() == "insufficient_data"
        with pytest.raises(ValueError, match="^window_size must be at least 2, got: 1$"):
            ConvergenceDetector(window_size=1)
        with pytest.raises(ValueError, match="^Mode must be 'min' or 'max', got: avg$"):
            ConvergenceDetector(mode="avg", window_size=1)
        caplog.clear()
        ConvergenceDetector(window_size=4, plateau_threshold=1e-5)
        assert caplog.messages == ["Initialized ConvergenceDetector: window_size=4, plateau_threshold=1e-05, mode=min"]

    @pytest.mark.parametrize("size,start", [(0, 0), (-1, 1), (-2, 2)])
    def test_window_size_set_to_zero_or_below_follows_the_slice(self, size, start):
        # window_size is a public field; history[-window_size:] is then the whole history (0) or
        # drops the first -window_size values
        d = window([4.0, 1.0, 3.0, 2.0, 5.0], verbose=False)
        d.window_size = size
        recent = np.array(d.history[start:])
        stats = d.get_statistics()
        assert stats["samples_analyzed"] == len(recent)
        assert stats["mean"] == pytest.approx(recent.mean()) and stats["min"] == recent.min()
        assert stats["trend"] == pytest.approx(np.polyfit(np.arange(len(recent)), recent, 1)[0])

    def test_window_size_set_too_small_for_the_history(self):
        d = window([1.0, 2.0, 3.0], verbose=False)
        d.window_size = -5
        assert d.get_trend_direction() == "stable" and not d.has_plateaued() and not d.is_oscillating()
        with pytest.raises(ValueError, match="window is empty"):
            d.get_statistics()
        d.reset()
        d.window_size = 0
        with pytest.raises(ValueError, match="empty"):
            d.get_statistics()
        d.window_size = -1
        d.history, d.epochs = [0.0, 1.0, 2.0, 3.0, 4.0], [0, 1, 2, 3, 4]
        d.update(5, 5.0)  # the kept history is history[-(3 * window_size):], here history[3:]
        assert d.history == [3.0, 4.0, 5.0] and d.epochs == [3, 4, 5]

    def test_values_that_change_the_history_while_read(self):
        d = ConvergenceDetector(window_size=3, verbose=False)

        class Shrinking(float):
            def __float__(self):
                d.history.clear()
                return 2.0

            def __lt__(self, other):
                d.history.clear()
                return False

        for i in range(3):
            d.update(i, float(i))
        d.history[1] = Shrinking(9.0)
        assert d.get_statistics()["samples_analyzed"] == 3
        values = [1.0, Shrinking(1.0), 3.0]
        values[1] = type("V", (), {"__float__": lambda self: (values.clear(), 2.0)[1]})()
        assert d._calculate_trend(values) == 1.0


def test_create_kelmish():
    e = create_kelmish()
    assert type(e) is EarlyStopping and (e.patience, e.min_delta, e.mode, e.verbose) == (10, 0.0, "min", True)
    c = create_kelmish("convergence", window_size=15)
    assert type(c) is ConvergenceDetector and c.window_size == 15
    assert create_kelmish(strategy="patience", patience=3).patience == 3
    with pytest.raises(ValueError) as info:
        create_kelmish("Patience")
    assert str(info.value) == "Unsupported strategy: Patience. Use 'patience' or 'convergence'"
    with pytest.raises(TypeError):
        create_kelmish("patience", 3)
    with pytest.raises(TypeError):
        create_kelmish("convergence", patience=3)
    with pytest.raises(ValueError, match="window_size"):
        create_kelmish("convergence", window_size=0)
