"""State renderings: Bloch vectors (against Cirq) and angles, the sphere drawing, amplitude
listings, density grids, probability charts, comparisons and the mode switch."""

import math

import cirq
import numpy as np
import pytest

from lumenor.visualization.yeltrane import BlochSphere, BlochVector, StateVisualizer, visualize_state

SQ = 1 / math.sqrt(2)
DRAWING = [
    "        |z\u27E9",
    "         \u2502",
    "         \u25CF",
    "        \u2571\u2502\u2572",
    "       \u2571 \u2502 \u2572",
    "      \u2571  \u2502  \u2572",
    "  |y\u27E9\u2500\u2500\u2500\u25CF\u2500\u2500\u2500|x\u27E9",
    "      \u2572  \u2502  \u2571",
    "       \u2572 \u2502 \u2571",
    "        \u2572\u2502\u2571",
    "         \u25CF",
    "         \u2502",
    "       |-z\u27E9",
]


class TestBlochVector:
    @pytest.mark.parametrize("state", [
        [1, 0], [0, 1], [SQ, 1j * SQ], [SQ, -1j * SQ], [SQ, SQ], [0.6, 0.8j], [np.cos(0.3), np.exp(2.1j) * np.sin(0.3)],
    ])
    def test_against_cirq(self, state):
        state = np.array(state, dtype=complex)
        v = BlochVector.from_state(state)
        assert (v.x, v.y, v.z) == pytest.approx(tuple(cirq.bloch_vector_from_state_vector(state, 0)), abs=1e-12)
        assert all(type(c) is float for c in (v.x, v.y, v.z))

    def test_angles(self):
        assert BlochVector.from_state(np.array([1, 0])).to_angles() == (0.0, 0.0)
        assert BlochVector.from_state(np.array([0, 1])).to_angles()[0] == pytest.approx(math.pi)
        assert BlochVector.from_state(np.array([SQ, 1j * SQ])).to_angles() == pytest.approx((math.pi / 2, math.pi / 2))
        assert BlochVector.from_state(np.array([SQ, -1j * SQ])).to_angles()[1] == pytest.approx(-math.pi / 2)
        theta, phi = 1.1, -2.5
        s = np.array([np.cos(theta / 2), np.exp(1j * phi) * np.sin(theta / 2)])
        assert BlochVector.from_state(s).to_angles() == pytest.approx((theta, phi))

    def test_unnormalised_states(self):
        assert BlochVector.from_state(np.array([2, 0])) == BlochVector.from_state(np.array([1, 0]))
        v = BlochVector.from_state(np.array([3, 4j]))
        assert (v.x, v.y, v.z) == pytest.approx((0.0, 24 / 25, -7 / 25))

    def test_rounding_above_one_gives_theta_zero_not_nan(self):
        v = BlochVector.from_state(np.array([0.7 + 0.2j, 0]))
        assert v.z > 1.0  # the field stays as computed
        assert v.to_angles() == (0.0, 0.0)
        sphere = BlochSphere()
        sphere.add_state(np.array([0.7 + 0.2j, 0]), "r")
        assert "nan" not in sphere.get_ascii_representation()

    def test_wrong_length(self):
        with pytest.raises(ValueError, match="State must be a 2-element vector for single qubit"):
            BlochVector.from_state(np.array([1, 0, 0]))

    def test_class_level_constructor_builds_the_subclass(self):
        class Mine(BlochVector):
            pass

        assert type(Mine.from_state(np.array([1, 0]))) is Mine


class TestSphere:
    def test_empty_sphere_is_the_drawing(self):
        assert BlochSphere().get_ascii_representation().split("\n") == DRAWING
        assert BlochSphere().get_state_data() == []

    def test_state_lines(self):
        s = BlochSphere()
        s.add_state(np.array([1, 0]))
        assert s.get_ascii_representation().split("\n") == DRAWING + [
            "", "States:", "  : \u03B8=0.000, \u03C6=0.000", "    (x=0.000, y=0.000, z=1.000)"]
        s.add_state(np.array([0, 1]), label="one")
        assert s.get_ascii_representation().split("\n")[-2] == "  one: \u03B8=3.142, \u03C6=0.000"

    def test_labels_are_used_as_given(self):
        s = BlochSphere()
        s.add_state(np.array([1, 0]), "\ud800|q\u27E9")
        assert s.get_ascii_representation().split("\n")[-2] == "  \ud800|q\u27E9: \u03B8=0.000, \u03C6=0.000"

    def test_state_data_and_clear(self):
        s = BlochSphere()
        s.add_state(np.array([SQ, SQ]), "plus")
        d = s.get_state_data()
        assert list(d[0]) == ["label", "x", "y", "z", "theta", "phi"]
        assert d[0]["label"] == "plus" and d[0]["x"] == pytest.approx(1.0) and d[0]["theta"] == pytest.approx(math.pi / 2)
        kept = s.states
        s.clear()
        assert s.states == [] and len(kept) == 1 and s.get_state_data() == []

    def test_failed_add_leaves_the_states(self):
        s = BlochSphere()
        with pytest.raises(ValueError):
            s.add_state(np.array([1, 0, 0]), "bad")
        assert s.states == []
        with pytest.raises(TypeError, match="Argument 'label' has incorrect type"):
            s.add_state(np.array([1, 0]), 3)

    def test_stored_vectors_are_live(self):
        s = BlochSphere()
        s.add_state(np.array([1, 0]), "a")
        s.states[0][1].x = 0.5
        assert s.get_state_data()[0]["x"] == 0.5

    class ThreeAngles:
        x = y = z = 0.0

        def to_angles(self):
            return 0.0, 0.0, 0.0

    @pytest.mark.parametrize("entry, error, message", [
        (("a",), ValueError, r"^not enough values to unpack \(expected 2, got 1\)$"),
        (("a", None, None), ValueError, r"^too many values to unpack \(expected 2\)$"),
        (7, TypeError, "^cannot unpack non-iterable int object$"),
        (("a", ThreeAngles()), ValueError, r"^too many values to unpack \(expected 2\)$"),
    ])
    @pytest.mark.parametrize("read", ["get_ascii_representation", "get_state_data"])
    def test_stored_entries_unpack_as_python_unpacks_them(self, entry, error, message, read):
        # `label, vector = entry` and `theta, phi = vector.to_angles()`, with the interpreter's errors
        s = BlochSphere()
        s.states.append(entry)
        with pytest.raises(error, match=message):
            getattr(s, read)()

    def test_create_bloch_sphere(self):
        sphere = StateVisualizer().create_bloch_sphere(np.array([0, 1]))
        assert [label for label, _ in sphere.states] == ["\u03C8"]
        with pytest.raises(ValueError, match="Bloch sphere only for single-qubit states"):
            StateVisualizer().create_bloch_sphere(np.array([1, 0, 0]))


class TestStatevector:
    def test_bell_state(self):
        bell = np.array([1, 0, 0, 1], dtype=complex) * SQ
        assert StateVisualizer().visualize_statevector(bell).split("\n") == [
            "State vector (n_qubits=2):", "=" * 50, "|00\u27E9: +0.7071  (prob: 0.5000)", "|11\u27E9: +0.7071  (prob: 0.5000)"]

    @pytest.mark.parametrize("amp, threshold, text", [
        (SQ, 0.0, "+0.7071+0.0000i"),
        (1j * SQ, 1e-10, "+0.7071i"),
        (-0.5 + 0.5j, 1e-10, "-0.5000+0.5000i"),
        (-0.25, 1e-10, "-0.2500"),
    ])
    def test_amplitude_forms(self, amp, threshold, text):
        out = StateVisualizer().visualize_statevector(np.array([amp, 0]), threshold=threshold).split("\n")
        assert out[2] == f"|0\u27E9: {text}  (prob: {abs(amp) ** 2:.4f})"

    def test_threshold_is_strict(self):
        out = StateVisualizer().visualize_statevector(np.array([0.5, 0.25, 0, 0]), threshold=0.25)
        assert out.split("\n")[2:] == ["|00\u27E9: +0.5000  (prob: 0.2500)"]

    @pytest.mark.parametrize("dtype", [np.float64, np.complex128, np.float32, np.complex64, np.int64, object])
    def test_every_dtype_formats_as_numpy_does(self, dtype):
        rng = np.random.default_rng(5)
        state = (rng.normal(size=8) + (1j * rng.normal(size=8) if np.dtype(dtype).kind in "cO" else 0)) * 3
        state = state.astype(dtype)
        expected = ["State vector (n_qubits=3):", "=" * 50]
        for i, a in enumerate(state):
            if np.abs(a) > 1e-10:
                re, im = np.real(a), np.imag(a)
                s = f"{re:+.4f}" if abs(im) < 1e-10 else f"{im:+.4f}i" if abs(re) < 1e-10 else f"{re:+.4f}{im:+.4f}i"
                expected.append(f"|{i:03b}\u27E9: {s}  (prob: {np.abs(a) ** 2:.4f})")
        assert StateVisualizer().visualize_statevector(state).split("\n") == expected

    def test_rounding_matches_python_formatting(self):
        # exact ties round half to even; tiny, negative and large values keep their signs and digits
        values = np.array([0.125, 0.375, 0.00005, -0.00005, -1e-30, 123456789.123456, 0.99995, 2.5, 1e17, -0.0])
        out = StateVisualizer().visualize_statevector(values, threshold=0).split("\n")[2:]
        assert [line.split(": ", 1)[1] for line in out] == [f"{v:+.4f}+0.0000i  (prob: {abs(v) ** 2:.4f})"
                                                           for v in values if abs(v) > 0]
        rho = np.array([[0.125 + 0.375j, 0.625], [0, 1]])
        assert StateVisualizer().visualize_density_matrix(rho).split("\n")[2] == "0.12+0.38i +0.625"

    def test_length_not_a_power_of_two_and_empty(self):
        assert StateVisualizer().visualize_statevector(np.ones(3)).split("\n")[0] == "State vector (n_qubits=1):"
        with pytest.raises(OverflowError):
            with np.errstate(divide="ignore"):
                StateVisualizer().visualize_statevector(np.array([]))


class TestDensity:
    def test_real_plus_state(self):
        rho = np.full((2, 2), 0.5)
        assert StateVisualizer().visualize_density_matrix(rho).split("\n") == [
            "Density matrix (n_qubits=1, dim=2\u00D72):", "=" * 50, "+0.500 +0.500", "+0.500 +0.500", "",
            "Trace: 1.0000", "Purity: 1.0000"]

    def test_complex_entries_trace_and_purity(self):
        rho = np.array([[0.5, 0.5 + 0.5j], [-0.5 + 0.5j, 0.25j]])
        out = StateVisualizer().visualize_density_matrix(rho).split("\n")
        assert out[2:4] == ["+0.500 0.50+0.50i", "-0.50+0.50i +0.250i"]
        assert out[-2] == f"Trace: {np.trace(rho):.4f}" and out[-1] == f"Purity: {np.trace(rho @ rho):.4f}"
        assert out[-2] == "Trace: 0.5000+0.2500j"

    def test_small_entries_and_odd_sizes(self):
        out = StateVisualizer().visualize_density_matrix(np.eye(3) * 1e-12).split("\n")
        assert out[0] == "Density matrix (n_qubits=1, dim=3\u00D73):"
        assert out[2] == "  0     0     0  "

    def test_generic_dtype_matches(self):
        rho = np.array([[1, 2], [3, 4]], dtype=np.int64)
        assert StateVisualizer().visualize_density_matrix(rho).split("\n")[2:4] == ["+1.000 +2.000", "+3.000 +4.000"]


class TestProbabilities:
    def test_chart(self):
        out = StateVisualizer().visualize_probabilities(np.array([0.6, 0.8])).split("\n")
        assert out == ["Measurement probabilities (n_qubits=1):", "=" * 60,
                       "|1\u27E9 0.6400 " + "\u2588" * 40, "|0\u27E9 0.3600 " + "\u2588" * 22]

    @pytest.mark.parametrize("top_k, shown", [(1, ["1"]), (0, ["1", "0"]), (None, ["1", "0"]), (-1, ["1"]), (5.9, ["1", "0"])])
    def test_top_k(self, top_k, shown):
        out = StateVisualizer().visualize_probabilities(np.array([0.6, 0.8]), top_k=top_k).split("\n")[2:]
        assert [line[1] for line in out] == shown

    def test_zero_bars_leave_a_trailing_space(self):
        out = StateVisualizer().visualize_probabilities(np.array([1.0, 0, 0, 0])).split("\n")
        assert len(out) == 6 and out[3].endswith("0.0000 ")

    def test_order_is_numpys_argsort_reversed(self):
        rng = np.random.default_rng(3)
        state = rng.choice([0.1, 0.2, 0.3], size=64) * (1 + 0j)
        probs = np.abs(state) ** 2
        order = np.argsort(probs)[::-1]
        out = StateVisualizer().visualize_probabilities(state).split("\n")[2:]
        assert [int(line[1:7], 2) for line in out] == list(order)
        assert out[0].endswith("\u2588" * 40)
        assert [line.count("\u2588") for line in out] == [int(40 * probs[i] / probs[order[0]]) for i in order]

    def test_top_k_type(self):
        with pytest.raises(TypeError, match="top_k"):
            StateVisualizer().visualize_probabilities(np.array([1, 0]), top_k="2")


class TestCompare:
    @pytest.mark.parametrize("state", [np.ones(3) / math.sqrt(3), np.array([1, 1j]) * SQ, np.array([0.6, 0.8])])
    def test_state_with_itself_is_at_distance_zero(self, state):
        d = StateVisualizer().compare_states(state, state)
        assert list(d) == ["overlap", "fidelity", "trace_distance", "are_orthogonal"]
        assert d["fidelity"] == pytest.approx(1.0) and d["are_orthogonal"] is False
        assert d["trace_distance"] == pytest.approx(0.0, abs=1e-7) and not math.isnan(d["trace_distance"])

    def test_orthogonal_and_half(self):
        d = StateVisualizer().compare_states(np.array([1, 0]), np.array([0, 1]))
        assert d == {"overlap": 0.0, "fidelity": 0.0, "trace_distance": 1.0, "are_orthogonal": True}
        d = StateVisualizer().compare_states(np.array([1, 0]), np.array([1, 1]) * SQ)
        assert d["overlap"] == pytest.approx(SQ) and d["fidelity"] == pytest.approx(0.5)
        assert d["trace_distance"] == pytest.approx(SQ)

    def test_different_sizes(self):
        with pytest.raises(ValueError):
            StateVisualizer().compare_states(np.array([1, 0]), np.array([1, 0, 0]))


class TestModes:
    def test_modes(self):
        s = np.array([0.6, 0.8])
        assert visualize_state(s) == StateVisualizer().visualize_statevector(s)
        assert visualize_state(s, "probabilities") == StateVisualizer().visualize_probabilities(s)
        rho = np.outer(s, s)
        assert visualize_state(rho, mode="density") == StateVisualizer().visualize_density_matrix(rho)

    @pytest.mark.parametrize("mode", ["Density", "bloch", ""])
    def test_unknown_mode(self, mode):
        with pytest.raises(ValueError, match=f"^Unknown mode: {mode}$"):
            visualize_state(np.array([1, 0]), mode)

    def test_mode_type(self):
        with pytest.raises(TypeError, match="Argument 'mode' has incorrect type"):
            visualize_state(np.array([1, 0]), 1)
