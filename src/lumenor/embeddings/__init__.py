"""Feature maps and data encodings."""
