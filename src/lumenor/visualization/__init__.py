"""Circuit and state renderings."""
