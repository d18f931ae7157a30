"""What scripts/start checks before it migrates, and the data folder it then prepares.

    python -m mysite.upkeep.start_checks [--make-key]

Checks what the operator gave, in the environment scripts/start hands on to the server:
the address (QUILLO_PORT a number from 1 to 65535, QUILLO_HOST one of this machine's
addresses, the port free), the secret key (DJANGO_SECRET_KEY_FILE present and not empty),
the serving numbers (QUILLO_WORKERS, QUILLO_THREADS, the body limits, ...: numbers the
server takes as given), the settings, the data folders the server writes (writable by this
user) and the database
(reachable with the configured engine and credentials, the database itself existing). Each
failure is one line on standard error naming the value and what to do; the exit status is
then 1 and nothing in the data folder has changed.

When everything passes, the data folder is prepared: with --make-key (scripts/start gives
it when no key is configured) the key file named by DJANGO_SECRET_KEY_FILE is made when
missing or empty, with a note when a database already exists, as its operators must log in
again; and the data folder and the server's own files and folders in it are made private to
their owner (the server's user), as the server makes its new files.
"""
import errno
import math
import os
import pwd
import re
import secrets
import socket
import stat
import sys
import tempfile
from pathlib import Path

import django
from django.conf import settings
from django.core.exceptions import ImproperlyConfigured
from django.db import connections

from mysite.serving.numbers import SERVING_NUMBERS
from mysite.upkeep import data_folder, database_lock, engines, marks, stops
from mysite.upkeep.backup_files import remove_leftovers
from mysite.upkeep.data_folder import LOCK_NAME, RECORD_NAME, START_LOCK_NAME, write_record
from mysite.upkeep.database_tools import REFUSED_PASSWORD, Failed

# Placeholder of the settings of this process alone while the key file is still to be made:
# the checks sign nothing.
CHECK_ONLY_KEY = "start-checks-only"


def user_name():
    try:
        return pwd.getpwuid(os.geteuid()).pw_name
    except KeyError:
        return str(os.geteuid())


# ------------------------------------------------------------------------ address
class PortTaken(Failed):
    """The port is in use: the one failure after which a start still says what else of the
    data folder would stop it (restore_lines)."""


def _listening_sockets(port):
    """The sockets that listen on ``port`` at any address, as their descriptors read
    ("socket:[INODE]"); empty where /proc cannot tell."""
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as fh:
                rows = [line.split() for line in fh.readlines()[1:]]
        except OSError:
            continue
        found.update("socket:[%s]" % row[9] for row in rows
                     if len(row) > 9 and row[3] == "0A" and int(row[1].rpartition(":")[2], 16) == port)
    return found


def own_server(var_dir, port):
    """The processes of the data folder's own server that listen on ``port``: those that hold
    the folder's lock (data_folder.holders, named as it names them) and a socket listening
    there; empty where none does, or /proc cannot tell."""
    sockets = _listening_sockets(port)
    if not (sockets and var_dir):
        return []
    found = []
    for said, _ in data_folder.holders(var_dir):
        fds = Path("/proc", said.split(" ", 1)[0], "fd")   # said is "PID (COMMAND)"
        try:
            if any(os.readlink(fd) in sockets for fd in fds.iterdir()):
                found.append(said)
        except OSError:
            continue
    return found


def check_address(environ):
    """QUILLO_HOST / QUILLO_PORT as the server binds them (uvicorn: IPv6 when the host holds
    ":", the address reused as the server's own socket does, so a port only waiting out a
    closed connection counts as free)."""
    text = environ.get("QUILLO_PORT") or "8000"
    host = environ.get("QUILLO_HOST") or "0.0.0.0"
    if not re.fullmatch(r"[0-9]{1,5}", text.strip()) or not 1 <= int(text) <= 65535:
        raise Failed("QUILLO_PORT=%s is not a port: give a number from 1 to 65535" % text)
    port = int(text)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    try:
        with socket.socket(family, socket.SOCK_STREAM) as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((host, port))
    except socket.gaierror:
        raise Failed("QUILLO_HOST=%s is not a name or address this machine can resolve: give one of its "
                     "addresses, or 0.0.0.0 for all of them" % host) from None
    except OSError as exc:
        if exc.errno == errno.EADDRINUSE:
            var_dir = environ.get("QUILLO_VAR_DIR")
            found = own_server(var_dir, port)
            if found:
                raise PortTaken("port %d on %s is in use by the server of this data folder %s (process %s): it "
                                "runs already; stop it first (Ctrl-C, or systemctl stop) to start it again, or give "
                                "another port in QUILLO_PORT" % (port, host, var_dir, ", ".join(found))) from None
            raise PortTaken("port %d on %s is in use by another program: stop it, or give a free port in "
                            "QUILLO_PORT" % (port, host)) from None
        if exc.errno == errno.EACCES:
            raise Failed("QUILLO_PORT=%d needs privileges that user %s lacks: give a port above 1023"
                         % (port, user_name())) from None
        if exc.errno == errno.EADDRNOTAVAIL:
            raise Failed("QUILLO_HOST=%s is not an address of this machine: give one of its addresses, "
                         "or 0.0.0.0 for all of them" % host) from None
        raise Failed("cannot listen on QUILLO_HOST=%s QUILLO_PORT=%d (%s): give another address or port"
                     % (host, port, exc.strerror or exc)) from None


# ----------------------------------------------------------------- serving numbers
# The numbers the server reads as it starts serving (mysite.serving.numbers holds their kind,
# the least each takes and what they count). Unchecked, the server would take a value that
# is no number as its default (QUILLO_WORKERS: argparse's usage text, once the database was
# migrated) and one below the least as the least.
def check_serving_numbers(environ):
    """Each serving number that is set (an empty value is the default, as for the server)
    reads as the server reads it, and is at least the least it takes."""
    for name, (kind, least, unit) in SERVING_NUMBERS.items():
        text = environ.get(name) or ""
        if not text:
            continue
        try:
            value = kind(text)
        except ValueError:
            value = None
        if value is None or not math.isfinite(value) or value < least:
            raise Failed("%s=%s is not a number of %s: give %s, %g or more"
                         % (name, text, unit, "a whole number" if kind is int else "a number", least))


# ----------------------------------------------------------------------------- key
def check_key(environ, make_key):
    """The key file when one is named (with --make-key a missing or blank one is fine: it is
    made once everything passes), else a key in DJANGO_SECRET_KEY."""
    path = environ.get("DJANGO_SECRET_KEY_FILE")
    if not path:
        if not (environ.get("DJANGO_SECRET_KEY") or "").strip():
            raise Failed("no secret key: set DJANGO_SECRET_KEY_FILE to a key file, or DJANGO_SECRET_KEY "
                         "to the key")
        return
    try:
        with open(path, encoding="utf-8") as fh:
            text = fh.read()
    except (FileNotFoundError, NotADirectoryError):
        if make_key:
            return  # made in the data folder, whose own check follows
        raise Failed("DJANGO_SECRET_KEY_FILE=%s does not exist: name the key file of this installation, or "
                     "unset it so that scripts/start keeps a key in the data folder" % path) from None
    except (OSError, UnicodeDecodeError) as exc:
        why = getattr(exc, "strerror", None) or exc
        if make_key:
            folder = os.path.dirname(path)
            raise Failed("the data folder's key %s cannot be read (%s): give the data folder to the server's "
                         "user (chown -R %s %s)" % (path, why, user_name(), folder)) from None
        raise Failed("DJANGO_SECRET_KEY_FILE=%s cannot be read (%s): make it readable by user %s"
                     % (path, why, user_name())) from None
    if not text.strip() and not make_key:
        raise Failed("DJANGO_SECRET_KEY_FILE=%s is empty: put the installation's key in it, or unset it so "
                     "that scripts/start keeps a key in the data folder" % path)


def has_key(path):
    """Whether the file holds a key (text other than blanks)."""
    try:
        with open(path, encoding="utf-8") as fh:
            return bool(fh.read().strip())
    except (OSError, UnicodeDecodeError):
        return False


# ------------------------------------------------------------------------ settings
def load_settings(environ, make_key):
    """django.setup() for the remaining checks; a key file still to be made is replaced by
    a placeholder in this process."""
    path = environ.get("DJANGO_SECRET_KEY_FILE")
    if make_key and path and not has_key(path):
        del environ["DJANGO_SECRET_KEY_FILE"]
        environ["DJANGO_SECRET_KEY"] = CHECK_ONLY_KEY
    environ.setdefault("DJANGO_SETTINGS_MODULE", "mysite.settings")
    data_folder.take_record_settings = False   # what is given here is what the start records
    try:
        django.setup()
    except (ImproperlyConfigured, OSError, ValueError) as exc:
        raise Failed(unreadable_settings(environ, exc)) from None
    return settings


def unreadable_settings(environ, exc):
    """The one line for settings that django.setup() could not read (ImproperlyConfigured,
    OSError or ValueError), naming the variable to change where it can be told."""
    if isinstance(exc, ImproperlyConfigured):
        return "%s" % exc
    if isinstance(exc, OSError):
        name = getattr(exc, "filename", None)
        return unusable_path(environ, exc) or "the settings cannot be read: %s%s" % (
            exc.strerror or exc, " (%s)" % name if name else "")
    zone = re.fullmatch(r"Incorrect timezone setting: (.*)", str(exc), re.DOTALL)
    if zone:
        return ("TZ=%s is not a time zone this machine knows: give one of the names under /usr/share/zoneinfo, "
                "such as Europe/Berlin, or unset it for UTC" % zone.group(1))
    if str(exc) == "Unable to configure root logger":
        return ("QUILLO_LOG_LEVEL=%s is not a log level: give DEBUG, INFO, WARNING, ERROR or CRITICAL"
                % environ.get("QUILLO_LOG_LEVEL"))
    cause = exc.__cause__
    return "the settings cannot be read: %s%s" % (exc, " (%s)" % cause if cause else "")


def unusable_path(environ, exc):
    """The line for a file or folder the settings could not use, naming the variable that
    gives it: a NAME_FILE variable whose file cannot be read, or the data folder (the SQLite
    database's folder, made as the settings are read) that cannot be made; None for another
    path."""
    path, why = getattr(exc, "filename", None), exc.strerror or exc
    if not path:
        return None
    for variable, value in environ.items():
        if variable.endswith("_FILE") and value == path:
            return "%s=%s cannot be read (%s): name a file that user %s can read, or unset it" % (
                variable, path, why, user_name())
    if (environ.get("DB_ENGINE") or "sqlite").strip().lower() == "sqlite" and environ.get("DB_NAME"):
        variable, value = "DB_NAME", environ["DB_NAME"]
        what, other = "the folder of %s=%s" % (variable, value), "another database file in DB_NAME"
        folder = Path(os.path.abspath(value)).parent
    else:
        variable, value = "QUILLO_VAR_DIR", environ.get("QUILLO_VAR_DIR") or os.path.join(os.getcwd(), "var")
        what, other = "the data folder %s=%s" % (variable, value), "another data folder in QUILLO_VAR_DIR"
        folder = Path(os.path.abspath(value))
    if Path(path) != folder and Path(path) not in folder.parents:
        return None
    in_the_way = Path(path)
    while not os.path.lexists(in_the_way) and in_the_way != in_the_way.parent:
        in_the_way = in_the_way.parent
    if exc.errno in (errno.EEXIST, errno.ENOTDIR):
        return "%s cannot be made: %s is not a folder (%s): move it away, or give %s" % (
            what, in_the_way, why, other)
    if exc.errno in (errno.EACCES, errno.EPERM):
        return "%s cannot be made (%s: %s): make it and give it to user %s, or give %s" % (
            what, why, path, user_name(), other)
    return "%s cannot be made (%s: %s): give %s" % (what, why, path, other)


# ------------------------------------------------------------------------- folders
def database_files(settings):
    """An SQLite database file with its write-ahead log, shared-memory files and lock (by the
    path its lock takes: beside the file a link in the name leads to); none for a database
    server."""
    database = settings.DATABASES["default"]
    if not database["ENGINE"].endswith("sqlite3"):
        return []
    return [Path(str(database["NAME"]) + end) for end in ("", "-wal", "-shm")] + [
        Path(database_lock.lock_of("start").path)]


def sqlite_database(settings):
    """The SQLite database file; None for a database server."""
    files = database_files(settings)
    return files[0] if files else None


def server_folders(settings):
    """(folder, whether the server writes into every entry of it) of the cache and the
    logs, the files and the static files."""
    folders = []
    if settings.CACHE_BACKEND in ("disk", "file"):
        folders.append((Path(settings.CACHES["default"]["LOCATION"]), True))
    return folders + [(Path(settings.QUILLO_LOG_DIR), True), (Path(settings.ADDITION_FILE_ROOT), False),
                      (Path(settings.STATIC_ROOT), False)]


def server_paths(settings):
    """(path, whether each entry in it is checked) of what the server writes: the data
    folder, the server's folders, and an SQLite database with the folder of its write-ahead
    log."""
    paths = [(Path(settings.VAR_DIR), False)] + server_folders(settings)
    files = database_files(settings)
    if files:
        paths += [(files[0].parent, False)] + [(path, False) for path in files]
    return paths


def unwritable(path, var):
    """Why ``path`` (or, when missing, the folder it would be made in) cannot be written by
    this user, and what to do; None when it can."""
    existing = path
    while not os.path.lexists(existing):
        existing = existing.parent
    is_dir = os.path.isdir(existing)
    elsewhere = "or give another data folder in QUILLO_VAR_DIR"
    if existing != path and not is_dir:
        return "%s is not a folder, and the server keeps %s there: move it away, %s" % (existing, path, elsewhere)
    if os.access(existing, os.W_OK | (os.X_OK if is_dir else 0)):
        return None
    try:
        read_only = os.statvfs(existing).f_flag & os.ST_RDONLY
    except OSError:
        read_only = False
    if read_only:
        return "%s is on a read-only file system and the server writes there: mount it writable, %s" % (
            existing, elsewhere)
    try:
        owner = pwd.getpwuid(os.stat(existing).st_uid).pw_name
    except (KeyError, OSError):
        owner = "another user"
    return "%s belongs to %s and user %s cannot write there: give the data folder to the server's user " \
        "(chown -R %s %s), %s" % (existing, owner, user_name(), user_name(), var, elsewhere)


def walk(path, recursive):
    yield path
    if recursive and os.path.isdir(path) and not os.path.islink(path):
        for root, dirs, files in os.walk(path):
            for name in dirs + files:
                yield Path(root, name)


def check_folders(settings):
    for path, recursive in server_paths(settings):
        for entry in walk(path, recursive):
            reason = unwritable(entry, settings.VAR_DIR)
            if reason:
                raise Failed(reason)


# ------------------------------------------------------------------------ database
def reach_database(connection):
    """Connects to the PostgreSQL or MariaDB database of ``connection``; Failed, in one line
    naming what to check, when that fails. Returns the names of its tables."""
    database = connection.settings_dict
    database["OPTIONS"] = dict(database.get("OPTIONS") or {}, connect_timeout=5)
    try:
        connection.ensure_connection()
        return connection.introspection.table_names()
    except Exception as exc:  # noqa: BLE001 - any driver failure is the operator's to fix
        raise Failed(unreachable_line(connection, exc)) from None


def unreachable_line(connection, exc):
    """The line of the PostgreSQL or MariaDB database of ``connection`` that refused a
    connection (``exc``): one that does not exist, or a server, user or password that does
    not let it be used, with the settings to check or the command that makes it."""
    database = connection.settings_dict
    name, user = database["NAME"], database["USER"]
    where = "%s:%s" % (database["HOST"], database["PORT"])
    kind = engines.of(connection).KIND
    cause = exc.__cause__ or exc
    code = cause.args[0] if cause.args else None
    # MariaDB's driver gives (code, message), PostgreSQL's a message.
    text = " ".join(str(cause.args[1] if len(cause.args) == 2 and isinstance(code, int) else cause).split())
    if 'database "%s" does not exist' % name in text or code == 1049:
        if kind == "PostgreSQL":
            make = 'createdb --owner=%s %s (as the postgres user)' % (user, name)
        else:
            make = 'mariadb -e "CREATE DATABASE %s CHARACTER SET utf8mb4" (as the database root)' % name
        return ('the %s database "%s" does not exist on %s: create it first, with its user (README, "A database '
                'server"): %s' % (kind, name, where, make))
    if code == 1044:
        # MariaDB refuses a database that does not exist as it refuses one the user has no
        # rights on, to a user without rights on every database.
        account = re.search(r"for user ('[^']*'@'[^']*')", text)
        account = account.group(1) if account else "'%s'@'%%'" % user
        return ('the MariaDB database "%s" on %s may not exist, or user "%s" has no rights on it (MariaDB refuses '
                'both alike): check DB_NAME, or create it and give the user its rights (README, "A database '
                'server"): mariadb -e "CREATE DATABASE IF NOT EXISTS %s CHARACTER SET utf8mb4; GRANT ALL '
                'PRIVILEGES ON %s.* TO %s" (as the database root)' % (name, where, user, name, name, account))
    text = re.sub(r"^connection failed: ", "", text).replace("FATAL: ", "")
    fix = ("give DB_PASSWORD the password of that user, or check DB_USER" if any(
        refused in text for refused in REFUSED_PASSWORD) else
        "check DB_HOST, DB_PORT, DB_USER and DB_PASSWORD, and that the server runs")
    return 'cannot use the %s database "%s" on %s as user "%s" (%s): %s' % (kind, name, where, user, text[:200], fix)


def check_database(settings):
    """Connects with the configured engine and credentials (SQLite: its folder, checked
    above, is enough; connecting would make the file), and reads the database's mark (a
    restore left unfinished refuses the start). Returns whether the database already holds
    the server's tables."""
    connection = connections["default"]
    engine = engines.of(connection)
    if engine.file is not None:
        check_marks(engine, settings)
        return os.path.isfile(engine.file) and os.path.getsize(engine.file) > 0
    tables = reach_database(connection)
    try:
        check_marks(engine, settings)
        return "django_session" in tables
    finally:
        connection.close()


def check_marks(engine, settings):
    """Failed, in one line naming the way out, where a restore left the database incomplete
    (an SQLite database whose path it left empty) (mysite.upkeep.marks.at_start)."""
    refusal = marks.at_start(engine, engine.described(), settings.VAR_DIR)
    if refusal:
        raise Failed(refusal)


def check_restore_running():
    """Nothing of the database is read while a restore into it runs, from whatever folder or
    machine (it holds the database's lock alone): the line names the restore's process."""
    database_lock.refuse_while_replaced("start the server")


def restore_lines(environ, make_key):
    """For a start refused for its port, which checks nothing further: the line of a restore
    running into the data folder, or of one a stopped restore left unfinished in its
    database, which would stop the start once the port is free. Nothing is made or changed
    (a data folder that does not exist holds neither); what cannot be read here (the
    settings, the database) is left to the start that finds the port free, which says it."""
    var_dir = environ.get("QUILLO_VAR_DIR")
    if not var_dir or not os.path.isdir(var_dir):
        return []
    try:
        settings = load_settings(environ, make_key)
    except Failed:
        return []
    try:
        check_restore_running()
    except Failed as exc:
        return [str(exc)]
    connection = connections["default"]
    engine = engines.of(connection)
    try:
        if engine.file is None:
            reach_database(connection)
        pending = marks.unfinished(engine, settings.VAR_DIR)
    except Failed:
        return []
    finally:
        connection.close()
    return [marks.unfinished_line(pending, engine.described())] if pending is not None else []


# --------------------------------------------------------------------- preparation
def make_key_file(path):
    """A new random key, written whole before it takes the name, from a partial file of this
    start's own (two starts of a new folder at one moment both make one; the later stays)."""
    fd, partial = tempfile.mkstemp(prefix=os.path.basename(path) + ".partial-", dir=os.path.dirname(path))
    try:
        with os.fdopen(fd, "w") as fh:
            fh.write(secrets.token_urlsafe(50) + "\n")
            fh.flush()
            os.fsync(fh.fileno())
        os.replace(partial, path)
    except BaseException:
        os.unlink(partial)
        raise


def make_private(settings, key_file):
    """The data folder and what the server keeps in it (database, key, cache, logs, files,
    static files, its locks), and an SQLite database kept elsewhere, for the owner alone. Only entries
    of the server's user change; other folders configured outside the data folder stay as
    their owner made them (the server's new files there are private all the same)."""
    var = Path(settings.VAR_DIR)
    own = [(var, False)] + [(path, True) for path, _ in server_folders(settings) if path.is_relative_to(var)]
    own += [(path, False) for path in database_files(settings) + ([Path(key_file)] if key_file else [])]
    own.append((var / LOCK_NAME, False))   # the folder's lock (mysite.upkeep.database_lock)
    own.append((var / START_LOCK_NAME, False))   # the starts' turn (start_turn)
    own.append((var / RECORD_NAME, False))   # the settings it is served with
    uid = os.geteuid()
    for path, recursive in own:
        for entry in walk(path, recursive):
            try:
                info = os.lstat(entry)
            except FileNotFoundError:
                continue
            if info.st_uid == uid and not stat.S_ISLNK(info.st_mode) and info.st_mode & 0o077:
                os.chmod(entry, stat.S_IMODE(info.st_mode) & ~0o077)


def check_and_prepare(argv):
    make_key = "--make-key" in argv
    environ = os.environ
    key_file = environ.get("DJANGO_SECRET_KEY_FILE") if make_key else None
    failures = []
    port_taken = False
    for check in (lambda: check_address(environ), lambda: check_key(environ, make_key),
                  lambda: check_serving_numbers(environ)):
        try:
            check()
        except Failed as exc:
            failures.append(str(exc))
            port_taken = port_taken or isinstance(exc, PortTaken)
    existing_database = False
    if port_taken:
        failures += restore_lines(environ, make_key)
    elif not failures:
        try:
            settings = load_settings(environ, make_key)
            check_folders(settings)
            check_restore_running()
            existing_database = check_database(settings)
        except Failed as exc:
            failures.append(str(exc))
    for line in failures:
        print("start: %s" % line, file=sys.stderr)
    if failures:
        return 1
    os.makedirs(settings.VAR_DIR, mode=0o700, exist_ok=True)
    made_key = bool(key_file) and not has_key(key_file)
    if made_key:
        make_key_file(key_file)
    make_private(settings, key_file)
    try:
        # Held until this process ends: no restore begins while what stopped ones left goes.
        database_lock.hold(settings.VAR_DIR, "start", "start the server")
    except Failed as exc:
        print("start: %s" % exc, file=sys.stderr)
        return 1
    engine = engines.of(connections["default"])
    removed = marks.intact_removed(engine, engine.described(), settings.VAR_DIR)
    if removed:
        print("start: %s" % removed, file=sys.stderr)
    remove_leftovers(sqlite_database(settings), settings.VAR_DIR)
    write_record(settings.VAR_DIR, settings)
    if made_key and existing_database:
        print("start: the secret key %s was missing beside an existing database: a new key was made, so "
              "every operator must log in again (keep the key with the database's backups)" % key_file,
              file=sys.stderr)
    return 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    return stops.run("start", lambda: check_and_prepare(argv), lambda: "the server was not started",
                     during="checking the settings")


if __name__ == "__main__":
    sys.exit(main())
