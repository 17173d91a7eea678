"""Fidelities of states with the Bell, GHZ and W states."""

import logging


logger: logging.Logger = ...

def state_fidelity(state1, state2) -> float:
    """
    The Uhlmann fidelity (tr √(√ρ₁ ρ₂ √ρ₁))² of two states, clipped to [0, 1].
    """

def verify_bell_state(state, target_bell: str = 'phi_plus') -> dict:
    """
    Fidelity with one Bell state, the overlaps with all four and the closest one.
    """

def verify_ghz_state(state, n_qubits: int = 3) -> dict:
    """Fidelity with the n-qubit GHZ state and the all-X parity."""

def verify_w_state(state, n_qubits: int = 3) -> dict:
    """Fidelity with the n-qubit W state and the evenness of its populations."""

class EntanglementVerifier:
    """
    Runs every standard-state check on one state.

        EntanglementVerifier(state, n_qubits=None)
    """

    def __init__(self, /, state, n_qubits: int | None = None) -> None: ...

    def verify_all_standard_states(self, /) -> dict:
        """
        Bell checks (two qubits), then "ghz" and "w"; a failing check gives {"error": text}.
        """

    def identify_state(self, /, threshold: float = 0.9) -> tuple:
        """
        (name, fidelity) of the best match, or ("unknown", fidelity) below threshold.
        """
