"""Minimal classical encoding and decoding layers."""
