"""The cache remembers which database filled it: what it holds is dropped before a server
serves another database from it, and kept while the database stays the same."""
import pytest
from django.core.cache import cache

from mysite.base.cache_keys import AnyKeyRedisCache
from mysite.cache_origin import ORIGIN_KEY, check, database_origin
from mysite.quillo import cache_key

# What a served cache holds of one database: a terminal's record and its last save time, a
# person looked up by PIN.
ENTRIES = {cache_key.TERMINAL_CACHE % "SN0001": "record", cache_key.TERMINAL_CACHE_LAST_ACTIVITY % "SN0001": 1,
           "u1_quillo_emp_PIN_1001": "person"}


@pytest.mark.django_db
@pytest.mark.parametrize("named, forget, dropped", [
    ("this", False, False),
    ("another", False, True),
    (None, False, True),          # a cache of unknown origin (made before it was recorded)
    ("this", True, True),         # a restore: the same database, another content
])
def test_entries_of_another_database_are_dropped(named, forget, dropped):
    origin = database_origin()
    cache.set_many(ENTRIES)
    if named is not None:
        cache.set(ORIGIN_KEY, origin if named == "this" else "postgresql quillo on db.example:5432, made 2024-01-01")
    before = check(forget=forget)
    assert cache.get_many(list(ENTRIES)) == ({} if dropped else ENTRIES)
    assert cache.get(ORIGIN_KEY) == origin
    assert before == ("postgresql quillo on db.example:5432, made 2024-01-01" if named == "another" else None)
    # The check of the next start finds its own database and keeps what was cached since.
    cache.set_many(ENTRIES)
    assert check() is None and cache.get_many(list(ENTRIES)) == ENTRIES


@pytest.mark.django_db
def test_the_origin_names_the_database_and_when_it_was_made():
    from django.db import connection

    origin = database_origin()
    with connection.cursor() as cursor:
        cursor.execute("SELECT applied FROM django_migrations ORDER BY id LIMIT 1")
        made = cursor.fetchone()[0]
    assert origin.startswith(connection.vendor + " ") and origin.endswith(", made %s" % made)
    assert "PASSWORD" not in origin and (connection.settings_dict["PASSWORD"] or "\0") not in origin


@pytest.mark.django_db
def test_on_a_shared_redis_only_this_servers_keys_go(settings):
    import redis
    from django.core.cache import caches

    url = "redis://127.0.0.1:6379/12"
    try:
        redis.Redis.from_url(url, socket_connect_timeout=0.5).ping()
    except redis.RedisError:
        pytest.skip("no Redis server on 127.0.0.1:6379")
    # This server's prefix holds the characters a key pattern reads as wildcards.
    settings.CACHES = {"default": {"BACKEND": "mysite.base.cache_keys.AnyKeyRedisCache", "LOCATION": url,
                                   "KEY_PREFIX": "u[1]*"}}
    ours = caches["default"]
    other = AnyKeyRedisCache(url, {"KEY_PREFIX": "u1"})
    try:
        ours.set_many(ENTRIES)
        other.set_many(ENTRIES)
        check(forget=True)
        assert ours.get_many(list(ENTRIES)) == {} and ours.get(ORIGIN_KEY) == database_origin()
        assert other.get_many(list(ENTRIES)) == ENTRIES
    finally:
        ours.delete_many([*ENTRIES, ORIGIN_KEY])
        other.delete_many(list(ENTRIES))
