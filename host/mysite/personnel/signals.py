"""Keep the cached records of an area's terminals in step with its deletion."""
from django.db import transaction

from mysite.quillo.cache_key import TERMINAL_CACHE, drop_terminal_cache


def area_deleted(sender, instance, **kwargs):
    """Before an area is deleted: its terminals lose it (their rows are changed by one UPDATE,
    without a save of each), so their cached records are dropped, and dropped again once the
    deletion is committed, so that a request read meanwhile leaves no record with the area;
    each terminal is refused from its next request. Where the cache does not answer, the
    deletion fails and changes nothing."""
    from mysite.quillo.models import Terminal

    serials = list(Terminal.objects.filter(area=instance).values_list("sn", flat=True))

    def drop():
        for sn in serials:
            drop_terminal_cache(sn, (TERMINAL_CACHE,))

    drop()
    transaction.on_commit(drop)
