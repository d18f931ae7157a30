"""Communication constants and settings."""
from . import const  # noqa: F401
