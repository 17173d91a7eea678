"""
State renderings: amplitude listings, density-matrix grids, probability charts, Bloch
vectors with a text drawing of the sphere, and state comparisons.
"""

import logging
from typing import ClassVar


logger: logging.Logger = ...

class BlochVector:
    """The Bloch vector of one qubit: the expectation values of X, Y and Z."""

    @classmethod
    def from_state(self, /, state):
        """The vector of a two-amplitude state (normalised first)."""

    def to_angles(self, /):
        """(theta, phi) in radians; z is clipped to [-1, 1] for theta."""

    def __init__(self, x: float, y: float, z: float) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    x: float

    y: float

    z: float

class BlochSphere:
    """
    Labelled single-qubit states and a fixed text drawing of the Bloch sphere.
    """

    def __init__(self, /) -> None: ...

    def add_state(self, /, state, label: str = '') -> None:
        """Appends (label, BlochVector.from_state(state))."""

    def clear(self, /) -> None:
        """Binds states to a new empty list."""

    def get_ascii_representation(self, /):
        """The drawing, then each state's angles and coordinates."""

    def get_state_data(self, /) -> list:
        """One dictionary per stored state: label, x, y, z, theta, phi."""

class StateVisualizer:
    """Text listings of state vectors, density matrices and probabilities."""

    def visualize_statevector(self, /, state, threshold: float = 1e-10):
        """The amplitudes above threshold with their probabilities."""

    def visualize_density_matrix(self, /, rho, threshold: float = 1e-10):
        """Every entry of the matrix, then its trace and purity."""

    def visualize_probabilities(self, /, state, top_k: int | None = None):
        """
        The probabilities from the largest down, with bars; top_k keeps the first top_k.
        """

    def create_bloch_sphere(self, /, state):
        """A sphere holding the state under the label psi."""

    def compare_states(self, /, state1, state2) -> dict:
        """
        Overlap, fidelity, trace distance and orthogonality of two pure states.
        """

def visualize_state(state, mode: str = 'statevector'):
    """The listing of one mode: "statevector", "density" or "probabilities"."""
