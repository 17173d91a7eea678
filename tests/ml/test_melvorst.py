"""AdaptiveShotAllocator: phase shots, spread of gradient norms against numpy, clamping."""

import logging

import numpy as np
import pytest

from lumenor.ml.melvorst import AdaptiveShotAllocator

LOGGER = "lumenor.ml.melvorst"


def grads_with_spread(spread, count=4):
    """Gradients whose norms have the given population standard deviation."""
    norms = 1.0 + spread * np.array([1, -1] * (count // 2), dtype=float)
    return [np.array([n, 0.0]) for n in norms]


def test_phase_shots():
    a = AdaptiveShotAllocator()
    assert [a.get_shots_for_batch(e, 10) for e in range(13)] == [500] * 3 + [1000] * 4 + [2000] * 6
    assert a.shot_history == [500] * 3 + [1000] * 4 + [2000] * 6
    b = AdaptiveShotAllocator()
    assert [b.get_shots_for_batch(e, t) for e, t in [(0, 0), (1, 0), (1, -3), (-1, 10)]] == [500, 2000, 2000, 500]


@pytest.mark.parametrize("epoch,spread,want", [(5, 0.2, 1500), (5, 0.001, 750), (0, 0.2, 750), (0, 0.001, 500),
                                               (9, 0.2, 2000), (9, 0.001, 1500), (5, 0.05, 1000)])
def test_spread_adjusts(epoch, spread, want):
    a = AdaptiveShotAllocator()
    grads = grads_with_spread(spread)
    assert np.std([np.linalg.norm(g) for g in grads]) == pytest.approx(spread)
    assert a.get_shots_for_batch(epoch, 10, grads) == want


def test_spread_equal_to_a_threshold_keeps_the_shots():
    grads = grads_with_spread(0.25)
    assert np.std([np.linalg.norm(g) for g in grads]) == 0.25
    assert AdaptiveShotAllocator(high_variance_threshold=0.25).get_shots_for_batch(5, 10, grads) == 1000
    assert AdaptiveShotAllocator(high_variance_threshold=1, low_variance_threshold=0.25).get_shots_for_batch(
        5, 10, grads) == 1000


def test_truncation_logs_and_nan(caplog):
    a = AdaptiveShotAllocator(base_shots=999)
    caplog.set_level(logging.DEBUG, LOGGER)
    grads = grads_with_spread(0.3)
    assert a.get_shots_for_batch(5, 10, grads) == 1498
    spread = np.std([np.linalg.norm(g) for g in grads])
    assert f"High gradient variance ({spread:.4f}) \u2192 increasing shots by 1.5x" in caplog.messages
    assert caplog.messages[-1] == "Shot allocation: epoch 5/10 (progress=50.00%) \u2192 1498 shots"
    low = grads_with_spread(0.001)
    a._adjust_for_variance(1000, low)
    assert "decreasing shots by 0.75x" in caplog.messages[-1]
    nan = [np.array([np.nan]), np.array([1.0])]
    assert a.get_shots_for_batch(5, 10, nan) == 999


def test_history_branch_and_window():
    a = AdaptiveShotAllocator()
    for g in grads_with_spread(0.2)[:2]:
        a.update_gradient_history(g)
    assert a.get_shots_for_batch(5, 10) == 1000
    a.update_gradient_history(np.array([1.2, 0.0]))
    assert a.get_shots_for_batch(5, 10) == 1500
    # A single recent gradient: no adjustment, stored history ignored.
    assert a.get_shots_for_batch(5, 10, [np.ones(2)]) == 1000
    assert a.get_shots_for_batch(5, 10, []) == 1500
    one = AdaptiveShotAllocator(variance_window=1)
    for g in grads_with_spread(0.5, 6):
        one.update_gradient_history(g)
    assert one.get_shots_for_batch(5, 10) == 1000


def test_history_bound_and_copies():
    a = AdaptiveShotAllocator()
    g = np.zeros(2)
    for i in range(10):
        g[0] = i
        a.update_gradient_history(g)
    assert len(a.gradient_history) == 10
    a.update_gradient_history(np.full(2, 10.0))
    assert [h[0] for h in a.gradient_history] == [6, 7, 8, 9, 10]
    zero = AdaptiveShotAllocator(variance_window=0)
    for _ in range(30):
        zero.update_gradient_history(np.ones(1))
    assert len(zero.gradient_history) == 30
    with pytest.raises(AttributeError):
        a.update_gradient_history((1, 2))


def test_clamp_with_crossed_bounds_and_types():
    a = AdaptiveShotAllocator(min_shots=3000, max_shots=2000)
    assert {a.get_shots_for_batch(e, 10) for e in range(10)} == {2000}
    with pytest.raises(TypeError):
        a.get_shots_for_batch(1, 10, (np.ones(2),))
    with pytest.raises(TypeError):
        a._adjust_for_variance(100, None)
    with pytest.raises(TypeError, match="Argument 'epoch' has incorrect type"):
        a.get_shots_for_batch("1", 10)
    assert AdaptiveShotAllocator(min_shots=100.7).min_shots == 100


def test_statistics_and_reset(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    a = AdaptiveShotAllocator()
    assert caplog.messages == ["Initialized adaptive shot allocator: shots 500-2000, base=1000"]
    assert a.get_statistics() == {"min_shots": 500, "max_shots": 2000, "base_shots": 1000, "total_allocations": 0}
    g = np.array([3.0, 4.0])
    a.update_gradient_history(g)
    s = a.get_statistics()
    assert s["gradient_variance"] == 0.0 and s["gradient_mean_norm"] == 5.0
    for e in (0, 5, 9):
        a.get_shots_for_batch(e, 10)
    s = a.get_statistics()
    assert s["average_shots"] == pytest.approx(np.mean([500, 1000, 2000]))
    assert s["current_shots"] == 2000 and s["shot_range"] == (500, 2000)
    shots, grads = a.shot_history, a.gradient_history
    a.reset()
    assert a.shot_history is shots and shots == [] and grads == []
    assert a.get_statistics()["total_allocations"] == 0
