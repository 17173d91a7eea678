"""Circuit analysis and quantum metrics."""
