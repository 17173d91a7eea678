"""Angle encoding: AngleEncoding and angle_encode."""

import re

import numpy as np
import pytest

from lumenor.embeddings.bremosk import AngleEncoding, angle_encode
from memory_limited import SANITIZED, run_with_headroom


def gates(circuit):
    return [(g.gate_type.name, list(g.targets), g.parameters["angle"]) for g in circuit.gates]


class TestAngleEncoding:
    def test_default_axis_is_y(self):
        c = angle_encode([0.5, 1.0, 2.0])
        assert c.n_qubits == 3
        assert gates(c) == [("RY", [0], 0.5), ("RY", [1], 1.0), ("RY", [2], 2.0)]
        assert AngleEncoding().rotation == "Y"

    @pytest.mark.parametrize("axis, kind", [("X", "RX"), ("Y", "RY"), ("Z", "RZ")])
    def test_axes(self, axis, kind):
        assert {k for k, _, _ in gates(AngleEncoding(axis).encode([1, 2]))} == {kind}
        assert {k for k, _, _ in gates(angle_encode([1, 2], rotation=axis))} == {kind}

    def test_values_are_used_unchanged(self):
        values = np.array([7.0, -1.25])
        got = gates(AngleEncoding().encode(values))
        assert [a for _, _, a in got] == [7.0, -1.25]
        assert all(type(a) is np.float64 for _, _, a in got)

    @pytest.mark.parametrize("bad", ["x", "XY", ""])
    def test_unknown_axis(self, bad):
        with pytest.raises(ValueError, match=f"^Rotation must be X, Y, or Z, got {bad}$"):
            AngleEncoding(bad)

    def test_axis_must_be_text(self):
        for call in (lambda: AngleEncoding(None), lambda: angle_encode([1], rotation=1)):
            with pytest.raises(TypeError, match="rotation"):
                call()

    def test_empty_vector_and_replaced_axis(self):
        empty = angle_encode([])
        assert empty.n_qubits == 0 and empty.gates == []
        enc = AngleEncoding()
        enc.rotation = "W"
        with pytest.raises(KeyError, match="W"):
            enc.encode([1.0])
        with pytest.raises(TypeError):
            AngleEncoding().encode(3)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's runtime reserves more address space than the cap allows")
class TestSizesBeyondMemory:
    SETUP = "from lumenor.embeddings.bremosk import AngleEncoding, angle_encode\n"

    @pytest.mark.parametrize("call", ["AngleEncoding().encode(range(2**40))",
                                      "angle_encode(range(2**40), rotation='Z')",
                                      "AngleEncoding('X').encode(range(2**27))"])
    def test_refused_with_the_bytes_needed(self, call):
        # Under a cap of 1 GiB the encoder refuses the circuit up front instead of adding gates
        # until an allocation fails (or the kernel ends the process).
        done = run_with_headroom(self.SETUP, f"""
            try:
                {call}
            except MemoryError as error:
                print(error)
        """, headroom=1 << 30)
        assert done.returncode == 0, done.stderr[-2000:]
        n = 2**40 if "2**40" in call else 2**27
        assert re.fullmatch(rf"an angle encoding of {n} values into as many gates needs about \S+ \S+, and "
                            r"\S+ \S+ of memory are available\n", done.stdout), done.stdout
