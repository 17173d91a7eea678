"""The quantum state store: StateStatus, QuantumState and StateManager."""

import enum
import logging
from typing import Any, ClassVar, Union


logger: logging.Logger = ...

class StateStatus(enum.Enum):
    CREATED = 'created'

    ACTIVE = 'active'

    MEASURED = 'measured'

    DECOHERED = 'decohered'

    ARCHIVED = 'archived'

class QuantumState:
    """
    One stored state: its vector, context pairs, coherence window (ms from creation_time, s) and status.
    """

    def is_coherent(self, /, current_time: float) -> bool:
        """
        True while (current_time − creation_time)·1000 < coherence_time and status is not DECOHERED.
        """

    def __init__(self, state_id: str, vector: Any, contexts: list, coherence_time: float, creation_time: float, status: StateStatus = StateStatus.CREATED, measurement_count: int = 0, last_measured: Union[float, None] = None) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    coherence_time: float

    contexts: list

    creation_time: float

    last_measured: Any

    measurement_count: int

    state_id: str

    status: StateStatus

    vector: Any

class StateManager:
    """
    The in-memory store of QuantumState records, with capacity eviction and a decoherence sweep.
    """

    def __init__(self, config: object | None = None) -> None: ...

    async def create_superposition(self, /, state_id: str, vectors: list, contexts: list, coherence_time=None):
        """
        Stores the first vector over the contexts, equally probable; evicts the oldest state at capacity.
        """

    async def measure_with_context(self, /, state_id: str, query_context: str):
        """
        The vector of a coherent state (marked MEASURED), else None (an expired state is dropped).
        """

    def get_state(self, /, state_id: str):
        """
        The stored record while coherent; an expired one is dropped and None returned.
        """

    def update_state(self, /, state_id: str, new_vector) -> None:
        """Replaces a stored state's vector and restarts its coherence window."""

    def get_active_count(self, /) -> int:
        """The number of stored states coherent now."""

    def get_state_count(self, /):
        """The same as get_active_count()."""

    def get_coherent_states(self, /):
        """A new list of the stored records coherent now, in store order."""

    async def apply_decoherence(self, /):
        """
        One sweep: every state no longer coherent is marked DECOHERED and removed; their ids.
        """

    async def start(self, /):
        """
        Starts the decoherence sweep as a task on the running loop (one at a time).
        """

    async def stop(self, /):
        """Cancels the sweep and waits for it to end."""
