"""Cache backends that store any key, without Django's key warning.

Django warns about every key that memcached could not store (a blank, a control character,
more than 250 characters). Keys here are made from what terminals send (serial numbers,
PINs), and the backends the server offers store any key: Redis keys are binary-safe, the
in-process cache keys a dictionary, the file cache names each file by the key's digest and
the disk cache keeps keys in SQLite. Those backends take this mixin; the database cache,
whose key column is 255 characters wide, keeps the warning.
"""
from django.core.cache.backends.locmem import LocMemCache
from django.core.cache.backends.redis import RedisCache


class AnyKey:
    """Checks nothing of a key: the backend stores any."""

    def validate_key(self, key):
        pass


class AnyKeyRedisCache(AnyKey, RedisCache):
    pass


class AnyKeyLocMemCache(AnyKey, LocMemCache):
    pass
