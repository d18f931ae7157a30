"""Restoring a backup that scripts/backup wrote into the configured database (scripts/restore).

The restore is the operator's last resort, and a backup file may come from a folder others
can write. So whatever the file holds, nothing of it runs (no client reads it in, no SQL of
it is executed), nothing stays in the database that the server's own migrations do not
make, and whatever stops the restore (a kill of its process alone or of its group, Ctrl-C,
a lost machine) leaves either the database it replaces or the whole backup, never a part:

- The file is copied once into a file of the restore's own (mysite.upkeep.backup_files);
  that copy is checked and restored. What it must hold is its engine's to say
  (mysite.upkeep.sqlite_files, postgres_dumps, mariadb_dumps): an SQLite copy is compared
  with the schema the server's migrations build at the state it records; of a PostgreSQL
  or MariaDB dump only the rows of the server's tables are taken, into the schema the
  migrations build (mysite.upkeep.schema_state). What is not the server's (a view, another
  table, a function) is left out and named; a trigger in an SQLite copy or a MariaDB dump,
  and anything but tables and rows in a MariaDB dump, refuses the file before anything
  changes.
- Nothing else uses the database: the data folder's lock, which every process that serves
  from the folder holds (mysite.upkeep.data_folder), is taken alone; on PostgreSQL and
  MariaDB any other session connected to the database, or of the server's user, is refused
  too (another instance, a worker left running, an operator's client).
- What it replaces is kept: SQLite's database is linked aside under another name (with its
  write-ahead log copied in first, or moved aside with it); the other databases are dumped
  into the data folder first.
- SQLite: the checked copy takes the database's name in one rename. PostgreSQL: one
  transaction (the tables dropped, the migrations run, the rows copied in), committed only
  once the database's catalog shows the server's tables and nothing else; a stop at any
  point rolls everything back. MariaDB, whose table changes commit themselves: before its
  first table is dropped a table quillo_restore_pending names the backup and the saved
  dump, and scripts/start refuses to serve past it; a restore that fails once it began
  puts the saved dump back by itself, and a further restore finishes a stopped one.
- The cache: the database's mark (mysite.upkeep.cache_origin) is given anew before anything
  else changes and again in what is put in place, so that a start after a restore stopped
  at any point drops the cache's entries of the replaced state; the entries are dropped at
  the end too.

A further restore removes what a stopped one left (partial copies and dumps).
"""
import contextlib
import json
import os
import shutil
import sqlite3
import tempfile
from pathlib import Path

from mysite.upkeep import data_folder, mariadb_dumps, postgres_dumps, sqlite_files
from mysite.upkeep.backup import ENGINE, Progress, dump, read_dump, server_state, stamp
from mysite.upkeep.backup_files import KIND, kind_of, not_ours, private_copy
from mysite.upkeep.database_tools import Failed, other_sessions
from mysite.upkeep.schema_state import MIGRATIONS_TABLE, build

# MariaDB: the table that says a restore is under way; the database is incomplete while it
# is there.
PENDING_TABLE = mariadb_dumps.PENDING_TABLE
# SQLite: the file beside the database that says the same while the database's path is
# empty (a restore into a folder whose database was missing).
PENDING_SUFFIX = ".restore-pending"
INCOMING = ".restoring"
# The restore's own copy of a PostgreSQL or MariaDB backup, in the data folder.
SOURCE_COPY = ".restore-source-"

# The restore under way in this process, for the line a stop (Ctrl-C) prints.
current = None


def pending_of_sqlite(name):
    """The restore an SQLite database's path waits for ({"file", "kept"}), or None."""
    try:
        with open(str(name) + PENDING_SUFFIX, encoding="utf-8") as fh:
            return json.load(fh)
    except (OSError, ValueError):
        return None


def pending_of_mariadb(connection):
    """The restore a MariaDB database waits for ({"file", "kept"}), or None."""
    if PENDING_TABLE not in connection.introspection.table_names():
        return None
    with connection.cursor() as cursor:
        cursor.execute("SELECT file, kept FROM %s" % PENDING_TABLE)
        row = cursor.fetchone()
    return {"file": row[0], "kept": row[1]} if row else {"file": "", "kept": ""}


def _finish_or_undo(pending):
    back = (", or go back with bash scripts/restore %s" % pending["kept"]) if pending.get("kept") else ""
    return "finish it with bash scripts/restore %s%s" % (pending["file"], back)


def unfinished_line(pending, what):
    """The line of a start that finds a restore unfinished in ``what`` (the database)."""
    return "a restore of %s into %s did not finish and left it incomplete: %s" % (
        pending["file"], what, _finish_or_undo(pending))


def _incomplete(pending):
    """What a restore stopped in the middle says."""
    return ("the database is incomplete, and the server does not start on it until a restore finishes: %s"
            % _finish_or_undo(pending))


def _remove_leftovers(database, var_dir, keep):
    """What restores and backups that were stopped left: partial copies beside an SQLite
    database (and a link of the database itself made aside), the restore's copies of
    backups and partial dumps in the data folder, option files of an earlier release. The
    copy ``keep`` is this restore's own."""
    if database is not None:
        database = Path(database)
        for path in database.parent.glob(database.name + INCOMING + "*"):
            if path != keep:
                path.unlink(missing_ok=True)
        try:
            live = database.stat()
        except FileNotFoundError:
            live = None
        for path in database.parent.glob(database.name + ".replaced-*"):
            try:
                if live is not None and os.path.samestat(path.stat(), live):
                    path.unlink()   # a link of the live database, not a replaced one
            except FileNotFoundError:
                pass
    for pattern in (".replaced-*.partial", "replaced-*.partial", SOURCE_COPY + "*"):
        for path in Path(var_dir).glob(pattern):
            if path != keep:
                path.unlink(missing_ok=True)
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


def _left_out_line(left_out):
    """The line that names what a restore left out (objects that are not the server's)."""
    return "left out (not the server's own): %s" % ", ".join(left_out) if left_out else None


# ---------------------------------------------------------------------------- SQLite
def _prepare_sqlite_copy(source, target, notes):
    """The restore's own copy of the backup ``source``, beside the database ``target``,
    checked, with what is not the server's own dropped from it (named in ``notes``), and
    with a mark of its own; returns its path."""
    from mysite.upkeep.cache_origin import MARK_TABLE, new_mark

    incoming = private_copy(source, target.parent, target.name + INCOMING + "-")
    try:
        if kind_of(incoming) != "sqlite":
            _refuse_kind(source, kind_of(incoming), "sqlite")
        try:
            database = sqlite_files.open_copy(incoming)
            try:
                found = sqlite_files.check_copy(database, source)
                refused = found["attached"] + found["changed"]
                if refused:
                    raise not_ours(source, "it holds %s, which the server's migrations do not make" % refused[0][0]
                                   if found["attached"] else refused[0][0])
                if found["own"]:
                    sqlite_files.drop(database, found["own"])
                    notes.append(_left_out_line([what for what, _ in found["own"]]))
                if database.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                                    (MARK_TABLE,)).fetchone():
                    with database:
                        database.execute("DELETE FROM %s" % MARK_TABLE)
                        database.execute("INSERT INTO %s (mark) VALUES (?)" % MARK_TABLE, (new_mark(),))
            finally:
                database.close()
        except sqlite3.Error as exc:
            raise Failed("%s cannot be read as a database: %s" % (source, " ".join(str(exc).split()))) from None
        # Whatever SQLite made beside the copy while it was open is gone with the close; the
        # copy must stand alone once it takes the database's name.
        for end in ("-wal", "-shm", "-journal"):
            if os.path.exists(str(incoming) + end):
                raise Failed("%s could not be prepared: %s%s was left beside it" % (source, incoming, end))
        return incoming
    except BaseException:
        for end in ("", "-wal", "-shm", "-journal"):
            Path(str(incoming) + end).unlink(missing_ok=True)
        raise


def _fold_log(target):
    """Copies the live database's write-ahead log into it and removes the log, so that the
    database file alone is whole; False when that cannot be done (a damaged database)."""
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


def _restore_sqlite(given, source, incoming, progress):
    """The checked copy ``incoming`` in place of the database file in one rename; the
    replaced file linked aside first (its log folded in, or moved aside with it). Returns
    the line on what was kept."""
    from django.db import connection

    from mysite.upkeep.cache_origin import new_mark, set_mark

    target = Path(given["NAME"])
    aside = None
    replaced = False
    try:
        leftovers = [Path(str(target) + end) for end in ("-wal", "-shm")]
        aside = Path("%s.replaced-%s" % (target, stamp()))
        count = 2
        while any(Path(str(aside) + end).exists() for end in ("", "-wal", "-shm")):
            aside = Path("%s.replaced-%s-%d" % (target, stamp(), count))
            count += 1
        if target.exists():
            set_mark(connection, new_mark())
            connection.close()
            progress.said = ("the database was not changed, but given a new mark: the next start empties the "
                             "cache")
            if _fold_log(target):
                leftovers = []
            os.link(target, aside)
            kept = "the replaced database was moved to %s" % aside
            back = " (scripts/restore takes it back)"
        else:
            kept, back = "there was no database before", ""
            if any(path.exists() for path in leftovers):
                kept += " (the log it left was moved to %s-wal)" % aside
                # The path stays empty while the old log is moved aside: a start waits.
                pending = Path(str(target) + PENDING_SUFFIX)
                pending.write_text(json.dumps({"file": str(source), "kept": ""}))
        for path in leftovers:
            if path.exists():
                path.rename(str(aside) + path.name[len(target.name):])
        os.replace(incoming, target)
        replaced = True
        _fsync_folder(target.parent)
        Path(str(target) + PENDING_SUFFIX).unlink(missing_ok=True)
        progress.said = "%s was restored; %s%s; the next start empties the cache" % (source, kept, back)
        return kept
    finally:
        if not replaced and aside is not None and target.exists():
            # Stopped before the copy took the database's place: the link made aside is the
            # live database itself, not a replaced one.
            try:
                if os.path.samestat(aside.stat(), target.stat()):
                    aside.unlink()
            except FileNotFoundError:
                pass


# ------------------------------------------------------------- PostgreSQL and MariaDB
def _check_outside(connection, found, given):
    """Refuses, in one line naming the command that removes it, what reaches beyond the
    server's schema (another schema, a search path set for the role), and an object in it
    that the server's role may not remove."""
    if found["outside"]:
        what, sql = found["outside"][0]
        raise Failed("the database %s holds %s, which is not the server's and changes where its tables are "
                     "found: remove it first (psql: %s), then restore" % (given["NAME"], what, sql))
    if found["others'"]:
        what, sql = found["others'"][0]
        raise postgres_dumps.not_removable(connection, what, sql, "it belongs to another role")


def _verify(connection, module, state, given):
    """The catalog of what was put in: the server's tables and nothing else."""
    tables = set(state.tables) | ({PENDING_TABLE} if connection.vendor == "mysql" else set())
    found = module.foreign_objects(connection, tables)
    extra = found["attached"] + found["own"] + found["outside"]
    if extra:
        raise Failed("after the backup was put in, the database %s holds %s, which the server's migrations do not "
                     "make" % (given["NAME"], extra[0][0]))
    missing = sorted(set(state.tables) - set(connection.introspection.table_names()))
    if missing:
        raise Failed("after the backup was put in, the database %s lacks table %s" % (given["NAME"], missing[0]))


def _empty_rows(connection, state):
    """Deletes the rows the migrations' data migrations wrote; the backup's take their place."""
    quote = connection.ops.quote_name
    with connection.cursor() as cursor:
        if connection.vendor == "mysql":
            cursor.execute("SET SESSION foreign_key_checks = 0")
        for table in state.tables:
            cursor.execute("DELETE FROM %s" % quote(table))
        if connection.vendor == "mysql":
            cursor.execute("SET SESSION foreign_key_checks = 1")


def _refused_rows(connection, exc):
    """A database's refusal of what a restore puts in, as a Failed of one line."""
    text = " ".join(str(exc).split())
    return Failed("the database refused the backup: %s" % (text[:300] + ("..." if len(text) > 300 else "")))


def _put_in(connection, copy, source, state, given):
    """The schema replaced by the one the migrations of ``state`` make, the dump's rows put
    in, the catalog checked, a new mark. On PostgreSQL all in one transaction, committed only
    then (any failure, or this process stopped, rolls it all back): the schema's tables and
    objects of their own are dropped in it. MariaDB commits each change of a table: every
    table, view, routine and event but the pending mark is dropped first. A refusal of the
    database is Failed."""
    from django.db import DatabaseError, transaction

    from mysite.upkeep.cache_origin import new_mark, set_mark

    postgresql = connection.vendor == "postgresql"
    module = postgres_dumps if postgresql else mariadb_dumps
    try:
        with transaction.atomic() if postgresql else contextlib.nullcontext():
            if postgresql:
                found = postgres_dumps.foreign_objects(connection, set())
                _check_outside(connection, found, given)
                postgres_dumps.drop_own_objects(connection, found)
                reader = postgres_dumps.DataReader(copy, source)
            else:
                mariadb_dumps.empty(connection, keep={PENDING_TABLE})
                reader = mariadb_dumps.DumpReader(copy, source)
            build(connection, state)
            _empty_rows(connection, state)
            module.load(connection, reader, state)
            _verify(connection, module, state, given)
            set_mark(connection, new_mark())
    except (DatabaseError, connection.Database.Error) as exc:
        raise _refused_rows(connection, exc) from None


def _restore_mariadb(given, source, copy, state, kept, progress):
    """A mark that the database is incomplete, then the dump put in; a failure once the mark
    is there puts the saved dump back, and lifts the mark only when that went in whole."""
    from django.db import connection

    with connection.cursor() as cursor:
        cursor.execute("CREATE TABLE IF NOT EXISTS %s (file TEXT NOT NULL, kept TEXT NOT NULL)" % PENDING_TABLE)
        cursor.execute("DELETE FROM %s" % PENDING_TABLE)
        cursor.execute("INSERT INTO %s (file, kept) VALUES (%%s, %%s)" % PENDING_TABLE, [str(source), str(kept)])
    pending = {"file": str(source), "kept": str(kept)}
    progress.said = _incomplete(pending)
    try:
        _put_in(connection, copy, source, state, given)
    except Failed as exc:
        if not kept:
            raise Failed("%s; %s" % (exc, progress.said)) from None
        try:
            saved_state, _ = read_dump("mysql", Path(kept))
            _put_in(connection, Path(kept), Path(kept), saved_state, given)
        except Failed as again:
            raise Failed("%s; the saved database could not be put back either (%s); %s" % (
                exc, again, progress.said)) from None
        with connection.cursor() as cursor:
            cursor.execute("DROP TABLE %s" % PENDING_TABLE)
        raise Failed("%s; the saved database %s was put back (the next start empties the cache)" % (
            exc, kept)) from None
    with connection.cursor() as cursor:
        cursor.execute("DROP TABLE %s" % PENDING_TABLE)
    connection.close()
    progress.said = ("%s was restored; the replaced database was saved in %s (scripts/restore takes it back); the "
                     "next start empties the cache" % (source, kept))


# ----------------------------------------------------------------------------- restore
def _refuse_kind(source, kind, vendor):
    if kind is None:
        raise Failed("%s is not a backup of this server (an SQLite database, a PostgreSQL custom dump or a "
                     "MariaDB dump)" % source)
    raise Failed("%s is %s, but the configured database is DB_ENGINE=%s: restore it into a database of "
                 "its own kind (DB_ENGINE=%s)" % (source, KIND[kind], ENGINE[vendor], ENGINE[kind]))


def restore(source, var_dir, notes):
    """Restores the backup ``source`` into the configured database; returns the line that
    says so and what was kept of the replaced one. Lines on what was left out of the backup
    are added to ``notes``."""
    global current
    from django.core.cache import cache
    from django.db import connection

    from mysite.upkeep.cache_origin import ORIGIN_KEY, check

    current = progress = Progress("nothing was changed")
    source = Path(source).absolute()
    vendor, given = connection.vendor, connection.settings_dict
    copy = None
    try:
        if vendor == "sqlite":
            copy = _prepare_sqlite_copy(source, Path(given["NAME"]), notes)
        else:
            copy = private_copy(source, var_dir, SOURCE_COPY)
            kind = kind_of(copy)
            if kind != vendor:
                _refuse_kind(source, kind, vendor)
            state, left_out = read_dump(vendor, copy, source)
            if left_out:
                notes.append(_left_out_line(left_out))
        lock = data_folder.lock_alone(var_dir)
        try:
            try:
                cache.get(ORIGIN_KEY)
            except Exception as exc:  # noqa: BLE001 - any failure of the backend: nothing changed yet
                raise Failed("the cache does not answer (%s): start it first, so that its entries of the replaced "
                             "database can be dropped; nothing was changed" % exc) from None
            if vendor != "sqlite":
                found = other_sessions(connection)
                if found:
                    raise Failed("the database %s is in use by %d other session%s (%s): stop every server instance "
                                 "and worker that uses it, and close other clients, then restore" % (
                                     given["NAME"], len(found), "" if len(found) == 1 else "s", "; ".join(found)))
            if vendor == "postgresql":
                _check_outside(connection, postgres_dumps.foreign_objects(connection, set()), given)
            _remove_leftovers(given["NAME"] if vendor == "sqlite" else None, var_dir, copy)
            if vendor == "sqlite":
                kept = _restore_sqlite(given, source, copy, progress)
            else:
                kept = _restore_server(connection, given, source, copy, state, var_dir, progress)
            connection.close()
            try:
                check(forget=True)
            except Exception as exc:  # noqa: BLE001 - the next start drops the entries all the same
                return ("%s restored; %s; the cache could not be emptied (%s): the next start empties it"
                        % (source, kept, exc))
        finally:
            lock.close()
    finally:
        if copy is not None:
            copy.unlink(missing_ok=True)
    return "%s restored; %s; the cache was emptied: start the server" % (source, kept)


def _restore_server(connection, given, source, copy, state, var_dir, progress):
    """PostgreSQL and MariaDB: the database dumped into the data folder, then the backup put
    in. Returns the line on what was kept."""
    from mysite.upkeep.cache_origin import new_mark, set_mark

    vendor = connection.vendor
    pending = pending_of_mariadb(connection) if vendor == "mysql" else None
    if pending is not None:
        # A restore stopped halfway: what it saved of the database before is kept.
        kept_path = pending["kept"]
        progress.said = _incomplete(pending)
    elif MIGRATIONS_TABLE in connection.introspection.table_names():
        set_mark(connection, new_mark())
        live = server_state(connection)
        connection.close()
        kept_path = dump(vendor, given, var_dir, "replaced-%s-%s" % (given["NAME"], stamp()), "restore", live)
        progress.said = "the database was not changed; the replaced database was saved in %s" % kept_path
    else:
        kept_path = ""
    kept = ("the replaced database was saved in %s" % kept_path if kept_path
            else "the database held none of the server's tables before")
    try:
        if vendor == "postgresql":
            _put_in(connection, copy, source, state, given)
            progress.said = "%s was restored; %s (scripts/restore takes it back); the next start empties the cache" % (
                source, kept)
        else:
            _restore_mariadb(given, source, copy, state, kept_path, progress)
    except Failed as exc:
        if vendor == "mysql":
            raise
        raise Failed("%s; %s%s" % (exc, kept, " (scripts/restore takes it back)" if kept_path else "")) from None
    return kept
