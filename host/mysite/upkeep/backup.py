"""Backups of the configured database (scripts/backup; mysite.upkeep.backup_command is its command
line).

A backup is one file, private to its owner (0600), in FOLDER: SQLite's own backup of the
database (a whole copy, also while the server writes), PostgreSQL's custom dump (pg_dump
-Fc) or MariaDB's dump (mariadb-dump --single-transaction). It is written under a random
name made for it alone (never through a link planted under a name known in advance) and
takes its own name once whole; its path is printed last. Once the copy is taken, the live
database gets a new mark (mysite.upkeep.cache_origin), so that the copy, restored by hand, is told
apart from the state the cache was filled from.
"""
import datetime
import fcntl
import os
import re
import sqlite3
import tempfile
from pathlib import Path
from urllib.parse import quote

from mysite.upkeep import data_folder
from mysite.upkeep.database_tools import Failed, MariaDBAccess, pg_access, run, tool

# By Django's vendor name: the file name's suffix and the engine's name, in backups and lines.
SUFFIX = {"sqlite": ".sqlite3", "postgresql": ".dump", "mysql": ".sql"}
ENGINE = {"sqlite": "sqlite", "postgresql": "postgres", "mysql": "mariadb"}
PARTIAL = ".partial"


def _settings():
    from django.db import connection

    return connection.vendor, connection.settings_dict


def stamp():
    return datetime.datetime.now().strftime("%Y%m%d-%H%M%S")


def sqlite_uri(path, mode):
    """The URI of the SQLite file ``path``, quoted so that no character of the path reads as
    a URI's ("#", "?", "%")."""
    return "file:%s?mode=%s" % (quote(os.path.abspath(path)), mode)


def remove_stale_partials(folder):
    """Removes the partial files of backups that were stopped in ``folder``: those that no
    running backup holds (each holds its own locked while it writes)."""
    for path in Path(folder).glob(".*" + PARTIAL):
        try:
            with open(path, "rb") as handle:
                fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
                path.unlink()
        except (BlockingIOError, FileNotFoundError):
            pass


def write_whole(folder, stem, suffix, write):
    """A new file FOLDER/STEM-SUFFIX (-2, -3... when the name is taken), written by
    ``write(fd, path)`` into a file made for it alone, private and locked while it is written, and
    given its name once whole. Returns its path."""
    folder = Path(folder)
    name = re.sub(r"[^A-Za-z0-9._-]+", "_", stem)
    fd, partial = tempfile.mkstemp(prefix="." + name + "-", suffix=PARTIAL, dir=folder)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        write(fd, partial)
        os.fsync(fd)
        count = 1
        while True:
            path = folder / ("%s%s%s" % (name, "-%d" % count if count > 1 else "", suffix))
            try:
                os.link(partial, path)
                break
            except FileExistsError:
                count += 1
        return path
    finally:
        os.close(fd)
        os.unlink(partial)


def dump(vendor, given, folder, stem, purpose):
    """A dump of the configured database (SQLite: a copy of the database file) written whole
    into ``folder``; returns its path."""
    if vendor == "sqlite":
        def write(fd, path):
            # The source is opened as the server opens it (its -wal and -shm, where this
            # connection made them, go when it closes); the copy keeps no journal of its own.
            try:
                source = sqlite3.connect(sqlite_uri(given["NAME"], "rw"), uri=True, timeout=20)
                try:
                    target = sqlite3.connect(sqlite_uri(path, "rw"), uri=True)
                    try:
                        target.execute("PRAGMA journal_mode=OFF")
                        source.backup(target)
                    finally:
                        target.close()
                finally:
                    source.close()
            except sqlite3.Error as exc:
                raise Failed("the database %s could not be copied: %s" % (given["NAME"], exc)) from None
    elif vendor == "postgresql":
        def write(fd, path):
            args, env = pg_access(given, purpose)
            run([tool("pg_dump", "postgresql-client"), *args, "-Fc", given["NAME"]], env, stdout=fd)
    else:
        def write(fd, path):
            with MariaDBAccess(given) as access:
                run([tool("mariadb-dump", "mariadb-client"), *access.args, "--single-transaction", given["NAME"]],
                    stdout=fd, pass_fds=access.fds)
    return write_whole(folder, stem, SUFFIX[vendor], write)


def backup(folder, var_dir):
    """Writes one backup of the configured database into ``folder``; returns its path."""
    from django.db import connection

    from mysite.upkeep.cache_origin import database_origin, new_mark, renew_if_current, set_mark

    vendor, given = _settings()
    if vendor == "sqlite" and not os.path.isfile(given["NAME"]):
        raise Failed("there is no database at %s: give the data folder in QUILLO_VAR_DIR" % given["NAME"])
    data_folder.ensure_folder(folder, "the backup folder")
    data_folder.hold_shared(var_dir, "back up")
    remove_stale_partials(folder)
    try:
        before = database_origin()
    except Exception:  # noqa: BLE001 - a database the server never migrated has no origin to renew
        before = None
    connection.close()
    stem = "%s-%s-%s" % (ENGINE[vendor], Path(given["NAME"]).stem if vendor == "sqlite" else given["NAME"], stamp())
    path = dump(vendor, given, folder, stem, "backup")
    if before is not None and before["mark"] is not None:
        set_mark(connection, new_mark())
        renew_if_current(before, database_origin())
    return path
