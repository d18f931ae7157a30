"""Which database filled the cache, and forgetting what the cache holds when that changes.

Everything the server caches was read from its database or is keyed by its rows: terminal
records with their row keys and newest stamps, persons by PIN with their ids, commands by
id, templates by row. Served with another database (another engine, name, host or port, a
database made anew under the same name, or a restored copy), such an entry would answer for
a row that is not there, or is another one: a terminal would be asked for punches after its
cached stamp only, or store its upload under another terminal's key.

So the cache keeps the origin of what it holds under ORIGIN_KEY: the engine, name, host and
port of the database and the time its first migration was applied (a database made anew
has another). scripts/start checks it after migrating, before the server serves: when it
names another database, or is missing (a cache of unknown origin), every entry of this
server is dropped and the origin written anew. scripts/restore drops them too, as a restored
copy of the same database has the same origin.

    python -m mysite.cache_origin           the check of scripts/start
    python -m mysite.cache_origin --forget  drop the entries whatever the origin
"""
import os
import sys
from urllib.parse import urlsplit, urlunsplit

ORIGIN_KEY = "quillo_cache_origin"


def database_origin():
    """The origin text of the default database (its tables made by migrate)."""
    from django.db import connection

    given = connection.settings_dict
    name = str(given["NAME"])
    if connection.vendor == "sqlite":
        name = os.path.realpath(name)
    with connection.cursor() as cursor:
        cursor.execute("SELECT applied FROM django_migrations ORDER BY id LIMIT 1")
        row = cursor.fetchone()
    where = "" if connection.vendor == "sqlite" else " on %s:%s" % (given.get("HOST"), given.get("PORT"))
    return "%s %s%s, made %s" % (connection.vendor, name, where, row[0] if row else "-")


def forget_entries(cache):
    """Deletes every entry this server made in ``cache``. A Redis database may be shared by
    several servers (each with its own key prefix), so there only the keys of this server's
    prefix go; every other backend's store is this server's own."""
    from django.core.cache.backends.redis import RedisCache

    if not isinstance(cache, RedisCache):
        cache.clear()
        return
    client = cache._cache.get_client(write=True)
    pattern = "".join("\\" + c if c in "*?[]\\" else c for c in cache.key_prefix) + ":*"
    batch = []
    for key in client.scan_iter(match=pattern, count=1000):
        batch.append(key)
        if len(batch) == 1000:
            client.delete(*batch)
            batch = []
    if batch:
        client.delete(*batch)


def check(forget=False):
    """Drops the cache's entries when they came from another database than the default one
    (or ``forget``), and records that database as their origin. Returns the origin the
    cache named before when it named another database, else None."""
    from django.core.cache import caches

    cache = caches["default"]
    origin = database_origin()
    known = cache.get(ORIGIN_KEY)
    if forget or known != origin:
        forget_entries(cache)
        cache.set(ORIGIN_KEY, origin, timeout=None)
    return known if known not in (None, origin) else None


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
    # Redis may come up after the server, which serves once it answers.
    unanswered = cache_unanswered()
    if unanswered is not None:
        print(unanswered, flush=True)
        return
    before = check(forget="--forget" in argv)
    if before is not None:
        print("start: the cache was filled from another database (%s): its entries were dropped, so that "
              "terminals are read from this one" % before, flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
