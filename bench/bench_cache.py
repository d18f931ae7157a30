"""The shared cache of the embedded server: candidate backends side by side.

What a terminal poll asks of the cache (read the device record, write the last-activity
and record keys, a few small reads) runs against each candidate, each in a folder of its
own under a temporary folder; the reference is the same work on Django's in-process
memory cache, which no other worker process can see. Candidates:

- Django's file cache on the data folder's file system (ext4 on the servers measured),
- the same on tmpfs (/dev/shm),
- DiskCache's Django backend (SQLite in WAL mode) on the data folder's file system,
- the same on tmpfs,
- Redis when reachable (REDIS_URL, default redis://127.0.0.1:6379/0), one key per call
  and batched with get_many/set_many.

Runs under bench/run.py (workloads()) or alone:

    PYTHONPATH=host python bench/bench_cache.py
"""
import datetime
import os
import pathlib
import sys
import tempfile

import setup_support

OPS_PER_ROUND = 50


def _record():
    from mysite.quillo.models import Terminal

    dev = Terminal(sn="BENCHCACHE01", alias="BENCHCACHE01", state=1, product_type=9,
                   last_activity=datetime.datetime.now())
    dev.FaceFunOn = 1
    dev.MultiBioVersion = "0:1:1:0:0:0:0:0:0:1"
    return dev


def _keys(sn):
    """The record, last-save, previous-copy and contact keys of the terminal ``sn``."""
    from mysite.quillo import cache_key

    return tuple(pattern % sn for pattern in (
        cache_key.TERMINAL_CACHE, cache_key.TERMINAL_CACHE_LAST_ACTIVITY,
        cache_key.TERMINAL_CACHE_PREVIOUS, cache_key.TERMINAL_CACHE_CONTACT))


def _poll_like(cache, record, keys, batched):
    """The cache work of one poll: two reads before, three writes after."""
    record_key, la_key, prev_key, contact_key = keys
    now = datetime.datetime.now()
    if batched:
        cache.get_many([record_key, la_key])
        cache.get(prev_key)
        cache.set_many({contact_key: now, record_key: record})
    else:
        cache.get(record_key)
        cache.get(la_key)
        cache.set(contact_key, now)
        cache.get(prev_key)
        cache.set(record_key, record)


def candidates(root):
    from django.core.cache.backends.locmem import LocMemCache

    from mysite.base.filecache import DeviceFileCache

    common = {"TIMEOUT": 604800, "KEY_PREFIX": "u1"}
    out = [("in-process memory (one process only)", LocMemCache("bench", dict(common, OPTIONS={"MAX_ENTRIES": 100000})))]
    disk = pathlib.Path(root)
    shm = pathlib.Path(tempfile.mkdtemp(prefix="quillo-bench-", dir="/dev/shm")) if os.path.isdir("/dev/shm") else None
    out.append(("file cache, data folder", DeviceFileCache(str(disk / "file"), dict(common, OPTIONS={"MAX_ENTRIES": 100000}))))
    if shm:
        out.append(("file cache, tmpfs", DeviceFileCache(str(shm / "file"), dict(common, OPTIONS={"MAX_ENTRIES": 100000}))))
    try:
        from mysite.base.diskcache_backend import DeviceDiskCache

        out.append(("DiskCache (default), data folder", DeviceDiskCache(str(disk / "dc"), dict(common, OPTIONS={}))))
        if shm:
            out.append(("DiskCache (default), tmpfs", DeviceDiskCache(str(shm / "dc"), dict(common, OPTIONS={}))))
    except ImportError:
        pass
    try:
        from django.core.cache.backends.redis import RedisCache

        redis = RedisCache(os.environ.get("REDIS_URL", "redis://127.0.0.1:6379/0"), dict(common, KEY_PREFIX="bench"))
        redis.set("bench-probe", 1, 5)
        out.append(("Redis", redis))
    except Exception:  # noqa: BLE001 - no Redis here
        pass
    return out, shm


_keep = []


def workloads():
    root = tempfile.TemporaryDirectory(prefix="quillo-bench-cache-")
    _keep.append(root)
    found, shm = candidates(root.name)
    if shm:
        import shutil
        import weakref

        weakref.finalize(root, shutil.rmtree, shm, True)
    record = _record()
    keys = _keys(record.sn)
    ref_name, ref = found[0]

    def rounds(cache, batched=False):
        def run():
            for _ in range(OPS_PER_ROUND):
                _poll_like(cache, record, keys, batched)
        return run

    out = []
    for label, cache in found[1:]:
        out.append(("cache, %d polls: %s" % (OPS_PER_ROUND, label), rounds(cache),
                    ref_name, rounds(ref), 3))
        if label == "Redis":
            out.append(("cache, %d polls: Redis, batched" % OPS_PER_ROUND, rounds(cache, True),
                        ref_name, rounds(ref), 3))
    return out


def main():
    setup_support.print_timings(workloads(), 52, 38)
    return 0


if __name__ == "__main__":
    setup_support.setup_django_alone(DJANGO_SECRET_KEY="bench-only-key")
    sys.exit(main())
