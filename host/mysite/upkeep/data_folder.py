"""What a data folder knows of the servers that use it: the names of its locks, who holds them,
and the settings it is served with.

The lock (server.lock) is the folder's own: held shared by every process of the folder that
serves or backs up its database, taken alone by scripts/restore (mysite.upkeep.database_lock,
which takes the database's own lock with it). scripts/start holds it on the shell's
descriptor from before it migrates, which the server it becomes inherits.

The start's lock (start.lock) is taken alone by scripts/start, after server.lock, for its
turn to prepare the folder (migrate, the cache's origin, the static files) and to bind its
port: a start of the same folder at the same moment waits for that turn
(mysite.upkeep.start_turn). The server ends the turn once it listens (end_start_turn).

The record (serving.json) is written by scripts/start once its checks passed: the database
and cache settings the server is started with, never a password, and once the database is
migrated the version under which the cache's keys of that database are made
(mysite.upkeep.cache_origin), which the server's settings read. scripts/backup and
scripts/restore take the settings they are not given from it, and refuse a setting given
otherwise, so that they copy the database the server serves and empty the cache it fills;
so does every other process whose settings are read in the folder (a management command run
by hand), but the start's checks, which record what they are given.

Every path a script acts on comes from the folder it is given. The record names the folder
it was written for, and an SQLite database or a cache folder that lies in it by its path in
the folder, so that a copy or a move of the folder names its own. A path outside the folder
is taken as the operator set it for the folder's server; in a copy or a move of the folder,
or in a record of an earlier release that named every path whole, such a path may be
another folder's, and is used only where it is given again (a line says so otherwise).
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
# The settings whose values are paths (DB_NAME with SQLite only), and what each names.
PATHS = {"DB_NAME": "database", "QUILLO_CACHE_DIR": "cache folder"}
# Whether the settings read in this process take what the record names where nothing is given
# (mysite.settings): the start's checks record what they are given, and take nothing.
take_record_settings = True


class Failed(Exception):
    """One line for the operator."""


def _inside(path, folder):
    """Whether ``path`` (made absolute, links resolved) lies in ``folder``."""
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def holders(var_dir, name=LOCK_NAME, holding=False):
    """The processes that have the data folder's lock ``name`` open (every one that holds it
    does), or with ``holding`` those whose descriptor holds it (the kernel's "lock:" line of
    the descriptor), as process() names them; empty where /proc cannot tell."""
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
        except OSError:
            continue
        named = process(pid) if fds else None
        if named is not None:
            found.append((pid, named))
    return [named for _, named in sorted(found)]


def process(pid):
    """("PID (COMMAND)", argv) of the process ``pid`` of this machine, for a line; None where
    /proc cannot tell."""
    try:
        argv = [a.decode(errors="replace") for a in Path("/proc/%d/cmdline" % pid).read_bytes().split(b"\0")]
    except OSError:
        return None
    words = [os.path.basename(argv[0])] + argv[1:3]
    return "%d (%s)" % (pid, " ".join(words).strip()), argv


def open_lock(path):
    """The lock file ``path`` opened to be locked (made private to this user where missing)."""
    return open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600), "a")


def open_folder_lock(var_dir):
    """The data folder's own lock (LOCK_NAME) opened to be locked: a file of the folder's own.
    An earlier release made it a link to the lock beside an SQLite database outside the
    folder, the file that is the database's own lock now: the link is removed first, else a
    restore taking both alone would find the second one taken by itself."""
    path = Path(var_dir) / LOCK_NAME
    if path.is_symlink():
        path.unlink(missing_ok=True)
    return open_lock(path)


def try_lock(handle, alone):
    """Whether the lock of the open file ``handle`` was taken (alone, or shared), without
    waiting."""
    try:
        fcntl.flock(handle, (fcntl.LOCK_EX if alone else fcntl.LOCK_SH) | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    return True


def is_backup(argv):
    """Whether the command line ``argv`` is that of scripts/backup."""
    return "mysite.upkeep.backup_command" in argv and "backup" in argv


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
    """The folder's record ({"folder": path, "settings": {...}}), or None when no start of
    this release wrote one (or it cannot be read)."""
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


def _path_names(given):
    """The names of the settings of ``given`` that are paths."""
    return [name for name in PATHS if name in given and (name != "DB_NAME" or given.get("DB_ENGINE") == "sqlite")]


def write_record(var_dir, settings):
    """Records the settings the server of ``var_dir`` starts with (a path in the folder by its
    path there), with the folder, keeping the cache's key version of the database it served;
    returns the record."""
    old = read_record(var_dir) or {}
    folder = os.path.realpath(var_dir)
    given = served_settings(settings)
    for name in _path_names(given):
        if _inside(given[name], folder):
            given[name] = os.path.relpath(given[name], folder)
    record = {"folder": folder, "settings": given}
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


def _written_here(record, var_dir):
    """Whether ``record`` was written for the folder ``var_dir`` itself, not for the folder it
    was copied or moved from; None for a record of an earlier release, which did not say."""
    written = record.get("folder")
    if not isinstance(written, str):
        return None
    here = os.path.realpath(var_dir)
    try:
        return written == here or os.path.samefile(written, here)
    except OSError:
        return False


def recorded_settings(record, var_dir):
    """The settings of ``record`` as those of the folder ``var_dir`` (a path in the folder
    resolved in it), and the names of the paths it names outside the folder that may be
    another folder's: the record was written for the folder this one was copied or moved
    from, or by an earlier release while this folder holds an entry of that path's name.
    Only a setting given again makes such a path this folder's."""
    settings = dict(record["settings"])
    folder = os.path.realpath(var_dir)
    written_here = _written_here(record, var_dir)
    elsewhere = []
    for name in _path_names(settings):
        value = settings[name]
        if not isinstance(value, str) or not value:
            continue
        if not os.path.isabs(value):
            settings[name] = os.path.join(folder, value)
        elif written_here or _inside(value, folder):
            continue
        elif written_here is None and not os.path.lexists(os.path.join(folder, os.path.basename(value))):
            continue   # nothing of the kind in the folder: the operator's setting of a path outside it
        else:
            elsewhere.append(name)
    return settings, elsewhere


def _elsewhere_line(record, var_dir, names):
    """The line of a record that names the paths ``names`` outside the folder ``var_dir``,
    which may be another folder's."""
    settings = record["settings"]
    source = ("was written for the data folder %s" % record["folder"] if isinstance(record.get("folder"), str)
              else "was written by an earlier release, which named every path whole")
    return ("%s %s, and names %s outside %s: nothing of another folder is acted on; give %s the %s the server of %s "
            "serves (%s where it serves its own), or start that server once, which records %s" % (
                Path(var_dir) / RECORD_NAME, source, ", ".join("%s=%s" % (name, settings[name]) for name in names),
                var_dir, " and ".join(names), " and ".join(PATHS[name] for name in names), var_dir,
                " and ".join(str(Path(var_dir) / os.path.basename(settings[name])) for name in names),
                "them" if len(names) > 1 else "it"))


# The settings of the database, and of the cache, taken from the record together only where
# the engine or backend given is the recorded one (or none is given).
_GROUPS = {"DB_ENGINE": ("DB_NAME", "DB_USER", "DB_HOST", "DB_PORT"),
           "CACHE_BACKEND": ("QUILLO_CACHE_DIR", "REDIS_URL")}
_SAME = {"postgresql": "postgres", "mysql": "mariadb"}


def _given(environ, name):
    return (environ.get(name) or "").strip()


def _takes(environ, settings, name):
    """Whether the recorded setting ``name`` is one for what ``environ`` gives."""
    for key, names in _GROUPS.items():
        if name in names and _given(environ, key):
            given = _given(environ, key).lower()
            return _SAME.get(given, given) == settings.get(key)
    return True


def take_recorded(environ, var_dir):
    """Before the settings are read: each recorded setting that ``environ`` does not give is
    taken from the record (those of the database or the cache only where the engine or
    backend given is the recorded one); Failed, naming what to give, for a path that may be
    another folder's. Returns the record, or None."""
    record = read_record(var_dir)
    if record is None:
        return None
    settings, elsewhere = recorded_settings(record, var_dir)
    missing = [name for name in elsewhere if not _given(environ, name) and _takes(environ, settings, name)]
    if missing:
        raise Failed(_elsewhere_line(record, var_dir, missing))
    for name, value in sorted(settings.items()):
        if not _given(environ, name) and _takes(environ, settings, name):
            environ[name] = value
    return record


def same_as_recorded(record, settings, var_dir):
    """Failed when settings resolve otherwise than the record of the server says, naming each
    one that differs (but a path the record cannot say is this folder's, which was given)."""
    if record is None:
        return
    given = served_settings(settings)
    recorded, elsewhere = recorded_settings(record, var_dir)
    differ = [name for name, value in sorted(recorded.items()) if name not in elsewhere and given.get(name) != value]
    if differ:
        raise Failed("the server of %s serves with %s, not %s as given here: give the server's own settings, or "
                     "leave them out (they are read from %s); where the server is to use these, start it once with "
                     "them, which records them" % (
                         var_dir, ", ".join("%s=%s" % (name, recorded[name]) for name in differ),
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
