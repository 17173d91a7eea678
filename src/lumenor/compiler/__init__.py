"""Gate decomposition into native gate sets."""
