"""The embedded default cache: one SQLite-backed store seen by every worker process."""
import multiprocessing
import subprocess
import sys

from mysite.base.diskcache_backend import DeviceDiskCache


def make_cache(path):
    return DeviceDiskCache(str(path), {"KEY_PREFIX": "u1", "TIMEOUT": 604800, "OPTIONS": {}})


def test_records_round_trip_as_fresh_copies_between_cache_objects(tmp_path, device):
    first, second = make_cache(tmp_path), make_cache(tmp_path)
    dev = device(sn="DISKC0001")
    dev.FaceFunOn = 1
    first.set("quillo_DISKC0001", dev)
    got = second.get("quillo_DISKC0001")
    assert (got.pk, got.sn, got.FaceFunOn) == (dev.pk, "DISKC0001", 1) and got is not dev
    second.set_many({"a": 1, "b": "x"}, 60)
    assert first.get_many(["a", "b", "c"]) == {"a": 1, "b": "x"}
    first.delete_many(["a", "quillo_DISKC0001"])
    assert second.get("a") is None and second.get("quillo_DISKC0001") is None
    assert second.add("b", "y") is False and second.get("b") == "x"


def _count(path, times):
    cache = make_cache(path)
    for _ in range(times):
        cache.incr("hits")


def test_increments_of_concurrent_processes_all_count(tmp_path):
    make_cache(tmp_path).set("hits", 0, None)
    context = multiprocessing.get_context("spawn")
    workers = [context.Process(target=_count, args=(tmp_path, 200)) for _ in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(60)
    assert [w.exitcode for w in workers] == [0] * 4
    assert make_cache(tmp_path).get("hits") == 800


def test_served_settings_use_the_shared_disk_cache_in_the_data_folder(tmp_path):
    code = ("import django, sys; sys.modules.pop('pytest', None); django.setup(); "
            "from django.conf import settings; c = settings.CACHES['default']; "
            "print(c['BACKEND'], c['LOCATION'])")
    env = {"DJANGO_SETTINGS_MODULE": "mysite.settings", "DJANGO_SECRET_KEY": "k",
           "QUILLO_VAR_DIR": str(tmp_path), "PYTHONPATH": ":".join(sys.path)}
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["mysite.base.diskcache_backend.DeviceDiskCache", str(tmp_path / "cache")]


def test_expired_entries_are_removed_every_few_writes(tmp_path):
    import time

    cache = DeviceDiskCache(str(tmp_path), {"KEY_PREFIX": "u1", "OPTIONS": {"CULL_EVERY": 4}})
    for n in range(3):
        cache.set("short%d" % n, n, 0.05)
    time.sleep(0.1)
    assert len(cache._cache) == 3  # no culling inside the writes themselves
    cache.set("kept", 1)  # the fourth write culls
    assert len(cache._cache) == 1 and cache.get("kept") == 1
