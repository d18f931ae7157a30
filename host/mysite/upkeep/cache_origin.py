"""Which database state filled the cache, and forgetting what the cache holds when that
changes.

Everything the server caches was read from its database or is keyed by its rows: terminal
records with their row keys and newest stamps, persons by PIN with their ids, commands by
id, templates by row. Served with another database (another engine, name, host or port, a
database made anew under the same name) or another state of it (a restored copy), such an
entry would answer for a row that is not there, or is another one: a terminal would be
asked for punches after its cached stamp only, or store its upload under another
terminal's key.

So the cache keeps the origin of what it holds under ORIGIN_KEY, read from the database
itself: which database it is (the time its first migration was applied: a database made
anew has another) and its mark (quillo_database_mark), which every change of state outside
the server gives anew: a restore before it changes anything and in what it puts in place, a
backup in the live database once its copy is taken (so that a copy restored by hand is told
apart too). With them the origin names the data folder whose server filled the cache.

scripts/start checks it after migrating, before the server serves: when the origin is
missing, or names another database or mark, every entry of this server is dropped, the
database gets a new mark and the origin is written anew. When it names another database
that the server of another data folder filled, two servers of two databases share the
cache, and dropping would only make each drop the other's entries at every start: the start
refuses instead (SharedCache). scripts/restore drops the entries too, once its copy is in.

    python -m mysite.upkeep.cache_origin           the check of scripts/start
"""
import os
import secrets
import sys

ORIGIN_KEY = "quillo_cache_origin"
MARK_TABLE = "quillo_database_mark"


class SharedCache(Exception):
    """The cache holds another server's entries of another database."""


def new_mark():
    return secrets.token_hex(16)


def read_mark(connection):
    """The database's mark; None where it has no mark table (not migrated yet)."""
    if MARK_TABLE not in connection.introspection.table_names():
        return None
    with connection.cursor() as cursor:
        cursor.execute("SELECT mark FROM %s ORDER BY id" % MARK_TABLE)
        row = cursor.fetchone()
    return row[0] if row else None


def set_mark(connection, mark):
    """Gives the database the mark ``mark`` (nothing where it has no mark table)."""
    if MARK_TABLE not in connection.introspection.table_names():
        return
    with connection.cursor() as cursor:
        cursor.execute("UPDATE %s SET mark = %%s" % MARK_TABLE, [mark])
        if cursor.rowcount == 0:
            cursor.execute("INSERT INTO %s (mark) VALUES (%%s)" % MARK_TABLE, [mark])


def database_origin(folder=None):
    """The origin of the default database: {"database", "mark", "folder", "text"}, the text
    for the operator (engine, name, host and port, when it was made, its mark)."""
    from django.db import connection

    given = connection.settings_dict
    name = str(given["NAME"])
    if connection.vendor == "sqlite":
        name = os.path.realpath(name)
    with connection.cursor() as cursor:
        cursor.execute("SELECT applied FROM django_migrations ORDER BY id LIMIT 1")
        row = cursor.fetchone()
    made = str(row[0]) if row else "-"
    mark = read_mark(connection)
    where = "" if connection.vendor == "sqlite" else " on %s:%s" % (given.get("HOST"), given.get("PORT"))
    text = "%s %s%s, made %s, mark %s" % (connection.vendor, name, where, made, (mark or "-")[:8])
    return {"database": "%s %s" % (connection.vendor, made), "mark": mark, "folder": folder, "text": text}


def forget_entries(cache):
    """Deletes every entry this server made in ``cache``; returns how many there were (None
    where the backend cannot tell). A Redis database may be shared by several servers (each
    with its own key prefix), so there only the keys of this server's prefix go; every other
    backend's store is this server's own."""
    from django.core.cache.backends.locmem import LocMemCache
    from django.core.cache.backends.redis import RedisCache
    from diskcache.djangocache import DjangoCache

    if isinstance(cache, DjangoCache):
        return cache.clear()
    if not isinstance(cache, RedisCache):
        count = len(cache._cache) if isinstance(cache, LocMemCache) else None
        cache.clear()
        return count
    client = cache._cache.get_client(write=True)
    pattern = "".join("\\" + c if c in "*?[]\\" else c for c in cache.key_prefix) + ":*"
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
    if isinstance(value, dict) and {"database", "mark", "folder", "text"} <= value.keys():
        return value
    return None


def check(folder=None, forget=False):
    """Drops the cache's entries when they came from another database or state than the
    default database's (or ``forget``), and records its origin. A start (``folder`` given,
    not ``forget``) gives the database a new mark when it drops them, so that a copy restored
    by hand later is told apart from the state served now.

    Returns None when the entries were kept (or there were none to drop), else the origin
    text the cache named before ("" when it named none). SharedCache when the cache names
    another database filled from another data folder."""
    from django.core.cache import caches
    from django.db import connection

    cache = caches["default"]
    origin = database_origin(folder)
    known = _recorded(cache.get(ORIGIN_KEY))
    if known and not forget and (known["database"], known["mark"]) == (origin["database"], origin["mark"]):
        return None
    if (known and not forget and known["database"] != origin["database"] and known["folder"] and folder
            and known["folder"] != folder):
        raise SharedCache(known["text"])
    dropped = forget_entries(cache)
    if not forget and origin["mark"] is not None:
        set_mark(connection, new_mark())
        origin = database_origin(folder)
    cache.set(ORIGIN_KEY, origin, timeout=None)
    if known:
        return known["text"]
    return "" if dropped != 0 else None


def renew_if_current(before, after):
    """After a backup gave the live database a new mark: the cache's origin follows when it
    recorded the state the mark replaced (its entries are still the database's), so that the
    next start keeps them. Anything else, and a cache that does not answer, is left to the
    next start, which drops the entries."""
    from django.core.cache import caches

    cache = caches["default"]
    try:
        known = _recorded(cache.get(ORIGIN_KEY))
        if known and (known["database"], known["mark"]) == (before["database"], before["mark"]):
            cache.set(ORIGIN_KEY, dict(known, mark=after["mark"], text=after["text"]), timeout=None)
    except Exception:  # noqa: BLE001 - any failure of the backend: the next start drops the entries
        pass


def shown_address(url):
    """A cache server's URL as a log line may show it: without its password."""
    from urllib.parse import urlsplit, urlunsplit

    parts = urlsplit(url)
    if parts.password is None:
        return url
    netloc = "%s:***@%s" % (parts.username or "", parts.netloc.rpartition("@")[2])
    return urlunsplit(parts._replace(netloc=netloc))


def cache_place():
    """Where the cache is, for a line (the Redis server's address without its password and its
    database, or the cache folder, with the key prefix), and the setting that gives a server
    another one."""
    from django.conf import settings

    given = settings.CACHES["default"]
    if settings.CACHE_BACKEND == "redis":
        urls = given["LOCATION"]
        url = (urls.split(",") if isinstance(urls, str) else urls)[0].strip()
        return ("the cache at %s, key prefix %s" % (shown_address(url), given.get("KEY_PREFIX")),
                "another Redis database in REDIS_URL")
    return ("the cache in %s, key prefix %s" % (given.get("LOCATION"), given.get("KEY_PREFIX")),
            "another QUILLO_CACHE_DIR")


def cache_unanswered(seconds=5):
    """None when the cache answers (a Redis server within ``seconds``), else the line that
    says it does not."""
    from django.conf import settings
    from django.core.cache import caches
    from django.core.cache.backends.redis import RedisCache

    if not isinstance(caches["default"], RedisCache):
        return None
    import redis

    urls = settings.CACHES["default"]["LOCATION"]
    url = (urls.split(",") if isinstance(urls, str) else urls)[0].strip()
    try:
        redis.Redis.from_url(url, socket_connect_timeout=seconds, socket_timeout=seconds).ping()
    except redis.RedisError as exc:
        return ("start: the cache at %s does not answer (%s): terminals are answered \"ERROR\" until it does; "
                "the server starts all the same" % (shown_address(url), exc))
    return None


def main(argv):
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "mysite.settings")
    import django

    django.setup()
    from django.conf import settings

    from mysite.upkeep.data_folder import folder_id

    # Redis may come up after the server, which serves once it answers.
    unanswered = cache_unanswered()
    if unanswered is not None:
        print(unanswered, flush=True)
        return 0
    try:
        before = check(folder=folder_id(settings.VAR_DIR))
    except SharedCache as exc:
        place, other = cache_place()
        print("start: %s holds the entries of another server's database (%s), filled from another data folder: "
              "two servers of two databases cannot share one cache; give this server a QUILLO_UNIT of its own, "
              "or %s (README, \"More than one machine\")" % (place, exc, other), file=sys.stderr, flush=True)
        return 1
    if before:
        print("start: the cache was filled from another database (%s): its entries were dropped, so that "
              "terminals are read from this one" % before, flush=True)
    elif before == "":
        print("start: the cache did not say which database filled it: its entries were dropped, so that "
              "terminals are read from this one", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
