"""Self-test module of the binding kit (used by the test suite)."""
