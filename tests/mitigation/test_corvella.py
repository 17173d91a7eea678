"""Readout calibration and mitigation: matrices against numpy's Kronecker products and inverses,
corrections against numpy/scipy solves, and a Cirq density-matrix device with bit flips before
measurement."""

import dataclasses
import logging

import cirq
import numpy as np
import pytest
import scipy.linalg

from lumenor.core import GateType, UnifiedCircuit
from lumenor.mitigation.corvella import (CalibrationData, MeasurementErrorMitigator, MitigationResult,
                                          create_measurement_mitigator)

LOGGER = "lumenor.mitigation.corvella"


def prepared_state(circuit):
    """The basis state a calibration circuit prepares (X gates only)."""
    p = 0
    for g in circuit.gates:
        assert g.gate_type == GateType.X
        p |= 1 << g.targets[0]
    return p


def confusion_executor(factors, shots=10 ** 11, log=None):
    """Reads each prepared state through independent per-qubit [read, prepared] matrices: the
    exact expected counts of `shots` runs."""
    full = np.array([[1.0]])
    for m in factors:
        full = np.kron(m, full)
    n = len(factors)

    def run(circuit):
        if log is not None:
            log.append(circuit)
        col = full[:, prepared_state(circuit)]
        return {format(i, "b").zfill(n): int(round(col[i] * shots)) for i in range(2 ** n) if col[i] > 0}

    return run, full


def random_factors(n, rng):
    out = []
    for _ in range(n):
        e0, e1 = rng.uniform(0.0, 0.15, size=2)
        out.append(np.array([[1 - e0, e1], [e0, 1 - e1]]))
    return out


def ideal(circuit):
    return {format(prepared_state(circuit), "b").zfill(circuit.n_qubits): 100}


class TestCalibration:
    def test_records(self):
        assert [f.name for f in dataclasses.fields(CalibrationData)] == [
            "confusion_matrix", "mitigation_matrix", "n_qubits", "condition_number", "tensored"]
        assert [f.name for f in dataclasses.fields(MitigationResult)] == [
            "mitigated_probabilities", "raw_probabilities", "total_variation_distance", "condition_number", "metadata"]
        m = MeasurementErrorMitigator(2.7, tensored=0, shots_per_calibration=True)
        assert (m.n_qubits, m.tensored, m.shots_per_calibration, m.calibration_data) == (2, False, 1, None)
        with pytest.raises(TypeError):
            MeasurementErrorMitigator("3")

    def test_single_qubit_matrix(self):
        m = MeasurementErrorMitigator(1)
        runs = iter([{"0": 98, "1": 2}, {"0": 5, "1": 95}])
        np.testing.assert_allclose(m.calibrate_single_qubit(0, lambda c: next(runs)), [[0.98, 0.05], [0.02, 0.95]])
        assert m.calibration_data is None

    @pytest.mark.parametrize("n", [1, 2, 3, 4])
    def test_calibration_gives_the_device_matrices_back(self, n):
        factors = random_factors(n, np.random.default_rng(n))
        run, full = confusion_executor(factors)
        m = create_measurement_mitigator(n)
        rec = m.calibrate(run)
        assert rec is m.calibration_data and rec.tensored is True and rec.n_qubits == n
        np.testing.assert_allclose(rec.confusion_matrix, full, atol=1e-6)
        np.testing.assert_allclose(rec.mitigation_matrix, np.linalg.inv(rec.confusion_matrix), atol=1e-9)
        assert rec.condition_number == pytest.approx(np.linalg.cond(rec.confusion_matrix), rel=1e-9)
        for q in range(n):
            np.testing.assert_allclose(m.calibrate_single_qubit(q, run), factors[q], atol=1e-6)
        # Full calibration on a device whose qubits err independently gives the same matrix.
        full_rec = MeasurementErrorMitigator(n, tensored=False).calibrate(run)
        assert full_rec.tensored is False
        np.testing.assert_allclose(full_rec.confusion_matrix, rec.confusion_matrix, atol=2e-6)
        np.testing.assert_allclose(full_rec.mitigation_matrix, scipy.linalg.inv(full_rec.confusion_matrix), atol=1e-9)

    def test_kronecker_order_puts_qubit_zero_rightmost(self):
        m0, m1 = np.array([[0.9, 0.2], [0.1, 0.8]]), np.array([[0.97, 0.04], [0.03, 0.96]])
        run, _ = confusion_executor([m0, m1])
        rec = MeasurementErrorMitigator(2).calibrate_tensored(run)
        np.testing.assert_allclose(rec.confusion_matrix, np.kron(m1, m0), atol=1e-6)
        assert rec.confusion_matrix[1, 0] == pytest.approx(m0[1, 0] * m1[0, 0], abs=1e-6)

    def test_ideal_device_logs_no_warning(self, caplog):
        for tensored in (True, False):
            with caplog.at_level(logging.DEBUG, logger=LOGGER):
                caplog.clear()
                rec = MeasurementErrorMitigator(2, tensored=tensored).calibrate(ideal)
            np.testing.assert_array_equal(rec.confusion_matrix, np.eye(4))
            np.testing.assert_array_equal(rec.mitigation_matrix, np.eye(4))
            assert rec.condition_number == pytest.approx(1.0)
            assert not [r for r in caplog.records if r.levelno >= logging.WARNING]
        texts = [r.getMessage() for r in caplog.records]
        assert texts[0] == "Calibrating 2 qubits (full mode, 4 states)"

    def test_tensored_logs(self, caplog):
        run, _ = confusion_executor([np.array([[0.98, 0.05], [0.02, 0.95]])])
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            MeasurementErrorMitigator(1).calibrate(run)
        texts = [r.getMessage() for r in caplog.records if r.name == LOGGER]
        assert texts[0] == "Calibrating 1 qubits (tensored mode)"
        assert texts[1] == "Qubit 0 confusion matrix:\n" + str(np.array([[0.98, 0.05], [0.02, 0.95]]))

    def test_a_qubit_that_always_reads_zero_takes_the_pseudo_inverse(self, caplog):
        def stuck(circuit):
            return {"00": 100} if not circuit.gates or circuit.gates[0].targets != [0] else {"00": 100}

        with caplog.at_level(logging.WARNING, logger=LOGGER):
            rec = MeasurementErrorMitigator(2).calibrate(stuck)
        assert rec.condition_number == float("inf")
        np.testing.assert_allclose(rec.mitigation_matrix, np.linalg.pinv(rec.confusion_matrix))
        assert [r.getMessage() for r in caplog.records] == [
            "Confusion matrix singular, using pseudo-inverse",
            "High condition number inf - mitigation may amplify statistical noise"]

    @pytest.mark.parametrize("p0, warns", [(0.504, True), (0.6, False)])
    def test_high_condition_warning(self, caplog, p0, warns):
        m = MeasurementErrorMitigator(1)
        runs = iter([{"0": p0 * 1000, "1": (1 - p0) * 1000}, {"0": (1 - p0) * 1000, "1": p0 * 1000}])
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            rec = m.calibrate(lambda c: next(runs))
        cond = np.linalg.cond(rec.confusion_matrix)
        assert rec.condition_number == pytest.approx(cond)
        expected = [f"High condition number {cond:.2f} - mitigation may amplify statistical noise"] if warns else []
        assert [r.getMessage() for r in caplog.records] == expected

    def test_keys_too_short_read_one_and_long_keys_are_cut(self):
        m = MeasurementErrorMitigator(2)
        runs = iter([{"0": 50, "100": 50}, {"0": 10, "000": 90}])
        # Qubit 1: "0" is too short (reads 1), "100" holds "0" at qubit 1's place.
        np.testing.assert_allclose(m.calibrate_single_qubit(1, lambda c: next(runs)), [[0.5, 0.9], [0.5, 0.1]])

    def test_circuits(self):
        m = MeasurementErrorMitigator(3)
        cs = m.get_calibration_circuits()
        assert [[(g.gate_type, g.targets) for g in c.gates] for c in cs] == [
            [], [(GateType.X, [0])], [], [(GateType.X, [1])], [], [(GateType.X, [2])]]
        assert all(c.n_qubits == 3 for c in cs) and len({id(c) for c in cs}) == 6
        m.tensored = False
        cs = m.get_calibration_circuits()
        assert len(cs) == 8 and [g.targets for g in cs[5].gates] == [[0], [2]]
        # The executor sees the same circuits in the same order.
        for tensored in (True, False):
            seen = []
            run, _ = confusion_executor(random_factors(3, np.random.default_rng(0)), log=seen)
            m.tensored = tensored
            m.calibrate(run)
            listed = m.get_calibration_circuits()
            assert [[(g.gate_type, g.targets) for g in c.gates] for c in seen] == \
                   [[(g.gate_type, g.targets) for g in c.gates] for c in listed]

    def test_failures_store_nothing(self):
        m = MeasurementErrorMitigator(2, tensored=False)
        first = m.calibrate(ideal)
        with pytest.raises(ValueError):
            m.calibrate(lambda c: {"0x2": 5})
        with pytest.raises(IndexError):
            m.calibrate(lambda c: {"111": 5})
        with pytest.raises(ZeroDivisionError):
            m.calibrate(lambda c: {"00": 0})
        m.tensored = True
        with pytest.raises(ZeroDivisionError):
            m.calibrate(lambda c: {})
        with pytest.raises(RuntimeError, match="device down"):
            m.calibrate(lambda c: (_ for _ in ()).throw(RuntimeError("device down")))
        assert m.calibration_data is first
        with pytest.raises(IndexError):
            MeasurementErrorMitigator(0).calibrate(ideal)

    def test_full_calibration_with_an_empty_column_is_singular(self):
        m = MeasurementErrorMitigator(1, tensored=False)
        rec = m.calibrate(lambda c: {} if c.gates else {"0": 10})
        assert rec.condition_number == float("inf")
        np.testing.assert_array_equal(rec.confusion_matrix, [[1.0, 0.0], [0.0, 0.0]])

    def test_widths_that_cannot_be_allocated_fail_cleanly(self):
        for tensored in (True, False):
            m = MeasurementErrorMitigator(40, tensored=tensored)
            with pytest.raises(MemoryError, match="Cannot allocate"):
                m.calibrate(ideal)
            assert m.calibration_data is None
        m = MeasurementErrorMitigator(64)
        with pytest.raises(MemoryError):
            m._counts_to_probabilities({"0": 1})
        with pytest.raises(MemoryError):
            MeasurementErrorMitigator(60, tensored=False).get_calibration_circuits()


class TestMitigation:
    def calibrated(self, n, seed=1, tensored=True):
        factors = random_factors(n, np.random.default_rng(seed))
        run, full = confusion_executor(factors)
        m = MeasurementErrorMitigator(n, tensored=tensored)
        m.calibrate(run)
        return m, full

    @pytest.mark.parametrize("tensored", [True, False])
    @pytest.mark.parametrize("n", [1, 3, 5])
    def test_counts_drawn_from_c_t_come_back_to_t(self, n, tensored):
        m, full = self.calibrated(n, seed=n, tensored=tensored)
        rng = np.random.default_rng(10 + n)
        t = rng.dirichlet(np.ones(2 ** n))
        measured = full @ t
        counts = {format(i, "b").zfill(n): int(round(v * 10 ** 9)) for i, v in enumerate(measured)}
        raw = np.array([counts[format(i, "b").zfill(n)] for i in range(2 ** n)], float)
        raw /= raw.sum()
        conf = m.calibration_data.confusion_matrix
        for method, reference in [("inversion", np.linalg.inv(conf) @ raw),
                                  ("least_squares", scipy.linalg.lstsq(conf, raw)[0])]:
            res = m.mitigate_counts(counts, method)
            clipped = np.maximum(reference, 0)
            clipped /= clipped.sum()
            np.testing.assert_allclose(res.mitigated_probabilities, clipped, atol=1e-9)
            np.testing.assert_allclose(res.mitigated_probabilities, t, atol=1e-6)
            np.testing.assert_allclose(res.raw_probabilities, raw, atol=1e-15)
            assert res.total_variation_distance == pytest.approx(0.5 * np.abs(clipped - raw).sum(), abs=1e-9)
            assert res.metadata == {"method": method, "n_qubits": n, "tensored": tensored}
            assert res.condition_number == m.calibration_data.condition_number

    def test_a_record_of_the_caller_is_used_as_it_stands(self):
        m, full = self.calibrated(2)
        conf = np.array([[0.9, 0.1, 0, 0], [0.1, 0.9, 0, 0], [0, 0, 0.8, 0.3], [0, 0, 0.2, 0.7]])
        m.calibration_data = CalibrationData(conf, np.linalg.inv(conf), 2, float(np.linalg.cond(conf)), True)
        counts = {"00": 500, "01": 200, "10": 200, "11": 100}
        raw = np.array([0.5, 0.2, 0.2, 0.1])
        for method, ref in [("inversion", np.linalg.inv(conf) @ raw), ("least_squares", scipy.linalg.lstsq(conf, raw)[0])]:
            ref = np.maximum(ref, 0)
            np.testing.assert_allclose(m.mitigate(counts, method).mitigated_probabilities, ref / ref.sum(), atol=1e-12)

    def test_ill_conditioned_least_squares_follows_scipy(self):
        d = 1e-7
        factor = np.array([[0.5 + d, 0.5 - d], [0.5 - d, 0.5 + d]])
        run, full = confusion_executor([factor, factor], shots=10 ** 15)
        m = MeasurementErrorMitigator(2)
        rec = m.calibrate(run)
        counts = {"00": 400, "01": 300, "10": 200, "11": 100}
        raw = np.array([0.4, 0.3, 0.2, 0.1])
        ref = np.maximum(scipy.linalg.lstsq(rec.confusion_matrix, raw)[0], 0)
        np.testing.assert_allclose(m.mitigate(counts).mitigated_probabilities, ref / ref.sum(), atol=1e-9)

    def test_tensored_records_are_read_only(self):
        m, _ = self.calibrated(2)
        with pytest.raises(ValueError):
            m.calibration_data.confusion_matrix[0, 0] = 1.0

    def test_clipping_and_the_default_method(self, caplog):
        m = MeasurementErrorMitigator(1)
        m.calibration_data = CalibrationData(np.eye(2), np.array([[1.05, 0.0], [-0.05, 1.0]]), 1, 1.0, False)
        res = m.mitigate({"0": 1}, "inversion")
        np.testing.assert_allclose(res.mitigated_probabilities, [1.0, 0.0])
        assert res.total_variation_distance == pytest.approx(0.0)
        m = MeasurementErrorMitigator(2)
        m.calibrate(ideal)
        with caplog.at_level(logging.INFO, logger=LOGGER):
            a = m.mitigate({"00": 600, "01": 300, "10": 100})
        b = m.mitigate_counts({"00": 600, "01": 300, "10": 100})
        assert a.metadata["method"] == "least_squares" == b.metadata["method"]
        np.testing.assert_allclose(a.mitigated_probabilities, [0.6, 0.3, 0.1, 0.0], atol=1e-12)
        assert caplog.records[-1].getMessage() == "Mitigation: TVD=0.0000, condition=1.00"

    def test_raw_vector_and_keys(self):
        m = MeasurementErrorMitigator(2)
        np.testing.assert_array_equal(m._counts_to_probabilities({"00": 600, "01": 300, "10": 100}), [0.6, 0.3, 0.1, 0])
        np.testing.assert_array_equal(m._counts_to_probabilities({"": 1, "11": 1}), [0.5, 0, 0, 0.5])
        np.testing.assert_array_equal(m._counts_to_probabilities({"01": 1, "1": 3}), [0, 0.75, 0, 0])  # later share wins
        with pytest.raises(ValueError):
            m._counts_to_probabilities({"2": 1})
        with pytest.raises(IndexError):
            m._counts_to_probabilities({"100": 1})
        with pytest.raises(ZeroDivisionError):
            m._counts_to_probabilities({"00": 0})

    def test_errors(self):
        m = MeasurementErrorMitigator(1)
        for method in ("inversion", "least_squares", "nope"):
            with pytest.raises(ValueError, match="Must calibrate before mitigation"):
                m.mitigate_counts({"0": 1}, method)
        m.calibrate(ideal)
        with pytest.raises(ValueError, match="Unknown method: Inversion"):
            m.mitigate({"0": 1}, "Inversion")
        with pytest.raises(ValueError, match="Cannot mitigate empty counts"):
            m.mitigate({})
        m.calibration_data = CalibrationData(np.eye(2), -np.eye(2), 1, 1.0, False)
        with pytest.raises(ValueError, match="sum to 0"):
            m.mitigate({"0": 1}, "inversion")

    class Triples(dict):
        def items(self):
            return [(k, v, None) for k, v in super().items()]

    class Unsized(dict):
        def __len__(self):
            raise RuntimeError("no length")

    @pytest.mark.parametrize("counts, error, message", [
        # `for key, count in counts.items()`, with the interpreter's error
        (Triples({"0": 1}), ValueError, r"^too many values to unpack \(expected 2\)$"),
        # `len(counts)` passes on what __len__ raises
        (Unsized({"0": 1}), RuntimeError, "^no length$"),
    ])
    def test_counts_are_read_as_python_reads_them(self, counts, error, message):
        m = MeasurementErrorMitigator(1)
        m.calibrate(ideal)
        with pytest.raises(error, match=message):
            m.mitigate(counts)

    def test_probabilities_to_counts(self):
        m = MeasurementErrorMitigator(2)
        assert m._probabilities_to_counts([0.5, 0.25, 0.25, 0.0], 1000) == {"00": 500, "01": 250, "10": 250}
        assert MeasurementErrorMitigator(1)._probabilities_to_counts(np.array([0.5, 0.5]), 3) == {"0": 1, "1": 1}
        assert m._probabilities_to_counts([1e-10, 1.5e-10], 100) == {"01": 0}

    def test_mitigation_on_a_cirq_device_with_bit_flips(self):
        """End to end: a 3-qubit GHZ preparation read through bit-flip channels."""
        flips = [0.02, 0.05, 0.08]
        qs = cirq.LineQubit.range(3)

        def device(prep):
            def run(circuit):
                ops = list(prep) + [cirq.X(qs[g.targets[0]]) for g in circuit.gates]
                ops += [cirq.bit_flip(p).on(q) for p, q in zip(flips, qs)]
                rho = cirq.DensityMatrixSimulator().simulate(cirq.Circuit(ops), qubit_order=qs).final_density_matrix
                probs = np.clip(np.real(np.diag(rho)), 0, None)
                # Cirq's index holds qubit 0 as its most significant bit; keys hold it rightmost.
                return {format(i, "03b")[::-1]: int(round(p * 10 ** 8)) for i, p in enumerate(probs) if p > 1e-12}
            return run

        m = MeasurementErrorMitigator(3)
        rec = m.calibrate(device([]))
        expected = np.array([[1.0]])
        for p in flips:
            expected = np.kron(np.array([[1 - p, p], [p, 1 - p]]), expected)
        np.testing.assert_allclose(rec.confusion_matrix, expected, atol=1e-7)
        ghz = [cirq.H(qs[0]), cirq.CNOT(qs[0], qs[1]), cirq.CNOT(qs[1], qs[2])]
        counts = device(ghz)(UnifiedCircuit(n_qubits=3))
        for method in ("inversion", "least_squares"):
            res = m.mitigate(counts, method)
            np.testing.assert_allclose(res.mitigated_probabilities, [0.5, 0, 0, 0, 0, 0, 0, 0.5], atol=1e-6)
            assert res.total_variation_distance > 0.05
