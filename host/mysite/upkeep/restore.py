"""Restoring a backup that scripts/backup wrote into the configured database (scripts/restore).

The restore is the operator's last resort, so whatever stops it (a kill of its process
alone or of its group, Ctrl-C, a lost machine) leaves either the database it replaces or
the whole backup, never a part, and nothing else may use the database while it runs:

- Only a whole backup of this server goes in (mysite.upkeep.backup_files), checked before
  anything changes.
- Nothing else uses the database: the data folder's lock, which every process that serves
  from the folder holds (mysite.upkeep.data_folder), is taken alone; on PostgreSQL and MariaDB any
  other session connected to the database is refused too (another instance, a worker left
  running, an operator's client).
- What it replaces is kept: SQLite's database is linked aside under another name (with its
  write-ahead log copied in first, or moved aside with it); the other databases are dumped
  into the data folder first.
- SQLite: the copy is checked and prepared under a name of its own, then takes the
  database's name in one rename. PostgreSQL: one transaction, committed only after
  pg_restore has streamed the whole dump without error; a psql left without the end of its
  input rolls everything back. MariaDB, whose table changes commit themselves: before its
  first table is dropped a table quillo_restore_pending names the backup and the saved
  dump, and scripts/start refuses to serve past it, in one line that names the commands that
  finish or undo the restore; a further restore finishes it and removes the table.
- The cache: the database's mark (mysite.upkeep.cache_origin) is given anew before anything else
  changes and again in what is put in place, so that a start after a restore stopped at any
  point drops the cache's entries of the replaced state; the entries are dropped at the end
  too.

A further restore removes what a stopped one left (partial copies and dumps).
"""
import json
import os
import shutil
import sqlite3
import subprocess
import tempfile
from pathlib import Path

from mysite.upkeep import data_folder
from mysite.upkeep.backup import ENGINE, dump, sqlite_uri, stamp
from mysite.upkeep.backup_files import KIND, check_mariadb_dump, check_pg_dump, check_sqlite_copy, kind_of
from mysite.upkeep.database_tools import Failed, MariaDBAccess, last_line, other_sessions, pg_access, run, tool

# MariaDB: the table that says a restore is under way; the database is incomplete while it
# is there.
PENDING_TABLE = "quillo_restore_pending"
# SQLite: the file beside the database that says the same while the database's path is
# empty (a restore into a folder whose database was missing).
PENDING_SUFFIX = ".restore-pending"
INCOMING = ".restoring"

# The restore under way in this process, for the line a stop (Ctrl-C) prints.
current = None


class Progress:
    """What the restore has done so far, as the line that says it."""

    def __init__(self):
        self.said = "nothing was changed"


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


def _remove_leftovers(database, var_dir):
    """What restores and backups that were stopped left: partial copies beside an SQLite
    database, partial dumps in the data folder, option files of an earlier release."""
    if database is not None:
        for path in Path(database).parent.glob(Path(database).name + INCOMING + "*"):
            path.unlink(missing_ok=True)
    for pattern in (".replaced-*.partial", "replaced-*.partial"):
        for path in Path(var_dir).glob(pattern):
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


# ---------------------------------------------------------------------------- SQLite
def _prepare_sqlite_copy(source, target):
    """A checked copy of the backup ``source`` beside the database ``target``, with a mark of
    its own; returns its path. The backup file itself is only read."""
    from mysite.upkeep.cache_origin import MARK_TABLE, new_mark

    fd, incoming = tempfile.mkstemp(prefix=target.name + INCOMING + "-", dir=target.parent)
    try:
        with open(source, "rb") as given, os.fdopen(fd, "wb") as copy:
            shutil.copyfileobj(given, copy, 2**20)
            copy.flush()
            os.fsync(copy.fileno())
        try:
            database = sqlite3.connect(sqlite_uri(incoming, "rw"), uri=True)
            try:
                check_sqlite_copy(database, source)
                if database.execute("SELECT 1 FROM sqlite_master WHERE name = ?", (MARK_TABLE,)).fetchone():
                    with database:
                        database.execute("DELETE FROM %s" % MARK_TABLE)
                        database.execute("INSERT INTO %s (mark) VALUES (?)" % MARK_TABLE, (new_mark(),))
            finally:
                database.close()
        except sqlite3.Error as exc:
            raise Failed("%s cannot be read as a database: %s" % (source, exc)) from None
        # Whatever SQLite made beside the copy while it was open is gone with the close; the
        # copy must stand alone once it takes the database's name.
        for end in ("-wal", "-shm", "-journal"):
            if os.path.exists(incoming + end):
                raise Failed("%s could not be prepared: %s%s was left beside it" % (source, incoming, end))
        return Path(incoming)
    except BaseException:
        for end in ("", "-wal", "-shm", "-journal"):
            Path(incoming + end).unlink(missing_ok=True)
        raise


def _fold_log(target):
    """Copies the live database's write-ahead log into it and removes the log, so that the
    database file alone is whole; False when that cannot be done (a damaged database)."""
    try:
        database = sqlite3.connect(sqlite_uri(target, "rw"), uri=True, timeout=5)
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


def _restore_sqlite(given, source, progress):
    """The checked copy in place of the database file in one rename; the replaced file linked
    aside first (its log folded in, or moved aside with it). Returns the line on what was
    kept."""
    from django.db import connection

    from mysite.upkeep.cache_origin import new_mark, set_mark

    target = Path(given["NAME"])
    incoming = _prepare_sqlite_copy(source, target)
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
        _fsync_folder(target.parent)
        Path(str(target) + PENDING_SUFFIX).unlink(missing_ok=True)
        progress.said = "%s was restored; %s%s; the next start empties the cache" % (source, kept, back)
        return kept
    finally:
        incoming.unlink(missing_ok=True)


# ------------------------------------------------------------------------ PostgreSQL
def _restore_postgresql(given, source, kept, progress):
    """The dump in place of every table of the database's schema, in one transaction that is
    committed only once pg_restore has streamed the whole dump: a failure anywhere, a broken
    dump, or this process stopped at any point (psql then reaches the end of its input with
    the transaction open) changes nothing."""
    from mysite.upkeep.cache_origin import MARK_TABLE, new_mark

    args, env = pg_access(given, "restore")
    env = dict(os.environ, **env)
    with tempfile.TemporaryFile() as restore_errors, tempfile.TemporaryFile() as psql_errors:
        psql = subprocess.Popen([tool("psql", "postgresql-client"), *args, "-X", "-q", "-v", "ON_ERROR_STOP=1",
                                 "-d", given["NAME"], "-f", "-"],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=psql_errors, env=env)
        restore = subprocess.Popen([tool("pg_restore", "postgresql-client"), "--no-owner", "--no-privileges",
                                    "-f", "-", str(source)], stdout=subprocess.PIPE, stderr=restore_errors, env=env)
        try:
            # The tables of the schema go first, so that the database ends as the dump holds
            # it (tables of a newer migration included); the dump then makes its own.
            psql.stdin.write(b"BEGIN;\n"
                             b"DO $$ DECLARE t record; BEGIN FOR t IN SELECT tablename FROM pg_tables "
                             b"WHERE schemaname = current_schema() LOOP "
                             b"EXECUTE format('DROP TABLE IF EXISTS %I CASCADE', t.tablename); END LOOP; END $$;\n")
            shutil.copyfileobj(restore.stdout, psql.stdin, 2**20)
        except BrokenPipeError:
            pass  # psql stopped at an error, which it names
        finally:
            restore.stdout.close()
        restored = restore.wait() == 0
        try:
            if restored:
                # The dump set its own search path for the session: the mark is found by the
                # connection's own, where the dump made its tables.
                psql.stdin.write(("RESET search_path;\n"
                                  "DO $$ BEGIN IF to_regclass('%s') IS NOT NULL THEN "
                                  "DELETE FROM %s; INSERT INTO %s (mark) VALUES ('%s'); END IF; END $$;\n"
                                  "COMMIT;\n" % (MARK_TABLE, MARK_TABLE, MARK_TABLE, new_mark())).encode())
            psql.stdin.close()
        except BrokenPipeError:
            pass
        if not restored:
            # psql reaches the end of its input inside the transaction: nothing is committed.
            psql.wait()
            if psql.returncode != 0:
                raise Failed("psql failed: %s" % last_line(psql_errors, psql.returncode))
            raise Failed("pg_restore failed: %s" % last_line(restore_errors, restore.returncode))
        if psql.wait() != 0:
            raise Failed("psql failed: %s" % last_line(psql_errors, psql.returncode))
    progress.said = "%s was restored; %s (scripts/restore takes it back); the next start empties the cache" % (
        source, kept)


# --------------------------------------------------------------------------- MariaDB
def _restore_mariadb(given, source, kept, progress):
    """A mark that the database is incomplete, every other table dropped, the dump read in by
    the client in sandbox mode without local files, a new mark; then the first mark goes."""
    from django.db import connection

    from mysite.upkeep.cache_origin import new_mark, set_mark

    with connection.cursor() as cursor:
        cursor.execute("CREATE TABLE IF NOT EXISTS %s (file TEXT NOT NULL, kept TEXT NOT NULL)" % PENDING_TABLE)
        cursor.execute("DELETE FROM %s" % PENDING_TABLE)
        cursor.execute("INSERT INTO %s (file, kept) VALUES (%%s, %%s)" % PENDING_TABLE, [str(source), str(kept)])
    progress.said = _incomplete({"file": str(source), "kept": str(kept)})
    tables = [name for name in connection.introspection.table_names() if name != PENDING_TABLE]
    if tables:
        with connection.cursor() as cursor:
            cursor.execute("SET FOREIGN_KEY_CHECKS=0")
            cursor.execute("DROP TABLE %s" % ", ".join("`%s`" % name.replace("`", "``") for name in tables))
            cursor.execute("SET FOREIGN_KEY_CHECKS=1")
    connection.close()
    with MariaDBAccess(given) as access, open(source, "rb") as dump_file:
        run([tool("mariadb", "mariadb-client"), *access.args, "--sandbox", "--local-infile=0", "--batch",
             given["NAME"]], stdin=dump_file, stdout=subprocess.DEVNULL, pass_fds=access.fds)
    set_mark(connection, new_mark())
    with connection.cursor() as cursor:
        cursor.execute("DROP TABLE %s" % PENDING_TABLE)
    connection.close()
    progress.said = ("%s was restored; the replaced database was saved in %s (scripts/restore takes it back); the "
                     "next start empties the cache" % (source, kept))


# ----------------------------------------------------------------------------- restore
def _check_file(source, vendor):
    if not source.is_file():
        raise Failed("%s is not a file: give the path of a backup scripts/backup wrote" % source)
    kind = kind_of(source)
    if kind is None:
        raise Failed("%s is not a backup of this server (an SQLite database, a PostgreSQL custom dump or a "
                     "MariaDB dump)" % source)
    if kind != vendor:
        raise Failed("%s is %s, but the configured database is DB_ENGINE=%s: restore it into a database of "
                     "its own kind (DB_ENGINE=%s)" % (source, KIND[kind], ENGINE[vendor], ENGINE[kind]))
    if vendor == "postgresql":
        check_pg_dump(source)
    elif vendor == "mysql":
        check_mariadb_dump(source)


def restore(source, var_dir):
    """Restores the backup ``source`` into the configured database; returns the line that
    says so and what was kept of the replaced one."""
    global current
    from django.core.cache import cache
    from django.db import connection

    from mysite.upkeep.cache_origin import ORIGIN_KEY, check, new_mark, set_mark

    current = progress = Progress()
    source = Path(source).absolute()
    vendor, given = connection.vendor, connection.settings_dict
    _check_file(source, vendor)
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
                raise Failed("the database %s is in use by %d other session%s (%s): stop every server instance and "
                             "worker that uses it, and close other clients, then restore" % (
                                 given["NAME"], len(found), "" if len(found) == 1 else "s", "; ".join(found)))
        _remove_leftovers(given["NAME"] if vendor == "sqlite" else None, var_dir)
        if vendor == "sqlite":
            kept = _restore_sqlite(given, source, progress)
        else:
            pending = pending_of_mariadb(connection) if vendor == "mysql" else None
            if pending is not None and pending["kept"]:
                # A restore stopped halfway: what it saved of the database before is kept.
                kept_path = pending["kept"]
                progress.said = _incomplete(pending)
            else:
                set_mark(connection, new_mark())
                connection.close()
                kept_path = dump(vendor, given, var_dir, "replaced-%s-%s" % (given["NAME"], stamp()), "restore")
            kept = "the replaced database was saved in %s" % kept_path
            if pending is None:
                progress.said = "the database was not changed; %s" % kept
            try:
                if vendor == "postgresql":
                    _restore_postgresql(given, source, kept, progress)
                else:
                    _restore_mariadb(given, source, kept_path, progress)
            except Failed as exc:
                if vendor == "mysql" and progress.said.startswith("the database is incomplete"):
                    raise Failed("%s; %s" % (exc, progress.said)) from None
                raise Failed("%s; %s (scripts/restore takes it back)" % (exc, kept)) from None
        connection.close()
        try:
            check(folder=data_folder.folder_id(var_dir), forget=True)
        except Exception as exc:  # noqa: BLE001 - the next start drops the entries all the same
            return ("%s restored; %s; the cache could not be emptied (%s): the next start empties it"
                    % (source, kept, exc))
    finally:
        lock.close()
    return "%s restored; %s; the cache was emptied: start the server" % (source, kept)
