"""Which database state filled the cache, and forgetting what the cache holds when that
changes.

Everything the server caches was read from its database or is keyed by its rows: terminal
records with their row keys and newest stamps, persons by PIN with their ids, commands by
id, templates by row. Served with another database (another engine, name, host or port, a
database made anew under the same name) or another state of it (a restored copy), such an
entry would answer for a row that is not there, or is another one: a terminal would be
asked for punches after its cached stamp only, or store its upload under another
terminal's key.

Two things keep that from happening:

- Every key is made under the version of the database it was read from (Django's cache
  VERSION, a digest of which database it is: its engine and its identity
  (quillo_database_identity), a random id drawn when it is made, which a restore keeps and
  a backup does not carry, so that a database made anew, or restored from another's backup,
  has another). scripts/start gives a database whose identity was lost (restored by hand
  from a copy that carried none) a new one. Before a database has an identity (not
  migrated this far yet), the time its first migration was applied stands for it, as in
  earlier releases. Each server and Celery worker process reads it from its database as it
  starts (use_database_key_version); scripts/start records it in the data folder
  (serving.json), where the settings take it from before that. Servers
  of two databases that share one cache (one Redis database and key prefix) thus never read
  each other's entries, whatever happens to the cache's own records, and dropping one
  server's entries leaves the other's.
- The cache keeps the origin of what it holds under ORIGIN_KEY, read from the database
  itself: which database it is and its mark (quillo_database_mark; mysite.upkeep.marks),
  which what a restore puts in place has anew, and which no backup carries (so that a copy
  put back by hand is told apart too). scripts/start checks it after migrating, before the
  server serves: when the origin is missing, or names another mark, every entry of this
  server's database is dropped, the database gets a new mark and the origin is written
  anew. scripts/restore drops the entries too, once its copy is in.

    python -m mysite.upkeep.cache_origin           the check of scripts/start
"""
import hashlib
import os
import sys
import threading
from urllib.parse import urlsplit, urlunsplit

import django
import redis
from diskcache.djangocache import DjangoCache
from django.conf import settings
from django.core.cache import caches
from django.core.cache.backends.locmem import LocMemCache
from django.core.cache.backends.redis import RedisCache
from django.db import connection

from mysite.upkeep import engines, stops
from mysite.upkeep.data_folder import read_record, record_key_version
from mysite.upkeep.marks import new_identity, read_identity, read_mark, renew_mark, set_identity

ORIGIN_KEY = "quillo_cache_origin"
# The longest a server or worker process waits for its database's key version as it starts.
DATABASE_SECONDS = 10


def _first_migration_time(connection):
    """When the database's first migration was applied ("-" before any)."""
    with connection.cursor() as cursor:
        cursor.execute("SELECT applied FROM django_migrations ORDER BY id LIMIT 1")
        row = cursor.fetchone()
    return str(row[0]) if row else "-"


def database_origin():
    """The origin of the default database: {"database", "mark", "text"}, the text for the
    operator (engine, name, host and port, when it was made, its mark)."""
    given, database_file = connection.settings_dict, engines.of(connection).file
    name = os.path.realpath(database_file) if database_file else str(given["NAME"])
    made = _first_migration_time(connection)
    mark = read_mark(connection)
    where = "" if database_file else " on %s:%s" % (given.get("HOST"), given.get("PORT"))
    text = "%s %s%s, made %s, mark %s" % (connection.vendor, name, where, made, (mark or "-")[:8])
    identity = read_identity(connection)
    return {"database": "%s %s" % (connection.vendor, identity or made), "mark": mark, "text": text}


def key_version(origin):
    """The version under which the cache's keys of the database of ``origin`` are made."""
    return hashlib.sha256(origin["database"].encode()).hexdigest()[:12]


def earlier_key_version():
    """The version earlier releases made the default database's keys under: a digest of its
    engine and the time its first migration was applied."""
    return key_version({"database": "%s %s" % (connection.vendor, _first_migration_time(connection))})


def _database_key_version():
    try:
        return key_version(database_origin())
    except Exception:  # noqa: BLE001 - a database that does not answer yet, or not migrated
        return None
    finally:
        connection.close()


def use_database_key_version():
    """Makes this process's cache keys under the version of the database it uses, read from
    the database itself as a server or worker process starts: the same as every other process
    of the database makes them, whether or not a start recorded it in this process's data
    folder (a Celery worker on a machine of its own). Where the database does not answer,
    the version the settings took from the record stays."""
    # On a thread of its own, with a connection of its own that it closes: uvicorn's worker
    # calls this on its event loop, and a Celery worker's pool forks after it. A database
    # that does not answer within seconds does not hold the start.
    read = []
    thread = threading.Thread(target=lambda: read.append(_database_key_version()), name="cache-key-version",
                              daemon=True)
    thread.start()
    thread.join(DATABASE_SECONDS)
    version = read[0] if read else None
    if version is None:
        return
    settings.CACHES["default"]["VERSION"] = version
    for cache in caches.all(initialized_only=True):
        cache.version = version


def cache_of(origin, version=None):
    """A connection of its own to the default cache, making its keys under the version of
    ``origin``'s database (or ``version``); close it after use."""
    cache = caches.create_connection("default")
    cache.version = version or key_version(origin)
    return cache


def forget_entries(cache):
    """Deletes every entry ``cache`` makes (its key prefix and version); returns how many there
    were (None where the backend cannot tell). A Redis database may be shared by several
    servers (each with its own key prefix or its own database's key version), as may the
    in-process store of one process; the other backends' stores are this server's own, and
    go whole."""
    if isinstance(cache, DjangoCache):
        return cache.clear()
    if isinstance(cache, LocMemCache):
        start = cache.make_key("")
        with cache._lock:
            keys = [key for key in cache._cache if key.startswith(start)]
            for key in keys:
                cache._delete(key)
        return len(keys)
    if not isinstance(cache, RedisCache):
        cache.clear()
        return None
    client = cache._cache.get_client(write=True)
    pattern = "".join("\\" + c if c in "*?[]\\" else c for c in cache.make_key("")) + "*"
    batch, count = [], 0
    for key in client.scan_iter(match=pattern, count=1000):
        batch.append(key)
        if len(batch) == 1000:
            count += client.delete(*batch)
            batch = []
    if batch:
        count += client.delete(*batch)
    return count


def _recorded(value):
    """The origin the cache recorded, or None (none, or a text of an earlier release)."""
    if isinstance(value, dict) and {"database", "mark", "text"} <= value.keys():
        return value
    return None


# What the entries a check dropped were filled from, as the start's line says it: this
# database before it was given a new mark (what a restore puts in place has one, and a copy
# put back by hand another, or none), an earlier database of the same engine, name and
# place that this one replaced (made anew, or a copy without an identity put in its place),
# another database, or an origin the cache did not record.
NEW_MARK, REPLACED, ANOTHER, UNSAID = "new mark", "replaced", "another database", "unsaid"
# The start's line for each, {text} the origin text the cache named, {now} that of the database
# served now (which a start whose database settings were left out takes for the folder's
# SQLite database).
FILLED = {
    NEW_MARK: "the cache was filled from this database before a restore or a copy put back by hand gave it a new "
              "mark (then {text}): its entries were dropped, so that terminals are read from it as it is now",
    REPLACED: "the cache was filled from an earlier database of the same name, which this one replaced ({text}): its "
              "entries were dropped, so that terminals are read from this one",
    ANOTHER: "the cache was filled from another database ({text}): its entries were dropped, so that terminals are "
             "read from this one ({now})",
    UNSAID: "the cache did not say which database filled it: its entries were dropped, so that terminals are read "
            "from this one",
}


def _place(text):
    """Where the database of an origin's text is: its engine, name, host and port."""
    return text.rpartition(", made ")[0] or text


def _filled_from(known_text, origin, same_database=False):
    """(what, text) of entries dropped that the origin text ``known_text`` filled, beside
    the database of ``origin`` served now."""
    if same_database:
        return NEW_MARK, known_text
    if not known_text:
        return UNSAID, ""
    return (REPLACED if _place(known_text) == _place(origin["text"]) else ANOTHER), known_text


def check(forget=False, previous=None):
    """Drops the cache's entries of the default database when they came from another state
    of it than it holds now (or ``forget``), and records its origin. A start (not
    ``forget``) gives the database a new mark when it drops them, so that a copy of the
    state served until now, restored by hand later, is told apart from it. The entries made
    under the key version ``previous`` (the database the server served before), where it is
    another, go too: nothing reads them any more.

    Returns None when the entries were kept (or there were none to drop), else (what, text):
    what filled them (NEW_MARK, REPLACED, ANOTHER or UNSAID) and the origin text the cache
    named ("" when it named none, and when the entries dropped were this database's own
    under the version of an earlier release: an update, not another database)."""
    origin = database_origin()
    cache = cache_of(origin)
    try:
        known = _recorded(cache.get(ORIGIN_KEY))
        before = None
        if previous and previous != cache.version:
            old = cache_of(origin, previous)
            try:
                other = _recorded(old.get(ORIGIN_KEY))
                if forget_entries(old) != 0 or other:
                    before = other["text"] if other and previous != earlier_key_version() else ""
            finally:
                old.close()
        if known and not forget and (known["database"], known["mark"]) == (origin["database"], origin["mark"]):
            return None if before is None else _filled_from(before, origin)
        dropped = forget_entries(cache)
        now = origin
        if not forget:
            renew_mark(connection)
            now = database_origin()
        cache.set(ORIGIN_KEY, now, timeout=None)
    finally:
        cache.close()
    if known:
        return _filled_from(known["text"], origin, known["database"] == origin["database"])
    if before is not None:
        return _filled_from(before, origin)
    return (UNSAID, "") if dropped != 0 else None


def shown_address(url):
    """A cache server's URL as a log line may show it: without its password."""
    parts = urlsplit(url)
    if parts.password is None:
        return url
    netloc = "%s:***@%s" % (parts.username or "", parts.netloc.rpartition("@")[2])
    return urlunsplit(parts._replace(netloc=netloc))


def cache_unanswered(seconds=5):
    """None when the cache answers (a Redis server within ``seconds``), else the line that
    says it does not."""
    if not isinstance(caches["default"], RedisCache):
        return None
    urls = settings.CACHES["default"]["LOCATION"]
    url = (urls.split(",") if isinstance(urls, str) else urls)[0].strip()
    try:
        redis.Redis.from_url(url, socket_connect_timeout=seconds, socket_timeout=seconds).ping()
    except redis.RedisError as exc:
        return ("start: the cache at %s does not answer (%s): terminals are answered \"ERROR\" until it does; "
                "the server starts all the same" % (shown_address(url), exc))
    return None


def main(argv=()):
    return stops.run("start", _check_at_start, lambda: "the database is migrated; the server was not started",
                     during="checking the cache")


def _check_at_start():
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "mysite.settings")
    django.setup()
    # A database restored by hand from a copy that carried no identity gets one of its own
    # before its key version is made of it.
    if read_identity(connection) is None:
        set_identity(connection, new_identity())
    # The key version of the database served, for the server's settings to read.
    version = key_version(database_origin())
    previous = (read_record(settings.VAR_DIR) or {}).get("cache_version")
    record_key_version(settings.VAR_DIR, version)
    # Redis may come up after the server, which serves once it answers.
    unanswered = cache_unanswered()
    if unanswered is not None:
        print(unanswered, flush=True)
        return 0
    dropped = check(previous=previous)
    if dropped is not None:
        what, text = dropped
        print("start: %s" % FILLED[what].format(text=text, now=database_origin()["text"]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
