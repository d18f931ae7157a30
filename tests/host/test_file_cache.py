"""The embedded file cache: shared through the file system, culled every few writes."""
import os

from mysite.base.filecache import DeviceFileCache


def make_cache(tmp_path, **options):
    return DeviceFileCache(str(tmp_path), {"OPTIONS": options, "KEY_PREFIX": "u1"})


def test_values_round_trip_between_cache_objects(tmp_path):
    first, second = make_cache(tmp_path), make_cache(tmp_path)
    first.set("quillo_SN1", {"state": 1}, 60)
    assert second.get("quillo_SN1") == {"state": 1}
    second.delete("quillo_SN1")
    assert first.get("quillo_SN1") is None


def test_entry_count_is_checked_every_few_writes(tmp_path):
    cache = make_cache(tmp_path, MAX_ENTRIES=10, CULL_FREQUENCY=2, CULL_EVERY=4)
    for n in range(40):
        cache.set("key%d" % n, n)
    files = [name for name in os.listdir(tmp_path) if name.endswith(".djcache")]
    # Culling halves the folder once it holds 10 entries, checked on every 4th write.
    assert len(files) <= 10 + 4
    assert cache.get("key39") == 39
