"""Backend routing."""
