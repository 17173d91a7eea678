"""Quantum dropout and regularisation: which parts go, numpy's draws in order, identities, messages."""

import logging

import numpy as np
import pytest

from lumenor.layers.quantum_core.farnoble import (QuantumCircuit, QuantumDropout, QuantumRegularization,
                                                  apply_farnoble)

LOGGER = "lumenor.layers.quantum_core.farnoble"


class Gate:
    def __init__(self, *qubits):
        self.qubits = list(qubits)

    def __repr__(self):
        return f"Gate{tuple(self.qubits)}"


def raising_property(error):
    def read(self):
        raise error("unreadable")
    return property(read)


def circuit(n=4, gates=None, bases=None, metadata=None):
    gates = gates if gates is not None else [Gate(0), Gate(0, 1), Gate(1, 2), Gate(3), Gate(2, 3)]
    return QuantumCircuit(n, gates, list(bases or ["Z", "X", "Y"]), dict(metadata or {}))


class TestRecord:
    def test_copy_is_deep(self):
        c = circuit(gates=[("cx", [0, 1])], metadata={"k": [1]})
        d = c.copy()
        assert d == c and d.gates[0][1] is not c.gates[0][1]
        assert d.metadata["k"] is not c.metadata["k"] and d.measurement_bases is not c.measurement_bases

    def test_fields_required(self):
        with pytest.raises(TypeError):
            QuantumCircuit(2, [], [])


class TestGateQubits:
    @pytest.mark.parametrize("gate,qubits", [
        (Gate(0, 1), [0, 1]), (type("T", (), {"target": 3})(), [3]), (("cx", [0, 1]), [0, 1]),
        (("cx", (0, 1)), [0, 1]), (["h", 2], [2]), ({"type": "CNOT", "control": 0, "target": 1}, []),
        (("h",), []), (object(), [])])
    def test_rule(self, gate, qubits):
        assert QuantumDropout()._get_gate_qubits(gate) == qubits
        assert QuantumRegularization()._get_gate_qubits(gate) == qubits
        assert QuantumDropout()._is_two_qubit_gate(gate) == (len(qubits) >= 2)

    def test_qubits_must_be_a_list(self):
        g = type("G", (), {"qubits": (0, 1)})()
        with pytest.raises(TypeError, match="list.*tuple"):
            QuantumDropout()._get_gate_qubits(g)

    @pytest.mark.parametrize("attributes,outcome", [
        # Only an AttributeError means "no such attribute": the rule goes on to the next one.
        ({"qubits": raising_property(AttributeError), "target": 2}, [2]),
        ({"qubits": raising_property(AttributeError), "target": raising_property(AttributeError)}, []),
        # Any other error of a property is the caller's to see.
        ({"qubits": raising_property(RuntimeError), "target": 2}, RuntimeError),
        ({"target": raising_property(RuntimeError)}, RuntimeError),
        ({"qubits": raising_property(KeyError)}, KeyError)])
    def test_properties_that_raise(self, attributes, outcome):
        gate = type("G", (), attributes)()
        if isinstance(outcome, list):
            assert QuantumDropout()._get_gate_qubits(gate) == outcome
        else:
            with pytest.raises(outcome, match="unreadable"):
                QuantumDropout()._get_gate_qubits(gate)
            with pytest.raises(outcome, match="unreadable"):
                QuantumRegularization().regularize_circuit(circuit(gates=[gate]), training=True)


class TestDropout:
    def test_construction_checks_and_logs(self, caplog):
        with caplog.at_level(logging.INFO, logger=LOGGER):
            QuantumDropout(0.1, 1, 0)
        assert "Initialized QuantumDropout: qubit=0.1, basis=1.0, gate=0.0" in caplog.messages

    @pytest.mark.parametrize("kwargs,message", [
        ({"qubit_dropout_rate": 2}, "qubit_dropout_rate must be in [0, 1], got 2.0"),
        ({"basis_dropout_rate": -0.5}, "basis_dropout_rate must be in [0, 1], got -0.5"),
        ({"gate_dropout_rate": float("nan")}, "gate_dropout_rate must be in [0, 1], got nan"),
        ({"qubit_dropout_rate": 5, "gate_dropout_rate": 7}, "qubit_dropout_rate must be in [0, 1], got 5.0")])
    def test_rate_errors(self, kwargs, message):
        with pytest.raises(ValueError) as e:
            QuantumDropout(**kwargs)
        assert str(e.value) == message
        with pytest.raises(TypeError):
            QuantumDropout("x")

    def test_inference_returns_the_circuit_without_draws(self):
        c = circuit()
        state = np.random.get_state()[1].copy()
        assert QuantumDropout(1, 1, 1).apply_dropout(c, training=False) is c
        assert QuantumRegularization(entanglement_penalty=0.5).regularize_circuit(c, training=0) is c
        assert (np.random.get_state()[1] == state).all()

    def test_draws_follow_numpy(self):
        c = circuit(10, [Gate(i, (i + 1) % 10) for i in range(10)] + [Gate(4)], ["Z", "X", "Y", "A", "B"])
        np.random.seed(5)
        out = QuantumDropout(0.3, 0.4, 0.5).apply_dropout(c)
        np.random.seed(5)
        dropped = set(np.random.choice(10, size=3, replace=False).tolist())
        kept = []
        for g in c.gates:
            if set(g.qubits) & dropped:
                continue
            if len(g.qubits) >= 2 and np.random.random() < 0.5:
                continue
            kept.append(g)
        bases = list(np.random.choice(c.measurement_bases, size=3, replace=False))
        assert out.gates == kept and all(a is b for a, b in zip(out.gates, kept))
        assert out.measurement_bases == bases
        assert out.metadata == {"quantum_dropout_applied": True, "qubits_dropped": 3, "gates_before": 11,
                                "gates_after": len(kept)}
        assert c.metadata == {} and len(c.gates) == 11

    @pytest.mark.parametrize("n,rate,dropped", [(9, 0.1, 0), (10, 0.1, 1), (30, 0.1, 3), (10, 1.0, 0), (10, 0.9, 9)])
    def test_qubit_counts(self, n, rate, dropped):
        active, gone = QuantumDropout(qubit_dropout_rate=rate)._apply_qubit_dropout(n)
        assert len(gone) == dropped and active | gone == set(range(n)) and not active & gone

    @pytest.mark.parametrize("bases,rate,kept", [(["Z", "X", "Y"], 0.2, 3), (list("ABCDE"), 0.2, 4), (list("AB"), 1.0, 2)])
    def test_basis_counts(self, bases, rate, kept):
        out = QuantumDropout(basis_dropout_rate=rate)._apply_basis_dropout(bases)
        assert len(out) == kept and set(out) <= set(bases)
        if kept == len(bases):
            assert out is bases

    def test_short_basis_lists_are_the_same_object(self):
        for bases in ([], ["Z"]):
            assert QuantumDropout(basis_dropout_rate=1.0)._apply_basis_dropout(bases) is bases

    def test_zero_rates_still_draw_per_multi_qubit_gate(self):
        c = circuit()
        np.random.seed(1)
        out = QuantumDropout(0, 0, 0).apply_dropout(c)
        after = np.random.random()
        np.random.seed(1)
        np.random.random(3)  # one per two-qubit gate
        assert after == np.random.random()
        assert out is not c and out.gates == c.gates and out.measurement_bases is c.measurement_bases
        assert out.metadata["qubits_dropped"] == 0 and out.metadata["gates_before"] == out.metadata["gates_after"]

    def test_gate_touching_a_dropped_qubit_goes(self):
        gates = [Gate(0, 1), Gate(2), {"type": "H"}]
        assert QuantumDropout(gate_dropout_rate=0)._apply_gate_dropout(gates, {1}) == gates[1:]
        with pytest.raises(TypeError, match="dropped_qubits"):
            QuantumDropout()._apply_gate_dropout(gates, [1])

    def test_gate_rate_one_drops_every_multi_qubit_gate(self):
        out = QuantumDropout(0, 0, 1)._apply_gate_dropout([Gate(0, 1, 2), Gate(0), ("cx", (0, 1))], set())
        assert len(out) == 1 and out[0].qubits == [0]

    def test_empty_circuit_and_overwritten_metadata(self):
        c = QuantumCircuit(0, [], [], {"gates_before": "old"})
        out = QuantumDropout().apply_dropout(c)
        assert out.metadata == {"gates_before": 0, "quantum_dropout_applied": True, "qubits_dropped": 0,
                                "gates_after": 0}
        assert c.metadata == {"gates_before": "old"}

    def test_contract_errors_name_the_member(self):
        d = QuantumDropout()
        c = circuit()
        c.gates = tuple(c.gates)
        with pytest.raises(TypeError, match="'gates'"):
            d.apply_dropout(c)
        c = circuit()
        c.measurement_bases = None
        with pytest.raises(TypeError, match="'measurement_bases'"):
            d.apply_dropout(c)
        c = circuit()
        c.n_qubits = "4"
        with pytest.raises(TypeError, match="'n_qubits'"):
            d.apply_dropout(c)
        with pytest.raises(AttributeError):
            d.apply_dropout(object())

    def test_debug_line(self, caplog):
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            QuantumDropout(0, 0, 0).apply_dropout(circuit())
        assert "Applied quantum dropout: qubits: 4 → 4, gates: 5 → 5, bases: 3 → 3" in caplog.messages


def unitary(gates, n=3):
    """The unitary of (name, qubits) gates through Cirq, to show that order matters."""
    import cirq
    q = cirq.LineQubit.range(n)
    ops = []
    for name, qs in gates:
        qs = [qs] if isinstance(qs, int) else list(qs)
        ops.append(cirq.CNOT(*[q[i] for i in qs]) if name == "cx" else cirq.H(q[qs[0]]))
    return cirq.unitary(cirq.Circuit(ops)) if ops else np.eye(2 ** n)


class TestRegularization:
    def test_construction_lines(self, caplog):
        with caplog.at_level(logging.INFO, logger=LOGGER):
            r = QuantumRegularization()
            QuantumRegularization(dropout=0, entanglement_penalty=1)
        assert caplog.messages[:2] == ["Initialized QuantumDropout: qubit=0.1, basis=0.2, gate=0.1",
                                       "Initialized QuantumRegularization: entanglement_penalty=0.0"]
        assert "Initialized QuantumRegularization: entanglement_penalty=1.0" in caplog.messages
        assert isinstance(r.dropout, QuantumDropout) and r.measurement_penalty == 0.0

    def test_zero_penalty_is_the_dropout_result(self):
        c = circuit()
        np.random.seed(3)
        a = QuantumRegularization(QuantumDropout()).regularize_circuit(c)
        np.random.seed(3)
        b = QuantumDropout().apply_dropout(c)
        assert a == b and "entanglement_sparsified" not in a.metadata

    def test_kept_gates_stay_in_order(self):
        gates = [("cx", [0, 1]), ("h", 0), ("cx", [1, 2]), ("h", 1)]
        c = QuantumCircuit(3, gates, [], {})
        reg = QuantumRegularization(QuantumDropout(0, 0, 0), entanglement_penalty=0.5)
        np.random.seed(0)
        out = reg.regularize_circuit(c)
        np.random.seed(0)
        np.random.random(2)
        keep = sorted(np.random.choice(2, size=1, replace=False).tolist())
        entangling = [g for g in gates if g[0] == "cx"]
        expected = [g for g in gates if g[0] != "cx" or any(g is entangling[i] for i in keep)]
        assert out.gates == expected
        # The kept circuit computes the input with the removed gate left out, nothing else.
        np.testing.assert_allclose(unitary(out.gates), unitary(expected))
        assert out.metadata["entangling_gates_before"] == 2 and out.metadata["entangling_gates_after"] == 1

    @pytest.mark.parametrize("seed", [0, 1, 2, 3])
    def test_cnot_before_h_stays_before(self, seed):
        first, h, second = ("cx", [0, 1]), ("h", 0), ("cx", [0, 1])
        c = QuantumCircuit(2, [first, h, second], [], {})
        np.random.seed(seed)
        out = QuantumRegularization(QuantumDropout(0, 0, 0), 0.5)._sparsify_entanglement(c)
        np.random.seed(seed)
        kept = np.random.choice(2, size=1, replace=False)[0]
        expected = [first, h] if kept == 0 else [h, second]
        assert len(out.gates) == 2 and all(x is y for x, y in zip(out.gates, expected))

    @pytest.mark.parametrize("penalty,n,keep", [(0.1, 3, 2), (0.3, 10, 7), (0.7, 10, 3), (1.0, 4, 0), (0.5, 1, 0),
                                                (1.2, 3, 0)])
    def test_counts(self, penalty, n, keep, caplog):
        c = QuantumCircuit(n + 1, [Gate(i, i + 1) for i in range(n)], [], {})
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            out = QuantumRegularization(QuantumDropout(0, 0, 0), penalty)._sparsify_entanglement(c)
        assert len(out.gates) == keep and out.metadata["entangling_gates_after"] == keep
        assert f"Sparsified entanglement: {n} → {keep} gates ({penalty * 100:.0f}% reduction)" in caplog.messages

    def test_negative_keep_count_refused_before_drawing(self):
        c = QuantumCircuit(4, [Gate(0, 1), Gate(1, 2), Gate(2, 3)], [], {})
        state = np.random.get_state()[1].copy()
        with pytest.raises(ValueError, match="entanglement_penalty"):
            QuantumRegularization(QuantumDropout(0, 0, 0), 1.5)._sparsify_entanglement(c)
        assert (np.random.get_state()[1] == state).all()

    @pytest.mark.parametrize("penalty", [1e-17, 0.0, -0.5, float("nan")])
    def test_nothing_to_remove_returns_the_input(self, penalty):
        c = circuit()
        assert QuantumRegularization(QuantumDropout(0, 0, 0), 1e-17)._sparsify_entanglement(c) is c
        out = QuantumRegularization(QuantumDropout(0, 0, 0), penalty).regularize_circuit(c)
        assert "entanglement_sparsified" not in out.metadata

    def test_no_multi_qubit_gates(self):
        c = QuantumCircuit(2, [Gate(0), Gate(1)], [], {})
        out = QuantumRegularization(QuantumDropout(0, 0, 0), 0.5).regularize_circuit(c)
        assert "quantum_dropout_applied" in out.metadata and "entanglement_sparsified" not in out.metadata

    def test_apply_farnoble(self, caplog):
        c = circuit()
        with caplog.at_level(logging.INFO, logger=LOGGER):
            assert apply_farnoble(c, training=False) is c
        assert len([m for m in caplog.messages if m.startswith("Initialized")]) == 2
        with pytest.raises(ValueError, match="gate_dropout_rate"):
            apply_farnoble(c, False, 0.1, 0.2, 3.0)
        out = apply_farnoble(c, True, 0, 0, 0, 1.0)
        assert [g.qubits for g in out.gates] == [[0], [3]]
