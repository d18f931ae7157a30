"""The cache remembers which database, and which state of it, filled it: what it holds is
dropped before a server serves another state of it (a restored copy), kept while both stay
the same; each database's entries are made under a key version of its own, so that servers
of two databases sharing one cache never read, nor drop, each other's."""
import datetime
import signal
import sys

import pytest
from django.db import connection
from django.db.migrations.recorder import MigrationRecorder

from mysite.base.cache_keys import AnyKeyRedisCache
from mysite.upkeep.cache_origin import (ANOTHER, NEW_MARK, ORIGIN_KEY, REPLACED, UNSAID, cache_of, check,
                                        database_origin, earlier_key_version, key_version)
from mysite.upkeep.marks import new_mark, read_identity, read_mark, set_identity, set_mark
from mysite.upkeep.schema_state import IDENTITY_TABLE
from mysite.quillo import cache_key
from mysite.upkeep.stops import SIGNALS

# What a served cache holds of one database: a terminal's record and its last save time, a
# person looked up by PIN.
ENTRIES = {cache_key.TERMINAL_CACHE % "SN0001": "record", cache_key.TERMINAL_CACHE_LAST_ACTIVITY % "SN0001": 1,
           "u1_quillo_emp_PIN_1001": "person"}
OTHER = {"database": "postgresql 2024-01-01 00:00:00", "mark": "0" * 32,
         "text": "postgresql quillo on db.example:5432, made 2024-01-01 00:00:00, mark 00000000"}


DID_NOT_SAY = ("start: the cache did not say which database filled it: its entries were dropped, so that terminals "
               "are read from this one\n")
FILLED = ("start: the cache was filled from another database (%s): its entries were dropped, so that terminals are "
          "read from this one (%s)\n")
NEW_MARK_LINE = ("start: the cache was filled from this database before a restore or a copy put back by hand gave it "
                 "a new mark (then %s): its entries were dropped, so that terminals are read from it as it is now\n")
REPLACED_LINE = ("start: the cache was filled from an earlier database of the same name, which this one replaced (%s): "
                 "its entries were dropped, so that terminals are read from this one\n")


def first_migration_time():
    with connection.cursor() as cursor:
        cursor.execute("SELECT applied FROM django_migrations ORDER BY id LIMIT 1")
        return str(cursor.fetchone()[0])


def remove_identity():
    with connection.cursor() as cursor:
        cursor.execute("DELETE FROM %s" % IDENTITY_TABLE)


@pytest.fixture(autouse=True)
def set_up_once(monkeypatch):
    """main() sets Django up as its own process does; here it is already set up, and a second
    setup would point the log's handler at this test's captured stream, closed after it. It
    takes its process's stop signals too (mysite.upkeep.stops): given back to the test run's."""
    import django

    monkeypatch.setattr(django, "setup", lambda *args, **kwargs: None)
    monkeypatch.setattr(sys, "unraisablehook", sys.unraisablehook)
    handlers = {signum: signal.getsignal(signum) for signum in SIGNALS}
    yield
    for signum, handler in handlers.items():
        signal.signal(signum, handler)


@pytest.fixture
def cache():
    """The cache as the served server uses it: its keys made under this database's version."""
    made = cache_of(database_origin())
    yield made
    made.close()


def made_anew(origin):
    """The origin of an earlier database of the same engine, name and place as that of
    ``origin`` (its identity and the time of its first migration others)."""
    place = origin["text"].rpartition(", made ")[0]
    return {"database": "%s %s" % (connection.vendor, "c" * 32), "mark": "c" * 32,
            "text": "%s, made 2024-01-01 00:00:00, mark cccccccc" % place}


def recorded(named, origin):
    """What the cache recorded, by the name of a case."""
    return {
        "this": origin,
        "this, other mark": dict(origin, mark="f" * 32, text=origin["text"][:-8] + "ffffffff"),
        "another database": OTHER,
        "an earlier database here": made_anew(origin),
        "a record with a folder": dict(origin, folder="ours"),
        "a text of an earlier release": "postgresql quillo on db.example:5432, made 2024-01-01",
        None: None,
    }[named]


@pytest.mark.django_db
@pytest.mark.parametrize("named, forget, dropped, said", [
    ("this", False, False, None),
    ("a record with a folder", False, False, None),          # what the previous release wrote
    # A restore (stopped, or its cache not emptied), a backup stopped before the cache's
    # origin followed its new mark, a copy restored by hand.
    ("this, other mark", False, True, NEW_MARK),
    ("another database", False, True, ANOTHER),
    ("an earlier database here", False, True, REPLACED),     # a database made anew under its name
    (None, False, True, UNSAID),                              # an origin evicted, or never written
    ("a text of an earlier release", False, True, UNSAID),    # the first start after an update
    ("this", True, True, NEW_MARK),                           # scripts/restore, its copy in place
])
def test_entries_of_another_state_are_dropped(cache, named, forget, dropped, said):
    origin = database_origin()
    cache.set_many(ENTRIES)
    known = recorded(named, origin)
    if known is not None:
        cache.set(ORIGIN_KEY, known)
    before = check(forget=forget)

    assert cache.get_many(list(ENTRIES)) == ({} if dropped else ENTRIES)
    assert before == (said and (said, known["text"] if said != UNSAID else ""))
    now = database_origin()
    assert cache.get(ORIGIN_KEY) == (now if dropped else known)
    # A start that drops the entries gives the database a new mark: a copy of the state
    # served until now, restored by hand later, is told apart from it. A restore has given
    # its copy a mark of its own already.
    assert (now["mark"] != origin["mark"]) == (dropped and not forget)
    # The check of the next start finds its own database and keeps what was cached since.
    cache.set_many(ENTRIES)
    assert check() is None and cache.get_many(list(ENTRIES)) == ENTRIES


@pytest.mark.django_db
def test_an_empty_cache_of_unknown_origin_is_not_worth_a_line(cache):
    assert check() is None
    assert cache.get(ORIGIN_KEY) == database_origin()


@pytest.mark.django_db
def test_another_databases_entries_in_one_cache_are_neither_read_nor_dropped(cache):
    # Another server's database fills the same cache under the same prefix, and its origin
    # record is gone (evicted, deleted by hand): this database's check reads and drops none
    # of its entries, nor does a restore's.
    theirs = cache_of(OTHER)
    try:
        assert key_version(OTHER) != cache.version
        theirs.set_many(ENTRIES)
        assert check() is None and cache.get_many(list(ENTRIES)) == {}
        check(forget=True)
        assert theirs.get_many(list(ENTRIES)) == ENTRIES and theirs.get(ORIGIN_KEY) is None
        # The entries this server made while it served another database go once it serves
        # this one: nothing reads them any more.
        theirs.set(ORIGIN_KEY, OTHER)
        assert check(previous=theirs.version) == (ANOTHER, OTHER["text"])
        assert theirs.get_many([*ENTRIES, ORIGIN_KEY]) == {}
    finally:
        theirs.close()


@pytest.mark.django_db
def test_the_origin_is_read_from_the_database():
    made = first_migration_time()
    origin = database_origin()
    mark, identity = read_mark(connection), read_identity(connection)
    assert len(mark) == len(identity) == 32 and mark != identity   # drawn by the migrations
    assert origin == {"database": "%s %s" % (connection.vendor, identity), "mark": mark, "text": origin["text"]}
    assert origin["text"].startswith(connection.vendor + " ")
    assert origin["text"].endswith(", made %s, mark %s" % (made, mark[:8]))
    assert (connection.settings_dict["PASSWORD"] or "\0") not in origin["text"]
    set_mark(connection, "a" * 32)
    assert database_origin()["mark"] == "a" * 32 and new_mark() != new_mark()


def backup_of_another_database_restored():
    # What a restore copies from another database's backup: its rows, the first migration's
    # time among them.
    first = MigrationRecorder.Migration.objects.order_by("id").first()
    MigrationRecorder.Migration.objects.filter(pk=first.pk).update(
        applied=first.applied - datetime.timedelta(days=400))


@pytest.mark.django_db
@pytest.mark.parametrize("change, version", [
    (lambda: set_mark(connection, "a" * 32), "same"),
    (backup_of_another_database_restored, "same"),
    (lambda: set_identity(connection, "b" * 32), "another"),    # the same first migration's time
    (remove_identity, "an earlier release's"),                  # as before the identity was made
], ids=["a new mark", "another database's rows", "another identity", "no identity"])
def test_the_key_version_belongs_to_the_database_not_to_its_rows(change, version):
    made, before = first_migration_time(), key_version(database_origin())
    change()
    after = key_version(database_origin())
    assert {"same": after == before, "another": after != before,
            "an earlier release's": after == earlier_key_version() != before}[version]
    assert (first_migration_time() == made) == (change is not backup_of_another_database_restored)
    assert earlier_key_version() == key_version({"database": "%s %s" % (connection.vendor, first_migration_time())})


@pytest.mark.django_db
def test_on_a_shared_redis_only_this_servers_keys_go(settings):
    import redis

    url = "redis://127.0.0.1:6379/12"
    try:
        redis.Redis.from_url(url, socket_connect_timeout=0.5).ping()
    except redis.RedisError:
        pytest.skip("no Redis server on 127.0.0.1:6379")
    # This server's prefix holds the characters a key pattern reads as wildcards; another
    # server shares it with another database, a third has a prefix of its own.
    settings.CACHES = {"default": {"BACKEND": "mysite.base.cache_keys.AnyKeyRedisCache", "LOCATION": url,
                                   "KEY_PREFIX": "u[1]*"}}
    ours = cache_of(database_origin())
    others = [AnyKeyRedisCache(url, {"KEY_PREFIX": "u1", "VERSION": ours.version}),
              AnyKeyRedisCache(url, {"KEY_PREFIX": "u[1]*", "VERSION": key_version(OTHER)})]
    try:
        for cache in [ours, *others]:
            cache.set_many(ENTRIES)
        check(forget=True)
        assert ours.get_many(list(ENTRIES)) == {} and ours.get(ORIGIN_KEY) == database_origin()
        for other in others:
            assert other.get_many(list(ENTRIES)) == ENTRIES
    finally:
        for cache in [ours, *others]:
            cache.delete_many([*ENTRIES, ORIGIN_KEY])


@pytest.mark.django_db
@pytest.mark.parametrize("served, known, line", [
    # The first start after an update of a release whose cache recorded a text.
    ("this database", "postgresql quillo on db.example:5432, made 2024-01-01", DID_NOT_SAY),
    ("this database", OTHER, FILLED % (OTHER["text"], "{now}")),
    # A restore gave the database a new mark and was stopped before it emptied the cache:
    # the same database, not another one.
    ("this database", "this, other mark", NEW_MARK_LINE),
    # The first start after an update of a release whose key version was made of the time
    # of the database's first migration (the data folder records it): the same database,
    # not another one.
    ("this database, an earlier release", "this, an earlier release", DID_NOT_SAY),
    # The data folder's server served another database before.
    ("another database", OTHER, FILLED % (OTHER["text"], "{now}")),
    # ... or a database of the same name that this one replaced (made anew, or a copy without
    # an identity put in its place).
    ("an earlier database here", "an earlier database here", REPLACED_LINE),
])
def test_a_start_that_drops_the_entries_says_so_in_one_line(cache, capsys, settings, tmp_path, served, known, line):
    from mysite.upkeep.cache_origin import main
    from mysite.upkeep.data_folder import key_version as recorded_version, record_key_version

    settings.VAR_DIR = tmp_path
    origin = database_origin()
    if known == "this, an earlier release":
        known = dict(origin, database="%s %s" % (connection.vendor, first_migration_time()))
    elif known in ("this, other mark", "an earlier database here"):
        known = recorded(known, origin)
    version = {"this database": cache.version, "this database, an earlier release": earlier_key_version(),
               "another database": key_version(OTHER),
               "an earlier database here": key_version(made_anew(origin))}[served]
    record_key_version(tmp_path, version)
    filled = cache_of(origin, version)
    try:
        filled.set_many(ENTRIES)
        filled.set(ORIGIN_KEY, known)
        assert main([]) == 0
        # {now}: the database served, as its origin reads once the start gave it a new mark.
        line = (line % known["text"] if "%s" in line else line).replace("{now}", database_origin()["text"])
        assert capsys.readouterr() == (line, "")
        assert filled.get_many(list(ENTRIES)) == {}
    finally:
        filled.close()
    assert cache.get(ORIGIN_KEY) == database_origin()
    # The start records the key version of the database it serves, for the server to read.
    assert recorded_version(tmp_path) == cache.version


@pytest.mark.django_db
@pytest.mark.parametrize("removed", [False, True])
def test_a_start_gives_a_database_without_identity_a_new_one(capsys, settings, tmp_path, removed):
    # A database restored by hand from a copy that carried no identity: the start draws one
    # before it makes the key version of it and records that.
    from mysite.upkeep.cache_origin import main
    from mysite.upkeep.data_folder import key_version as recorded

    settings.VAR_DIR = tmp_path
    identity = read_identity(connection)
    if removed:
        remove_identity()
        assert read_identity(connection) is None
    assert main([]) == 0
    capsys.readouterr()
    now = read_identity(connection)
    assert len(now) == 32 and (now != identity) == removed
    with connection.cursor() as cursor:
        cursor.execute("SELECT COUNT(*) FROM %s" % IDENTITY_TABLE)
        assert cursor.fetchone() == (1,)
    assert recorded(tmp_path) == key_version(database_origin()) == key_version(
        {"database": "%s %s" % (connection.vendor, now)}) != earlier_key_version()


@pytest.mark.django_db(transaction=True)
def test_a_worker_without_a_record_makes_its_keys_as_the_server_of_its_database(settings):
    # A Celery worker on a machine of its own: its data folder records no version (or another
    # one), yet what it caches is read by the servers of the same database, and the other way.
    from django.core.cache import caches

    from mysite.upkeep.cache_origin import use_database_key_version

    settings.CACHES = {"default": dict(settings.CACHES["default"], VERSION="stale")}
    use_database_key_version()
    worker = caches["default"]
    server = cache_of(database_origin())
    try:
        worker.set("quillo_WORK0001", "record")
        assert server.get("quillo_WORK0001") == "record" and worker.version == server.version
    finally:
        server.delete("quillo_WORK0001")
        server.close()
