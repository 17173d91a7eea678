"""Timing helpers shared by the benchmark scripts."""

import gc
import time


def best_of(fn, repeat=5):
    """Best wall time of `repeat` runs, with the cyclic collector paused as timeit does."""
    times = []
    for _ in range(repeat):
        gc.collect()
        gc.disable()
        try:
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
        finally:
            gc.enable()
    return min(times)


def median_of(fn, repeat=5):
    """Median wall time of `repeat` runs, with the cyclic collector paused as timeit does."""
    times = []
    for _ in range(repeat):
        gc.collect()
        gc.disable()
        try:
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
        finally:
            gc.enable()
    times.sort()
    return times[len(times) // 2]
