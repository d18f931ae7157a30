"""Keep the cached device records in step with the database."""
from django.core.cache import cache

from . import cache_key


def terminal_saved(sender, instance, **kwargs):
    # The next getDevice reads the row; the device save of a request sets the
    # record key again itself after saving.
    cache.delete(cache_key.TERMINAL_CACHE % instance.sn)


def terminal_deleted(sender, instance, **kwargs):
    from .utils import drop_terminal_cache

    drop_terminal_cache(instance.sn)
