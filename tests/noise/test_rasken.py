"""Noise parameters, the channels' Kraus operators and confusion matrix, noise-tagged circuit
copies, the composite model and the device presets."""

import dataclasses
import logging
import math
import warnings

import numpy as np
import pytest
from qiskit.quantum_info import Choi, DensityMatrix, Kraus, SuperOp, random_density_matrix
from qiskit_aer.noise import thermal_relaxation_error

from lumenor.core import GateType, UnifiedCircuit
from lumenor.noise import rasken
from lumenor.noise.rasken import (
    AmplitudeDampingNoise,
    CompositeNoiseModel,
    DepolarizingNoise,
    NoiseModel,
    NoiseParameters,
    PhaseDampingNoise,
    ReadoutErrorNoise,
    ThermalRelaxationNoise,
    create_device_noise_model,
)

LOGGER = "lumenor.noise.rasken"
I2 = np.eye(2)
X = np.array([[0, 1], [1, 0]])
Y = np.array([[0, -1j], [1j, 0]])
Z = np.array([[1, 0], [0, -1]])
X_FIRST = np.kron(X, np.eye(2))  # bit flip of the pair's first qubit


def kraus_sum(ops):
    """Σ K†K, computed with numpy."""
    return sum(k.conj().T @ k for k in ops)


def is_complete(ops):
    return np.allclose(kraus_sum(ops), np.eye(ops[0].shape[0]), atol=1e-12)


def aer_thermal_relaxation(t1, t2, time, excited_state_population=0.0):
    """qiskit-aer's `thermal_relaxation_error(t1, t2, time, excited_state_population)` as a qiskit
    superoperator."""
    return SuperOp(thermal_relaxation_error(t1, t2, time, excited_state_population).to_quantumchannel())


def generalised_damping_then_dephasing(gamma, p, coherence):
    """Generalised amplitude damping (γ, excited population p) followed by pure dephasing that
    keeps `coherence` of the off-diagonal entries, composed by qiskit."""
    gad = Kraus([math.sqrt(1 - p) * np.array([[1, 0], [0, math.sqrt(1 - gamma)]]),
                 math.sqrt(1 - p) * np.array([[0, math.sqrt(gamma)], [0, 0]]),
                 math.sqrt(p) * np.array([[math.sqrt(1 - gamma), 0], [0, 1]]),
                 math.sqrt(p) * np.array([[0, 0], [math.sqrt(gamma), 0]])])
    dephasing = Kraus([math.sqrt((1 + coherence) / 2) * I2, math.sqrt((1 - coherence) / 2) * Z])
    return SuperOp(gad.compose(dephasing))


def assert_same_channel(ops, reference, atol=1e-12):
    np.testing.assert_allclose(SuperOp(Kraus(ops)).data, reference.data, atol=atol)


def thermal(t1=100, t2=75, gate_time=0.05, temperature=0.015):
    return ThermalRelaxationNoise(NoiseParameters(t1_time=t1, t2_time=t2, gate_time=gate_time, temperature=temperature))


def records(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


def bell():
    c = UnifiedCircuit(2)
    c.add_gate(GateType.H, targets=[0])
    c.add_gate(GateType.CNOT, targets=[0, 1])
    return c


class TestNoiseParameters:
    def test_defaults_and_positional_first_field(self):
        p = NoiseParameters()
        assert (p.error_rate, p.t1_time, p.t2_time, p.gate_time, p.temperature, p.readout_error) == (
            0.001, None, None, None, 0.015, None)
        assert NoiseParameters(0.01).error_rate == 0.01
        assert NoiseParameters(0.1, 1, 2, 3, 4, 5) == NoiseParameters(
            error_rate=0.1, t1_time=1, t2_time=2, gate_time=3, temperature=4, readout_error=5)

    def test_text_form_and_description(self):
        assert repr(NoiseParameters()) == (
            "NoiseParameters(error_rate=0.001, t1_time=None, t2_time=None, gate_time=None, "
            "temperature=0.015, readout_error=None)")
        assert str(NoiseParameters(t1_time=50)) == repr(NoiseParameters(t1_time=50))
        assert NoiseParameters.__doc__ == "Parameters for noise models."
        assert [f.name for f in dataclasses.fields(NoiseParameters)] == [
            "error_rate", "t1_time", "t2_time", "gate_time", "temperature", "readout_error"]

    @pytest.mark.parametrize("value", [-1, 0, 2, 7.5, "text"], ids=["negative", "zero", "int", "above_one", "str"])
    def test_stores_every_value_unchanged(self, value):
        p = NoiseParameters(error_rate=value, readout_error=value)
        assert p.error_rate is value and p.readout_error is value

    def test_equal_fields_compare_equal_and_fields_are_mutable(self):
        a, b = NoiseParameters(0.01, 50), NoiseParameters(0.01, 50)
        assert a == b and a is not b
        b.t1_time = 60
        assert a != b


class TestNoiseModelBase:
    def test_abstract_base_and_incomplete_subclass_cannot_be_built(self):
        with pytest.raises(TypeError, match="abstract"):
            NoiseModel(NoiseParameters())

        class OnlyKraus(NoiseModel):
            def get_kraus_operators(self, gate_type):
                return []

        with pytest.raises(TypeError, match="apply_to_circuit"):
            OnlyKraus(NoiseParameters())

    def test_python_subclass_keeps_record_and_inherits_to_dict(self):
        class Custom(NoiseModel):
            def apply_to_circuit(self, circuit):
                return super().apply_to_circuit(circuit)

            def get_kraus_operators(self, gate_type):
                return super().get_kraus_operators(gate_type)

        record = NoiseParameters()
        model = Custom(record)
        assert model.parameters is record
        assert model.apply_to_circuit(bell()) is None and model.get_kraus_operators(GateType.H) is None
        assert model.to_dict()["type"] == "Custom"

    def test_to_dict_of_the_default_record(self):
        assert DepolarizingNoise(NoiseParameters()).to_dict() == {
            "type": "DepolarizingNoise",
            "parameters": {"error_rate": 0.001, "t1_time": None, "t2_time": None, "gate_time": None,
                           "temperature": 0.015, "readout_error": None},
        }
        assert list(DepolarizingNoise(NoiseParameters()).to_dict()["parameters"]) == [
            "error_rate", "t1_time", "t2_time", "gate_time", "temperature", "readout_error"]

    def test_models_share_their_record(self):
        record = NoiseParameters(t1_time=50, gate_time=0.05)
        a, b = DepolarizingNoise(record), AmplitudeDampingNoise(record)
        record.temperature = 0.5
        assert a.to_dict()["parameters"]["temperature"] == 0.5 == b.to_dict()["parameters"]["temperature"]
        # The derived rates were fixed at construction.
        assert b.gamma == pytest.approx(1 - math.exp(-0.001))

    def test_a_record_of_another_type_fails_only_where_a_field_is_read(self):
        model = DepolarizingNoise(dataclasses.make_dataclass("Rates", ["error_rate"])(0.01))
        with pytest.raises(AttributeError, match="t1_time"):
            model.to_dict()

    @pytest.mark.parametrize("cls", [DepolarizingNoise, AmplitudeDampingNoise, ThermalRelaxationNoise, ReadoutErrorNoise])
    def test_argument_count_is_checked(self, cls):
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            cls(NoiseParameters(), 1)


class TestDepolarizing:
    def test_rates(self):
        model = DepolarizingNoise(NoiseParameters(0.01))
        assert model.single_qubit_error_rate == 0.01 and model.two_qubit_error_rate == 0.1
        assert DepolarizingNoise(NoiseParameters()).two_qubit_error_rate == 0.01
        integer = DepolarizingNoise(NoiseParameters(error_rate=0))
        assert integer.two_qubit_error_rate == 0 and type(integer.two_qubit_error_rate) is int

    @pytest.mark.parametrize("kind", [GateType.H, GateType.RX, GateType.TOFFOLI, GateType.MS, GateType.GPI2])
    def test_one_qubit_form(self, kind):
        ops = DepolarizingNoise(NoiseParameters(0.01)).get_kraus_operators(kind)
        assert type(ops) is list and len(ops) == 4
        assert all(k.shape == (2, 2) and k.dtype == np.complex128 for k in ops)
        # √(1 − p)·I and √(p/3)·(X, Y, Z) for p = 0.01.
        np.testing.assert_allclose(ops[0], math.sqrt(0.99) * I2, atol=1e-15)
        for k, pauli in zip(ops[1:], [X, Y, Z]):
            np.testing.assert_allclose(k, math.sqrt(0.01 / 3) * pauli, atol=1e-15)
        assert ops[0][0, 0] == pytest.approx(0.994987, abs=1e-6) and ops[1][0, 1] == pytest.approx(0.057735, abs=1e-6)

    @pytest.mark.parametrize("kind", [GateType.CNOT, GateType.CZ, GateType.SWAP])
    def test_two_qubit_form(self, kind):
        ops = DepolarizingNoise(NoiseParameters(0.01)).get_kraus_operators(kind)
        assert len(ops) == 2 and all(k.shape == (4, 4) and k.dtype == np.float64 for k in ops)
        np.testing.assert_allclose(ops[0], math.sqrt(0.9) * np.eye(4), atol=1e-15)
        np.testing.assert_allclose(ops[1], math.sqrt(0.1) * X_FIRST, atol=1e-15)
        assert ops[0][0, 0] == pytest.approx(0.948683, abs=1e-6) and ops[1][2, 0] == pytest.approx(0.316228, abs=1e-6)

    def test_zero_rate_keeps_the_list_length(self):
        ops = DepolarizingNoise(NoiseParameters(0.0)).get_kraus_operators(GateType.X)
        assert len(ops) == 4
        np.testing.assert_array_equal(ops[0], I2)
        assert all(not k.any() for k in ops[1:])

    def test_rate_is_read_at_each_call_and_lists_are_new(self):
        model = DepolarizingNoise(NoiseParameters(0.01))
        first = model.get_kraus_operators(GateType.H)
        model.single_qubit_error_rate = 0.3
        second = model.get_kraus_operators(GateType.H)
        assert second is not first and second[0] is not first[0]
        np.testing.assert_allclose(second[0], math.sqrt(0.7) * I2)
        first[0][0, 0] = 5  # arrays are the caller's own
        assert model.get_kraus_operators(GateType.H)[0][0, 0] == pytest.approx(math.sqrt(0.7))

    @pytest.mark.parametrize("rate, kind", [(1.5, GateType.H), (-0.1, GateType.H), (0.2, GateType.CNOT)],
                             ids=["above_one", "negative", "two_qubit_above_a_tenth"])
    def test_rates_outside_zero_to_one_give_nan_with_numpy_warning(self, rate, kind):
        with pytest.warns(RuntimeWarning, match="invalid value encountered in sqrt"):
            ops = DepolarizingNoise(NoiseParameters(rate)).get_kraus_operators(kind)
        assert any(np.isnan(k).any() for k in ops)


class TestDamping:
    def test_amplitude_damping_rate_operators_and_log(self, caplog):
        caplog.set_level(logging.DEBUG, logger=LOGGER)
        model = AmplitudeDampingNoise(NoiseParameters(t1_time=50, gate_time=0.05))
        gamma = 1 - math.exp(-0.05 / 50)
        assert model.gamma == pytest.approx(gamma, rel=1e-12) and model.gamma == pytest.approx(0.0009995, abs=1e-7)
        assert records(caplog, logging.DEBUG) == ["Amplitude damping: \u03b3 = 0.001000 (T1=50\u00b5s)"]
        k0, k1 = model.get_kraus_operators(GateType.CNOT)
        assert k0.dtype == k1.dtype == np.complex128 and k0.shape == (2, 2)
        np.testing.assert_allclose(k0, [[1, 0], [0, math.sqrt(1 - gamma)]])
        np.testing.assert_allclose(k1, [[0, math.sqrt(gamma)], [0, 0]])

    def test_phase_damping_rate_operators_and_log(self, caplog):
        caplog.set_level(logging.DEBUG, logger=LOGGER)
        model = PhaseDampingNoise(NoiseParameters(t2_time=70, gate_time=0.05))
        # √(1 − λ) of the coherence is kept: λ = 1 − exp(−2t/T2) makes that exp(−t/T2).
        lam = 1 - math.exp(-2 * 0.05 / 70)
        assert model.lambda_param == pytest.approx(lam, rel=1e-12) and model.lambda_param == pytest.approx(0.001428, abs=1e-6)
        assert records(caplog, logging.DEBUG) == ["Phase damping: \u03bb = 0.001428 (T2=70\u00b5s)"]
        k0, k1 = model.get_kraus_operators(GateType.H)
        np.testing.assert_allclose(k0, [[1, 0], [0, math.sqrt(1 - lam)]])
        np.testing.assert_allclose(k1, [[0, 0], [0, math.sqrt(lam)]])

    @pytest.mark.parametrize("cls, field", [(AmplitudeDampingNoise, "gamma"), (PhaseDampingNoise, "lambda_param")])
    def test_zero_gate_time_gives_identity_and_zero(self, cls, field):
        model = cls(NoiseParameters(t1_time=50, t2_time=50, gate_time=0))
        assert getattr(model, field) == 0
        k0, k1 = model.get_kraus_operators(GateType.H)
        np.testing.assert_array_equal(k0, I2)
        assert not k1.any()

    @pytest.mark.parametrize(
        "cls, fields, message",
        [
            (AmplitudeDampingNoise, {"gate_time": 0.05}, "AmplitudeDamping requires t1_time and gate_time"),
            (AmplitudeDampingNoise, {"t1_time": 50}, "AmplitudeDamping requires t1_time and gate_time"),
            (AmplitudeDampingNoise, {"t1_time": 0}, "AmplitudeDamping requires t1_time and gate_time"),
            (AmplitudeDampingNoise, {"t1_time": 0.0, "gate_time": 0.05}, "t1_time cannot be zero"),
            (AmplitudeDampingNoise, {"t1_time": 0, "gate_time": 1}, "t1_time cannot be zero"),
            (PhaseDampingNoise, {"gate_time": 0.05}, "PhaseDamping requires t2_time and gate_time"),
            (PhaseDampingNoise, {"t2_time": 0, "gate_time": 0.05}, "t2_time cannot be zero"),
        ],
        ids=["no_t1", "no_gate_time", "none_before_zero", "zero_float", "zero_int", "no_t2", "zero_t2"],
    )
    def test_invalid_records(self, cls, fields, message):
        with pytest.raises(ValueError, match=f"^{message}$"):
            cls(NoiseParameters(**fields))

    @pytest.mark.parametrize("t2, gate_time", [(40, 50), (70, 0.05), (1, 3), (100, 0.1)])
    def test_phase_damping_is_aers_relaxation_without_t1(self, t2, gate_time):
        ops = PhaseDampingNoise(NoiseParameters(t2_time=t2, gate_time=gate_time)).get_kraus_operators(GateType.H)
        assert_same_channel(ops, aer_thermal_relaxation(math.inf, t2, gate_time))
        # The coherence of |+> decays as exp(−t/T2), as the thermal channel's does with T1 → ∞.
        plus = DensityMatrix(np.full((2, 2), 0.5))
        rho = plus.evolve(Kraus(ops)).data
        assert abs(rho[0, 1]) == pytest.approx(0.5 * math.exp(-gate_time / t2), rel=1e-12)
        no_t1 = thermal(t1=math.inf, t2=t2, gate_time=gate_time, temperature=0).get_kraus_operators(GateType.H)
        np.testing.assert_allclose(SuperOp(Kraus(no_t1)).data, SuperOp(Kraus(ops)).data, atol=1e-12)

    def test_phase_damping_coherence_at_t2_40_and_time_50(self):
        ops = PhaseDampingNoise(NoiseParameters(t2_time=40, gate_time=50)).get_kraus_operators(GateType.H)
        rho = DensityMatrix(np.full((2, 2), 0.5)).evolve(Kraus(ops)).data
        assert abs(rho[0, 1]) == pytest.approx(0.1433, abs=1e-4)

    def test_negative_time_gives_nan_with_numpy_warning(self):
        model = AmplitudeDampingNoise(NoiseParameters(t1_time=-50, gate_time=0.05))
        assert model.gamma < 0
        with pytest.warns(RuntimeWarning, match="invalid value encountered in sqrt"):
            assert np.isnan(model.get_kraus_operators(GateType.H)[1]).any()


class TestThermalRelaxation:
    def test_derived_ratios_and_log(self, caplog):
        caplog.set_level(logging.DEBUG, logger=LOGGER)
        model = thermal()
        assert model.gamma_t1 == pytest.approx(0.0005) and model.gamma_t2 == pytest.approx(0.05 / 75)
        assert model.gamma_phi == pytest.approx(0.05 / 75 - 0.0005 / 2) and model.gamma_phi == pytest.approx(0.00041667, abs=1e-8)
        assert records(caplog, logging.DEBUG) == ["Thermal relaxation: T1=100\u00b5s, T2=75\u00b5s, p_excited=0.000000"]

    @pytest.mark.parametrize(
        "temperature, expected",
        [(0.0, 0.0), (None, 0.0), (0, 0.0),
         # 1 / (1 + exp(ħ·2π·5 GHz / (k_B·T)))
         (0.015, 1 / (1 + math.exp(1.054571817e-34 * 2 * math.pi * 5e9 / (1.380649e-23 * 0.015)))),
         (0.1, 1 / (1 + math.exp(1.054571817e-34 * 2 * math.pi * 5e9 / (1.380649e-23 * 0.1))))],
        ids=["zero", "none", "int_zero", "15_mK", "100_mK"],
    )
    def test_thermal_population(self, temperature, expected):
        assert thermal(temperature=temperature).p_excited == pytest.approx(expected, rel=1e-12, abs=0)

    def test_population_orders_of_magnitude(self):
        assert thermal(temperature=0.015).p_excited == pytest.approx(1.1282e-7, rel=1e-4)
        assert thermal(temperature=0.1).p_excited == pytest.approx(0.0832, abs=1e-4)
        with pytest.warns(RuntimeWarning, match="overflow encountered in exp"):
            assert thermal(temperature=1e-6).p_excited == 0.0

    def test_t2_above_twice_t1_is_clamped_in_the_shared_record(self, caplog):
        record = NoiseParameters(t1_time=50, t2_time=150, gate_time=0.05)
        other = DepolarizingNoise(record)
        model = ThermalRelaxationNoise(record)
        assert records(caplog, logging.WARNING) == [
            "T2 (150\u00b5s) > 2*T1 (100\u00b5s) violates physical constraint, clamping T2"]
        assert record.t2_time == 100 and type(record.t2_time) is int
        assert other.to_dict()["parameters"]["t2_time"] == 100
        assert model.gamma_t2 == pytest.approx(0.05 / 100)

    def test_t2_of_exactly_twice_t1(self, caplog):
        model = thermal(t1=50, t2=100, temperature=0)
        assert records(caplog, logging.WARNING) == []
        assert model.gamma_phi == 0 and type(model.gamma_phi) is int
        ops = model.get_kraus_operators(GateType.H)
        assert not ops[3].any()  # no pure dephasing at zero temperature
        assert_same_channel(ops, aer_thermal_relaxation(50, 100, 0.05))

    RELAXATIONS = [(50, 40, 0.1), (100, 75, 0.05), (30, 20, 0.04), (10000, 1000, 10), (1, 1, 1),
                   (40, 70, 0.5), (20, 40, 3.0), (50, 100, 0.1), (5, 2, 30)]

    @pytest.mark.parametrize("t1, t2, gate_time", RELAXATIONS)
    def test_cold_channel_is_aers_thermal_relaxation(self, t1, t2, gate_time):
        ops = thermal(t1=t1, t2=t2, gate_time=gate_time, temperature=0).get_kraus_operators(GateType.H)
        assert len(ops) == 4 and all(k.shape == (2, 2) and k.dtype == np.complex128 for k in ops)
        assert_same_channel(ops, aer_thermal_relaxation(t1, t2, gate_time))
        assert is_complete(ops)

    @pytest.mark.parametrize("temperature", [0.015, 0.1, 0.5])
    @pytest.mark.parametrize("t1, t2, gate_time", RELAXATIONS)
    def test_warm_channel_is_damping_towards_the_thermal_population_then_dephasing(self, t1, t2, gate_time,
                                                                                   temperature):
        model = thermal(t1=t1, t2=t2, gate_time=gate_time, temperature=temperature)
        ops = model.get_kraus_operators(GateType.H)
        gamma = 1 - math.exp(-gate_time / t1)
        pure = math.exp(-(gate_time / t2 - gate_time / t1 / 2))
        reference = generalised_damping_then_dephasing(gamma, model.p_excited, pure)
        assert_same_channel(ops, reference)
        # ... which is also aer's channel with that excited-state population (aer leaves out the
        # terms of its mixture below its tolerance, 1e-8, as at a small thermal population).
        np.testing.assert_allclose(reference.data, aer_thermal_relaxation(t1, t2, gate_time, model.p_excited).data,
                                   atol=1e-8)
        assert is_complete(ops)
        # K1 decays |1> to |0>, K2 excites |0> to |1>, at the rates of the thermal population.
        np.testing.assert_allclose(ops[1], [[0, math.sqrt(gamma * (1 - model.p_excited))], [0, 0]], rtol=1e-12)
        np.testing.assert_allclose(ops[2], [[0, 0], [math.sqrt(gamma * model.p_excited), 0]], rtol=1e-12)

    def test_gate_kind_changes_nothing(self):
        model = thermal(t1=50, t2=40, gate_time=0.1, temperature=0.1)
        ops = model.get_kraus_operators(GateType.H)
        for kind in [GateType.CNOT, GateType.SWAP]:
            assert all(np.array_equal(a, b) for a, b in zip(model.get_kraus_operators(kind), ops))

    def test_trace_is_kept_on_every_state(self):
        # |0> kept only 0.996503 of its trace per gate before; every density matrix keeps all of it.
        ops = thermal(t1=50, t2=40, gate_time=0.1).get_kraus_operators(GateType.H)
        for seed in range(5):
            rho = random_density_matrix(2, seed=seed)
            assert rho.evolve(Kraus(ops)).trace() == pytest.approx(1.0, abs=1e-12)
        zero = DensityMatrix.from_label("0").evolve(Kraus(ops))
        assert zero.trace() == pytest.approx(1.0, abs=1e-12)

    def test_zero_gate_time(self):
        ops = thermal(gate_time=0).get_kraus_operators(GateType.H)
        np.testing.assert_array_equal(ops[0], I2)
        assert all(not k.any() for k in ops[1:])

    def test_negative_gate_time_gives_nan_with_numpy_warning(self):
        model = thermal(t1=50, t2=40, gate_time=-0.1)
        with pytest.warns(RuntimeWarning, match="invalid value encountered in sqrt"):
            ops = model.get_kraus_operators(GateType.H)
        assert np.isnan(ops[1][0, 1].real)

    @pytest.mark.parametrize(
        "fields, message",
        [
            ({"t2_time": 75, "gate_time": 0.05}, "ThermalRelaxation requires t1_time, t2_time, and gate_time"),
            ({"t1_time": 100, "gate_time": 0.05}, "ThermalRelaxation requires t1_time, t2_time, and gate_time"),
            ({"t1_time": 100, "t2_time": 75}, "ThermalRelaxation requires t1_time, t2_time, and gate_time"),
            ({"t2_time": 0, "gate_time": 0.05}, "ThermalRelaxation requires t1_time, t2_time, and gate_time"),
            ({"t1_time": 0, "t2_time": 75, "gate_time": 0.05}, "t1_time and t2_time cannot be zero"),
            ({"t1_time": 100, "t2_time": 0.0, "gate_time": 0.05}, "t1_time and t2_time cannot be zero"),
        ],
        ids=["no_t1", "no_t2", "no_gate_time", "none_before_zero", "zero_t1", "zero_t2"],
    )
    def test_invalid_records_raise_and_leave_the_record(self, fields, message):
        record = NoiseParameters(**fields)
        before = dataclasses.replace(record)
        with pytest.raises(ValueError, match=f"^{message}$"):
            ThermalRelaxationNoise(record)
        assert record == before


class TestReadoutError:
    def test_default_rate_is_written_into_the_record(self):
        record = NoiseParameters()
        model = ReadoutErrorNoise(record)
        assert record.readout_error == 0.01 and model.p0 == model.p1 == 0.01
        np.testing.assert_allclose(model.get_confusion_matrix(), [[0.99, 0.01], [0.01, 0.99]])

    def test_confusion_matrix(self):
        model = ReadoutErrorNoise(NoiseParameters(readout_error=0.02))
        m = model.get_confusion_matrix()
        assert m.dtype == np.float64 and m.shape == (2, 2)
        np.testing.assert_allclose(m, [[0.98, 0.02], [0.02, 0.98]])
        model.p1 = 0.1  # built from the current attributes
        np.testing.assert_allclose(model.get_confusion_matrix(), [[0.98, 0.02], [0.1, 0.9]])
        np.testing.assert_array_equal(ReadoutErrorNoise(NoiseParameters(readout_error=3)).get_confusion_matrix(),
                                      [[-2, 3], [3, -2]])

    @pytest.mark.parametrize("kind", [GateType.H, GateType.CNOT])
    def test_kraus_operators_are_the_identity(self, kind):
        (k,) = ReadoutErrorNoise(NoiseParameters()).get_kraus_operators(kind)
        assert k.dtype == np.complex128
        np.testing.assert_array_equal(k, I2)

    def test_confusion_matrix_travels_with_the_circuit_as_lists(self):
        noisy = ReadoutErrorNoise(NoiseParameters(readout_error=0.02)).apply_to_circuit(bell())
        confusion = noisy._metadata["readout_confusion"]
        assert type(confusion) is list and all(type(row) is list for row in confusion)
        assert confusion == [[0.98, 0.02], [0.02, 0.98]]


CHANNELS = {
    "depolarizing": lambda: DepolarizingNoise(NoiseParameters(0.01)),
    "amplitude_damping": lambda: AmplitudeDampingNoise(NoiseParameters(t1_time=50, gate_time=0.05)),
    "phase_damping": lambda: PhaseDampingNoise(NoiseParameters(t2_time=70, gate_time=0.05)),
    "thermal": thermal,
    "readout": lambda: ReadoutErrorNoise(NoiseParameters(readout_error=0.02)),
}


class TestNoiseTaggedCopies:
    @pytest.mark.parametrize("make", CHANNELS.values(), ids=CHANNELS.keys())
    def test_copy_shares_gates_and_carries_the_description(self, make):
        model = make()
        circuit = bell()
        circuit._metadata["owner"] = "caller"
        circuit.parameters["theta"] = 1.0
        noisy = model.apply_to_circuit(circuit)
        assert noisy is not circuit and noisy.n_qubits == 2
        assert noisy.gates is not circuit.gates
        assert all(a is b for a, b in zip(noisy.gates, circuit.gates)) and len(noisy.gates) == 2
        assert noisy._metadata["noise_model"] == model.to_dict()
        assert "owner" not in noisy._metadata and noisy.parameters == {}
        noisy.gates.append(circuit.gates[0])
        assert len(circuit.gates) == 2 and circuit._metadata == {"owner": "caller"}

    def test_description_is_the_models_own_to_dict(self):
        class Described(DepolarizingNoise):
            def to_dict(self):
                return {"type": "mine"}

        assert Described(NoiseParameters()).apply_to_circuit(bell())._metadata["noise_model"] == {"type": "mine"}


class TestKrausCompleteness:
    """Σ K†K = I for every set of the depolarizing and damping channels for rates in [0, 1], and
    for the thermal set at every temperature."""

    @pytest.mark.parametrize("rate", [0.0, 0.001, 0.3, 1.0])
    @pytest.mark.parametrize("kind", [GateType.H, GateType.CNOT])
    def test_depolarizing_sets_are_complete(self, rate, kind):
        # The two-qubit form uses ten times the rate, so it stays within [0, 1] up to 0.1.
        record = NoiseParameters(rate / 10 if kind == GateType.CNOT else rate)
        assert is_complete(DepolarizingNoise(record).get_kraus_operators(kind))

    @pytest.mark.parametrize("gate_time", [0, 0.05, 10, 1000])
    def test_damping_sets_are_complete(self, gate_time):
        record = NoiseParameters(t1_time=50, t2_time=40, gate_time=gate_time)
        assert is_complete(AmplitudeDampingNoise(record).get_kraus_operators(GateType.H))
        assert is_complete(PhaseDampingNoise(record).get_kraus_operators(GateType.H))
        assert is_complete(ReadoutErrorNoise(record).get_kraus_operators(GateType.H))

    @pytest.mark.parametrize("gate_time", [0, 0.05, 0.1, 10, 1000])
    @pytest.mark.parametrize("temperature", [0, 0.015, 0.1, 2.0])
    def test_thermal_sets_are_complete(self, gate_time, temperature):
        ops = thermal(t1=50, t2=40, gate_time=gate_time, temperature=temperature).get_kraus_operators(GateType.H)
        assert is_complete(ops)


class Stored(NoiseModel):
    """A model that hands out the operator list it was given."""

    def __init__(self, ops, parameters=None):
        super().__init__(parameters or NoiseParameters())
        self.ops = ops

    def apply_to_circuit(self, circuit):
        return circuit

    def get_kraus_operators(self, gate_type):
        return self.ops


class TestComposite:
    def test_construction(self):
        record = NoiseParameters(0.02)
        members = [DepolarizingNoise(record), DepolarizingNoise(NoiseParameters())]
        model = CompositeNoiseModel(members)
        assert model.parameters is record and model.rasken is members
        members.append(ReadoutErrorNoise(NoiseParameters()))
        assert len(model.rasken) == 3

    @pytest.mark.parametrize(
        "members, error, message",
        [
            ([], ValueError, "^CompositeNoiseModel requires at least one noise model$"),
            ((DepolarizingNoise(NoiseParameters()),), TypeError, r"Argument 'rasken' has incorrect type \(expected list, got tuple\)"),
            (None, TypeError, r"expected list, got NoneType"),
            (type("Members", (list,), {})([DepolarizingNoise(NoiseParameters())]), TypeError, "got Members"),
        ],
        ids=["empty", "tuple", "none", "list_subclass"],
    )
    def test_invalid_member_lists(self, members, error, message):
        with pytest.raises(error, match=message):
            CompositeNoiseModel(members)

    def test_products_are_ordered_member_by_member(self):
        depolarizing = DepolarizingNoise(NoiseParameters(0.01))
        relaxation = thermal()
        model = CompositeNoiseModel([relaxation, depolarizing])
        ops = model.get_kraus_operators(GateType.H)
        d, t = depolarizing.get_kraus_operators(GateType.H), relaxation.get_kraus_operators(GateType.H)
        assert len(ops) == 16
        for i in range(4):
            for j in range(4):
                np.testing.assert_allclose(ops[4 * i + j], d[i] @ t[j], atol=1e-15)

    def test_operators_of_another_shape_are_dropped(self):
        model = CompositeNoiseModel([thermal(), DepolarizingNoise(NoiseParameters(0.01))])
        ops = model.get_kraus_operators(GateType.CNOT)
        t = thermal().get_kraus_operators(GateType.CNOT)
        assert len(ops) == 4 and all(k.shape == (2, 2) for k in ops)
        for k, expected in zip(ops, t):
            np.testing.assert_allclose(k, expected)

    def test_one_member_returns_its_own_list(self):
        ops = [np.eye(2)]
        assert CompositeNoiseModel([Stored(ops)]).get_kraus_operators(GateType.H) is ops

    def test_the_result_must_be_a_list(self):
        with pytest.raises(TypeError, match="^Expected list, got tuple$"):
            CompositeNoiseModel([Stored((np.eye(2),))]).get_kraus_operators(GateType.H)
        mixed = CompositeNoiseModel([Stored((np.eye(2),)), Stored([2 * np.eye(2)])])
        np.testing.assert_array_equal(mixed.get_kraus_operators(GateType.H)[0], 2 * np.eye(2))

    def test_nested_composites(self):
        inner = CompositeNoiseModel([thermal(), DepolarizingNoise(NoiseParameters(0.01))])
        outer = CompositeNoiseModel([inner, ReadoutErrorNoise(NoiseParameters())])
        inner_ops = inner.get_kraus_operators(GateType.H)
        outer_ops = outer.get_kraus_operators(GateType.H)
        assert len(outer_ops) == 16
        for a, b in zip(outer_ops, inner_ops):
            np.testing.assert_allclose(a, b)
        assert outer.to_dict() == {"type": "CompositeNoiseModel",
                                   "rasken": [inner.to_dict(), outer.rasken[1].to_dict()]}
        assert outer.to_dict()["rasken"][0]["type"] == "CompositeNoiseModel"

    def test_apply_chains_members_and_keeps_the_last_tag(self):
        circuit = bell()
        model = CompositeNoiseModel([DepolarizingNoise(NoiseParameters()), ReadoutErrorNoise(NoiseParameters())])
        noisy = model.apply_to_circuit(circuit)
        assert noisy._metadata["noise_model"]["type"] == "ReadoutErrorNoise"
        assert "readout_confusion" in noisy._metadata and circuit._metadata == {}
        assert [g for g in noisy.gates] == [g for g in circuit.gates]
        model.rasken.clear()
        assert model.apply_to_circuit(circuit) is circuit

    def test_member_errors_propagate(self):
        class Broken(Stored):
            def get_kraus_operators(self, gate_type):
                raise ArithmeticError("broken member")

        with pytest.raises(ArithmeticError, match="broken member"):
            CompositeNoiseModel([thermal(), Broken([])]).get_kraus_operators(GateType.H)


PRESETS = {
    "ibm_generic": (0.001, 100, 75, 0.05, 0.015, 0.02),
    "ionq": (0.0001, 10000, 1000, 10, 0.0, 0.005),
    "rigetti": (0.002, 30, 20, 0.04, 0.015, 0.03),
    "google": (0.0015, 80, 60, 0.025, 0.02, 0.015),
    "generic": (0.005, 50, 40, 0.1, 0.015, 0.05),
}


class TestDevicePresets:
    def test_default_is_generic(self, caplog):
        caplog.set_level(logging.INFO, logger=LOGGER)
        model = create_device_noise_model()
        assert records(caplog, logging.INFO) == [
            "Created generic noise model: NoiseParameters(error_rate=0.005, t1_time=50, t2_time=40, "
            "gate_time=0.1, temperature=0.015, readout_error=0.05)"]
        assert isinstance(model, CompositeNoiseModel)

    @pytest.mark.parametrize("name, values", PRESETS.items(), ids=PRESETS.keys())
    def test_preset_records(self, name, values):
        model = create_device_noise_model(name)
        p = model.parameters
        assert (p.error_rate, p.t1_time, p.t2_time, p.gate_time, p.temperature, p.readout_error) == values
        assert type(p.t1_time) is int and type(p.t2_time) is int
        assert all(member.parameters is p for member in model.rasken)

    def test_member_order(self):
        model = create_device_noise_model("ibm_generic")
        types = ["ThermalRelaxationNoise", "DepolarizingNoise", "ReadoutErrorNoise"]
        assert [type(m).__name__ for m in model.rasken] == types
        assert [d["type"] for d in model.to_dict()["rasken"]] == types
        assert set(model.to_dict()) == {"type", "rasken"}

    def test_names_are_case_sensitive_and_unknown_names_get_generic(self, caplog):
        caplog.set_level(logging.INFO, logger=LOGGER)
        model = create_device_noise_model("IonQ")
        assert model.parameters.error_rate == 0.005
        assert records(caplog, logging.INFO)[0].startswith("Created IonQ noise model: NoiseParameters(error_rate=0.005,")

    def test_ionq_has_no_thermal_population(self):
        assert create_device_noise_model("ionq").rasken[0].p_excited == 0.0

    def test_custom_record_is_used_and_clamped_before_the_log_line(self, caplog):
        caplog.set_level(logging.INFO, logger=LOGGER)
        custom = NoiseParameters(error_rate=0.01, t1_time=10, t2_time=50, gate_time=0.1)
        model = create_device_noise_model("google", custom)
        assert model.parameters is custom and custom.t2_time == 20 and custom.readout_error == 0.01
        assert records(caplog, logging.INFO) == [
            "Created google noise model: NoiseParameters(error_rate=0.01, t1_time=10, t2_time=20, "
            "gate_time=0.1, temperature=0.015, readout_error=0.01)"]

    def test_preset_records_are_new_on_every_call(self):
        a, b = create_device_noise_model("rigetti"), create_device_noise_model("rigetti")
        assert a.parameters is not b.parameters and a.parameters == b.parameters

    def test_member_errors_propagate_without_a_log_line(self, caplog):
        caplog.set_level(logging.INFO, logger=LOGGER)
        with pytest.raises(ValueError, match="^ThermalRelaxation requires t1_time, t2_time, and gate_time$"):
            create_device_noise_model(custom_params=NoiseParameters())
        assert records(caplog, logging.INFO) == []

    @pytest.mark.parametrize("name", [None, 1, b"generic"], ids=["none", "int", "bytes"])
    def test_device_name_must_be_text(self, name):
        with pytest.raises(TypeError, match="Argument 'device_name' has incorrect type"):
            create_device_noise_model(name)

    def test_single_qubit_operators_of_a_preset(self):
        model = create_device_noise_model()
        ops = model.get_kraus_operators(GateType.H)
        relaxation, depolarizing = model.rasken[0], model.rasken[1]
        t, d = relaxation.get_kraus_operators(GateType.H), depolarizing.get_kraus_operators(GateType.H)
        assert len(ops) == 16
        for i in range(4):
            for j in range(4):
                np.testing.assert_allclose(ops[4 * i + j], d[i] @ t[j], atol=1e-15)
        # Every member's set is complete, and so is the combined one.
        np.testing.assert_allclose(kraus_sum(ops), kraus_sum(t), atol=1e-12)
        assert is_complete(ops)

    @pytest.mark.parametrize("name", PRESETS)
    def test_density_matrix_run_through_a_preset(self, name):
        """A density matrix taken through the preset's combined operators, gate after gate, is the
        one qiskit gets from aer's relaxation followed by the depolarizing channel."""
        model = create_device_noise_model(name)
        ops = model.get_kraus_operators(GateType.H)
        t1, t2, gate_time = model.parameters.t1_time, model.parameters.t2_time, model.parameters.gate_time
        p = model.parameters.error_rate
        relaxation = (aer_thermal_relaxation(t1, t2, gate_time, model.rasken[0].p_excited))
        depolarizing = SuperOp(Kraus([math.sqrt(1 - p) * I2] + [math.sqrt(p / 3) * m for m in (X, Y, Z)]))
        reference = relaxation.compose(depolarizing)
        assert_same_channel(ops, reference)
        rho = ours = random_density_matrix(2, seed=7)
        for _ in range(50):
            rho = rho.evolve(reference)
            ours = DensityMatrix(sum(k @ ours.data @ k.conj().T for k in ops))
        np.testing.assert_allclose(ours.data, rho.data, atol=1e-11)
        assert ours.trace() == pytest.approx(1.0, abs=1e-11)

    @pytest.mark.parametrize("kind", [GateType.CNOT, GateType.CZ, GateType.SWAP])
    def test_two_qubit_operators_of_a_preset_are_the_thermal_ones(self, kind):
        model = create_device_noise_model()
        ops = model.get_kraus_operators(kind)
        t = model.rasken[0].get_kraus_operators(kind)
        assert len(ops) == 4
        for k, expected in zip(ops, t):
            np.testing.assert_allclose(k, expected)

    def test_apply_to_circuit(self):
        circuit = bell()
        noisy = create_device_noise_model().apply_to_circuit(circuit)
        assert noisy._metadata["noise_model"]["type"] == "ReadoutErrorNoise"
        assert noisy._metadata["readout_confusion"] == [[0.95, 0.05], [0.05, 0.95]]
        assert circuit._metadata == {} and len(circuit.gates) == 2


class TestModule:
    def test_names_and_logger(self):
        assert rasken.logger.name == LOGGER
        assert rasken.np is np and rasken.UnifiedCircuit is UnifiedCircuit and rasken.GateType is GateType
        for cls in [DepolarizingNoise, AmplitudeDampingNoise, PhaseDampingNoise, ThermalRelaxationNoise,
                    ReadoutErrorNoise, CompositeNoiseModel]:
            assert cls.__bases__ == (NoiseModel,) and cls.__module__ == "lumenor.noise.rasken"

    def test_kraus_operators_raise_no_warning_for_valid_rates(self):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            for make in CHANNELS.values():
                make().get_kraus_operators(GateType.H)
            create_device_noise_model().get_kraus_operators(GateType.CNOT)
