"""Tests of the local IonQ API emulator; its fixtures come from the root conftest."""
