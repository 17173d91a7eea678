"""Circuit templates."""
