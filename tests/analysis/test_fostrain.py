"""Hardware models and resource estimates: the four-preset table, the worked example,
compatibility messages, costs, argument checks and shared preset records."""

import dataclasses
import math

import pytest

import lumenor.analysis.fostrain as fo
from lumenor.analysis.complexity import CircuitComplexity
from lumenor.analysis.fostrain import (HARDWARE_MODELS, HardwareModel, ResourceEstimator, estimate_execution_time,
                                       estimate_hardware_cost, estimate_resources)
from lumenor.core import GateType, UnifiedCircuit

G = GateType


def bell():
    c = UnifiedCircuit(2)
    c.add_gate(G.H, [0])
    c.add_gate(G.CNOT, [0, 1])
    return c


PRESETS = {
    "generic": ("Generic", 0.05, 0.3, 1.0, 0.001, 0.01, 0.01, 100.0, 50.0, 127, "all-to-all"),
    "ibm_quantum": ("IBM Quantum", 0.05, 0.3, 1.0, 0.0005, 0.01, 0.015, 100.0, 80.0, 127, "grid"),
    "ionq": ("IonQ", 10.0, 200.0, 100.0, 0.0001, 0.005, 0.001, 1000000.0, 500000.0, 32, "all-to-all"),
    "rigetti": ("Rigetti", 0.05, 0.2, 2.0, 0.001, 0.02, 0.03, 50.0, 30.0, 80, "linear"),
}

# preset: time (us), error rate, decoherence (6 significant digits), seconds for 1024 shots
WORKED = {
    "generic": (1.35, 0.031, 0.0396908, 0.0013824),
    "ibm_quantum": (1.35, 0.0405, 0.0299183, 0.0013824),
    "ionq": (310.0, 0.0071, 0.000929568, 0.31744),
    "rigetti": (2.25, 0.081, 0.113080, 0.002304),
}


class TestModels:
    def test_presets_in_order(self):
        assert list(HARDWARE_MODELS) == list(PRESETS)
        fields = [f.name for f in dataclasses.fields(HardwareModel)]
        for key, values in PRESETS.items():
            assert tuple(getattr(HARDWARE_MODELS[key], f) for f in fields) == values
        assert HARDWARE_MODELS["generic"] == HardwareModel()

    def test_record(self):
        m = HardwareModel("Mine", 1, max_qubits=5.7)
        assert (m.single_qubit_gate_time, m.max_qubits, m.t1) == (1.0, 5, 100.0)
        assert type(m.single_qubit_gate_time) is float
        with pytest.raises(TypeError):
            HardwareModel(name=3)


class TestWorkedExample:
    @pytest.mark.parametrize("preset", list(WORKED))
    def test_table(self, preset):
        t, err, dec, seconds = WORKED[preset]
        s = estimate_resources(bell(), preset)
        assert list(s) == ["complexity", "execution_time_us", "error_rate", "decoherence_error",
                           "hardware_compatibility", "cost_estimate"]
        assert s["execution_time_us"] == pytest.approx(t, rel=1e-12)
        assert s["error_rate"] == pytest.approx(err, rel=1e-12)
        assert float(f"{s['decoherence_error']:.6g}") == dec
        m = HARDWARE_MODELS[preset]
        assert s["decoherence_error"] == pytest.approx(1 - math.exp(-t / m.t1) * math.exp(-t / m.t2), rel=1e-12)
        assert s["cost_estimate"] == {"base_cost_per_shot": pytest.approx(0.32), "total_cost": pytest.approx(327.68),
                                      "execution_time_seconds": pytest.approx(seconds), "shots": 1024}
        assert list(s["cost_estimate"]) == ["base_cost_per_shot", "total_cost", "execution_time_seconds", "shots"]
        assert s["cost_estimate"]["execution_time_seconds"] == s["execution_time_us"] * 1024 / 1e6
        assert s["complexity"] == CircuitComplexity(bell()).summary()
        assert s["hardware_compatibility"] == {"compatible": True, "issues": [], "hardware": m.name,
                                               "qubits_required": 2, "estimated_error_rate": s["error_rate"]}

    def test_module_functions(self):
        assert estimate_execution_time(bell(), "ionq") == pytest.approx(310.0)
        assert estimate_hardware_cost(bell(), shots=2.9)["shots"] == 2
        assert estimate_hardware_cost(bell(), "rigetti", 0) == {"base_cost_per_shot": pytest.approx(0.32),
                                                               "total_cost": 0.0, "execution_time_seconds": 0.0,
                                                               "shots": 0}

    def test_unknown_names_select_the_generic_preset(self):
        s = estimate_resources(bell(), "IonQ")
        assert s["hardware_compatibility"]["hardware"] == "Generic"

    @pytest.mark.parametrize("call", [
        lambda: estimate_resources(bell(), None),
        lambda: estimate_execution_time(bell(), 3),
        lambda: estimate_hardware_cost(bell(), "ionq", "many"),
    ])
    def test_argument_types(self, call):
        with pytest.raises(TypeError, match="Argument '(hardware|shots)' has incorrect type"):
            call()


class TestEstimator:
    def test_default_model_is_the_preset_record_itself(self):
        assert ResourceEstimator(bell()).hardware is HARDWARE_MODELS["generic"]
        assert ResourceEstimator(bell(), None).hardware is HARDWARE_MODELS["generic"]
        assert ResourceEstimator(bell(), HARDWARE_MODELS["ionq"]).hardware is HARDWARE_MODELS["ionq"]
        e = ResourceEstimator(circuit=bell())
        assert isinstance(e.complexity, CircuitComplexity) and e.complexity.circuit is e.circuit

    def test_empty_circuit(self):
        e = ResourceEstimator(UnifiedCircuit(3), HARDWARE_MODELS["ionq"])
        assert e.estimate_execution_time() == 100.0
        assert e.estimate_error_rate() == pytest.approx(3 * 0.001)
        assert e.estimate_cost(10)["base_cost_per_shot"] == pytest.approx(0.3)

    def test_uncounted_kinds_add_only_to_the_divisor_and_the_gate_cost(self):
        c = UnifiedCircuit(3)
        c.add_gate(G.TOFFOLI, [0, 1, 2])
        e = ResourceEstimator(c)
        assert e.estimate_execution_time() == 1.0
        assert e.estimate_error_rate() == pytest.approx(0.03)
        assert e.estimate_cost(1)["base_cost_per_shot"] == pytest.approx(0.3 + 0.01 + 0.05)

    def test_error_rate_is_capped_and_reported(self):
        e = ResourceEstimator(bell(), HardwareModel(readout_error_rate=0.9))
        assert e.estimate_error_rate() == 1.0
        report = e.check_hardware_compatibility()
        assert report["compatible"] is True
        assert report["issues"] == ["High estimated error rate: 100.00%"]

    def test_exactly_half_adds_no_issue(self):
        e = ResourceEstimator(UnifiedCircuit(1), HardwareModel(readout_error_rate=0.5))
        assert e.check_hardware_compatibility()["issues"] == []

    def test_too_many_qubits(self):
        ok = ResourceEstimator(UnifiedCircuit(32), HARDWARE_MODELS["ionq"]).check_hardware_compatibility()
        assert ok["compatible"] is True
        e = ResourceEstimator(UnifiedCircuit(33), HardwareModel(max_qubits=32, readout_error_rate=0.0155))
        r = e.check_hardware_compatibility()
        assert r["compatible"] is False
        assert r["issues"] == ["Circuit requires 33 qubits, hardware supports 32", "High estimated error rate: 51.15%"]

    def test_zero_t1(self):
        e = ResourceEstimator(bell(), HardwareModel(t1=0.0))
        with pytest.raises(ZeroDivisionError):
            e.estimate_decoherence_error()

    def test_object_without_model_fields(self):
        e = ResourceEstimator(bell(), "ionq")
        with pytest.raises(AttributeError):
            e.estimate_execution_time()

    def test_complexity_is_kept_by_the_estimator(self):
        c = bell()
        e = ResourceEstimator(c)
        assert e.estimate_execution_time() == pytest.approx(1.35)
        c.add_gate(G.CNOT, [1, 0])
        # counts and depth stay as kept; the total gate count is read anew
        assert e.estimate_execution_time() == pytest.approx(2 * (0.05 + 0.3) / 3 + 1.0)

    def test_module_global_complexity_class(self, monkeypatch):
        class Deep(CircuitComplexity):
            def depth(self):
                return 10

        monkeypatch.setattr(fo, "CircuitComplexity", Deep)
        assert ResourceEstimator(bell()).estimate_execution_time() == pytest.approx(10 * 0.35 / 2 + 1.0)
