"""The entanglement registry: EntangledGroup and EntanglementRegistry."""

import logging
from typing import ClassVar


logger: logging.Logger = ...

class EntangledGroup:
    """
    One group of entangled entity ids with its correlation strength (0 to 1).
    """

    def __init__(self, group_id: str, entity_ids: set, correlation_strength: float, metadata: dict = ...) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    correlation_strength: float

    entity_ids: set

    group_id: str

    metadata: dict

class EntanglementRegistry:
    """
    Entangled groups by id, and for every entity the ids of the groups that list it.
    """

    def __init__(self, /) -> None: ...

    def create_entangled_group(self, /, group_id: str, entity_ids: list, correlation_strength: float = 0.85):
        """
        Stores a group of the listed ids (each once) with its strength, replacing a group of that id.
        """

    def update_entity(self, /, entity_id: str, new_data):
        """
        The entangled partners that an update of the entity reaches; nothing is stored.
        """

    def get_entangled_partners(self, /, entity_id: str):
        """Every other member of the entity's groups, each once."""

    def measure_correlation(self, /, entity_a: str, entity_b: str):
        """
        The largest strength among the groups that both entities share, or None.
        """

    def add_entity_to_group(self, /, group_id: str, entity_id: str) -> None:
        """Adds an entity to a stored group."""

    def remove_entity_from_group(self, /, group_id: str, entity_id: str) -> None:
        """Removes an entity from a group, deleting the group once it is empty."""

    def get_group(self, /, group_id: str):
        """The stored group record, or None."""

    def get_groups_for_entity(self, /, entity_id: str):
        """The stored groups that list the entity."""
