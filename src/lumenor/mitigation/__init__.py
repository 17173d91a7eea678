"""Error mitigation: readout correction, error cancellation, zero-noise extrapolation."""
