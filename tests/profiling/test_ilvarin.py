"""Optimisation profiler: reductions and percentages, verification outcomes, timing through
a fake clock, comparisons, statistics, benchmarks and the report."""

import dataclasses
from dataclasses import dataclass, field

import numpy as np
import pytest

import lumenor.profiling.ilvarin as il
from lumenor.core import GateType, UnifiedCircuit
from lumenor.core.drumelin import CircuitOptimizer
from lumenor.profiling.ilvarin import OptimizationProfiler, OptimizationResult, profile_optimization

G = GateType


@dataclass
class Sized:
    """A circuit stand-in with a given number of gates and depth."""
    n: int
    depth: int
    gates: list = field(init=False)

    def __post_init__(self):
        self.gates = [object()] * self.n


class FakeClock:
    def __init__(self, *readings):
        self.readings = list(readings)

    def __call__(self):
        return self.readings.pop(0)


class TestProfile:
    def test_ten_to_seven(self):
        r = profile_optimization(Sized(10, 4), Sized(7, 3))
        assert dataclasses.astuple(r) == (10, 7, 4, 3, 0.0, 3, 1, 30.0, 25.0, True)
        rep = OptimizationProfiler().generate_report(r).split("\n")
        assert (rep[5], rep[9], rep[11]) == ("Gate Reduction: 3 (30.00%)", "Depth Reduction: 1 (25.00%)",
                                             "Optimization Time: 0.000000 seconds")

    @pytest.mark.parametrize("before, after, pct, line", [
        (3, 2, 100 / 3, "Gate Reduction: 1 (33.33%)"),
        (4, 5, -25.0, "Gate Reduction: -1 (-25.00%)"),
    ])
    def test_percentages(self, before, after, pct, line):
        r = profile_optimization(Sized(before, 1), Sized(after, 1))
        assert r.gate_reduction_pct == pytest.approx(pct)
        assert OptimizationProfiler().generate_report(r).split("\n")[5] == line

    def test_zero_divisors(self):
        r = profile_optimization(Sized(0, 0), Sized(3, 2))
        assert (r.gate_reduction, r.gate_reduction_pct, r.depth_reduction_pct) == (-3, 0.0, 0.0)

    @pytest.mark.parametrize("verify, flag, mark", [
        (lambda a, b: 0, 0, "\u2717 No"),
        (lambda a, b: None, None, "\u2717 No"),
        (lambda a, b: 1, 1, "\u2713 Yes"),
        (0, True, "\u2713 Yes"),
    ])
    def test_verification_outcomes(self, verify, flag, mark):
        p = OptimizationProfiler()
        r = p.profile_optimization(Sized(2, 1), Sized(1, 1), verify)
        assert r.preserves_functionality is flag or r.preserves_functionality == flag
        assert p.generate_report(r).split("\n")[12] == "Preserves Functionality: " + mark
        assert p.get_statistics()["failed_optimizations"] == (0 if mark.endswith("Yes") else 1)

    def test_verification_gets_both_circuits(self):
        seen = []
        a, b = Sized(2, 1), Sized(1, 1)
        profile_optimization(a, b, lambda x, y: seen.append((x, y)) or True)
        assert seen[0][0] is a and seen[0][1] is b

    def test_ordinary_errors_of_the_verification_mean_not_preserving(self):
        def bad(a, b):
            raise ValueError("no")

        assert profile_optimization(Sized(2, 1), Sized(1, 1), bad).preserves_functionality is False

    def test_an_interrupt_propagates_and_no_record_is_kept(self):
        def stop(a, b):
            raise KeyboardInterrupt

        p = OptimizationProfiler()
        with pytest.raises(KeyboardInterrupt):
            p.profile_optimization(Sized(2, 1), Sized(1, 1), stop)
        assert p.results == []

    def test_circuit_without_depth(self):
        p = OptimizationProfiler()
        with pytest.raises(AttributeError):
            p.profile_optimization(Sized(2, 1), object())
        assert p.results == []

    def test_record_fields(self):
        assert [f.name for f in dataclasses.fields(OptimizationResult)] == [
            "original_gates", "optimized_gates", "original_depth", "optimized_depth", "optimization_time",
            "gate_reduction", "depth_reduction", "gate_reduction_pct", "depth_reduction_pct", "preserves_functionality"]
        with pytest.raises(TypeError):
            OptimizationResult(1, 2, 3)


class TestTiming:
    def test_only_the_pass_is_timed(self, monkeypatch):
        monkeypatch.setattr(il.time, "perf_counter", FakeClock(10.0, 12.5))
        p = OptimizationProfiler()
        r = p.profile_optimization_with_timing(Sized(4, 2), lambda c: Sized(2, 1), lambda a, b: True)
        assert r.optimization_time == 2.5 and p.results[0] is r
        assert p.generate_report(r).split("\n")[11] == "Optimization Time: 2.500000 seconds"

    def test_in_place_pass_reports_nothing(self):
        c = UnifiedCircuit(1)
        for _ in range(3):
            c.add_gate(G.H, [0])

        def in_place(x):
            x.gates = x.gates[:1]
            return x

        r = OptimizationProfiler().profile_optimization_with_timing(c, in_place)
        assert (r.gate_reduction, r.depth_reduction, r.gate_reduction_pct, r.depth_reduction_pct) == (0, 0, 0.0, 0.0)

    def test_with_the_landed_optimizer(self):
        c = UnifiedCircuit(2)
        for kind, q in [(G.H, [0]), (G.H, [0]), (G.X, [1]), (G.X, [1]), (G.CNOT, [0, 1])]:
            c.add_gate(kind, q)
        opt = CircuitOptimizer("basic")
        r = OptimizationProfiler().profile_optimization_with_timing(c, lambda x: opt.optimize(x))
        out = opt.optimize(c)
        assert (r.original_gates, r.optimized_gates) == (5, len(out.gates))
        assert r.gate_reduction_pct == 100 * (5 - len(out.gates)) / 5 and r.optimization_time >= 0

    def test_a_failing_pass_stops_the_benchmark(self):
        p = OptimizationProfiler()

        def fn(c):
            if c.n == 3:
                raise RuntimeError("pass failed")
            return Sized(1, 1)

        with pytest.raises(RuntimeError, match="pass failed"):
            p.benchmark_optimization([Sized(2, 1), Sized(3, 1), Sized(4, 1)], fn)
        assert len(p.results) == 1


class TestComparison:
    def test_entries_and_best_names(self):
        p = OptimizationProfiler()
        d = p.compare_optimizations(Sized(10, 10), {"a": Sized(8, 5), "b": Sized(6, 9), "c": Sized(6, 5)})
        assert list(d) == ["a", "b", "c", "best_gate_reduction", "best_depth_reduction"]
        assert d["a"] == {"gate_reduction": 2, "gate_reduction_pct": 20.0, "depth_reduction": 5,
                          "depth_reduction_pct": 50.0, "final_gates": 8, "final_depth": 5, "preserves_functionality": True}
        assert (d["best_gate_reduction"], d["best_depth_reduction"]) == ("b", "a")  # ties: the first wins
        assert [r.optimization_time for r in p.results] == [0.0] * 3

    def test_empty_and_overwritten_best(self):
        p = OptimizationProfiler()
        assert p.compare_optimizations(Sized(1, 1), {}) == {} and p.results == []
        d = p.compare_optimizations(Sized(4, 2), {"best_gate_reduction": Sized(2, 1), "x": Sized(3, 2)})
        assert d["best_gate_reduction"] == "best_gate_reduction" and list(d) == ["best_gate_reduction", "x",
                                                                                 "best_depth_reduction"]

    def test_subclass_verification_feeds_the_valid_set(self):
        class Refusing(OptimizationProfiler):
            def profile_optimization(self, original, optimized, verify_fn=None):
                r = super().profile_optimization(original, optimized, verify_fn)
                r.preserves_functionality = len(optimized.gates) > 7
                return r

        d = Refusing().compare_optimizations(Sized(10, 10), {"a": Sized(8, 5), "b": Sized(6, 9)})
        assert (d["best_gate_reduction"], d["best_depth_reduction"]) == ("a", "a")
        d = Refusing().compare_optimizations(Sized(10, 10), {"b": Sized(6, 9)})
        assert list(d) == ["b"]

    def test_type_checks(self):
        with pytest.raises(TypeError, match="Argument 'optimizations' has incorrect type \\(expected dict, got list\\)"):
            OptimizationProfiler().compare_optimizations(Sized(1, 1), [])
        with pytest.raises(TypeError, match="Argument 'circuits' has incorrect type \\(expected list, got tuple\\)"):
            OptimizationProfiler().benchmark_optimization((Sized(1, 1),), lambda c: c)


class TestStatistics:
    def test_empty_and_one_untimed(self):
        p = OptimizationProfiler()
        assert p.get_statistics() == {}
        p.profile_optimization(Sized(2, 2), Sized(1, 1))
        s = p.get_statistics()
        assert list(s) == ["n_optimizations", "avg_gate_reduction_pct", "avg_depth_reduction_pct", "avg_optimization_time",
                           "max_gate_reduction_pct", "max_depth_reduction_pct", "min_optimization_time",
                           "max_optimization_time", "successful_optimizations", "failed_optimizations"]
        assert (s["n_optimizations"], s["avg_optimization_time"], s["min_optimization_time"], s["max_optimization_time"],
                s["successful_optimizations"], s["failed_optimizations"]) == (1, 0.0, 0.0, 0.0, 1, 0)

    def test_means_against_numpy(self, monkeypatch):
        monkeypatch.setattr(il.time, "perf_counter", FakeClock(0.0, 0.5, 1.0, 1.25, 2.0, 4.0))
        p = OptimizationProfiler()
        pairs = [(Sized(10, 4), Sized(7, 3)), (Sized(3, 3), Sized(2, 3)), (Sized(5, 5), Sized(6, 1))]
        recs = [p.profile_optimization_with_timing(a, lambda c, b=b: b, lambda x, y: x.n != 5) for a, b in pairs]
        s = p.get_statistics()
        g = [r.gate_reduction_pct for r in recs]
        assert s["avg_gate_reduction_pct"] == np.mean(g) and s["max_gate_reduction_pct"] == max(g)
        assert (s["min_optimization_time"], s["max_optimization_time"]) == (0.25, 2.0)
        assert (s["successful_optimizations"], s["failed_optimizations"]) == (2, 1)

    def test_benchmark(self, monkeypatch):
        monkeypatch.setattr(il.time, "perf_counter", FakeClock(0.0, 1.0, 5.0, 8.0))
        p = OptimizationProfiler()
        b = p.benchmark_optimization([Sized(4, 4), Sized(10, 2)], lambda c: Sized(c.n // 2, 1), lambda a, o: a.n == 4)
        assert list(b) == ["n_circuits", "avg_gate_reduction_pct", "std_gate_reduction_pct", "avg_depth_reduction_pct",
                           "std_depth_reduction_pct", "avg_time", "std_time", "total_time", "success_rate", "results"]
        assert b["n_circuits"] == 2 and b["success_rate"] == 0.5 and len(p.results) == 2
        assert (b["avg_time"], b["std_time"], b["total_time"]) == (2.0, np.std([1.0, 3.0]), 4.0)
        assert b["std_depth_reduction_pct"] == np.std([75.0, 50.0])
        assert b["results"] == p.results

    def test_empty_benchmark(self):
        p = OptimizationProfiler()
        with np.errstate(all="ignore"), pytest.warns(RuntimeWarning):
            b = p.benchmark_optimization([], lambda c: c)
        assert b["n_circuits"] == 0 and b["total_time"] == 0 and type(b["total_time"]) is int
        assert all(np.isnan(b[k]) for k in ("avg_gate_reduction_pct", "std_gate_reduction_pct", "avg_time", "std_time"))
        assert (b["success_rate"], b["results"], p.results) == (0.0, [], [])


class TestReport:
    def test_lines(self):
        r = OptimizationResult(10, 7, 4, 3, 0.0, 3, 1, 30.0, 25.0, True)
        lines = OptimizationProfiler().generate_report(r).split("\n")
        assert lines == ["=" * 60, "OPTIMIZATION PROFILE REPORT", "=" * 60, "Original Gates: 10", "Optimized Gates: 7",
                         "Gate Reduction: 3 (30.00%)", "", "Original Depth: 4", "Optimized Depth: 3",
                         "Depth Reduction: 1 (25.00%)", "", "Optimization Time: 0.000000 seconds",
                         "Preserves Functionality: \u2713 Yes", "=" * 60]

    def test_missing_field(self):
        with pytest.raises(AttributeError):
            OptimizationProfiler().generate_report(object())

    def test_module_function_keeps_no_history(self, monkeypatch):
        made = []

        class Kept(OptimizationProfiler):
            def __init__(self):
                super().__init__()
                made.append(self)

        monkeypatch.setattr(il, "OptimizationProfiler", Kept)
        a = profile_optimization(Sized(2, 1), Sized(1, 1))
        b = profile_optimization(Sized(2, 1), Sized(1, 1))
        assert a is not b and len(made) == 2 and [len(p.results) for p in made] == [1, 1]
