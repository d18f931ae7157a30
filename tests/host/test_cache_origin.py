"""The cache remembers which database, and which state of it, filled it: what it holds is
dropped before a server serves another database or another state of it (a restored copy),
kept while both stay the same, and never dropped for another server's database that shares
the cache."""
import pytest
from django.core.cache import cache
from django.db import connection

from mysite.base.cache_keys import AnyKeyRedisCache
from mysite.upkeep.cache_origin import ORIGIN_KEY, SharedCache, check, database_origin, new_mark, read_mark, set_mark
from mysite.quillo import cache_key

# What a served cache holds of one database: a terminal's record and its last save time, a
# person looked up by PIN.
ENTRIES = {cache_key.TERMINAL_CACHE % "SN0001": "record", cache_key.TERMINAL_CACHE_LAST_ACTIVITY % "SN0001": 1,
           "u1_quillo_emp_PIN_1001": "person"}
OTHER = {"database": "postgresql 2024-01-01 00:00:00", "mark": "0" * 32, "folder": None,
         "text": "postgresql quillo on db.example:5432, made 2024-01-01 00:00:00, mark 00000000"}


def recorded(named, origin):
    """What the cache recorded, by the name of a case."""
    return {
        "this": origin,
        "this, other mark": dict(origin, mark="f" * 32, text=origin["text"][:-8] + "ffffffff"),
        "another database": OTHER,
        "another database, our folder": dict(OTHER, folder="ours"),
        "another server's database": dict(OTHER, folder="theirs"),
        "a text of an earlier release": "postgresql quillo on db.example:5432, made 2024-01-01",
        None: None,
    }[named]


@pytest.mark.django_db
@pytest.mark.parametrize("named, forget, dropped, said", [
    ("this", False, False, None),
    ("this, other mark", False, True, "this"),               # a copy restored by hand
    ("another database", False, True, OTHER["text"]),
    ("another database, our folder", False, True, OTHER["text"]),   # the folder switched databases
    (None, False, True, ""),                                  # an origin evicted, or never written
    ("a text of an earlier release", False, True, ""),        # the first start after an update
    ("this", True, True, "this"),                             # scripts/restore, its copy in place
])
def test_entries_of_another_database_or_state_are_dropped(named, forget, dropped, said):
    origin = database_origin("ours")
    cache.set_many(ENTRIES)
    known = recorded(named, origin)
    if known is not None:
        cache.set(ORIGIN_KEY, known)
    before = check(folder="ours", forget=forget)

    assert cache.get_many(list(ENTRIES)) == ({} if dropped else ENTRIES)
    assert before == (known["text"] if said == "this" else said)
    now = database_origin("ours")
    assert cache.get(ORIGIN_KEY) == now
    # A start that drops the entries gives the database a new mark: a copy of the state
    # served until now, restored by hand later, is told apart from it. A restore has given
    # its copy a mark of its own already.
    assert (now["mark"] != origin["mark"]) == (dropped and not forget)
    # The check of the next start finds its own database and keeps what was cached since.
    cache.set_many(ENTRIES)
    assert check(folder="ours") is None and cache.get_many(list(ENTRIES)) == ENTRIES


@pytest.mark.django_db
def test_an_empty_cache_of_unknown_origin_is_not_worth_a_line():
    assert check(folder="ours") is None
    assert cache.get(ORIGIN_KEY) == database_origin("ours")


@pytest.mark.django_db
def test_another_servers_database_in_the_cache_stops_the_start_and_keeps_its_entries():
    cache.set_many(ENTRIES)
    cache.set(ORIGIN_KEY, dict(OTHER, folder="theirs"))
    mark = read_mark(connection)
    with pytest.raises(SharedCache) as refused:
        check(folder="ours")
    assert str(refused.value) == OTHER["text"]
    assert cache.get_many(list(ENTRIES)) == ENTRIES and cache.get(ORIGIN_KEY) == dict(OTHER, folder="theirs")
    assert read_mark(connection) == mark
    # The same database filled from another data folder is the other instances' of one
    # server: their entries are this one's.
    cache.set(ORIGIN_KEY, dict(database_origin(), folder="theirs"))
    assert check(folder="ours") is None and cache.get_many(list(ENTRIES)) == ENTRIES


@pytest.mark.django_db
def test_the_origin_is_read_from_the_database():
    with connection.cursor() as cursor:
        cursor.execute("SELECT applied FROM django_migrations ORDER BY id LIMIT 1")
        made = cursor.fetchone()[0]
    origin = database_origin("ours")
    mark = read_mark(connection)
    assert len(mark) == 32   # made by the migration
    assert origin == {"database": "%s %s" % (connection.vendor, made), "mark": mark, "folder": "ours",
                      "text": origin["text"]}
    assert origin["text"].startswith(connection.vendor + " ")
    assert origin["text"].endswith(", made %s, mark %s" % (made, mark[:8]))
    assert (connection.settings_dict["PASSWORD"] or "\0") not in origin["text"]
    set_mark(connection, "a" * 32)
    assert database_origin("ours")["mark"] == "a" * 32 and new_mark() != new_mark()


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


@pytest.mark.django_db
@pytest.mark.parametrize("known, line", [
    # The first start after an update: the cache holds the text an earlier release recorded.
    ("postgresql quillo on db.example:5432, made 2024-01-01",
     "start: the cache did not say which database filled it: its entries were dropped, so that terminals are read "
     "from this one\n"),
    (OTHER, "start: the cache was filled from another database (%s): its entries were dropped, so that terminals "
            "are read from this one\n" % OTHER["text"]),
])
def test_a_start_that_drops_the_entries_says_so_in_one_line(capsys, known, line):
    from mysite.upkeep.cache_origin import main

    cache.set_many(ENTRIES)
    cache.set(ORIGIN_KEY, known)
    assert main([]) == 0
    assert capsys.readouterr() == (line, "")
    assert cache.get_many(list(ENTRIES)) == {}
