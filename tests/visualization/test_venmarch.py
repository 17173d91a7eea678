"""Circuit diagrams: text rows cell by cell, symbol tables, layers, comparison, LaTeX, the
internal steps through the object and their argument checks."""

import dataclasses

import pytest

from lumenor.core import GateType, UnifiedCircuit
from lumenor.visualization.venmarch import CircuitVisualizer, VisualizationConfig, visualize_circuit
from duck_circuits import DuckCircuit, DuckGate

G = GateType
H_ = "\u2500"
CONTROL, WIRE, TARGET = "\u2500\u25CF\u2500", "\u2500\u2502\u2500", "\u2500\u2295\u2500"


def circ(n, *gates, **params):
    c = UnifiedCircuit(n)
    for kind, targets in gates:
        c.add_gate(G[kind], list(targets), parameters=params.get(kind))
    return c


def rows(text):
    return text.split("\n")


def example():
    return circ(3, ("H", [0]), ("CNOT", [0, 2]), ("RZ", [1]), ("CZ", [1, 2]))


class TestConfig:
    def test_defaults_and_table(self):
        c = VisualizationConfig()
        assert (c.width, c.show_measurements, c.show_barriers) == (80, True, True)
        assert list(c.gate_symbols.items()) == [
            (G.H, "H"), (G.X, "X"), (G.Y, "Y"), (G.Z, "Z"), (G.S, "S"), (G.T, "T"), (G.CNOT, "\u2295"),
            (G.CZ, "\u25CF"), (G.SWAP, "\u00D7"), (G.RX, "Rx"), (G.RY, "Ry"), (G.RZ, "Rz")]
        assert VisualizationConfig().gate_symbols is not c.gate_symbols
        assert [f.name for f in dataclasses.fields(VisualizationConfig)] == ["width", "show_measurements",
                                                                           "show_barriers", "gate_symbols"]

    def test_a_given_table_is_kept_unmerged_and_by_reference(self):
        table = {}
        c = VisualizationConfig(gate_symbols=table)
        assert c.gate_symbols is table
        v = CircuitVisualizer(c)
        assert rows(v.visualize(circ(1, ("H", [0]))))[0] == "q0: " + H_ * 4 + H_ + "H" + H_
        table[G.H] = "Had"
        assert rows(v.visualize(circ(1, ("H", [0]))))[0] == "q0: " + H_ * 4 + H_ + "Had" + H_

    def test_visualizer_holds_the_config(self):
        c = VisualizationConfig()
        assert CircuitVisualizer(c).config is c
        assert CircuitVisualizer().config == VisualizationConfig()


class TestTextDiagram:
    def test_worked_example(self):
        r = rows(CircuitVisualizer().visualize(example()))
        four = H_ * 4
        assert r[0] == "q0: " + four + H_ + "H" + H_ + CONTROL + four + H_ * 3
        assert r[1] == "q1: " + four + H_ * 3 + WIRE + H_ + "Rz" + H_ + CONTROL
        assert r[2] == "q2: " + four + H_ * 3 + TARGET + four + CONTROL
        assert {len(x) for x in r} == {21}

    def test_no_gates_and_no_qubits(self):
        assert CircuitVisualizer().visualize(circ(2)) == "q0: " + H_ * 4 + "\nq1: " + H_ * 4
        assert CircuitVisualizer().visualize(circ(0)) == ""

    def test_labels_widen_from_qubit_ten(self):
        r = rows(visualize_circuit(circ(11, ("H", [10]))))
        assert r[9].startswith("q9: ") and r[10] == "q10: " + H_ * 4 + H_ + "H" + H_

    @pytest.mark.parametrize("targets, marks", [
        ([2, 0], {2: CONTROL, 1: WIRE, 0: TARGET}),
        ([0, 2], {0: CONTROL, 1: WIRE, 2: TARGET}),
        ([1, 1], {1: CONTROL + TARGET, 0: H_ * 3, 2: H_ * 3}),
    ])
    def test_cnot_cells(self, targets, marks):
        r = rows(CircuitVisualizer().visualize(DuckCircuit(3, [DuckGate(G.CNOT, targets)])))
        assert r == [f"q{i}: " + H_ * 4 + marks.get(i, H_ * 3) for i in range(3)]

    def test_cnot_ignores_the_symbol_table(self):
        v = CircuitVisualizer(VisualizationConfig(gate_symbols={G.CNOT: "X"}))
        c = circ(2, ("CNOT", [0, 1]))
        assert rows(v.visualize(c)) == ["q0: " + H_ * 4 + CONTROL, "q1: " + H_ * 4 + TARGET]
        assert "\\gate{X}" in v.export_latex(c)

    def test_kinds_without_a_symbol_use_their_name(self):
        c = circ(3, ("MS", [0, 2]), ("SX", [1]))
        r = rows(CircuitVisualizer().visualize(c))
        ms, sx, run4 = H_ + "MS" + H_, H_ + "SX" + H_, H_ * 4
        assert r == ["q0: " + H_ * 4 + ms + run4, "q1: " + H_ * 4 + run4 + sx, "q2: " + H_ * 4 + ms + run4]

    def test_symbols_are_used_as_given(self):
        v = CircuitVisualizer(VisualizationConfig(gate_symbols={G.H: "\ud800", G.X: 7}))
        c = circ(2, ("H", [0]), ("X", [1]))
        assert rows(v.visualize(c)) == ["q0: " + H_ * 4 + H_ + "\ud800" + H_ + H_ * 3,
                                        "q1: " + H_ * 4 + H_ * 3 + H_ + "7" + H_]
        assert v.export_latex(c).split("\n")[1] == "\\ket{0} & \\gate{\ud800} & \\qw \\\\"

    def test_empty_table_draws_names(self):
        v = CircuitVisualizer(VisualizationConfig(gate_symbols={}))
        assert rows(v.visualize(circ(1, ("RX", [0]))))[0] == "q0: " + H_ * 4 + H_ + "RX" + H_

    def test_multi_target_gates_draw_no_connector(self):
        r = rows(CircuitVisualizer().visualize(circ(3, ("SWAP", [0, 2]))))
        assert r[1] == "q1: " + H_ * 4 + H_ * 3 and r[0].endswith(H_ + "\u00D7" + H_)

    def test_parameters_never_appear(self):
        c = circ(1, ("RX", [0]), RX={"angle": 0.25})
        assert "0.25" not in CircuitVisualizer().visualize(c)

    @pytest.mark.parametrize("gate", [DuckGate(G.H, [3]), DuckGate(G.CNOT, [0, 3]), DuckGate(G.CNOT, [0])])
    def test_index_errors(self, gate):
        with pytest.raises(IndexError):
            CircuitVisualizer().visualize(DuckCircuit(3, [gate]))

    def test_multi_target_gate_beyond_the_rows_is_ignored(self):
        r = rows(CircuitVisualizer().visualize(DuckCircuit(2, [DuckGate(G.CZ, [1, 5])])))
        assert r == ["q0: " + H_ * 7, "q1: " + H_ * 4 + CONTROL]

    def test_gate_type_without_name(self):
        with pytest.raises(AttributeError):
            CircuitVisualizer().visualize(DuckCircuit(1, [DuckGate(3, [0])]))


class TestInternalSteps:
    def test_steps_on_python_lists(self):
        v = CircuitVisualizer()
        lines = v._create_qubit_lines(2.7)
        assert lines == [H_ * 4, H_ * 4]
        assert v._add_gate_to_lines(lines, DuckGate(G.RY, [1]), 2) is None
        assert lines == [H_ * 8, H_ * 4 + H_ + "Ry" + H_]

    @pytest.mark.parametrize("args", [((), "n"), ([], object())])
    def test_argument_checks(self, args):
        v = CircuitVisualizer()
        lines, n = args
        with pytest.raises(TypeError, match="Argument"):
            v._add_gate_to_lines(lines, DuckGate(G.H, [0]), n)

    def test_list_subclass_refused(self):
        class Rows(list):
            pass

        with pytest.raises(TypeError, match="Argument 'lines' has incorrect type"):
            CircuitVisualizer()._add_gate_to_lines(Rows([H_ * 4]), DuckGate(G.H, [0]), 1)

    def test_subclass_steps_are_used(self):
        class Marked(CircuitVisualizer):
            def _add_gate_to_lines(self, lines, gate, n_qubits):
                super()._add_gate_to_lines(lines, gate, n_qubits)
                lines[0] += "|"

        c = circ(2, ("H", [1]), ("X", [0]))
        r = rows(Marked().visualize(c))
        assert r[0] == "q0: " + H_ * 4 + H_ * 3 + "|" + H_ + "X" + H_ + "|"

    def test_fast_and_step_by_step_renderings_agree(self):
        class StepByStep(CircuitVisualizer):
            def _create_qubit_lines(self, n_qubits):
                return super()._create_qubit_lines(n_qubits)

        import random

        rng = random.Random(4)
        c = UnifiedCircuit(12)
        kinds = ["H", "X", "RZ", "SX", "CNOT", "CZ", "SWAP", "MS", "TOFFOLI"]
        for _ in range(200):
            k = rng.choice(kinds)
            n = 3 if k == "TOFFOLI" else 2 if k in ("CNOT", "CZ", "SWAP", "MS") else 1
            c.add_gate(G[k], rng.sample(range(12), n))
        assert StepByStep().visualize(c) == CircuitVisualizer().visualize(c)


class TestLayersAndDiagram:
    def test_layers_start_at_a_clash_only(self):
        c = circ(3, ("H", [0]), ("CNOT", [0, 1]), ("H", [2]), ("X", [0]))
        layers = CircuitVisualizer()._compute_circuit_layers(c)
        assert [[e["gate_type"] for e in layer] for layer in layers] == [["H"], ["CNOT", "H"], ["X"]]
        entry = layers[1][0]
        assert list(entry) == ["gate_type", "targets", "parameters"]
        assert entry["targets"] is c.gates[1].targets and entry["parameters"] is c.gates[1].parameters

    def test_diagram(self):
        c = example()
        d = CircuitVisualizer().get_circuit_diagram(c)
        assert list(d) == ["n_qubits", "n_gates", "depth", "layers", "ascii"]
        assert (d["n_qubits"], d["n_gates"], d["depth"]) == (3, 4, c.depth)
        assert d["ascii"] == CircuitVisualizer().visualize(c)
        assert CircuitVisualizer().get_circuit_diagram(circ(2))["layers"] == []

    def test_compare(self):
        a = DuckCircuit(2, [DuckGate(G.H, [0])] * 5, depth=3)
        b = DuckCircuit(2, [DuckGate(G.X, [1])] * 3, depth=4)
        d = CircuitVisualizer().compare_circuits(a, b)
        assert list(d) == ["circuit1", "circuit2", "differences"]
        assert list(d["circuit1"]) == ["ascii", "n_gates", "depth"]
        assert d["differences"] == {"gate_diff": -2, "depth_diff": 1}
        assert d["circuit2"]["ascii"] == CircuitVisualizer().visualize(b)


class TestLatex:
    def test_example(self):
        text = CircuitVisualizer().export_latex(example())
        assert text.split("\n") == [
            "\\begin{quantikz}",
            "\\ket{0} & \\gate{H} & \\gate{\u2295} & \\qw & \\qw \\\\",
            "\\ket{0} & \\qw & \\qw & \\gate{Rz} & \\gate{\u25CF} \\\\",
            "\\ket{0} & \\qw & \\gate{\u2295} & \\qw & \\gate{\u25CF} \\\\",
            "\\end{quantikz}",
        ]

    def test_no_gates_and_no_qubits(self):
        assert CircuitVisualizer().export_latex(circ(1)) == "\\begin{quantikz}\n\\ket{0} &  \\\\\n\\end{quantikz}"
        assert CircuitVisualizer().export_latex(circ(0)) == "\\begin{quantikz}\n\\end{quantikz}"


@pytest.mark.parametrize("kind", ["CNOT", "H"])
def test_rows_shortened_by_a_qubit_index_raise_index_error(kind):
    # `lines[q] += cell` reads the index first: an __index__ that empties the rows leaves
    # nothing to extend, an IndexError as in Python, never a read past the list.
    lines = ["────"] * 3

    class Hostile:
        def __index__(self):
            lines.clear()
            return 0

        def __lt__(self, other):
            return True

        def __gt__(self, other):
            return False

    qubits = [Hostile(), 1] if kind == "CNOT" else [Hostile()]
    with pytest.raises(IndexError):
        CircuitVisualizer()._add_gate_to_lines(lines, DuckGate(GateType[kind], qubits), 3)
    assert lines == []
