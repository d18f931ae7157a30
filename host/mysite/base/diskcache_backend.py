"""The embedded default cache: DiskCache's Django backend, shared by every worker process.

Entries live in SQLite files (write-ahead log, sharded) in the cache folder, so every
worker process sees every write at once and concurrent updates are transactions. Writes
already wait for a busy shard; reads here wait too instead of answering a miss, so a
device record or rate-limit key is never missed because another process was writing.
"""
import itertools
import os
import threading

from diskcache import FanoutCache
from diskcache.djangocache import DjangoCache
from django.core.cache.backends.base import BaseCache

# The open shard sets of this process, by folder and settings. Django makes a cache object
# per thread (and per request under an asynchronous handler); opening the shards' SQLite files
# each time cost more than a request's whole cache work, and DiskCache objects are safe
# to share between threads. After a fork the child opens its own.
_open_caches = {}
_open_lock = threading.Lock()


def _shared_fanout(directory, shards, timeout, options):
    key = (os.getpid(), os.path.abspath(directory), shards, timeout, tuple(sorted(options.items())))
    with _open_lock:
        entry = _open_caches.get(key)
        if entry is None:
            entry = _open_caches[key] = (FanoutCache(directory, shards, timeout, **options), itertools.count(1))
        return entry


class DeviceDiskCache(DjangoCache):
    """DjangoCache that culls every CULL_EVERY writes (per process) instead of on each one.

    DiskCache measures its size and looks for expired entries on every write; terminals
    write two or three entries per request, so that check was a good part of a request's
    cache cost. Culling every CULL_EVERY writes removes the expired entries and keeps the
    size within the limit plus what that many writes per worker add.
    """

    def __init__(self, directory, params):
        options = dict(params.get("OPTIONS", {}))
        self._cull_every = max(1, int(options.pop("CULL_EVERY", 64)))
        options["cull_limit"] = 0  # no culling inside each write
        BaseCache.__init__(self, dict(params, OPTIONS=options))
        self._cache, self._writes = _shared_fanout(
            directory, params.get("SHARDS", 8), params.get("DATABASE_TIMEOUT", 0.010), options)

    def _wrote(self):
        if next(self._writes) % self._cull_every == 0:
            self._cache.cull(retry=True)

    def get(self, key, default=None, version=None, read=False, expire_time=False, tag=False,
            retry=True):
        return super().get(key, default, version, read, expire_time, tag, retry)

    def set(self, *args, **kwargs):
        result = super().set(*args, **kwargs)
        self._wrote()
        return result

    def add(self, *args, **kwargs):
        result = super().add(*args, **kwargs)
        self._wrote()
        return result

    def close(self, **kwargs):
        # Django closes every cache at the end of each request. The shards' SQLite
        # connections belong to the thread (and are reopened after a fork), so they stay
        # open: reopening them costs more than the whole cache work of a request.
        pass
