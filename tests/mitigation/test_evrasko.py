"""Zero-noise extrapolation: folded circuits keep their unitary (Cirq), fold counts reach the
requested scale, and every fit agrees with numpy.polyfit / scipy.optimize.curve_fit and with the
exact zero-noise value of known noise curves."""

import dataclasses
import inspect
import logging
import math

import cirq
import numpy as np
import pytest
import scipy.optimize

from lumenor.core import Gate, GateType, UnifiedCircuit
from lumenor.mitigation.evrasko import ExtrapolationMethod, ZeroNoiseExtrapolator, ZNEResult, create_zne_mitigator

LOGGER = "lumenor.mitigation.evrasko"


def circuit(n, *gates):
    c = UnifiedCircuit(n_qubits=n)
    for kind, targets, *params in gates:
        c.add_gate(getattr(GateType, kind), targets=list(targets), parameters=params[0] if params else None)
    return c


def sample_circuit():
    return circuit(2, ("H", [0]), ("CNOT", [0, 1]), ("RZ", [1], {"angle": 0.3}))


def shape(c):
    return [(g.gate_type, list(g.targets), dict(g.parameters or {})) for g in c.gates]


def unitary(c):
    return cirq.unitary(c.to_cirq())


class TestConstruction:
    def test_defaults(self, caplog):
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            z = ZeroNoiseExtrapolator()
            assert (z.noise_factors, z.extrapolation_method, z.polynomial_degree) == ([1.0, 2.0, 3.0], ExtrapolationMethod.LINEAR, 2)
            assert ZeroNoiseExtrapolator([]).noise_factors == [1.0, 2.0, 3.0]
        assert caplog.records == []

    def test_signature_shows_the_defaults(self):
        params = inspect.signature(ZeroNoiseExtrapolator).parameters
        assert [(p.name, p.default) for p in params.values()] == [
            ("noise_factors", None), ("extrapolation_method", ExtrapolationMethod.LINEAR), ("polynomial_degree", 2)]
        assert params["extrapolation_method"].default is ExtrapolationMethod.LINEAR

    def test_factor_normalisation(self, caplog):
        given = [5.0, 1.0, 3.0, 3.0]
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            assert ZeroNoiseExtrapolator(given).noise_factors == [1.0, 3.0, 5.0]
            assert caplog.records == []
            assert ZeroNoiseExtrapolator([3.0, 5.0]).noise_factors == [1.0, 3.0, 5.0]
        assert given == [5.0, 1.0, 3.0, 3.0]
        assert [r.getMessage() for r in caplog.records] == ["Adding baseline noise factor 1.0"]

    @pytest.mark.parametrize("factors", [[0.5, 1.0], [1.0, float("nan")]])
    def test_factors_below_one_are_refused(self, factors):
        with pytest.raises(ValueError, match="All noise factors must be >= 1.0"):
            ZeroNoiseExtrapolator(factors)

    def test_method_enum(self):
        assert [m.value for m in ExtrapolationMethod] == ["linear", "polynomial", "exponential", "richardson"]
        assert ExtrapolationMethod.RICHARDSON == "richardson" and isinstance(ExtrapolationMethod.LINEAR, str)

    def test_factory(self, caplog):
        assert create_zne_mitigator(method="exponential").extrapolation_method is ExtrapolationMethod.EXPONENTIAL
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            z = create_zne_mitigator(method="LINEAR", noise_factors=[1.0, 3.0], polynomial_degree=1)
        assert z.extrapolation_method is ExtrapolationMethod.LINEAR and z.noise_factors == [1.0, 3.0]
        assert z.polynomial_degree == 1
        assert [r.getMessage() for r in caplog.records] == ["Unknown method 'LINEAR', using 'linear'"]
        d = create_zne_mitigator()
        assert (d.noise_factors, d.extrapolation_method, d.polynomial_degree) == ([1.0, 2.0, 3.0], ExtrapolationMethod.LINEAR, 2)
        with pytest.raises(ValueError, match="All noise factors must be >= 1.0"):
            create_zne_mitigator([0.2])


class TestFolding:
    def test_odd_factor_triples_every_foldable_gate(self):
        z = ZeroNoiseExtrapolator()
        c = sample_circuit()
        before = shape(c)
        folded = z.amplify_noise(c, 3.0)
        assert folded is not c and folded.n_qubits == 2
        h, cx = (GateType.H, [0], {}), (GateType.CNOT, [0, 1], {})
        rz, rzi = (GateType.RZ, [1], {"angle": 0.3}), (GateType.RZ, [1], {"angle": -0.3})
        assert shape(folded) == [h, h, h, cx, cx, cx, rz, rzi, rz]
        assert shape(c) == before

    @pytest.mark.parametrize("factor", [1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 7.3])
    def test_folds_reach_the_nearest_scale_and_keep_the_unitary(self, factor):
        rng = np.random.default_rng(int(factor * 10))
        kinds = ["H", "X", "Y", "Z", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP"]
        gates = []
        for _ in range(7):
            k = kinds[rng.integers(len(kinds))]
            if k in ("CNOT", "CZ", "SWAP"):
                gates.append((k, list(map(int, rng.choice(3, 2, replace=False)))))
            elif k.startswith("R"):
                gates.append((k, [int(rng.integers(3))], {"angle": float(rng.uniform(-3, 3))}))
            else:
                gates.append((k, [int(rng.integers(3))]))
        c = circuit(3, *gates)
        folded = ZeroNoiseExtrapolator().amplify_noise(c, factor)
        n = len(c.gates)
        folds = math.floor(n * (factor - 1) / 2 + 0.5)
        assert len(folded.gates) == n + 2 * folds
        np.testing.assert_allclose(unitary(folded), unitary(c), atol=1e-9)

    def test_folds_are_spread_in_circuit_order(self):
        c = circuit(2, ("H", [0]), ("T", [1]), ("X", [1]), ("CZ", [0, 1]))
        folded = ZeroNoiseExtrapolator().amplify_noise(c, 2.0)  # n = 4: F = 2 folds on 3 foldable gates
        assert [g.gate_type for g in folded.gates] == [GateType.H] * 3 + [GateType.T] + [GateType.X] * 3 + [GateType.CZ]
        folded = ZeroNoiseExtrapolator().amplify_noise(c, 5.0)  # F = 8: 3, 3, 2
        assert [g.gate_type for g in folded.gates] == [GateType.H] * 7 + [GateType.T] + [GateType.X] * 7 + [GateType.CZ] * 5
        np.testing.assert_allclose(unitary(folded), unitary(c), atol=1e-9)

    def test_factors_that_fold_nothing(self, caplog):
        z = ZeroNoiseExtrapolator()
        c = sample_circuit()
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            assert z.amplify_noise(c, 1.0) is c
            assert caplog.records == []
            assert z.amplify_noise(c, 1.1) is c
            assert z.amplify_noise(c, 0.5) is c
        assert [r.getMessage() for r in caplog.records] == ["Noise factor 1.1 too small, using factor 1.0",
                                                            "Noise factor 0.5 too small, using factor 1.0"]

    def test_unfoldable_gates_and_empty_circuits(self, caplog):
        z = ZeroNoiseExtrapolator()
        t = circuit(1, ("T", [0]))
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            folded = z.amplify_noise(t, 5.0)
        assert folded is not t and [g.gate_type for g in folded.gates] == [GateType.T]
        assert [r.getMessage() for r in caplog.records] == [f"Cannot fold gate {GateType.T}, skipping"]
        empty = UnifiedCircuit(n_qubits=3)
        out = z.amplify_noise(empty, 3.0)
        assert out is not empty and out.n_qubits == 3 and out.gates == []
        with pytest.raises(OverflowError):
            z.amplify_noise(t, float("inf"))
        with pytest.raises(ValueError):
            z.amplify_noise(t, float("nan"))
        with pytest.raises(MemoryError):
            z.amplify_noise(sample_circuit(), 1e300)

    def test_inverse_table(self):
        z = ZeroNoiseExtrapolator()
        for kind in ("H", "X", "Y", "Z", "CNOT", "CZ", "SWAP"):
            g = Gate(gate_type=getattr(GateType, kind), targets=[0, 1] if kind in ("CNOT", "CZ", "SWAP") else [0])
            assert z._get_inverse_gate(g) is g
        for kind in ("S", "T", "CCX"):
            g = Gate(gate_type=getattr(GateType, kind), targets=[0, 1, 2] if kind == "CCX" else [0])
            assert z._get_inverse_gate(g) is None
        inv = z._get_inverse_gate(Gate(gate_type=GateType.RX, targets=[2], parameters={"theta": 1.0}))
        assert (inv.gate_type, inv.targets, dict(inv.parameters)) == (GateType.RX, [2], {"angle": -0.0})
        inv = z._get_inverse_gate(Gate(gate_type=GateType.RY, targets=[0]))
        assert not inv.parameters


class TestFits:
    X = [1.0, 2.0, 3.0]

    @pytest.mark.parametrize("method", ["linear", "polynomial", "richardson"])
    def test_straight_line(self, method):
        value, quality = create_zne_mitigator(method=method).extrapolate(self.X, [0.8, 0.7, 0.6])
        assert value == pytest.approx(0.9) and quality == pytest.approx(1.0)

    def test_two_points(self, caplog):
        assert create_zne_mitigator(method="richardson").extrapolate([1.0, 3.0], [0.8, 0.6]) == (pytest.approx(0.9), 0.8)
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            value, quality = create_zne_mitigator(method="exponential").extrapolate([1.0, 3.0], [0.8, 0.6])
        assert value == pytest.approx(0.9) and quality == pytest.approx(1.0)
        assert caplog.records[0].getMessage().startswith("Exponential fit failed: ")
        assert caplog.records[0].getMessage().endswith(", falling back to linear")

    def test_single_point_and_constant_values(self):
        assert create_zne_mitigator(method="richardson").extrapolate([1.0], [0.42]) == (0.42, 1.0)
        for method in ("linear", "polynomial"):
            assert create_zne_mitigator(method=method).extrapolate(self.X, [0.5] * 3)[1] == 0.0

    @pytest.mark.parametrize("degree", [1, 2, 3])
    def test_fits_agree_with_numpy_and_scipy(self, degree):
        rng = np.random.default_rng(degree)
        x = np.array([1.0, 1.5, 2.0, 3.0, 4.0])
        y = 0.9 * np.exp(-0.2 * x) + 0.05 + rng.normal(0, 0.002, x.size)

        def r2(fit):
            ss_res, ss_tot = np.sum((y - fit) ** 2), np.sum((y - y.mean()) ** 2)
            return 1 - ss_res / ss_tot

        z = create_zne_mitigator(method="polynomial", polynomial_degree=degree)
        coeffs = np.polyfit(x, y, degree)
        assert z.extrapolate(list(x), list(y)) == (pytest.approx(coeffs[-1], abs=1e-12), pytest.approx(r2(np.polyval(coeffs, x))))
        line = np.polyfit(x, y, 1)
        assert z._linear_extrapolation(x, y) == (pytest.approx(line[1], abs=1e-12), pytest.approx(r2(np.polyval(line, x))))
        model = lambda t, a, b, c: a * np.exp(-b * t) + c
        popt, _ = scipy.optimize.curve_fit(model, x, y, p0=[y[0] - y[-1], 0.5, y[-1]], maxfev=10000)
        value, quality = create_zne_mitigator(method="exponential").extrapolate(list(x), list(y))
        assert value == pytest.approx(popt[0] + popt[2], abs=1e-12)
        assert quality == pytest.approx(r2(model(x, *popt)))

    @pytest.mark.parametrize("x, y, expected", [([1, 2, 3], [2, 5, 10], 1.0),
                                                ([1, 3, 5], [0.86, 0.84, 0.9], 0.9),
                                                ([1, 2, 3, 4], [1.2, 2.6, 5.8, 11.4], 1.0)])
    def test_richardson_is_the_interpolating_polynomial_at_zero(self, x, y, expected):
        value, quality = create_zne_mitigator(method="richardson").extrapolate(x, y)
        assert value == pytest.approx(expected)
        assert value == pytest.approx(np.polyval(np.polyfit(x, y, len(x) - 1), 0.0))
        assert 0.0 <= quality <= 1.0

    def test_errors(self):
        z = ZeroNoiseExtrapolator()
        z.extrapolation_method = "cubic"
        with pytest.raises(ValueError, match="Unknown extrapolation method: cubic"):
            z.extrapolate([1.0], [1.0])
        for method in ("linear", "richardson"):
            with pytest.raises((TypeError, ValueError, IndexError)):
                create_zne_mitigator(method=method).extrapolate([], [])


class TestMitigate:
    @staticmethod
    def gate_count_executor(curve, base):
        calls = []

        def run(c):
            calls.append(c)
            return curve(len(c.gates) / base)
        return run, calls

    @pytest.mark.parametrize("method, curve, factors", [
        ("linear", lambda s: 0.9 - 0.1 * s, [1.0, 2.0, 3.0]),
        ("polynomial", lambda s: 0.9 - 0.05 * s + 0.01 * s * s, [1.0, 2.0, 3.0]),
        ("richardson", lambda s: 0.9 - 0.05 * s + 0.01 * s * s, [1.0, 3.0, 5.0]),
        ("exponential", lambda s: 0.7 * math.exp(-0.3 * s) + 0.2, [1.0, 2.0, 3.0, 4.0]),
    ])
    def test_exact_curves_give_their_zero_noise_value(self, method, curve, factors):
        c = circuit(2, ("H", [0]), ("CNOT", [0, 1]), ("RX", [1], {"angle": 0.2}), ("Z", [0]), ("H", [1]))
        run, calls = self.gate_count_executor(curve, len(c.gates))
        res = create_zne_mitigator(factors, method=method).mitigate(c, run)
        assert res.mitigated_value == pytest.approx(curve(0.0), abs=1e-6)
        assert res.noise_factors == factors and res.extrapolation_method == method
        assert len(calls) == len(factors) and calls[0] is c

    def test_default_run_on_a_decay_improves_on_the_raw_value(self, caplog):
        c = sample_circuit()
        run, calls = self.gate_count_executor(lambda s: math.exp(-0.1 * s), len(c.gates))
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            res = ZeroNoiseExtrapolator().mitigate(c, run, {"tag": 1})
        assert [len(x.gates) for x in calls] == [3, 7, 9]
        scales = [1.0, 7 / 3, 3.0]
        line = np.polyfit(scales, res.raw_values, 1)
        assert res.mitigated_value == pytest.approx(line[1])
        assert abs(res.mitigated_value - 1.0) < abs(res.raw_values[0] - 1.0)
        assert res.metadata == {"tag": 1} and res.noise_factors == [1.0, 2.0, 3.0]
        texts = [r.getMessage() for r in caplog.records]
        assert texts[:3] == [f"Noise factor {f}: value = {v}" for f, v in zip([1.0, 2.0, 3.0], res.raw_values)]
        raw = res.raw_values[0]
        assert texts[-1] == f"ZNE: raw={raw:.4f}, mitigated={res.mitigated_value:.4f}, improvement={abs(res.mitigated_value - raw):.4f}"
        assert ZeroNoiseExtrapolator().mitigate(c, run, {}).metadata == {}

    def test_record_and_errors(self):
        assert [f.name for f in dataclasses.fields(ZNEResult)] == [
            "mitigated_value", "raw_values", "noise_factors", "extrapolation_method", "fit_quality", "metadata"]
        with pytest.raises(RuntimeError, match="boom"):
            ZeroNoiseExtrapolator().mitigate(sample_circuit(), lambda c: (_ for _ in ()).throw(RuntimeError("boom")))

    def test_a_circuit_without_foldable_gates_is_fitted_at_the_requested_factors(self):
        c = circuit(1, ("T", [0]), ("S", [0]))
        values = iter([0.8, 0.7, 0.6])
        seen = []
        res = ZeroNoiseExtrapolator().mitigate(c, lambda x: seen.append(x) or next(values))
        assert res.mitigated_value == pytest.approx(0.9)
        assert all([g.gate_type for g in x.gates] == [GateType.T, GateType.S] for x in seen)


class TestFactorsThatFoldToOneScale:
    """Factors whose folded circuits reach the same noise scale give one point of the fit."""

    @staticmethod
    def line_at_zero(x, y):
        return np.polyval(np.polyfit(x, y, 1), 0.0)

    @pytest.mark.parametrize("method, warns, quality", [("linear", False, 1.0), ("richardson", False, 0.8),
                                                        ("polynomial", True, 1.0), ("exponential", True, 1.0)])
    def test_one_gate_with_the_default_factors(self, caplog, method, warns, quality):
        # 2.0 and 3.0 both fold H into H H H: the distinct points are (1, 0.9) and (3, 0.729).
        c = circuit(1, ("H", [0]))
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            res = create_zne_mitigator(method=method).mitigate(c, lambda cc: 0.9 ** len(cc.gates))
        assert res.raw_values == pytest.approx([0.9, 0.729, 0.729]) and res.noise_factors == [1.0, 2.0, 3.0]
        assert res.mitigated_value == pytest.approx(self.line_at_zero([1.0, 3.0], [0.9, 0.729]))  # 0.9855
        assert res.fit_quality == pytest.approx(quality)
        texts = [r.getMessage() for r in caplog.records]
        if warns:
            assert texts == [f"Noise factors [1.0, 2.0, 3.0] reach only 2 distinct noise scales [1.0, 3.0], fewer than "
                             f"the 3 points that {method} extrapolation needs; falling back to linear"]
        else:
            assert texts == []

    def test_repeated_scales_are_averaged_and_fitted_where_enough_remain(self):
        # Two foldable gates: 1.5 and 2.0 both reach scale 2, so the points are at 1, 2, 3 and 5.
        c = circuit(1, ("H", [0]), ("X", [0]))
        factors = [1.0, 1.5, 2.0, 3.0, 5.0]
        values = iter([0.95, 0.83, 0.79, 0.72, 0.55])
        seen = []
        run = lambda cc: seen.append(len(cc.gates)) or next(values)
        x, y = [1.0, 2.0, 3.0, 5.0], [0.95, 0.81, 0.72, 0.55]
        res = create_zne_mitigator(factors, method="richardson").mitigate(c, run)
        assert seen == [2, 4, 4, 6, 10]
        assert res.mitigated_value == pytest.approx(np.polyval(np.polyfit(x, y, 3), 0.0))
        values = iter([0.95, 0.83, 0.79, 0.72, 0.55])
        res = create_zne_mitigator(factors, method="exponential").mitigate(c, run)
        model = lambda t, a, b, k: a * np.exp(-b * t) + k
        popt, _ = scipy.optimize.curve_fit(model, x, y, p0=[y[0] - y[-1], 0.5, y[-1]], maxfev=10000)
        assert res.mitigated_value == pytest.approx(popt[0] + popt[2], rel=1e-9)

    @pytest.mark.parametrize("method, quality", [("linear", 0.0), ("polynomial", 0.0), ("exponential", 0.0),
                                                 ("richardson", 1.0)])
    def test_a_single_scale_gives_its_value(self, caplog, method, quality):
        # 1.5 folds nothing on one gate: both runs are the circuit itself, at scale 1.
        values = iter([0.8, 0.6])
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            res = create_zne_mitigator([1.0, 1.5], method=method).mitigate(circuit(1, ("H", [0])), lambda cc: next(values))
        assert (res.mitigated_value, res.fit_quality) == (pytest.approx(0.7), quality)
        assert caplog.records[-1].getMessage() == (
            "Noise factors [1.0, 1.5] reach the one noise scale 1.0; using its value without extrapolation")

    def test_extrapolate_itself_keeps_equal_factors(self):
        value, _ = create_zne_mitigator(method="richardson").extrapolate([1.0, 3.0, 3.0], [0.9, 0.729, 0.729])
        assert not np.isfinite(value)
