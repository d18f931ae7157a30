"""A terminal's cache entries: the patterns of their keys (fill with ``% sn``) and the
one function that forgets them. The host and the endpoint modules read the keys here
and forget a terminal's entries through ``drop_terminal_cache``."""
from django.core.cache import cache

# The device record (or the refused-serial marker text).
TERMINAL_CACHE = "quillo_%s"
# Time of the last database write of last_activity.
TERMINAL_CACHE_LAST_ACTIVITY = "quillo_la_%s"
# The record as it was last saved, for change detection.
TERMINAL_CACHE_PREVIOUS = "quillo_prev_%s"
# Time of the terminal's last contact, kept by the device save of every request.
TERMINAL_CACHE_CONTACT = "%s_last_activity"
# Time of the last clock synchronisation queued for an idle panel.
TERMINAL_CACHE_CLOCK_SYNC = "syn_device_time-%s"
# The host's push-time entry, forgotten when a new terminal registers.
TERMINAL_CACHE_PUSH_TIME = "push_time_%s"

# The entries that hold the record and its save state.
TERMINAL_ENTRIES = (TERMINAL_CACHE, TERMINAL_CACHE_LAST_ACTIVITY, TERMINAL_CACHE_PREVIOUS)


def drop_terminal_cache(sn, entries=TERMINAL_ENTRIES):
    """Forget the cached state of the terminal ``sn``, in one cache call: its record and
    save state, or only the entries of the patterns ``entries``."""
    cache.delete_many([pattern % sn for pattern in entries])
