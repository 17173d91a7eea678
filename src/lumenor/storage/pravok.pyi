"""
Training checkpoints in a Zarr directory: one compressed group per epoch.
"""

import logging


logger: logging.Logger = ...

class CheckpointManager:
    """
    Saves model and optimizer state per epoch as Blosc-compressed arrays in a Zarr directory, keeping the keep_last highest epochs (all when 0 or less). Managers of one directory may work in several threads and processes at once: a load reads one whole committed save, never a save being replaced or removed.

        manager = CheckpointManager("runs/checkpoints", keep_last=3)
        await manager.save(5, model.state_dict(), metadata={"loss": 0.31})
        state = await manager.load(manager.latest_checkpoint())
    """

    def __init__(self, /, checkpoint_dir, keep_last: int = 5, compression: str = 'zstd', compression_level: int = 3) -> None: ...

    async def save(self, /, epoch: int, model_state: dict, optimizer_state: dict | None = None, metadata: dict | None = None):
        """Save checkpoint (async)."""

    async def load(self, /, epoch: int):
        """Load checkpoint (async)."""

    def list_checkpoints(self, /) -> list:
        """List available checkpoints."""

    def latest_checkpoint(self, /):
        """Get latest checkpoint epoch number."""

    def get_checkpoint_info(self, /, epoch: int) -> dict:
        """Get checkpoint metadata without loading full state."""
