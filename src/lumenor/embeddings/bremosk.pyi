"""Angle encoding of feature vectors: AngleEncoding and angle_encode."""

import logging


logger: logging.Logger = ...

class AngleEncoding:
    """
    Angle Encoding (also called Basis Rotation Encoding).

    Feature x_i becomes the angle of one rotation R about the chosen axis on qubit i:

        |ψ(x)⟩ = ⊗_i R_i(x_i)|0⟩,   R one of RX, RY, RZ (rotation "X", "Y" or "Z").

    The values are used as angles in radians as they are: no scaling, no Hadamard or
    entangling layer.
    """

    def __init__(self, /, rotation: str = 'Y') -> None: ...

    def encode(self, /, data):
        """A circuit of len(data) qubits with one rotation per value, in order."""

def angle_encode(data, rotation: str = 'Y'):
    """AngleEncoding(rotation).encode(data) in one call."""
