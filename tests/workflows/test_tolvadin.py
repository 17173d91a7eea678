"""Hybrid quantum-classical model patterns: the three-stage hybrid, the preprocessor, the
parameterised quantum layer and the postprocessor."""

import numpy as np
import pytest

from lumenor.core import GateType, UnifiedCircuit
from lumenor.workflows.tolvadin import (ClassicalPostprocessor, QuantumClassicalHybrid, QuantumLayer,
                                        QuantumPreprocessor, create_hybrid_model)


def encode(x):
    c = UnifiedCircuit(n_qubits=len(x))
    for q, v in enumerate(x):
        c.add_gate(GateType.RY, targets=[q], parameters={"angle": float(v)})
    return c


class TestHybrid:
    @pytest.mark.parametrize("pre, post, expected", [
        (None, None, ("q", 3)), (lambda x: x + 1, None, ("q", 4)), (None, lambda y: ("post", y), ("post", ("q", 3))),
        (lambda x: x * 2, lambda y: y[1], 6),
    ])
    def test_stages(self, pre, post, expected):
        h = QuantumClassicalHybrid(lambda x: ("q", x), pre, post)
        assert h.forward(3) == expected and h(3) == expected

    def test_presence_is_an_identity_test(self):
        class Falsy:
            def __bool__(self):
                return False

            def __call__(self, x):
                return -x
        assert QuantumClassicalHybrid(lambda x: x, Falsy())(5) == -5

    def test_result_is_passed_unchanged_and_errors_stop_the_chain(self):
        out = object()
        assert QuantumClassicalHybrid(lambda x: out)(1) is out
        called = []

        def failing(x):
            raise RuntimeError("stage")
        with pytest.raises(RuntimeError, match="stage"):
            QuantumClassicalHybrid(failing, None, called.append)(1)
        assert called == []
        with pytest.raises(TypeError):
            QuantumClassicalHybrid(None)(1)

    def test_factory_and_reassignment(self):
        f, g, h = (lambda x: x), (lambda x: x + 1), (lambda x: -x)
        m = create_hybrid_model(f)
        assert isinstance(m, QuantumClassicalHybrid)
        assert (m.quantum_component, m.classical_preprocessor, m.classical_postprocessor) == (f, None, None)
        m = create_hybrid_model(f, g, h)
        assert (m.classical_preprocessor, m.classical_postprocessor) == (g, h) and m(1) == -2
        m.quantum_component = lambda x: 10 * x
        assert m(1) == -20

    def test_subclass_forward_is_called(self):
        class Loud(QuantumClassicalHybrid):
            def forward(self, x):
                return "loud"
        assert Loud(lambda x: x)(1) == "loud"


class TestStages:
    def test_preprocessor(self):
        p = QuantumPreprocessor(encode, 2.9)
        assert p.n_qubits == 2
        c = p(np.array([0.1, 0.2]))
        assert [g.parameters["angle"] for g in c.gates] == [0.1, 0.2]
        assert [g.gate_type for g in p.encode([0.3]).gates] == [GateType.RY]
        with pytest.raises(TypeError, match="Argument 'n_qubits' has incorrect type"):
            QuantumPreprocessor(encode, "2")

    def test_postprocessor(self):
        p = ClassicalPostprocessor(np.sum)
        assert p.process(np.array([1, 2])) == 3 == p(np.array([1, 2]))

    def test_layer_start_values(self):
        np.random.seed(4)
        layer = QuantumLayer(lambda x, p: (x, p), 3.9, 5.5)
        np.random.seed(4)
        expected = np.random.randn(5) * 0.1
        assert (layer.n_qubits, layer.n_parameters) == (3, 5)
        np.testing.assert_array_equal(layer.parameters, expected)
        assert layer.parameters.dtype == np.float64
        with pytest.raises(ValueError):
            QuantumLayer(None, 1, -1)

    def test_layer_forward_passes_its_own_vector(self):
        layer = QuantumLayer(lambda x, p: p, 2, 3)
        assert layer(0) is layer.parameters and layer.forward(0) is layer.parameters

        def bump(x, p):
            p[0] = 42.0
        layer = QuantumLayer(bump, 1, 2)
        layer(None)
        assert layer.parameters[0] == 42.0

    def test_update_and_get_copy(self):
        layer = QuantumLayer(None, 1, 2)
        v = np.array([1.0, 2.0])
        assert layer.update_parameters(v) is None
        v[0] = 9
        got = layer.get_parameters()
        got[1] = 7
        np.testing.assert_array_equal(layer.get_parameters(), [1.0, 2.0])
        layer.update_parameters(np.zeros((2, 3), dtype=np.float32))
        assert layer.parameters.shape == (2, 3) and layer.parameters.dtype == np.float32

    def test_update_errors(self):
        layer = QuantumLayer(None, 2, 0)
        assert layer.parameters.shape == (0,)
        layer.update_parameters(np.array([]))
        with pytest.raises(ValueError, match="^Expected 0 parameters, got 1$"):
            layer.update_parameters(np.array([1.0]))
        with pytest.raises(TypeError):
            layer.update_parameters(3)
        layer = QuantumLayer(None, 1, 2)
        before = layer.get_parameters()
        with pytest.raises(AttributeError):
            layer.update_parameters((1.0, 2.0))
        np.testing.assert_array_equal(layer.parameters, before)
