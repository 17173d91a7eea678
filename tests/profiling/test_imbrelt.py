"""Circuit profiler: gate timings through a fake clock, the executor and the pause, records and
their post-initialisation, time per kind, bottlenecks, comparisons and summaries."""

import dataclasses
import math

import numpy as np
import pytest

import lumenor.profiling.imbrelt as ib
from lumenor.core import GateType, UnifiedCircuit
from lumenor.profiling.imbrelt import CircuitProfile, CircuitProfiler, GateProfile, profile_circuit

G = GateType
INF = float("inf")


def circ(*gates):
    c = UnifiedCircuit(3)
    for kind, targets in gates:
        c.add_gate(G[kind], targets)
    return c


class Clock:
    """A fake perf_counter: each reading advances by the next step."""

    def __init__(self, *steps):
        self.now, self.steps = 0.0, list(steps)

    def __call__(self):
        value = self.now
        self.now += self.steps.pop(0) if self.steps else 0.0
        return value


@pytest.fixture
def fake_time(monkeypatch):
    sleeps = []

    def install(*steps):
        monkeypatch.setattr(ib.time, "perf_counter", Clock(*steps))
        monkeypatch.setattr(ib.time, "sleep", sleeps.append)
        return sleeps

    return install


class TestProfiling:
    def test_timings_from_the_clock(self, fake_time):
        # readings: start, then (gate start, gate end) per gate, then the end
        sleeps = fake_time(0.5, 1.0, 0.25, 2.0, 0.25, 0.0)
        c = circ(("H", [0]), ("CNOT", [0, 1]))
        p = CircuitProfiler()
        prof = p.profile_circuit(c)
        assert [g.execution_time for g in prof.gate_profiles] == [1.0, 2.0]
        assert prof.total_time == 4.0 and prof.avg_gate_time == 2.0
        assert sleeps == [1e-6, 1e-6] and p.profiles == [prof]
        assert (prof.n_qubits, prof.n_gates, prof.depth) == (3, 2, c.depth)
        assert prof.gate_counts == {G.H: 1, G.CNOT: 1}
        assert prof.gate_profiles[1].targets is c.gates[1].targets

    def test_executor_sees_every_gate_in_order(self, fake_time):
        sleeps = fake_time()
        c = circ(("H", [0]), ("X", [1]), ("H", [2]))
        seen = []
        prof = profile_circuit(c, seen.append)
        assert seen == list(c.gates) and sleeps == []
        assert [g.position for g in prof.gate_profiles] == [0, 1, 2]
        assert prof.gate_counts == {G.H: 2, G.X: 1}

    def test_falsy_executor_pauses(self, fake_time):
        sleeps = fake_time()
        profile_circuit(circ(("H", [0])), 0)
        assert sleeps == [1e-6]

    def test_real_clock_and_pause(self):
        prof = profile_circuit(circ(("H", [0]), ("X", [1])))
        assert all(g.execution_time >= 1e-6 for g in prof.gate_profiles)
        assert prof.total_time >= sum(g.execution_time for g in prof.gate_profiles)

    def test_executor_error_leaves_no_profile(self):
        p = CircuitProfiler()

        def boom(gate):
            raise RuntimeError("gate failed")

        with pytest.raises(RuntimeError, match="gate failed"):
            p.profile_circuit(circ(("H", [0])), boom)
        assert p.profiles == []

    def test_empty_circuit(self):
        p = CircuitProfiler()
        prof = p.profile_circuit(UnifiedCircuit(2))
        assert (prof.gate_profiles, prof.gate_counts, prof.n_gates, prof.avg_gate_time) == ([], {}, 0, 0.0)
        assert prof.total_time >= 0
        assert p.get_gate_time_distribution(prof) == {} and p.get_bottlenecks(prof) == []
        s = p.get_summary(prof)
        assert (s["min_gate_time"], s["max_gate_time"], s["std_gate_time"], s["time_per_gate"]) == (0.0, 0.0, 0.0, 0.0)

    def test_module_function_keeps_no_profiles(self, monkeypatch):
        made = []

        class Kept(CircuitProfiler):
            def __init__(self):
                super().__init__()
                made.append(self)

        monkeypatch.setattr(ib, "CircuitProfiler", Kept)
        profile_circuit(circ(("H", [0])), lambda g: None)
        profile_circuit(circ(("H", [0])), lambda g: None)
        assert [len(p.profiles) for p in made] == [1, 1]


class TestRecords:
    def test_fields(self):
        assert [f.name for f in dataclasses.fields(GateProfile)] == ["gate_type", "targets", "execution_time", "position"]
        assert [f.name for f in dataclasses.fields(CircuitProfile)] == [
            "n_qubits", "n_gates", "depth", "total_time", "gate_profiles", "gate_counts", "avg_gate_time"]
        assert GateProfile.__doc__ == "Profile data for a single gate."
        assert CircuitProfile.__doc__ == "Profile data for an entire circuit."

    def test_post_init_average(self):
        gp = [GateProfile(G.H, [0], 0.1, 0), GateProfile(G.X, [1], 0.3, 1)]
        assert CircuitProfile(2, 2, 1, 1.0, gp, avg_gate_time=9.0).avg_gate_time == 0.5
        assert CircuitProfile(2, 0, 0, 1.0, avg_gate_time=9.0).avg_gate_time == 9.0

    def test_fresh_defaults(self):
        a, b = CircuitProfile(1, 0, 0, 0.0), CircuitProfile(1, 0, 0, 0.0)
        a.gate_profiles.append(1)
        a.gate_counts["x"] = 1
        assert b.gate_profiles == [] and b.gate_counts == {}


def profile_of(times, kinds=None, total=None):
    kinds = kinds or [G.H] * len(times)
    gp = [GateProfile(k, [i], t, i) for i, (k, t) in enumerate(zip(kinds, times))]
    return CircuitProfile(3, len(gp), 2, sum(times) if total is None else total, gp)


class TestReadings:
    def test_distribution(self):
        p = profile_of([0.1, 0.2, 0.4], [G.H, G.X, G.H])
        d = CircuitProfiler().get_gate_time_distribution(p)
        assert list(d) == [G.H, G.X] and d[G.H] == pytest.approx(0.5) and d[G.X] == 0.2

    def test_bottlenecks(self):
        p = profile_of([0.05, 0.3, 0.3, 0.0, 0.35])
        b = CircuitProfiler().get_bottlenecks(p)
        assert [g.position for g in b] == [4, 1, 2]  # slowest first, equal times in circuit order
        assert [g.position for g in CircuitProfiler().get_bottlenecks(p, 0.0)] == [4, 1, 2, 0]
        assert CircuitProfiler().get_bottlenecks(p, threshold=1) == []
        with pytest.raises(TypeError):
            CircuitProfiler().get_bottlenecks(p, "high")

    def test_compare(self):
        a, b = profile_of([1.0, 1.0]), profile_of([0.5])
        d = CircuitProfiler().compare_profiles(a, b)
        assert d == {"time_diff": -1.5, "time_ratio": 0.25, "gate_count_diff": -1, "depth_diff": 0, "speedup": 4.0}
        zero = profile_of([], total=0.0)
        assert CircuitProfiler().compare_profiles(zero, a)["time_ratio"] == INF
        assert CircuitProfiler().compare_profiles(a, zero)["speedup"] == INF

    def test_summary(self):
        times = [0.1, 0.4, 0.25]
        p = profile_of(times)
        s = CircuitProfiler().get_summary(p)
        assert list(s) == ["n_qubits", "n_gates", "depth", "total_time", "avg_gate_time", "min_gate_time",
                           "max_gate_time", "std_gate_time", "gate_counts", "time_per_qubit", "time_per_gate"]
        assert (s["min_gate_time"], s["max_gate_time"]) == (0.1, 0.4)
        assert s["std_gate_time"] == np.std(times)
        assert s["gate_counts"] is p.gate_counts
        assert s["time_per_qubit"] == pytest.approx(sum(times) / 3) and s["time_per_gate"] == pytest.approx(0.25)
        assert math.isclose(s["avg_gate_time"], sum(times) / 3)
