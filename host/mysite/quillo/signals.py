"""Keep the cached device records in step with the database."""
from .cache_key import TERMINAL_CACHE, drop_terminal_cache


def terminal_saved(sender, instance, **kwargs):
    # The next getDevice reads the row; the device save of a request sets the
    # record key again itself after saving. Its save state stays.
    drop_terminal_cache(instance.sn, (TERMINAL_CACHE,))


def terminal_deleted(sender, instance, **kwargs):
    drop_terminal_cache(instance.sn)
