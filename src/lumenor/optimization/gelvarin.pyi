"""
The IonQ native compiler for Cirq circuits, with Cirq's own transformers.
"""



class IonQNativeCompiler:
    """
    Rebuilds a cirq.Circuit operation by operation: X, Y and Z become rx, ry and rz of
    pi, H becomes rz(pi) then ry(pi/2), CZ becomes H, CNOT, H; other gates pass through.
    From optimization_level 2 on, Cirq's single-qubit merge, empty-moment and
    negligible-operation transformers run over the result. Counters add up over calls.

        compiler = IonQNativeCompiler(optimization_level=2)
        native = compiler.compile(circuit)
        compiler.stats()
    """

    def __init__(self, /, optimization_level: int = 2) -> None: ...

    def compile(self, /, circuit):
        """A new cirq.Circuit; the input is not changed."""

    def estimate_speedup(self, /) -> float:
        """1 / (0.2 + 0.8 * gates after / gates before), 1.0 before any gate."""

    def stats(self, /) -> dict:
        """
        The compile counters with their averages, reduction and speed-up estimate.
        """
