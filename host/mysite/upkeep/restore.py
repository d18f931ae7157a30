"""Restoring a backup that scripts/backup wrote into the configured database (scripts/restore).

The restore is the operator's last resort, and a backup file may come from a folder others
can write. So on every engine the restored database is the one the server's own migrations
make (at the state the backup records), holding the backup's rows and nothing else; nothing
of the file runs; nothing the restore replaces is destroyed unsaid; and whatever stops it (a
kill of its process alone or of its group, Ctrl-C, a lost machine) leaves either the database
it replaces or the whole backup, never a part. This module arranges the steps of the
database's engine (mysite.upkeep.engines) and of its marks (mysite.upkeep.marks):

- What the file is (its first bytes, with SQLite the size its header gives) is read, then it
  is copied once into a file of the restore's own where that leaves room on the disk
  (mysite.upkeep.backup_files); that copy is read whole, as its engine reads it, and only it
  is restored. What the file holds besides the server's tables is left out and named.
- Nothing else uses the database: the database's lock, which every process that serves it
  holds from whatever folder or machine, and the data folder's, are taken alone
  (mysite.upkeep.database_lock); on PostgreSQL and MariaDB any other session connected to the
  database, or of the server's user, is refused too. What the database holds that a restore
  does not replace (on PostgreSQL, what lies outside the server's schema) or cannot take (a
  character set, a database that takes no writes) refuses the restore before anything
  changes, in one line naming the fix.
- What it replaces is kept: SQLite's database is linked aside under another name, whole;
  the other databases are dumped into the data folder first, the server's tables in one file
  (which scripts/restore takes back) and, where the database holds anything else, all of
  that in a second one.
- SQLite: a new database beside the live one, made by the migrations with the backup's rows,
  takes the database's name in one rename. PostgreSQL: one transaction (the schema made
  anew, the migrations run, the rows copied in), committed only once the catalog shows
  nothing but what the migrations make. MariaDB, whose table changes commit themselves: a
  mark (mysite.upkeep.marks) is made before the copy of the database is saved, and says so
  before the first table is dropped; scripts/start refuses to serve past it; any failure
  once it is there puts the saved dump back by itself, and a further restore finishes a
  stopped one. The saved dump it would put back is there and read before the first table
  is dropped, and held open until the end: where a stopped restore's was deleted since,
  nothing is saved in its place (the database is half-built), and a failure leaves the mark
  that names the backup which finishes it.
- The cache: the database keeps its identity (recorded in a MariaDB mark, for a restore
  that finishes or takes back a stopped one), from which the cache's keys are made; what is
  put in place has a new cache mark, so that a start after a restore stopped once anything
  changed drops the cache's entries of the replaced state, and every terminal untold; the
  entries are dropped at the end too. A restore that fails or is refused changes no mark.

A further restore, backup or start removes what a stopped one left (partial copies and
dumps, new SQLite databases and links made aside). A stop says what is there: once the
SQLite copy has the database's name, that the backup is in and where the replaced database
is.
"""
import os
import shutil
import tempfile
from pathlib import Path

from django.conf import settings
from django.core.cache import cache
from django.db import connection
from redis.exceptions import AuthenticationError

from mysite.upkeep import database_lock, engines, marks
from mysite.upkeep.backup_files import (KIND, SOURCE_COPY, SQLITE_ENDS, disk_full, kind_of, kind_of_head, private_copy,
                                       refuse_implausible, remove_leftovers)
from mysite.upkeep.cache_origin import ORIGIN_KEY, check
from mysite.upkeep.stops import Failed, Progress

# The restore under way in this process, for the line a stop (Ctrl-C) prints.
current = None


def _remove_leftovers(database, var_dir, keep):
    """What restores and backups that were stopped left (backup_files.remove_leftovers), and
    the folders of an earlier release's backups in the temporary folder. The copy ``keep`` is
    this restore's own."""
    remove_leftovers(database, var_dir, keep)
    for path in Path(tempfile.gettempdir()).glob("quillo-backup-*"):
        try:
            if path.is_dir() and path.stat().st_uid == os.geteuid():
                shutil.rmtree(path, ignore_errors=True)
        except OSError:
            pass


def _refuse_kind(source, kind, engine):
    if kind is None:
        raise Failed("%s is not a backup of this server (an SQLite database, a PostgreSQL custom dump or a "
                     "MariaDB dump)" % source)
    raise Failed("%s is %s, but the configured database is DB_ENGINE=%s: restore it into a database of "
                 "its own kind (DB_ENGINE=%s)" % (source, KIND[kind], engine.NAME, engines.ENGINES[kind].NAME))


def _cache_unanswered(exc):
    """The line of a cache that does not answer the restore with ``exc``. A Redis server that
    refuses the login wants the password the server is given, which the data folder's record
    of the settings does not keep."""
    text = " ".join(str(exc).split())
    if isinstance(exc, AuthenticationError):
        return ("the cache refused the login (%s): give REDIS_URL with the password the server is given (the data "
                "folder's record keeps none); nothing was changed" % text)
    return ("the cache does not answer (%s): start it first, so that its entries of the replaced database can be "
            "dropped; nothing was changed" % text)


def restore(source, var_dir, notes):
    """Restores the backup ``source`` into the configured database; returns the line that
    says so and what was kept of the replaced one. Lines on what was left out of the backup
    are added to ``notes``."""
    global current
    current = progress = Progress("nothing was changed")
    source = Path(source).absolute()
    engine = engines.of(connection)
    copy = None

    def check_file(head, size):
        # What the file is, read before anything of it is copied.
        kind = kind_of_head(head)
        if kind != connection.vendor:
            _refuse_kind(source, kind, engine)
        refuse_implausible(source, kind, head, size)

    try:
        copy = private_copy(source, var_dir, SOURCE_COPY, check_file)
        kind = kind_of(copy)
        if kind != connection.vendor:
            _refuse_kind(source, kind, engine)
        state, left_out = engine.read_backup(copy, source)
        if left_out:
            notes.append("left out (not the server's own): %s" % ", ".join(left_out))
        lock = database_lock.alone(var_dir, "restore", "restore")
        try:
            try:
                cache.get(ORIGIN_KEY)
            except Exception as exc:  # noqa: BLE001 - any failure of the backend: nothing changed yet
                if disk_full(exc, [settings.CACHES["default"]["LOCATION"]]
                             if settings.CACHE_BACKEND in ("disk", "file") else []):
                    raise   # said as a full disk, naming the cache's folder
                raise Failed(_cache_unanswered(exc)) from None
            engine.refuse_restore()
            _remove_leftovers(engine.file, var_dir, copy)
            kept = marks.restore(engine, copy, source, state, var_dir, progress)
            connection.close()
            try:
                check(forget=True)
                done = "%s restored; %s; the cache was emptied: start the server" % (source, kept)
            except Exception as exc:  # noqa: BLE001 - the next start drops the entries all the same
                done = "%s restored; %s; the cache could not be emptied (%s): the next start empties it" % (
                    source, kept, exc)
            progress.said = done
        finally:
            lock.close()
    finally:
        if copy is not None:
            for end in ("",) + SQLITE_ENDS:
                Path(str(copy) + end).unlink(missing_ok=True)
    return done
