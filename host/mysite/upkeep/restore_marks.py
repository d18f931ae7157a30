"""The marks a restore leaves while the database it replaces is incomplete, and the lines that
name them (scripts/start, scripts/backup and scripts/restore read them).

- SQLite: a file beside the database (db.sqlite3.restore-pending) while the database's path
  is empty, written whole before it takes its name.
- MariaDB, whose table changes commit themselves: the table quillo_restore_pending, made
  with its one row (the backup being restored, the saved copy of the database replaced) in
  one statement, before anything of the database is dropped. A restore that fails keeps the
  mark but no longer names its backup as the way to finish (it failed once already), nor
  the saved copy where putting that back failed too.

A mark is never read as naming what it does not: a MariaDB mark without its row (left by an
earlier release's restore stopped between making the table and writing the row) was made
before anything was dropped, so the database is whole; it is read as that, with the copy of
the database that restore saved named where the data folder holds one.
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


class Pending:
    """A restore's mark: ``file``, the backup it restores ("" where it cannot finish it),
    ``kept``, the saved copy of the database it replaced ("" where there was none), and
    ``whole``, whether the restore was stopped before it changed anything."""

    def __init__(self, file="", kept="", whole=False):
        self.file, self.kept, self.whole = file, kept, whole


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
        cursor.execute("SELECT file, kept FROM %s" % PENDING_TABLE)
        row = cursor.fetchone()
    if row is not None:
        return Pending(str(row[0]), str(row[1]))
    copies = Path(var_dir).glob("replaced-%s-*.sql" % connection.settings_dict["NAME"]) if var_dir else ()
    saved = sorted((path for path in copies if not path.name.endswith(OTHERS + ".sql")),
                   key=lambda path: path.stat().st_mtime)
    return Pending(kept=str(saved[-1]) if saved else "", whole=True)


def mark_mariadb(connection, file, kept):
    """Marks the database as waiting for the restore of ``file`` (``kept`` the saved copy of
    what it replaces): the table and its row in one statement."""
    with connection.cursor() as cursor:
        cursor.execute("DROP TABLE IF EXISTS %s" % PENDING_TABLE)
        cursor.execute("CREATE TABLE %s (file TEXT NOT NULL, kept TEXT NOT NULL) SELECT %%s AS file, %%s AS kept"
                       % PENDING_TABLE, [str(file), str(kept)])


def failed_mariadb(connection, put_back=False):
    """The restore marked failed: its backup is no longer the way to finish it; nor, where
    the saved copy of the database failed to go back in too (``put_back``), that copy."""
    with connection.cursor() as cursor:
        cursor.execute("UPDATE %s SET file = ''%s" % (PENDING_TABLE, ", kept = ''" if put_back else ""))


def lift_mariadb(connection):
    with connection.cursor() as cursor:
        cursor.execute("DROP TABLE IF EXISTS %s" % PENDING_TABLE)


# ----------------------------------------------------------------------------- lines
def way_out(pending):
    """What finishes or undoes the restore ``pending``."""
    ways = []
    if pending.file:
        ways.append("finish it with bash scripts/restore %s" % pending.file)
    if pending.kept:
        ways.append("go back with bash scripts/restore %s" % pending.kept)
    if not ways:
        return "restore a backup into it with bash scripts/restore FILE"
    return ", or ".join(ways)


def unfinished_line(pending, what):
    """The line of a start or backup that finds a restore unfinished in ``what`` (the
    database)."""
    if pending.file:
        return "a restore of %s into %s did not finish and left it incomplete: %s" % (
            pending.file, what, way_out(pending))
    return "a restore into %s failed and left it incomplete: %s" % (what, way_out(pending))


def incomplete_line(pending):
    """What a restore stopped while the database is incomplete says."""
    return ("the database is incomplete, and the server does not start on it until a restore finishes: %s"
            % way_out(pending))


def whole_line(pending, what):
    """The line for a mark a restore left before it changed anything (now removed)."""
    saved = " (the copy of it that restore saved is %s)" % pending.kept if pending.kept else ""
    return ("a restore into %s was stopped before it changed anything%s: the database is whole, and the restore's "
            "mark was removed" % (what, saved))
