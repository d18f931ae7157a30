"""The marks a restore leaves while the database it replaces is incomplete, and the lines that
name them (scripts/start, scripts/backup and scripts/restore read them).

- SQLite: a file beside the database (db.sqlite3.restore-pending) while the database's path
  is empty, written whole before it takes its name.
- MariaDB, whose table changes commit themselves: the table quillo_restore_pending, made
  with its one row in one statement before anything of the database is dropped, its row
  changed later in one transaction. The row names the backup being restored, the saved
  copy of the database replaced, the file of what it held besides the server's tables, and
  the database's identity, which no backup carries and every put-back keeps. A restore that
  fails keeps the mark but no longer names its backup as the way to finish (it failed once
  already), nor the saved copy where putting that back failed too. A start that migrates the
  database marks it the same way (mysite.upkeep.start_migrations), its row naming the
  migration under way, so that the next start knows whether a migration was cut halfway.

A mark is never read as naming what it does not: a MariaDB mark without its row (left by an
earlier release's restore stopped between making the table and writing the row) was made
before anything was dropped, so the database is whole; it is read as that, with the copy of
the database that restore saved named where the data folder holds one. A mark of an earlier
release (its row without the later columns) reads those as empty. And no line names as the
way back a saved copy that is not there any more.
"""
import json
import os
import tempfile
from pathlib import Path

PENDING_TABLE = "quillo_restore_pending"
PENDING_SUFFIX = ".restore-pending"
# The end of the name of the file a restore keeps what the database held besides the
# server's tables in, beside the saved copy of the database.
OTHERS = "-others"
# What a MariaDB mark was made by: a restore, or a start that migrates the database.
RESTORE, MIGRATE = "restore", "migrate"
# The MariaDB mark's columns (all texts), in the order its row is written.
COLUMNS = ("file", "kept", "others", "identity", "kind", "migration")


class Pending:
    """A restore's mark: ``file``, the backup it restores ("" where it cannot finish it),
    ``kept``, the saved copy of the database it replaced ("" where there was none), and
    ``whole``, whether the restore was stopped before it changed anything. A MariaDB mark
    names too ``others``, the file of what the database held besides the server's tables
    ("" where it held nothing else), the database's ``identity`` ("" where it had none),
    its ``kind`` (RESTORE or MIGRATE) and, for a start's, the ``migration`` under way ("app
    name", "" between two)."""

    def __init__(self, file="", kept="", whole=False, others="", identity="", kind=RESTORE, migration=""):
        self.file, self.kept, self.whole = file, kept, whole
        self.others, self.identity, self.kind, self.migration = others, identity, kind, migration

    def row(self):
        return [str(getattr(self, column) or "") for column in COLUMNS]


def there(path):
    """Whether the file ``path`` a mark names is there ("" never is)."""
    return bool(path) and os.path.isfile(path)


# ---------------------------------------------------------------------------- SQLite
def _sqlite_mark(database):
    return Path(str(database) + PENDING_SUFFIX)


def of_sqlite(database):
    """The restore an SQLite database's path waits for, or None."""
    path = _sqlite_mark(database)
    try:
        with open(path, encoding="utf-8") as fh:
            said = json.load(fh)
    except FileNotFoundError:
        return None
    except (OSError, ValueError):
        said = {}
    said = said if isinstance(said, dict) else {}
    return Pending(str(said.get("file") or ""), str(said.get("kept") or ""))


def mark_sqlite(database, file):
    """The mark that the path of ``database`` waits for the restore of ``file``."""
    path = _sqlite_mark(database)
    fd, partial = tempfile.mkstemp(prefix=path.name + "-", dir=path.parent)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as fh:
            json.dump({"file": str(file), "kept": ""}, fh)
            fh.flush()
            os.fsync(fh.fileno())
        os.rename(partial, path)
    except BaseException:
        Path(partial).unlink(missing_ok=True)
        raise


def lift_sqlite(database):
    _sqlite_mark(database).unlink(missing_ok=True)


# --------------------------------------------------------------------------- MariaDB
def of_mariadb(connection, var_dir=None):
    """The restore a MariaDB database waits for, or None. A mark without its row names the
    newest saved copy of the database in ``var_dir``, where there is one."""
    if PENDING_TABLE not in connection.introspection.table_names():
        return None
    with connection.cursor() as cursor:
        cursor.execute("SELECT * FROM %s" % PENDING_TABLE)
        names = [column[0] for column in cursor.description]
        row = cursor.fetchone()
    if row is not None:
        said = dict(zip(names, row))
        return Pending(**{column: str(said.get(column) or "") for column in COLUMNS if column in said})
    copies = Path(var_dir).glob("replaced-%s-*.sql" % connection.settings_dict["NAME"]) if var_dir else ()
    saved = sorted((path for path in copies if not path.name.endswith(OTHERS + ".sql")),
                   key=lambda path: path.stat().st_mtime)
    return Pending(kept=str(saved[-1]) if saved else "", whole=True)


def mark_mariadb(connection, pending):
    """Marks the database as waiting for what ``pending`` names: where it has no mark, the
    table and its row in one statement; where it has one (a stopped restore's, or one without
    its row), its row replaced in one transaction, the columns a mark of an earlier release
    lacks added first."""
    from django.db import transaction

    row = pending.row()
    with connection.cursor() as cursor:
        if PENDING_TABLE not in connection.introspection.table_names():
            cursor.execute("CREATE TABLE %s (%s) SELECT %s" % (
                PENDING_TABLE, ", ".join("%s TEXT NOT NULL" % column for column in COLUMNS),
                ", ".join("%%s AS %s" % column for column in COLUMNS)), row)
            return
        cursor.execute("ALTER TABLE %s %s" % (PENDING_TABLE, ", ".join(
            "ADD COLUMN IF NOT EXISTS %s TEXT NOT NULL DEFAULT ''" % column for column in COLUMNS)))
        with transaction.atomic(using=connection.alias):
            cursor.execute("DELETE FROM %s" % PENDING_TABLE)
            cursor.execute("INSERT INTO %s (%s) VALUES (%s)" % (
                PENDING_TABLE, ", ".join(COLUMNS), ", ".join(["%s"] * len(COLUMNS))), row)


def update_mariadb(connection, **values):
    """Sets the columns ``values`` of the database's mark."""
    with connection.cursor() as cursor:
        cursor.execute("UPDATE %s SET %s" % (PENDING_TABLE, ", ".join("%s = %%s" % column for column in values)),
                       [str(value) for value in values.values()])


def failed_mariadb(connection, put_back=False):
    """The restore marked failed: its backup is no longer the way to finish it; nor, where
    the saved copy of the database failed to go back in too (``put_back``), that copy."""
    update_mariadb(connection, file="", **({"kept": ""} if put_back else {}))


def lift_mariadb(connection):
    with connection.cursor() as cursor:
        cursor.execute("DROP TABLE IF EXISTS %s" % PENDING_TABLE)


# ----------------------------------------------------------------------------- lines
def way_out(pending):
    """What finishes or undoes the restore ``pending``: the saved copy only where it is
    there."""
    ways = []
    if pending.kind == MIGRATE:
        going_on = next_start(pending)
        if going_on:
            ways.append("start the server again (bash scripts/start), which %s" % going_on)
    elif pending.file:
        ways.append("finish it with bash scripts/restore %s" % pending.file)
    if there(pending.kept):
        ways.append("go back with bash scripts/restore %s" % pending.kept)
    if not ways:
        return "restore a backup into it with bash scripts/restore FILE"
    return ", or ".join(ways)


def next_start(pending):
    """What the next start does with the database a start left marked ``pending``; None
    where it cannot go on (the copy saved before it migrated is gone)."""
    if not pending.migration:
        return "applies the migrations left"
    if not pending.kept:
        return "makes the server's tables anew"
    if there(pending.kept):
        return "puts back %s, the copy saved before it migrated, and migrates that" % pending.kept
    return None


def others_line(pending):
    """The part of a line that names the file of what the database held besides the
    server's tables, where the mark names one that is there."""
    if not there(pending.others):
        return ""
    return "; what the database held besides the server's tables was saved in %s" % pending.others


def unfinished_line(pending, what):
    """The line of a start or backup that finds a restore unfinished in ``what`` (the
    database)."""
    if pending.kind == MIGRATE:
        if not pending.migration:
            return "a start was stopped while migrating %s, between two migrations: %s%s" % (
                what, way_out(pending), others_line(pending))
        return "a start was stopped within migration %s, which it left cut halfway in %s: %s%s" % (
            pending.migration, what, way_out(pending), others_line(pending))
    if pending.file:
        return "a restore of %s into %s did not finish and left it incomplete: %s%s" % (
            pending.file, what, way_out(pending), others_line(pending))
    return "a restore into %s failed and left it incomplete: %s%s" % (what, way_out(pending), others_line(pending))


def incomplete_line(pending):
    """What a restore stopped while the database is incomplete says."""
    return ("the database is incomplete, and the server does not start on it until a restore finishes: %s%s"
            % (way_out(pending), others_line(pending)))


def whole_line(pending, what):
    """The line for a mark a restore left before it changed anything (now removed)."""
    saved = " (the copy of it that restore saved is %s)" % pending.kept if pending.kept else ""
    return ("a restore into %s was stopped before it changed anything%s: the database is whole, and the restore's "
            "mark was removed" % (what, saved))
