"""Keys made of terminal text (a serial with a blank or a control character, a long one)
are stored by every cache backend the server offers without Django's memcached warning;
the database cache, whose key column is narrow, keeps it."""
import warnings

import pytest
from django.core.cache.backends.base import CacheKeyWarning
from django.core.cache.backends.db import DatabaseCache

from mysite.base.cache_keys import AnyKeyLocMemCache, AnyKeyRedisCache
from mysite.base.diskcache_backend import DeviceDiskCache
from mysite.base.filecache import DeviceFileCache

KEYS = ["u1-cmds-77 ", "quillo_SN\x01TAB\t", "TMP_" + "9" * 300]
REDIS_URL = "redis://127.0.0.1:6379/13"


def redis_cache(tmp_path):
    import redis

    try:
        redis.Redis.from_url(REDIS_URL, socket_connect_timeout=0.5).ping()
    except redis.RedisError:
        pytest.skip("no Redis server on 127.0.0.1:6379")
    return AnyKeyRedisCache(REDIS_URL, {"KEY_PREFIX": "keytest"})


BACKENDS = {
    "in-process": lambda tmp_path: AnyKeyLocMemCache("keytest", {}),
    "file": lambda tmp_path: DeviceFileCache(str(tmp_path), {}),
    "disk": lambda tmp_path: DeviceDiskCache(str(tmp_path), {"OPTIONS": {}}),
    "redis": redis_cache,
}


@pytest.mark.parametrize("backend", list(BACKENDS))
def test_terminal_text_keys_are_stored_without_a_warning(tmp_path, backend):
    cache = BACKENDS[backend](tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("error", CacheKeyWarning)
        for n, key in enumerate(KEYS):
            cache.set(key, n, 60)
        assert [cache.get(key) for key in KEYS] == [0, 1, 2]
        cache.delete_many(KEYS)


def test_the_database_cache_still_warns_of_such_keys():
    cache = DatabaseCache("quillo_cache", {})
    with pytest.warns(CacheKeyWarning):
        cache.make_and_validate_key(KEYS[0])
