"""The numbers a served worker takes from the environment (its serving settings): for each,
its kind, the least it takes and what it counts, in one table that the workers read them by
and that the start's checks (mysite.upkeep.start_checks) refuse a wrong one by, before
anything is migrated. Each number's default is given where it is read.

This module is imported by every worker before Django is set up, so it imports nothing of
Django.
"""
import os

# name: (kind, least, what it counts)
SERVING_NUMBERS = {
    "QUILLO_WORKERS": (int, 1, "worker processes"),
    "QUILLO_THREADS": (int, 1, "threads per worker"),
    "QUILLO_MAX_CONNECTIONS": (int, 1, "connections per worker"),
    "QUILLO_HEAD_TIMEOUT": (float, 0.1, "seconds"),
    "QUILLO_BODY_IDLE_TIMEOUT": (float, 1, "seconds"),
    "QUILLO_BODY_MIN_RATE": (float, 1, "bytes per second"),
    "QUILLO_BODY_RATE_GRACE": (float, 0, "seconds"),
    "QUILLO_BODY_RATE_WINDOW": (float, 1, "seconds"),
    "QUILLO_BODY_MEMORY": (int, 1, "bytes"),
    "DJANGO_MAX_BODY": (int, 1, "bytes"),
}


def env_number(name, default):
    """The number in environment variable ``name`` (at least its least), else ``default``."""
    kind, least, _ = SERVING_NUMBERS[name]
    try:
        return max(least, kind(os.environ.get(name) or default))
    except ValueError:
        return default
