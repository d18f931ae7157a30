"""Cache backends that store any key, without Django's key warning.

Django warns about every key that memcached could not store (a blank, a control character,
more than 250 characters). Keys here are made from what terminals send (serial numbers,
PINs), and the backends the server offers store any key: Redis keys are binary-safe, the
in-process cache keys a dictionary, the file cache names each file by the key's digest and
the disk cache keeps keys in SQLite. Those backends take this mixin; the database cache,
whose key column is 255 characters wide, keeps the warning.
"""
import functools

from django.core.cache.backends.locmem import LocMemCache
from django.core.cache.backends.redis import RedisCache

from mysite.base.cache_outage import answered


class AnyKey:
    """Checks nothing of a key: the backend stores any."""

    def validate_key(self, key):
        pass


class AnyKeyRedisCache(AnyKey, RedisCache):
    """After an outage, its first operation that succeeds says that the cache answers again
    (mysite.base.cache_outage)."""


def _says_answered(method):
    @functools.wraps(method)
    def call(self, *args, **kwargs):
        result = method(self, *args, **kwargs)
        answered()
        return result

    return call


# Every operation of the backend; the others (get_or_set, decr, ...) are made of them.
for _name in ("add", "get", "set", "touch", "delete", "get_many", "has_key", "incr", "set_many", "delete_many",
              "clear"):
    setattr(AnyKeyRedisCache, _name, _says_answered(getattr(RedisCache, _name)))


class AnyKeyLocMemCache(AnyKey, LocMemCache):
    pass
