"""Circuit verification."""
