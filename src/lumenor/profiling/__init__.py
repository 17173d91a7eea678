"""Circuit profiling."""
