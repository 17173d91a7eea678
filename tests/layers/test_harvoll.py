"""The layer circuit: its record, structure hash, data binding and complete text form."""

import hashlib
import pickle

import numpy as np
import pytest

from lumenor.layers.quantum_core.harvoll import QuantumCircuit


def template(n=2, bases=("Z", "X", "Y")):
    gates = [{"type": "encoding", "method": "amplitude", "qubits": list(range(n))}]
    params = {}
    for i in range(n):
        for ax in "yz":
            name = f"theta_0_{i}_{ax}"
            params[name] = 0.1 * (i + 1)
            gates.append({"type": "R" + ax.upper(), "qubit": i, "param": name})
    gates += [{"type": "CNOT", "control": i, "target": i + 1} for i in range(n - 1)]
    return QuantumCircuit(n, gates, params, list(bases))


def python_text(c):
    """The same text form, written by Python itself (float repr is complete)."""
    def value(v):
        if isinstance(v, np.ndarray):
            dtype = "" if v.dtype == np.float64 else f", dtype={v.dtype}"
            # numpy writes float32 scalars in their shortest float32 digits
            elements = (str(x) if v.dtype == np.float32 else repr(float(x)) for x in v)
            return "array([" + ", ".join(elements) + "]" + dtype + ")"
        if isinstance(v, dict):
            return "{" + ", ".join(f"{value(k)}: {value(x)}" for k, x in v.items()) + "}"
        if isinstance(v, list):
            return "[" + ", ".join(value(x) for x in v) + "]"
        return repr(v)
    return (f"QuantumCircuit(n_qubits={value(c.n_qubits)}, gates={value(c.gates)}, "
            f"parameters={value(c.parameters)}, measurement_bases={value(c.measurement_bases)})")


class TestRecord:
    def test_fields_by_position_and_keyword(self):
        a = QuantumCircuit(2, [], {}, ["Z"])
        b = QuantumCircuit(n_qubits=2, gates=[], parameters={}, measurement_bases=["Z"])
        assert a == b and a.n_qubits == 2
        a.parameters = {"x": 1.0}
        assert a.parameters == {"x": 1.0}

    def test_every_field_is_required(self):
        with pytest.raises(TypeError, match="measurement_bases"):
            QuantumCircuit(2, [], {})

    def test_pickles(self):
        c = template().bind_data(np.arange(4.0))
        assert str(pickle.loads(pickle.dumps(c))) == str(c)


class TestHash:
    def test_structure_text(self):
        c = template(4)
        assert len(c.gates) == 12
        assert c.hash() == hashlib.md5(b"4_12_['Z', 'X', 'Y']").hexdigest()

    def test_only_structure_counts(self):
        a, b = template(), template()
        b.parameters = {k: v + 1 for k, v in a.parameters.items()}
        assert a.hash() == b.hash() == a.bind_data(np.ones(4)).hash()
        assert template(bases=("X", "Y", "Z")).hash() != a.hash()


class TestBindData:
    def test_copies_share_gates_and_bases(self):
        t = template()
        a, b = t.bind_data(np.ones(4)), t.bind_data(np.zeros(4))
        assert "data" not in t.parameters
        assert a.gates is not t.gates and all(x is y for x, y in zip(a.gates, t.gates))
        assert a.measurement_bases is t.measurement_bases
        assert list(a.parameters)[-1] == "data" and a.parameters["data"] is not b.parameters["data"]

    def test_rebinding_replaces_in_place(self):
        c = template().bind_data(1).bind_data(2)
        assert list(c.parameters).count("data") == 1 and c.parameters["data"] == 2
        d = QuantumCircuit(1, [], {"data": 0, "theta": 1.0}, ["Z"]).bind_data(5)
        assert list(d.parameters) == ["data", "theta"] and d.parameters["data"] == 5

    def test_parameters_must_be_a_mapping(self):
        with pytest.raises(TypeError, match="^argument after \\*\\* must be a mapping, not NoneType$"):
            QuantumCircuit(1, [], None, ["Z"]).bind_data(1)
        with pytest.raises(TypeError):
            QuantumCircuit(1, [], [1, 2], ["Z"]).bind_data(1)


class TestTextForm:
    @pytest.mark.parametrize("row", [
        np.array([0.1, -2.5e-7, 1e16, 3.0]),
        np.array([1 / 3, 2 / 3, 0.0, -0.0]),
        np.array([0.1, 0.2, 0.3, 0.7], dtype=np.float32),
    ])
    def test_matches_python_written_form(self, row):
        c = template().bind_data(row)
        assert str(c) == repr(c) == python_text(c)

    def test_every_element_of_long_rows_counts(self):
        t = template(11)
        row = np.random.default_rng(0).normal(size=2048)
        text = str(t.bind_data(row))
        assert "..." not in text and text.count(",") > 2048
        for i in (0, 19, 1000, 2047):
            changed = row.copy()
            changed[i] = np.nextafter(changed[i], np.inf)
            assert str(t.bind_data(changed)) != text

    def test_float32_rows_are_complete(self):
        row = np.full(1024, 0.5, dtype=np.float32)
        other = row.copy()
        other[700] = np.nextafter(np.float32(0.5), np.float32(1))
        t = template(10)
        assert str(t.bind_data(row)) != str(t.bind_data(other))

    def test_ninth_decimal_of_an_angle_counts(self):
        a, b = template(), template()
        b.parameters = dict(a.parameters, theta_0_0_y=0.1 + 1e-9)
        assert str(a) != str(b)

    @pytest.mark.parametrize("data", [[0.5, 0.25], (1, 2.0), "text", None, 2**80,
                                      np.arange(4).reshape(2, 2), np.array([1 + 2j, 3j])])
    def test_other_values_are_written_in_full(self, data):
        text = str(template().bind_data(data))
        again = str(template().bind_data(data))
        assert text == again and "..." not in text

    def test_self_containing_list(self):
        gates = []
        gates.append(gates)
        assert "[[...]]" in str(QuantumCircuit(1, gates, {}, []))


def test_non_ascii_text_is_kept():
    c = QuantumCircuit(1, [{"type": "RY", "qubit": 0, "param": "θ_0"}], {"θ_0": 0.5, "naïve 'q'": 1.0}, ["Z"])
    assert str(c) == ("QuantumCircuit(n_qubits=1, gates=[{'type': 'RY', 'qubit': 0, 'param': 'θ_0'}], "
                      "parameters={'θ_0': 0.5, \"naïve 'q'\": 1.0}, measurement_bases=['Z'])")
