"""Cache-key patterns of a terminal; fill with ``% sn``."""

# The device record (or the refused-serial marker text).
TERMINAL_CACHE = "quillo_%s"
# Time of the last database write of last_activity.
TERMINAL_CACHE_LAST_ACTIVITY = "quillo_la_%s"
# The record as it was last saved, for change detection.
TERMINAL_CACHE_PREVIOUS = "quillo_prev_%s"
