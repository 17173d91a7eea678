"""AdaptiveCircuitOptimizer: depth schedules, the three passes, and unitaries kept intact."""

import copy
import logging
import math

import numpy as np
import pytest

from lumenor.ml.pentrask import AdaptiveCircuitOptimizer, CircuitOptimizationResult

LOGGER = "lumenor.ml.pentrask"
TWO_PI = 2 * np.pi

# ---------------------------------------------------------------------------------------------
# A plain numpy unitary of an IonQ gate list (qubit q = bit q of the basis index).

FIXED = {"h": np.array([[1, 1], [1, -1]]) / np.sqrt(2), "x": np.array([[0, 1], [1, 0]]),
         "z": np.diag([1, -1]), "s": np.diag([1, 1j])}


def rot(name, t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    if name == "rx":
        return np.array([[c, -1j * s], [-1j * s, c]])
    if name == "ry":
        return np.array([[c, -s], [s, c]])
    return np.diag([np.exp(-1j * t / 2), np.exp(1j * t / 2)])


def controlled_1q(m, target, controls, n):
    dim = 2**n
    u = np.eye(dim, dtype=complex)
    for i in range(dim):
        if all(i >> c & 1 for c in controls) and not i >> target & 1:
            j = i | 1 << target
            u[[i, i, j, j], [i, j, i, j]] = [m[0, 0], m[0, 1], m[1, 0], m[1, 1]]
    return u


def unitary(gates, n):
    u = np.eye(2**n, dtype=complex)
    for g in gates:
        name = g["gate"]
        targets = g["targets"] if "targets" in g else [g["target"]]
        controls = g["controls"] if "controls" in g else ([g["control"]] if "control" in g else [])
        if name == "cnot":
            ops = [controlled_1q(FIXED["x"], targets[0], controls, n)]
        elif name == "swap":
            a, b = targets
            perm = [i ^ ((1 << a) | (1 << b)) if (i >> a & 1) != (i >> b & 1) else i for i in range(2**n)]
            ops = [np.eye(2**n)[perm]]
        else:
            m = rot(name, g.get("rotation", 0.0)) if name in ("rx", "ry", "rz") else FIXED[name]
            ops = [controlled_1q(m, t, controls, n) for t in targets]
        for op in ops:
            u = op @ u
    return u


def same_up_to_phase(a, b):
    k = np.unravel_index(np.argmax(np.abs(a)), a.shape)
    phase = b[k] / a[k]
    # Rotations within the 1e-6 identity threshold are dropped on purpose.
    return abs(abs(phase) - 1) < 1e-6 and np.allclose(a * phase, b, atol=1e-6)


def random_circuit(rng, n, length):
    gates = []
    angles = [0.0, TWO_PI, 2 * TWO_PI, -TWO_PI, np.pi, 1e-8, -1e-8, TWO_PI - 1e-9]
    while len(gates) < length:
        kind = rng.integers(6)
        qs = [int(q) for q in rng.permutation(n)]
        if kind == 0:
            gates.append({"gate": "cnot", "control": qs[0], "target": qs[1]})
            continue
        if kind == 1:
            gates.append({"gate": str(rng.choice(["h", "x"])), "target": qs[0]})
            continue
        name = str(rng.choice(["rx", "ry", "rz"]))
        g = {"gate": name}
        shape = rng.integers(4)
        if shape == 0:
            g["target"] = qs[0]
        elif shape == 1:
            g["targets"] = sorted(qs[: rng.integers(1, n)])
        elif shape == 2:
            g["target"], g["control"] = qs[0], qs[1]
        else:
            g["targets"], g["controls"] = [qs[0]], qs[1:3]
        g["rotation"] = float(rng.choice(angles)) if rng.random() < 0.4 else float(rng.uniform(-7, 7))
        for _ in range(rng.integers(1, 4)):  # runs of the same rotation, often with other targets
            h = copy.deepcopy(g)
            if rng.random() < 0.3 and "target" in h:
                h["target"] = int(rng.integers(n))
                if h.get("control") == h["target"]:
                    del h["control"]
            h["rotation"] = float(rng.choice(angles)) if rng.random() < 0.5 else float(rng.uniform(-7, 7))
            gates.append(h)
    return gates


@pytest.mark.parametrize("seed", range(40))
def test_simplified_circuit_keeps_its_unitary(seed):
    rng = np.random.default_rng(seed)
    n = 3
    gates = random_circuit(rng, n, 25)
    before = copy.deepcopy(gates)
    opt = AdaptiveCircuitOptimizer(enable_entanglement_pruning=False)
    out = opt.optimize_circuit({"qubits": n, "circuit": gates}, target_depth=1)
    assert gates == before
    assert same_up_to_phase(unitary(gates, n), unitary(out["circuit"], n))


@pytest.mark.parametrize("gates", [
    [{"gate": "rx", "targets": [0, 1], "rotation": 0.4}, {"gate": "rx", "target": 0, "rotation": 0.3}],
    [{"gate": "rz", "target": 1, "control": 0, "rotation": 0.4}, {"gate": "rz", "target": 1, "rotation": 0.3}],
    [{"gate": "rz", "target": 1, "controls": [0], "rotation": TWO_PI}],
    [{"gate": "ry", "target": 1, "control": 0, "rotation": np.pi},
     {"gate": "ry", "target": 1, "control": 0, "rotation": np.pi}],
], ids=["targets", "controlled-with-plain", "controlled-2pi", "controlled-run"])
def test_mended_merges(gates):
    out = AdaptiveCircuitOptimizer(enable_entanglement_pruning=False).optimize_circuit(
        {"qubits": 2, "circuit": gates})["circuit"]
    assert same_up_to_phase(unitary(gates, 2), unitary(out, 2))
    assert out  # none of these is the identity


def test_controlled_rotations_by_four_pi_are_dropped():
    g = [{"gate": "rz", "target": 1, "control": 0, "rotation": 2 * TWO_PI}]
    assert AdaptiveCircuitOptimizer().optimize_circuit({"circuit": g})["circuit"] == []


class TestSchedule:
    @pytest.mark.parametrize("schedule", ["linear", "exponential", "step"])
    def test_start(self, schedule):
        assert AdaptiveCircuitOptimizer(adaptation_schedule=schedule).get_depth_for_epoch(0, 10) == 4

    def test_linear(self):
        opt = AdaptiveCircuitOptimizer()
        for epoch, want in [(5, 3), (9, 3), (10, 2), (15, 1), (20, 0), (-10, 6)]:
            assert opt.get_depth_for_epoch(epoch, 10) == want == opt.current_depth
        assert opt.get_depth_for_epoch(1, 0) == 2

    def test_exponential_and_step(self):
        e = AdaptiveCircuitOptimizer(adaptation_schedule="exponential")
        assert [e.get_depth_for_epoch(k, 10) for k in (1, 5, 10)] == [
            math.ceil(2 + 2 * np.exp(-3 * k / 10)) for k in (1, 5, 10)] == [4, 3, 3]
        s = AdaptiveCircuitOptimizer(adaptation_schedule="step")
        assert [s.get_depth_for_epoch(k, 10) for k in (2, 3, 7)] == [4, 3, 2]
        assert AdaptiveCircuitOptimizer(5, 2, "step").get_depth_for_epoch(5, 10) == 4

    def test_unknown_schedule(self, caplog):
        caplog.set_level(logging.WARNING, LOGGER)
        opt = AdaptiveCircuitOptimizer(adaptation_schedule="cosine")
        assert opt.get_depth_for_epoch(5, 10) == 3
        opt.get_depth_for_epoch(6, 10)
        assert caplog.messages == ["Unknown schedule 'cosine', using linear"] * 2


class TestPasses:
    def test_merging(self):
        opt = AdaptiveCircuitOptimizer()
        first = {"gate": "rx", "target": 0, "rotation": 0.5, "extra": [1]}
        out = opt._merge_rotations([first, {"gate": "rx", "target": 0, "rotation": 0.25}])
        assert out == [{"gate": "rx", "target": 0, "rotation": 0.75, "extra": [1]}]
        assert out[0]["extra"] is first["extra"] and first["rotation"] == 0.5
        assert opt._merge_rotations([{"gate": "rz", "target": 0, "rotation": np.pi}] * 2)[0]["rotation"] == 0.0
        r = opt._merge_rotations([{"gate": "rz", "target": 0, "rotation": -0.5}, {"gate": "h", "target": 1}])
        assert r[0]["rotation"] == pytest.approx(TWO_PI - 0.5)
        assert len(opt._merge_rotations([{"gate": "rx", "target": 0}, {"gate": "ry", "target": 0}])) == 2
        assert len(opt._merge_rotations([{"gate": "rx", "target": 0}, {"gate": "h", "target": 1},
                                         {"gate": "rx", "target": 0}])) == 3
        lone = [{"gate": "rx", "target": 0, "rotation": 7.0}]
        assert opt._merge_rotations(lone) is lone and lone[0]["rotation"] == 7.0
        mixed = [{"gate": "rx", "target": 0, "rotation": 1.0}, {"gate": "rx", "targets": [0], "rotation": 1.0}]
        assert opt._merge_rotations(mixed)[0]["rotation"] == 2.0
        with pytest.raises(TypeError):
            opt._merge_rotations(tuple(mixed))
        with pytest.raises(TypeError):
            opt._merge_rotations([{"gate": "rx", "target": 0, "rotation": "a"}, {"gate": "x"}])

    def test_identity_removal(self):
        opt = AdaptiveCircuitOptimizer()
        gates = [{"gate": "rx", "target": 0, "rotation": a} for a in (1e-7, TWO_PI - 1e-7, -1e-7, 1e-6)]
        gates += [{"gate": "p", "target": 0, "rotation": 0.0}, {"gate": "rx", "target": 0}, {"gate": "h"}]
        out = opt._remove_identity_gates(gates, 1e-6)
        assert out == [gates[3], gates[6]] and out[0] is gates[3]
        kept = [{"gate": "h"}]
        assert opt._remove_identity_gates(kept, 1e-6) is not kept

    def test_pruning(self):
        opt = AdaptiveCircuitOptimizer()
        six = [{"gate": "cnot", "i": i} for i in range(6)]
        assert [g["i"] for g in opt._prune_entanglement(six, 4)] == [0, 2, 4, 5]
        two = [{"gate": "cz"}, {"gate": "h"}, {"gate": "ms"}]
        assert opt._prune_entanglement(two, 1) is two
        assert opt._prune_entanglement(six, 6) is six
        assert [g["i"] for g in opt._prune_entanglement(six, 0)] == [0, 5]
        with pytest.raises(TypeError):
            opt._prune_entanglement(six, None)

    def test_pruning_walks_the_gates_as_given(self):
        gates = [{"gate": "cnot", "i": i} for i in range(6)]

        class Depth(int):
            def __sub__(self, other):  # the depth's arithmetic empties the caller's list
                gates.clear()
                return int(self) - other

        class Odd(AdaptiveCircuitOptimizer):
            def _compute_depth(self, g):
                return Depth(6)

        assert [g["i"] for g in Odd()._prune_entanglement(gates, 4)] == [0, 2, 4, 5]

    def test_optimize_circuit(self, caplog):
        opt = AdaptiveCircuitOptimizer()
        assert opt.optimize_circuit({}) == {"qubits": 0, "circuit": []}
        gates = [{"gate": "rx", "target": 0, "rotation": 1.0}]
        caplog.set_level(logging.DEBUG, LOGGER)
        off = AdaptiveCircuitOptimizer(enable_gate_merging=False, enable_identity_removal=0,
                                       enable_entanglement_pruning=None)
        out = off.optimize_circuit({"qubits": 1, "circuit": gates, "name": "x"})
        assert out == {"qubits": 1, "circuit": gates} and out["circuit"] is gates
        assert caplog.messages[-1] == "Circuit optimization: 1\u21921 depth, 1\u21921 gates, techniques=[]"
        six = [{"gate": "cnot"}] * 6
        opt.optimize_circuit({"circuit": six}, epoch=10, total_epochs=10)
        assert opt.current_depth == 2
        assert caplog.messages[-1] == ("Circuit optimization: 6\u21922 depth, 6\u21922 gates, "
                                       "techniques=['gate_merging', 'identity_removal', 'entanglement_pruning']")
        opt.optimize_circuit({"circuit": six}, target_depth=5)
        assert opt.current_depth == 2
        with pytest.raises(TypeError):
            opt.optimize_circuit([])

    def test_statistics_and_record(self, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        opt = AdaptiveCircuitOptimizer()
        assert caplog.messages == ["Initialized adaptive circuit optimizer: depth 4\u21922, schedule=linear"]
        assert opt.get_statistics() == {
            "current_depth": 4, "min_depth": 2, "initial_depth": 4, "adaptation_schedule": "linear",
            "optimizations_enabled": {"gate_merging": True, "identity_removal": True, "entanglement_pruning": True}}
        r = CircuitOptimizationResult(1, 1, 1, 1, 0.5, ["gate_merging"])
        assert r == CircuitOptimizationResult(1, 1, 1, 1, 0.5, ["gate_merging"])
        with pytest.raises(TypeError):
            CircuitOptimizationResult(1, 1)
        with pytest.raises(TypeError):
            AdaptiveCircuitOptimizer(adaptation_schedule=1)


class PassByPass(AdaptiveCircuitOptimizer):
    """Runs each pass through its own method (a subclass override turns off the one-pass path)."""

    def _merge_rotations(self, gates):
        self.calls = getattr(self, "calls", 0) + 1
        return super()._merge_rotations(gates)


@pytest.mark.parametrize("seed", range(20))
def test_one_pass_path_equals_pass_by_pass(seed):
    rng = np.random.default_rng(100 + seed)
    gates = random_circuit(rng, 3, 40)
    gates += [{"gate": "p", "target": 0, "rotation": float(a)} for a in (0.0, TWO_PI, 0.5)]
    gates += [{"gate": "cz", "targets": [0, 1]}, {"gate": "swap", "targets": [1, 2]}, {"gate": "ms", "targets": [0, 2]}]
    rng.shuffle(gates)
    for target in (5, 20, 100):
        a = AdaptiveCircuitOptimizer().optimize_circuit({"qubits": 3, "circuit": gates}, target_depth=target)
        slow = PassByPass()
        b = slow.optimize_circuit({"qubits": 3, "circuit": gates}, target_depth=target)
        assert slow.calls == 1
        assert a == b
