"""The embedded default cache: Django's file cache, shared by every worker process."""
import itertools

from django.core.cache.backends.filebased import FileBasedCache

from mysite.base.cache_keys import AnyKey


class DeviceFileCache(AnyKey, FileBasedCache):
    """FileBasedCache that counts its entries every CULL_EVERY writes instead of on each one.

    Terminals write a few cache entries on every request; the stock backend lists the whole
    cache folder before each write to decide whether to cull, which makes the folder listing
    the main cost of a request. Checking every CULL_EVERY writes (per process) keeps the
    entry count within MAX_ENTRIES plus that many writes per worker. Any key is stored
    (each names its file by its digest).
    """

    def __init__(self, dir, params):
        super().__init__(dir, params)
        options = params.get("OPTIONS", {})
        self._cull_every = max(1, int(options.get("CULL_EVERY", 64)))
        self._writes = itertools.count(1)

    def _cull(self):
        if next(self._writes) % self._cull_every == 0:
            super()._cull()
