"""Backend performance monitoring."""
