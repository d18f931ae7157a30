"""Shared model building blocks. Star-imported by the device endpoint module,
which takes nothing from here."""
__all__ = []
