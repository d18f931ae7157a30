"""Backups of the configured database (scripts/backup; mysite.upkeep.backup_command is its command
line).

A backup is one file, private to its owner (0600), in FOLDER, holding the server's tables:
SQLite's own backup of the database (a whole copy, also while the server writes), from
which objects that are not the server's are dropped; PostgreSQL's custom dump (pg_dump -Fc)
or MariaDB's dump (mariadb-dump --single-transaction) of the server's tables. It is
written under a random name made for it alone (never through a link planted under a name
known in advance), read back as a restore reads it, and takes its own name only then; its
path is printed last.

What the database holds besides the server's tables decides what the backup is:

- what is not the server's (a report's view, another table, a function, an event, a
  trigger) is left out of the backup, and named in a line;
- on SQLite, a table or index of the server's defined otherwise than its migrations make it
  (a CHECK, a default) stops the backup in one line: a restore would refuse the copy;
- on PostgreSQL, what changes where the server's tables are found (another schema, a
  search path set for the role) is named in a line, as a restore into that database
  refuses while it is there.

A backup refuses while a restore into the database is unfinished. Once the copy is whole,
the live database gets a new mark (mysite.upkeep.cache_origin) before the file takes its
name, so that the copy, restored by hand, is told apart from the state the cache was filled
from.
"""
import datetime
import fcntl
import os
import re
import sqlite3
import stat
import tempfile
from pathlib import Path

from mysite.upkeep import data_folder, mariadb_dumps, postgres_dumps, sqlite_files
from mysite.upkeep.backup_files import not_ours
from mysite.upkeep.database_tools import Failed, MariaDBAccess, pg_access, run, tool
from mysite.upkeep.schema_state import MIGRATIONS_TABLE, live_state, state_of

# By Django's vendor name: the file name's suffix and the engine's name, in backups and lines.
SUFFIX = {"sqlite": ".sqlite3", "postgresql": ".dump", "mysql": ".sql"}
ENGINE = {"sqlite": "sqlite", "postgresql": "postgres", "mysql": "mariadb"}
PARTIAL = ".partial"

# The backup under way in this process, for the line a stop (Ctrl-C) prints.
current = None


class Progress:
    """What a backup or restore has done so far, as the line that says it."""

    def __init__(self, said):
        self.said = said


def stamp():
    return datetime.datetime.now().strftime("%Y%m%d-%H%M%S")


def remove_stale_partials(folder):
    """Removes the partial files of backups that were stopped in ``folder``: regular files of
    this user that no running backup holds (each holds its own locked while it writes).
    Anything else under such a name (a FIFO, a link, another user's file) is left alone and
    never opened in a way that waits."""
    for path in Path(folder).glob(".*" + PARTIAL):
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_NOCTTY)
        except OSError:
            continue
        try:
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode) or info.st_uid != os.geteuid():
                continue
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if os.path.samestat(os.lstat(path), info):
                path.unlink()
        except (BlockingIOError, FileNotFoundError):
            pass
        finally:
            os.close(fd)


def write_whole(folder, stem, suffix, write, before_name=None):
    """A new file FOLDER/STEM-SUFFIX (-2, -3... when the name is taken), written by
    ``write(fd, path)`` into a file made for it alone, private and locked while it is written,
    and given its name once whole (``before_name()`` runs just before). Returns its path."""
    folder = Path(folder)
    name = re.sub(r"[^A-Za-z0-9._-]+", "_", stem)
    try:
        fd, partial = tempfile.mkstemp(prefix="." + name + "-", suffix=PARTIAL, dir=folder)
    except OSError as exc:
        raise Failed("the folder %s cannot be written by this user (%s): give a folder it can write" % (
            folder, exc.strerror or exc)) from None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        write(fd, partial)
        os.fsync(fd)
        if before_name is not None:
            before_name()
        count = 1
        while True:
            path = folder / ("%s%s%s" % (name, "-%d" % count if count > 1 else "", suffix))
            try:
                os.link(partial, path)
                break
            except FileExistsError:
                count += 1
        if current is not None:
            current.said = "the backup %s was written" % path
        return path
    finally:
        os.close(fd)
        os.unlink(partial)


def _foreign(found, database, notes):
    """Of ``found`` (an engine's foreign_objects, or the differences of an SQLite copy): a
    table of the server's defined otherwise stops the backup; what is not the server's is
    named in ``notes`` as left out, and what a restore into this database refuses too."""
    name = database.settings_dict["NAME"]
    for what, _ in found.get("changed", []):
        raise Failed("in the database %s, %s: a restore would refuse the copy; undo that change, then back up"
                     % (name, what))
    left_out = found.get("attached", []) + found.get("own", [])
    if left_out:
        notes.append("left out of the backup (not the server's own): %s" % ", ".join(what for what, _ in left_out))
    for what, sql in found.get("outside", []):
        notes.append("a restore into this database refuses while it holds %s, which is not the server's: remove it "
                     "(psql: %s)" % (what, sql))


def server_state(connection):
    """The schema of the server's tables the database of ``connection`` holds."""
    name = connection.settings_dict["NAME"]
    if MIGRATIONS_TABLE not in connection.introspection.table_names():
        raise Failed("the database %s holds none of the server's tables: start the server once, which makes them"
                     % name)
    try:
        return live_state(connection)
    except Failed as exc:
        raise Failed("the database %s %s" % (name, str(exc).removeprefix("it "))) from None


def read_dump(vendor, path, shown=None):
    """The State of the PostgreSQL or MariaDB dump ``path`` (named ``shown`` in lines), read
    whole as a restore reads it, and the objects it holds that are not the server's (a
    restore leaves them out); Failed when a restore would not take it."""
    shown = shown or path
    if vendor == "postgresql":
        applied, tables, left_out = postgres_dumps.read_backup(path, shown)
    else:
        applied, tables = mariadb_dumps.read_backup(path, shown)
        left_out = []
    try:
        state = state_of(applied)
        left_out += ["table %s" % name for name in state.fit(tables)]
    except Failed as exc:
        raise not_ours(shown, str(exc)) from None
    return state, left_out


def _checked(vendor, path, label):
    """Reads the dump ``path`` back as a restore reads it; Failed when a restore would not take
    it."""
    try:
        read_dump(vendor, path)
    except Failed as exc:
        raise Failed("the dump %s wrote would not be taken by a restore: %s" % (label, exc)) from None


def dump(vendor, given, folder, stem, purpose, state, notes=None, before_name=None):
    """A dump of the server's tables (of ``state``) in the configured database (SQLite: a
    copy of the database file, with what is not the server's dropped from it), read back as
    a restore reads it and written whole into ``folder``; returns its path."""
    from django.db import connection

    if vendor == "sqlite":
        def write(fd, path):
            # The source is opened by its path, as the server opens it (its -wal and -shm,
            # where this connection made them, go when it closes); the copy keeps no
            # journal of its own.
            try:
                source = sqlite3.connect(str(given["NAME"]), timeout=20)
                try:
                    target = sqlite_files.open_copy(path)
                    try:
                        target.execute("PRAGMA journal_mode=OFF")
                        source.backup(target)
                        found = sqlite_files.check_copy(target, given["NAME"])
                        _foreign(found, connection, notes if notes is not None else [])
                        sqlite_files.drop(target, found["attached"] + found["own"])
                    finally:
                        target.close()
                finally:
                    source.close()
            except sqlite3.Error as exc:
                raise Failed("the database %s could not be copied: %s" % (given["NAME"], exc)) from None
    else:
        tables = sorted(state.tables)
        if vendor == "postgresql":
            def write(fd, path):
                args, env = pg_access(given, purpose)
                run([tool("pg_dump", "postgresql-client"), *args, "-Fc",
                     *["--table=public.\"%s\"" % table for table in tables], given["NAME"]], env, stdout=fd)
                _checked(vendor, path, "pg_dump")
        else:
            def write(fd, path):
                with MariaDBAccess(given) as access:
                    run([tool("mariadb-dump", "mariadb-client"), *access.args, "--single-transaction",
                         "--skip-triggers", given["NAME"], *tables], stdout=fd, pass_fds=access.fds)
                _checked(vendor, path, "mariadb-dump")
    return write_whole(folder, stem, SUFFIX[vendor], write, before_name)


def backup(folder, var_dir, notes):
    """Writes one backup of the configured database into ``folder``; returns its path. Lines on
    what the backup left out, and on what a restore would refuse, are added to ``notes``."""
    global current
    from django.db import connection

    from mysite.upkeep.cache_origin import database_origin, new_mark, renew_if_current, set_mark
    from mysite.upkeep.restore import pending_of_mariadb, unfinished_line

    current = Progress("no backup was written")
    vendor, given = connection.vendor, connection.settings_dict
    if vendor == "sqlite" and not os.path.isfile(given["NAME"]):
        raise Failed("there is no database at %s: give the database's settings (DB_ENGINE, DB_NAME) the server is "
                     "started with" % given["NAME"])
    data_folder.ensure_folder(folder, "the backup folder")
    data_folder.hold_shared(var_dir, "back up")
    if vendor == "mysql":
        pending = pending_of_mariadb(connection)
        if pending is not None:
            raise Failed("%s; no backup was written" % unfinished_line(pending, "the database %s" % given["NAME"]))
    state = None if vendor == "sqlite" else server_state(connection)
    remove_stale_partials(folder)
    if state is not None:
        module = postgres_dumps if vendor == "postgresql" else mariadb_dumps
        _foreign(module.foreign_objects(connection, set(state.tables)), connection, notes)
    try:
        before = database_origin()
    except Exception:  # noqa: BLE001 - a database the server never migrated has no origin to renew
        before = None
    connection.close()

    def renew_mark():
        # The live database moves on from the state copied: a copy restored by hand is then
        # told apart from it. The cache's origin follows where it named the state copied.
        if before is not None and before["mark"] is not None:
            set_mark(connection, new_mark())
            renew_if_current(before, database_origin())
            connection.close()

    stem = "%s-%s-%s" % (ENGINE[vendor], Path(given["NAME"]).stem if vendor == "sqlite" else given["NAME"], stamp())
    return dump(vendor, given, folder, stem, "backup", state, notes, renew_mark)
