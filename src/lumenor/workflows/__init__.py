"""Hybrid optimisation loops and composition patterns."""
