"""The embedded default cache: DiskCache's Django backend, shared by every worker process.

Entries live in SQLite files (write-ahead log, sharded) in the cache folder, so every
worker process sees every write at once and concurrent updates are transactions. Writes
already wait for a busy shard; reads here wait too instead of answering a miss, so a
device record or rate-limit key is never missed because another process was writing.
"""
from diskcache.djangocache import DjangoCache


class DeviceDiskCache(DjangoCache):
    def get(self, key, default=None, version=None, read=False, expire_time=False, tag=False,
            retry=True):
        return super().get(key, default, version, read, expire_time, tag, retry)

    def close(self, **kwargs):
        # Django closes every cache at the end of each request. The shards' SQLite
        # connections belong to the thread (and are reopened after a fork), so they stay
        # open: reopening them costs more than the whole cache work of a request.
        pass
