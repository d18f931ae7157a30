"""What a data folder knows of the servers that use it: the lock that every process serving
from it holds, and the settings it is served with.

The lock (server.lock) is held shared by every process that uses the folder's database for
as long as it runs: scripts/start from before it migrates, scripts/run-server, each of its
uvicorn workers and a Celery worker (so that workers left behind by a killed main process
still count), and scripts/backup while it copies. scripts/restore takes it alone: it refuses
while anything holds it, and nothing starts while it runs.

The start's lock (start.lock) is taken alone by scripts/start, after server.lock, for its
turn to prepare the folder (migrate, the cache's origin, the static files) and to bind its
port: a start of the same folder at the same moment waits for that turn
(mysite.upkeep.start_turn). The server ends the turn once it listens (end_start_turn).

The record (serving.json) is written by scripts/start once its checks passed: the database
and cache settings the server is started with, never a password, and once the database is
migrated the version under which the cache's keys of that database are made
(mysite.upkeep.cache_origin), which the server's settings read. scripts/backup and
scripts/restore take the settings they are not given from it, and refuse a setting given
otherwise, so that they copy the database the server serves and empty the cache it fills.
"""
import errno
import fcntl
import json
import os
import tempfile
from pathlib import Path
from urllib.parse import urlsplit, urlunsplit

LOCK_NAME = "server.lock"
START_LOCK_NAME = "start.lock"
# The descriptor of the start's lock that scripts/start hands on to the server it becomes.
START_LOCK_FD = "QUILLO_START_LOCK_FD"
RECORD_NAME = "serving.json"

# Processes of this one that hold the lock shared, kept open for as long as the process runs.
_held = []


class Failed(Exception):
    """One line for the operator."""


def _lock_file(var_dir):
    return open(Path(var_dir) / LOCK_NAME, "a")


def _restore_in_progress(var_dir, then):
    found = holders(var_dir)
    return Failed("a restore into %s is in progress%s: %s once it has ended" % (
        var_dir, " (process %s)" % ", ".join(said for said, _ in found) if found else "", then))


def hold_shared(var_dir, then="start the server"):
    """Holds the data folder's lock shared until this process ends (a fork keeps it too);
    Failed while a restore holds it alone (the line names its process, and says to ``then``
    once it has ended). A folder that does not exist holds no database a restore could
    replace: nothing to hold."""
    if not Path(var_dir).is_dir():
        return
    handle = _lock_file(var_dir)
    try:
        fcntl.flock(handle, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        handle.close()
        raise _restore_in_progress(var_dir, then) from None
    _held.append(handle)


def check_no_restore(var_dir, then="start the server"):
    """Failed, naming its process, while a restore holds the data folder's lock; nothing is
    held after."""
    if not (Path(var_dir) / LOCK_NAME).exists():
        return
    with _lock_file(var_dir) as handle:
        try:
            fcntl.flock(handle, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except BlockingIOError:
            raise _restore_in_progress(var_dir, then) from None


def holders(var_dir, name=LOCK_NAME, holding=False):
    """The processes that have the data folder's lock ``name`` open (every one that holds it
    does), or with ``holding`` those whose descriptor holds it (the kernel's "lock:" line of
    the descriptor), as ("PID (COMMAND)", argv) for a line; empty where /proc cannot tell."""
    lock = os.path.realpath(Path(var_dir) / name)
    found = []
    for fd_dir in Path("/proc").glob("[0-9]*/fd"):
        pid = int(fd_dir.parent.name)
        if pid == os.getpid():
            continue
        try:
            fds = [fd for fd in fd_dir.iterdir() if os.readlink(fd) == lock]
            if holding:
                fds = [fd for fd in fds if "\nlock:" in (fd_dir.parent / "fdinfo" / fd.name).read_text()]
            if not fds:
                continue
            argv = [a.decode(errors="replace") for a in (fd_dir.parent / "cmdline").read_bytes().split(b"\0")]
        except OSError:
            continue
        words = [os.path.basename(argv[0])] + argv[1:3]
        found.append((pid, "%d (%s)" % (pid, " ".join(words).strip()), argv))
    return [(said, argv) for _, said, argv in sorted(found)]


def _is_backup(argv):
    return "mysite.upkeep.backup_command" in argv and "backup" in argv


def lock_alone(var_dir):
    """The data folder's lock, taken alone; Failed while anything that serves from the folder
    runs, or a backup of it."""
    handle = _lock_file(var_dir)
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        handle.close()
        found = holders(var_dir)
        if found and all(_is_backup(argv) for _, argv in found):
            raise Failed("a backup of %s is running (process %s): restore once it has ended" % (
                var_dir, ", ".join(said for said, _ in found))) from None
        held = " (held by process %s)" % ", ".join(said for said, _ in found) if found else ""
        raise Failed("the server of %s is running%s: stop it first (Ctrl-C, or systemctl stop), then restore"
                     % (var_dir, held)) from None
    return handle


def end_start_turn(environ):
    """Closes the descriptor of the start's lock that scripts/start handed on (its number in
    QUILLO_START_LOCK_FD, taken out of ``environ`` so that no later process reads it), when it
    is the lock of the data folder QUILLO_VAR_DIR: once this process is its last holder, the
    next start of the folder takes its turn."""
    fd, var_dir = environ.pop(START_LOCK_FD, ""), environ.get("QUILLO_VAR_DIR")
    if not (fd.isdigit() and var_dir):
        return
    try:
        if os.path.samestat(os.fstat(int(fd)), os.stat(Path(var_dir) / START_LOCK_NAME)):
            os.close(int(fd))
    except OSError:
        pass


# ------------------------------------------------------------------------- record
def without_password(url):
    """A URL without the password it may carry (the record keeps no secret)."""
    parts = urlsplit(url)
    if parts.password is None:
        return url
    user = parts.username or ""
    netloc = ("%s@" % user if user else "") + parts.netloc.rpartition("@")[2]
    return urlunsplit(parts._replace(netloc=netloc))


def served_settings(settings):
    """The database and cache settings of ``settings`` as environment values, each one as the
    server resolves it (defaults filled in, an SQLite path or cache folder made absolute)."""
    database = settings.DATABASES["default"]
    engine = database["ENGINE"].rsplit(".", 1)[1]
    if engine == "sqlite3":
        given = {"DB_ENGINE": "sqlite", "DB_NAME": os.path.realpath(database["NAME"])}
    else:
        given = {"DB_ENGINE": "postgres" if engine == "postgresql" else "mariadb", "DB_NAME": str(database["NAME"]),
                 "DB_USER": str(database["USER"]), "DB_HOST": str(database["HOST"]), "DB_PORT": str(database["PORT"])}
    cache = settings.CACHES["default"]
    given.update(CACHE_BACKEND=settings.CACHE_BACKEND, QUILLO_UNIT=str(cache.get("KEY_PREFIX", "")))
    if settings.CACHE_BACKEND in ("disk", "file"):
        given["QUILLO_CACHE_DIR"] = os.path.realpath(cache["LOCATION"])
    elif settings.CACHE_BACKEND == "redis":
        given["REDIS_URL"] = without_password(str(cache["LOCATION"]))
    return given


def read_record(var_dir):
    """The folder's record ({"folder": id, "settings": {...}}), or None when no start of this
    release wrote one (or it cannot be read)."""
    try:
        with open(Path(var_dir) / RECORD_NAME, encoding="utf-8") as fh:
            record = json.load(fh)
    except (OSError, ValueError):
        return None
    if not isinstance(record, dict) or not isinstance(record.get("settings"), dict):
        return None
    return record


def _write(var_dir, record):
    """The record, written whole before it takes the name."""
    path = Path(var_dir) / RECORD_NAME
    fd, partial = tempfile.mkstemp(prefix="." + RECORD_NAME + "-", dir=var_dir)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as fh:
            json.dump(record, fh, indent=1, sort_keys=True)
            fh.write("\n")
        os.replace(partial, path)
    except BaseException:
        os.unlink(partial)
        raise
    return record


def write_record(var_dir, settings):
    """Records the settings the server of ``var_dir`` starts with, keeping the cache's key
    version of the database it served; returns the record."""
    old = read_record(var_dir) or {}
    record = {"settings": served_settings(settings)}
    if old.get("cache_version"):
        record["cache_version"] = old["cache_version"]
    return _write(var_dir, record)


def record_key_version(var_dir, version):
    """Records the key version of the database the server of ``var_dir`` serves
    (mysite.upkeep.cache_origin): the server's settings make the cache's keys under it."""
    record = read_record(var_dir) or {"settings": {}}
    if record.get("cache_version") != version:
        _write(var_dir, dict(record, cache_version=version))


def key_version(var_dir):
    """The key version the record names; None before a start recorded one."""
    version = (read_record(var_dir) or {}).get("cache_version")
    return version if isinstance(version, str) and version else None


def take_recorded(environ, var_dir):
    """Before the settings are read: each recorded setting that ``environ`` does not give is
    taken from the record. Returns the record, or None."""
    record = read_record(var_dir)
    if record is None:
        return None
    for name, value in record["settings"].items():
        if not (environ.get(name) or "").strip():
            environ[name] = value
    return record


def same_as_recorded(record, settings, var_dir):
    """Failed when settings resolve otherwise than the record of the server says, naming each
    one that differs."""
    if record is None:
        return
    given = served_settings(settings)
    differ = [name for name, value in sorted(record["settings"].items()) if given.get(name) != value]
    if differ:
        raise Failed("the server of %s serves with %s, not %s as given here: give the server's own settings, or "
                     "leave them out (they are read from %s); where the server is to use these, start it once with "
                     "them, which records them" % (
                         var_dir, ", ".join("%s=%s" % (name, record["settings"][name]) for name in differ),
                         ", ".join("%s=%s" % (name, given.get(name, "(none)")) for name in differ),
                         Path(var_dir) / RECORD_NAME))


def require_database_settings(environ, var_dir):
    """Before a start of this release recorded the server's settings: the database must be
    given (DB_ENGINE), so that a stale SQLite file in the folder is never taken for the
    server's database."""
    if not (environ.get("DB_ENGINE") or "").strip():
        raise Failed("%s holds no record of the settings its server starts with (%s, written by each start of this "
                     "release): give the database settings the server is started with, DB_ENGINE (sqlite, postgres "
                     "or mariadb) and for a database server DB_NAME, DB_USER, DB_PASSWORD, DB_HOST and DB_PORT"
                     % (var_dir, RECORD_NAME))


def ensure_folder(path, what):
    """Makes the folder ``path`` (0700) when missing; Failed, in one line, when it cannot be
    made or is not a folder."""
    path = Path(path)
    try:
        path.mkdir(mode=0o700, parents=True, exist_ok=True)
    except FileExistsError:
        raise Failed("%s %s is not a folder: give another one" % (what, path)) from None
    except OSError as exc:
        if exc.errno in (errno.EACCES, errno.EPERM, errno.EROFS):
            raise Failed("%s %s cannot be made by this user (%s): give a folder it can write" % (
                what, path, exc.strerror)) from None
        raise Failed("%s %s cannot be made (%s)" % (what, path, exc.strerror or exc)) from None
