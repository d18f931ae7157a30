"""Restoring a backup that scripts/backup wrote into the configured database (scripts/restore).

The restore is the operator's last resort, and a backup file may come from a folder others
can write. So on every engine the restored database is the one the server's own migrations
make (at the state the backup records), holding the backup's rows and nothing else; nothing
of the file runs; nothing the restore replaces is destroyed unsaid; and whatever stops it (a
kill of its process alone or of its group, Ctrl-C, a lost machine) leaves either the database
it replaces or the whole backup, never a part. This module arranges the engines' steps
(mysite.upkeep.sqlite_engine, postgres_engine, mariadb_engine):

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
  mark (mysite.upkeep.restore_marks) is made with its row before the first table is dropped,
  and scripts/start refuses to serve past it; any failure once it is there puts the saved
  dump back by itself, and a further restore finishes a stopped one. The saved dump it would
  put back is there and read before the first table is dropped, and held open until the
  end: where a stopped restore's was deleted since, the database as it is is saved anew.
- The cache: the database keeps its identity (recorded in a MariaDB mark, for a restore
  that finishes or takes back a stopped one), from which the cache's keys are made, and its
  mark (mysite.upkeep.cache_origin) is given anew before anything else changes and again in
  what is put in place, so that a start after a restore stopped at any point drops the
  cache's entries of the replaced state; the entries are dropped at the end too.

A further restore, backup or start removes what a stopped one left (partial copies and
dumps, new SQLite databases and links made aside). A stop says what is there: once the
SQLite copy has the database's name, that the backup is in and where the replaced database
is.
"""
import contextlib
import os
import shutil
import tempfile
from pathlib import Path

from mysite.upkeep import catalog, database_lock, engines, mariadb_engine, postgres_engine, restore_marks, sqlite_engine
from mysite.upkeep.backup_files import (INCOMING, KIND, SOURCE_COPY, SQLITE_ENDS, disk_full, kind_of,
                                       kind_of_head, private_copy, read_as_backup, refuse_implausible,
                                       remove_leftovers, stamp, write_whole)
from mysite.upkeep.database_tools import Failed, Progress, one_line
from mysite.upkeep.schema_state import MIGRATIONS_TABLE, build, live_state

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


def _fsync_folder(folder):
    fd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _refuse_kind(source, kind, vendor):
    if kind is None:
        raise Failed("%s is not a backup of this server (an SQLite database, a PostgreSQL custom dump or a "
                     "MariaDB dump)" % source)
    raise Failed("%s is %s, but the configured database is DB_ENGINE=%s: restore it into a database of "
                 "its own kind (DB_ENGINE=%s)" % (source, KIND[kind], engines.ENGINES[vendor].NAME,
                                                   engines.ENGINES[kind].NAME))


# ---------------------------------------------------------------------------- SQLite
def _new_sqlite(target, copy, source, state):
    """The new database beside ``target``: the migrations of ``state`` with the rows of the
    backup ``copy`` (named ``source``), the live database's identity and a mark of its own;
    returns its path."""
    from mysite.upkeep.cache_origin import new_identity, new_mark, read_identity, set_identity, set_mark

    identity = None
    if target.exists():
        try:
            with sqlite_engine.django_connection(target) as live:
                identity = read_identity(live)
        except Exception:  # noqa: BLE001 - a damaged database has none to keep: the restored one draws one
            pass
    fd, incoming = tempfile.mkstemp(prefix=target.name + INCOMING + "-", dir=target.parent)
    os.close(fd)
    try:
        with read_as_backup(source):
            sqlite_engine.make_database(incoming, copy, state)
        with sqlite_engine.django_connection(incoming) as connection:
            set_identity(connection, identity or new_identity())
            set_mark(connection, new_mark())
        for end in SQLITE_ENDS:
            if os.path.exists(incoming + end):
                raise Failed("%s could not be prepared: %s%s was left beside it" % (source, incoming, end))
        return Path(incoming)
    except BaseException:
        for end in ("",) + SQLITE_ENDS:
            Path(incoming + end).unlink(missing_ok=True)
        raise


def _fold_log(target):
    """Copies the live database's write-ahead log into it and removes the log, so that the
    database file alone is whole; False when that cannot be done (a damaged database)."""
    import sqlite3

    try:
        database = sqlite3.connect(str(target), timeout=5)
        try:
            busy, _, _ = database.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()
        finally:
            database.close()
    except sqlite3.Error:
        return False
    if busy:
        raise Failed("another program has the database %s open: close it (an sqlite3 shell, a report), then "
                     "restore" % target)
    return not any(os.path.exists(str(target) + end) for end in ("-wal", "-shm"))


def _live_others(target):
    """What the live SQLite database holds besides the server's tables (kept with it)."""
    import sqlite3

    try:
        with contextlib.closing(sqlite_engine.open_read_only(target)) as database:
            return sqlite_engine.read_source(database)[1]
    except (sqlite3.Error, Failed):
        return []


def _is(path, info):
    """Whether ``path`` is the file of ``info`` (os.stat)."""
    try:
        return os.path.samestat(os.stat(path), info)
    except FileNotFoundError:
        return False


def _restore_sqlite(given, source, incoming, progress):
    """The new database ``incoming`` in place of the database file in one rename; the
    replaced file linked aside first (its log folded in, or moved aside with it). Returns the
    line on what was kept. A stop says what is there: from the rename on, the restored
    database and the replaced one aside."""
    from django.db import connection

    from mysite.upkeep.cache_origin import new_mark, set_mark

    target = Path(given["NAME"])
    aside = None
    try:
        leftovers = [Path(str(target) + end) for end in ("-wal", "-shm")]
        aside = Path("%s.replaced-%s" % (target, stamp()))
        count = 2
        while any(Path(str(aside) + end).exists() for end in ("", "-wal", "-shm")):
            aside = Path("%s.replaced-%s-%d" % (target, stamp(), count))
            count += 1
        also = ""
        if target.exists():
            others = _live_others(target)
            progress.stop_if_asked()
            set_mark(connection, new_mark())
            connection.close()
            progress.said = ("the database was not changed, but given a new mark: the next start empties the "
                             "cache")
            if _fold_log(target):
                leftovers = []
            os.link(target, aside)
            kept, back = "the replaced database was moved to %s" % aside, " (scripts/restore takes it back)"
            if others:
                also = "; besides the server's tables it holds %s, kept with it" % ", ".join(others)
        else:
            kept, back = "there was no database before", ""
            if any(path.exists() for path in leftovers):
                kept += " (the log it left was moved to %s-wal)" % aside
                # The path stays empty while the old log is moved aside: a start waits.
                progress.stop_if_asked()
                restore_marks.mark_sqlite(target, source)
                progress.said = restore_marks.incomplete_line(restore_marks.Pending(str(source)))
        for path in leftovers:
            if path.exists():
                path.rename(str(aside) + path.name[len(target.name):])
        restored = "%s was restored; %s%s%s; the next start empties the cache" % (source, kept, back, also)
        progress.stop_if_asked()
        progress.once(lambda placed=os.stat(incoming): _is(target, placed), restored)
        os.replace(incoming, target)
        _fsync_folder(target.parent)
        restore_marks.lift_sqlite(target)
        progress.said = restored
        return kept + also
    finally:
        # Stopped before the new database took the database's place: the link made aside is
        # the live database itself, not a replaced one.
        if aside is not None and os.path.exists(aside) and _is(target, os.stat(aside)):
            aside.unlink()


# ------------------------------------------------------------- PostgreSQL and MariaDB
class Saved:
    """What a restore saved of the database it replaces: ``kept``, the copy of the server's
    tables ("" where it held none), ``others``, the file of what it held besides them ("" where
    it held nothing else), and ``held``, what that is, for a line ("" where not known)."""

    def __init__(self, kept="", others="", held=""):
        self.kept, self.others, self.held = kept, others, held

    def line(self, back=False):
        """The line on what was kept; with ``back``, the way back beside the copy it is
        about."""
        if self.kept:
            said = "the replaced database was saved in %s%s" % (
                self.kept, " (scripts/restore takes it back)" if back else "")
        else:
            said = "the database held none of the server's tables before"
        if self.others:
            said += "; what it held besides them%s was saved in %s" % (
                " (%s)" % self.held if self.held else "", self.others)
        return said


def _save(connection, var_dir, progress, renew_mark=True):
    """What the database holds, dumped into the data folder before anything changes: the
    server's tables (the copy scripts/restore takes back), and all else it holds in a second
    file; the database given a new mark first (but where not ``renew_mark``: a start that
    migrates keeps the state the cache was filled from). Returns the Saved."""
    from mysite.upkeep.cache_origin import new_mark, set_mark

    vendor, name = connection.vendor, connection.settings_dict["NAME"]
    module = engines.ENGINES[vendor]
    stem = "replaced-%s-%s" % (name, stamp())
    tables, saved = set(), Saved()
    if MIGRATIONS_TABLE in connection.introspection.table_names():
        if renew_mark:
            set_mark(connection, new_mark())
        live = live_state(connection)
        tables = set(live.tables)
        connection.close()
        saved.kept = str(engines.write_dump(connection, var_dir, stem, live, "restore"))
        progress.said = "the database was not changed; %s" % saved.line()
    others = (postgres_engine.in_schema(connection, tables) if vendor == "postgresql"
              else mariadb_engine.foreign_objects(connection, tables))
    if others:
        connection.close()
        saved.others = str(write_whole(var_dir, stem + restore_marks.OTHERS, module.SUFFIX,
                                       lambda path: module.write_others(connection.settings_dict, path, tables,
                                                                        "restore")))
        saved.held = catalog.named(others)
        progress.said = "the database was not changed; %s" % saved.line()
    return saved


def _restored(progress, source, back):
    """What a stop says once the backup is in: ``back``, what was kept with the way back
    where a copy of the database was saved."""
    progress.said = "%s was restored; %s; the next start empties the cache" % (source, back)


def _put_in(connection, copy, source, state, identity, put_back=False, renew_mark=True):
    """The backup's rows put into the schema the migrations of ``state`` make, in place of
    what the database holds; the catalog checked; the database's identity kept, a new mark
    (but where not ``renew_mark``: the copy's own).
    PostgreSQL: all in one transaction, committed only then (any failure, or this process
    stopped, rolls it all back). MariaDB commits each change of a table, and checks the
    rows' foreign keys but where the saved copy of the database goes back (``put_back``) as
    it was. Any failure is a Failed of one line."""
    from django.db import transaction

    from mysite.upkeep.cache_origin import new_identity, new_mark, set_identity, set_mark

    postgresql = connection.vendor == "postgresql"
    module = postgres_engine if postgresql else mariadb_engine
    try:
        with transaction.atomic() if postgresql else contextlib.nullcontext():
            if postgresql:
                postgres_engine.lift_session_limits(connection)
                postgres_engine.replace_schema(connection)
            else:
                mariadb_engine.drop_all(connection)
            build(connection, state, rows=False)
            module.load(connection, copy, source, state)
            if not postgresql and not put_back:
                mariadb_engine.refuse_dangling(connection, source, state)
            set_identity(connection, identity or new_identity())
            if renew_mark:
                set_mark(connection, new_mark())
            module.verify(connection, state)
    except Exception as exc:  # noqa: BLE001 - whatever failed, one line; the caller keeps or puts back
        raise one_line(exc, "the database refused the backup", "the restore failed") from None


def _restore_postgres(connection, source, copy, state, var_dir, progress):
    """The database saved into the data folder, then the backup put in, in one transaction.
    Returns the line on what was kept."""
    from mysite.upkeep.cache_origin import read_identity

    identity = read_identity(connection)
    saved = _save(connection, var_dir, progress)
    try:
        _put_in(connection, copy, source, state, identity)
    except Failed as exc:
        raise Failed("%s; %s" % (exc, saved.line(back=True))) from None
    _restored(progress, source, saved.line(back=True))
    return saved.line()


@contextlib.contextmanager
def held_copy(path):
    """The saved copy of the database at ``path``, held open for as long as the block runs:
    the path the block reads it by (/proc/self/fd/N), so that it still goes back in where
    the file was removed or renamed meanwhile."""
    with open(path, "rb") as held:
        yield Path("/proc/self/fd/%d" % held.fileno())


def put_back(connection, held, kept, identity, renew_mark=True):
    """The saved copy ``kept`` (read at ``held``) put back in place of what the database
    holds, with the database's ``identity`` (and a new mark, but where not ``renew_mark``);
    a Failed of one line where it does not go in."""
    try:
        saved_state, _ = mariadb_engine.read_backup(held, Path(kept), connection)
        _put_in(connection, held, Path(kept), saved_state, identity, put_back=True, renew_mark=renew_mark)
    except Exception as exc:  # noqa: BLE001 - whatever failed, one line
        raise one_line(exc, "the database refused the backup", "the restore failed") from None


def _readable(path, connection):
    """None where the saved copy ``path`` is there and reads as a restore reads it, else
    why not."""
    try:
        mariadb_engine.read_backup(Path(path), Path(path), connection)
    except OSError as exc:
        return exc.strerror or str(exc)
    except Failed as exc:
        return str(exc)
    return None


def _saved_of(pending, connection, var_dir, progress):
    """What a stopped restore (or start) saved of the database before, as ``pending`` names
    it; where that copy is gone, or does not read as a backup, the database as it is now is
    saved in its place, before anything changes (Failed, naming what to do, where that
    cannot be done)."""
    saved = Saved(pending.kept, pending.others if restore_marks.there(pending.others) else "")
    if not pending.kept:
        return saved
    why = _readable(pending.kept, connection)
    if why is None:
        return saved
    try:
        now = _save(connection, var_dir, progress)
    except Failed as exc:
        raise Failed("the copy of the database saved before it was left incomplete, %s, cannot be read (%s), and "
                     "the database as it is now cannot be saved in its place (%s): put that copy back, then restore"
                     % (pending.kept, why, exc)) from None
    now.others, now.held = (now.others, now.held) if now.others else (saved.others, "")
    return now


def _restore_mariadb(connection, source, copy, state, var_dir, progress):
    """The database saved, a mark that it is incomplete (made with what it names), then the
    dump put in; a failure once the mark is there puts the saved dump back, and lifts the
    mark only when that went in whole. The saved copy is there and read before the first
    table is dropped, and held open until the end. Returns the line on what was kept."""
    from mysite.upkeep.cache_origin import read_identity

    pending = restore_marks.of_mariadb(connection, var_dir)
    if pending is not None and not pending.whole:
        # A restore stopped halfway, or a start stopped while migrating: what it saved of
        # the database before is kept, and the identity the database had then.
        identity = pending.identity or read_identity(connection)
        saved = _saved_of(pending, connection, var_dir, progress)
        failed = not saved.kept and not pending.file
    else:
        identity = read_identity(connection)
        saved = _save(connection, var_dir, progress)
        failed = False
    if failed:
        kept = back = "the database was left incomplete by a restore that failed, and nothing of it was saved"
    else:
        kept, back = saved.line(), saved.line(back=True)
    pending = restore_marks.Pending(str(source), saved.kept, others=saved.others, identity=identity or "")
    with held_copy(saved.kept) if saved.kept else contextlib.nullcontext() as held:
        with progress.one_step():
            restore_marks.mark_mariadb(connection, pending)
            progress.said = restore_marks.incomplete_line(pending)
        try:
            _put_in(connection, copy, source, state, identity)
        except Failed as exc:
            with progress.one_step():
                restore_marks.failed_mariadb(connection)
                pending.file = ""
                progress.said = restore_marks.incomplete_line(pending)
            if not saved.kept:
                raise Failed("%s; %s" % (exc, progress.said)) from None
            try:
                put_back(connection, held, saved.kept, identity)
            except Failed as again:
                # What failed to go back in is no way out either: the mark no longer names it.
                with progress.one_step():
                    restore_marks.failed_mariadb(connection, put_back=True)
                    pending.kept = ""
                    progress.said = restore_marks.incomplete_line(pending)
                raise Failed("%s; the saved database %s could not be put back either (%s); %s" % (
                    exc, saved.kept, again, progress.said)) from None
            with progress.one_step():
                restore_marks.lift_mariadb(connection)
                progress.said = "%s; the saved database %s was put back (the next start empties the cache)%s" % (
                    exc, saved.kept, restore_marks.others_line(pending))
            raise Failed(progress.said) from None
        with progress.one_step():
            restore_marks.lift_mariadb(connection)
            _restored(progress, source, back)
    connection.close()
    return kept


# ----------------------------------------------------------------------------- restore
def _refuse_unfit(connection):
    """What stops a restore into a database server before anything changes: what the engine
    cannot replace or write."""
    if connection.vendor == "postgresql":
        tables = (live_state(connection).tables if MIGRATIONS_TABLE in connection.introspection.table_names()
                  else ())
        postgres_engine.refuse_outside(connection, tables)
    else:
        mariadb_engine.refuse_unfit(connection)


def _cache_unanswered(exc):
    """The line of a cache that does not answer the restore with ``exc``. A Redis server that
    refuses the login wants the password the server is given, which the data folder's record
    of the settings does not keep."""
    from redis.exceptions import AuthenticationError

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
    from django.conf import settings
    from django.core.cache import cache
    from django.db import connection

    from mysite.upkeep.cache_origin import ORIGIN_KEY, check

    current = progress = Progress("nothing was changed")
    source = Path(source).absolute()
    vendor, given = connection.vendor, connection.settings_dict
    database = given["NAME"] if vendor == "sqlite" else None
    copy = incoming = None

    def check_file(head, size):
        # What the file is, read before anything of it is copied.
        kind = kind_of_head(head)
        if kind != vendor:
            _refuse_kind(source, kind, vendor)
        refuse_implausible(source, kind, head, size)

    try:
        copy = private_copy(source, var_dir, SOURCE_COPY, check_file)
        kind = kind_of(copy)
        if kind != vendor:
            _refuse_kind(source, kind, vendor)
        state, left_out = engines.read_backup(connection, copy, source)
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
            if vendor == "sqlite":
                _remove_leftovers(database, var_dir, copy)
                incoming = _new_sqlite(Path(database), copy, source, state)
                kept = _restore_sqlite(given, source, incoming, progress)
            else:
                _refuse_unfit(connection)
                _remove_leftovers(None, var_dir, copy)
                flow = _restore_postgres if vendor == "postgresql" else _restore_mariadb
                kept = flow(connection, source, copy, state, var_dir, progress)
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
        if incoming is not None:
            incoming.unlink(missing_ok=True)
    return done
