"""Timing helpers shared by the benchmark scripts."""

import gc
import os
import sys
import time

# Every native thread pool that a side of a comparison may start: BLAS (OpenBLAS, MKL, BLIS),
# OpenMP (lightning, qsim, torch), numexpr, TensorFlow's two pools.
THREAD_VARIABLES = (
    "OMP_NUM_THREADS",
    "OPENBLAS_NUM_THREADS",
    "MKL_NUM_THREADS",
    "BLIS_NUM_THREADS",
    "NUMEXPR_NUM_THREADS",
    "VECLIB_MAXIMUM_THREADS",
    "TF_NUM_INTRAOP_THREADS",
    "TF_NUM_INTEROP_THREADS",
)


def pin_threads(threads=1):
    """Give every thread pool, ours and the peers', the same size, before any of them starts.

    Call it before numpy, torch or a peer is imported; pools that are already running are
    resized through threadpoolctl and torch's own setters. Returns the size, for the header."""
    threads = int(os.environ.get("BENCH_THREADS", threads))
    for name in THREAD_VARIABLES:
        os.environ[name] = str(threads)
    if "numpy" in sys.modules:
        try:
            from threadpoolctl import threadpool_limits
        except ImportError:
            pass
        else:
            threadpool_limits(threads)
    if "torch" in sys.modules:
        torch = sys.modules["torch"]
        torch.set_num_threads(threads)
    return threads


def print_header(title, peers=(), threads=None):
    """The first lines of a bench: what it measures, the threads every side runs on, and the
    version of each peer (or that it is missing)."""
    from importlib import metadata

    print(title)
    if threads is None:
        threads = os.environ.get("OMP_NUM_THREADS", "unpinned")
    print(f"threads: {threads} per pool ({', '.join(THREAD_VARIABLES)})")
    try:
        affinity = sorted(os.sched_getaffinity(0))
        print(f"cores: {len(affinity)} ({','.join(map(str, affinity))})")
    except AttributeError:
        pass
    versions = []
    for name in peers:
        try:
            versions.append(f"{name} {metadata.version(name)}")
        except metadata.PackageNotFoundError:
            versions.append(f"{name} not installed")
    if versions:
        print("peers: " + ", ".join(versions))
    print(f"python {sys.version.split()[0]}")
    print()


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
