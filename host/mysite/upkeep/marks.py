"""Every mark a database carries, the states they make, and the only code that changes them.

- A restore's mark, while its rebuild may have dropped what the database held: SQLite keeps
  it in a file beside the database (db.sqlite3.restore-pending) while the database's path is
  empty, written whole before it takes its name; MariaDB, whose table changes commit
  themselves, in the table quillo_restore_pending with its one row; a PostgreSQL restore is
  one transaction and needs none. Each engine's class gives its store (``marks``).
- A start's mark (MariaDB, the same table, of kind MIGRATE): while a start migrates a
  database whose changes of tables commit themselves, naming the migration under way.
- The cache's mark (quillo_database_mark, one row): the state of the database that the
  cache's origin names (mysite.upkeep.cache_origin), so that a start drops the cache's
  entries once the state changed.
- What a restore leaves in the rows it puts in place, and a start in those of the copy it
  puts back (other servers of the database may have stored rows after it was saved): the
  database's identity (which the cache's keys are made of) kept, a new cache mark, and every
  terminal untold (its next served handshake tells it the stamps put in place before an
  upload moves them, so that it sends again what came after them).

A restore's or start's mark names the backup being restored (``file``), the copy of the
database saved before anything changed (``kept``: recorded before it is written, so that no
copy is left unnamed), the file of what the database held besides the server's tables
(``others``), the database's identity, which no backup carries, and for a start the migration
under way. The states it makes, and what each step does in each:

  state    what it records              start                       restore                       backup
  (none)   -                            serves; where MariaDB has   marks INTACT, saves, marks    copies
                                        migrations to apply, marks  DROPPED, rebuilds
                                        BETWEEN and saves first
  INTACT   a restore's, made before it  once it holds the lock,     as with none                  copies
           saved: nothing dropped yet   removes it in one line
                                        naming its copy; serves
  DROPPED  a restore's rebuild under    refuses in one line naming  keeps the copy; where it is   refuses
           way (or one that failed)     the backup that finishes    gone saves nothing (the
                                        and the copy                database is half-built)
  BETWEEN  a start's, between two       saves anew where the copy   keeps the copy; saves anew    refuses
           migrations                   is gone; applies the rest   where it is gone
  WITHIN   a start's, a migration cut   puts the copy back, its     keeps the copy; where it is   refuses
           halfway (to a start, one     rows as a restore leaves    gone saves nothing
           the database records as      them (drops the tables of
           applied is BETWEEN)          a new database), migrates;
                                        where the copy is gone
                                        refuses

(SQLite marks only a path its restore leaves empty, DROPPED; PostgreSQL marks nothing.) A
copy is saved anew over a mark only where the mark records that nothing was dropped
(INTACT, BETWEEN). A restore that fails once something was dropped for good (MariaDB's
rebuild) puts its copy back, and then removes the mark; with no copy to put back it leaves
the mark it found (or, where it found none, one that names no backup). A restore that fails
before anything changed for good (SQLite's and PostgreSQL's always), or that is refused,
leaves every mark as it found it. The cache's mark changes only in what a restore puts in
place or a start puts back, and where a start drops the cache's entries: a backup's copy
carries none (so that a copy put back by hand is told apart from the live database, which the
backup leaves as it is), and a copy a restore or start saved carries the one it had, which
goes back with it where a failed restore puts it back (nothing was written after it: the
restore held the database alone), rows and all.

A mark is never read as naming what it does not: a MariaDB mark without its row (left by an
earlier release's restore stopped between making the table and writing the row) is INTACT,
with the copy of the database that restore saved named where the data folder holds one; a
mark of an earlier release (its row without the later columns) reads those as empty, and so
as DROPPED. And no line names as the way back a copy that is not there any more.
"""
import contextlib
import json
import os
import secrets
import tempfile
from pathlib import Path

from django.db import transaction

from mysite.upkeep.database_tools import Failed
from mysite.upkeep.schema_state import (IDENTITY_TABLE, MARK_TABLE, applied_in, holds_server_tables, live_state,
                                        server_tables, to_apply)

PENDING_TABLE = "quillo_restore_pending"
PENDING_SUFFIX = ".restore-pending"
# The end of the name of the file a restore keeps what the database held besides the
# server's tables in, beside the saved copy of the database.
OTHERS = "-others"
# What a mark was made by: a restore, or a start that migrates the database.
RESTORE, MIGRATE = "restore", "migrate"
# The states a mark makes (the table above).
INTACT, DROPPED, BETWEEN, WITHIN = "intact", "dropped", "between", "within"
# The MariaDB mark's columns (all texts), in the order its row is written.
COLUMNS = ("file", "kept", "others", "identity", "kind", "migration", "intact")
# The column of a terminal's row that says its stamps were not told since they were put in
# place (0), and its table.
TERMINALS, UNTOLD = "quillo_terminal", "stamps_untold"


class Pending:
    """A restore's or start's mark: ``file``, the backup it restores ("" where it cannot
    finish it), ``kept``, the saved copy of the database ("" where there was none),
    ``others``, the file of what the database held besides the server's tables ("" where it
    held nothing else), the database's ``identity`` ("" where it had none), its ``kind``
    (RESTORE or MIGRATE), for a start's the ``migration`` under way ("app.name", "" between
    two), and for a restore's whether nothing was dropped yet (``intact``, "yes")."""

    def __init__(self, file="", kept="", others="", identity="", kind=RESTORE, migration="", intact=""):
        self.file, self.kept, self.others, self.identity = file, kept, others, identity
        self.kind, self.migration, self.intact = kind, migration, intact

    @property
    def state(self):
        if self.kind == MIGRATE:
            return WITHIN if self.migration else BETWEEN
        return INTACT if self.intact else DROPPED

    def row(self):
        return [str(getattr(self, column) or "") for column in COLUMNS]

    def but(self, **values):
        """This mark with ``values`` changed."""
        return Pending(**dict(zip(COLUMNS, self.row()), **values))


def there(path):
    """Whether the file ``path`` a mark names is there ("" never is)."""
    return bool(path) and os.path.isfile(path)


class Saved:
    """What was saved of the database before anything changed: ``kept``, the copy of the
    server's tables ("" where it held none), ``others``, the file of what it held besides
    them ("" where it held nothing else), and ``held``, what that is, for a line ("" where
    not known). Until they are written, the names they are to have (``state``: the state of
    the tables to save)."""

    def __init__(self, kept="", others="", held="", state=None):
        self.kept, self.others, self.held, self.state = kept, others, held, state

    def line(self, back=False, replaced=True):
        """The line on what was kept; with ``back``, the way back beside the copy it is
        about; not ``replaced``, as a copy of a database that was not changed."""
        if self.kept:
            said = "%s was saved in %s%s" % ("the replaced database" if replaced else "a copy of it", self.kept,
                                             " (scripts/restore takes it back)" if back else "")
        else:
            said = "the database held none of the server's tables before" if replaced else (
                "it held none of the server's tables")
        if self.others:
            said += "; what it held besides them%s was saved in %s" % (
                " (%s)" % self.held if self.held else "", self.others)
        return said


# ------------------------------------------------------------------------ stores
class NoMarks:
    """Where a restore is one transaction, and so is each migration (PostgreSQL): no mark."""

    def read(self, var_dir=None):
        return None

    def write(self, pending):
        """Nothing; False: no mark says it."""
        return False


class FileMarks:
    """SQLite's: a file beside the database while its path is empty and what was beside it
    (the log a database moved away by hand left) is moved aside, written whole before it
    takes its name. A restore puts its database in place with one rename: a path that holds
    a database needs no mark."""

    def __init__(self, database):
        self.database = Path(database)
        self.path = Path(str(database) + PENDING_SUFFIX)

    def read(self, var_dir=None):
        """The restore the database's empty path waits for, or None."""
        if self.database.exists():
            return None
        try:
            with open(self.path, encoding="utf-8") as fh:
                said = json.load(fh)
        except FileNotFoundError:
            return None
        except (OSError, ValueError):
            said = {}
        said = said if isinstance(said, dict) else {}
        return Pending(str(said.get("file") or ""), str(said.get("kept") or ""))

    def write(self, pending):
        """The mark that the empty path of the database waits for the restore ``pending``
        (DROPPED), where a log is beside it or a mark says so already; where the path holds
        a database, and for another state or None, none. Returns whether there is one."""
        if pending is None or pending.state != DROPPED or self.database.exists():
            self.path.unlink(missing_ok=True)
            return False
        if not any(os.path.exists(str(self.database) + end) for end in ("-wal", "-shm", PENDING_SUFFIX)):
            return False
        fd, partial = tempfile.mkstemp(prefix=self.path.name + "-", dir=self.path.parent)
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as fh:
                json.dump({"file": str(pending.file), "kept": ""}, fh)
                fh.flush()
                os.fsync(fh.fileno())
            os.rename(partial, self.path)
        except BaseException:
            Path(partial).unlink(missing_ok=True)
            raise
        return True


class TableMarks:
    """MariaDB's: the table quillo_restore_pending, made with its one row in one statement,
    its row replaced in one transaction."""

    def __init__(self, connection):
        self.connection = connection

    def read(self, var_dir=None):
        """The database's mark, or None. A mark without its row names the newest saved copy
        of the database in ``var_dir``, where there is one."""
        connection = self.connection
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
        return Pending(kept=str(saved[-1]) if saved else "", intact="yes")

    def write(self, pending):
        """The database marked as ``pending`` says (None: the mark removed): where it has no
        mark, the table and its row in one statement; where it has one, its row replaced in
        one transaction, the columns a mark of an earlier release lacks added first. Returns
        whether there is a mark."""
        with self.connection.cursor() as cursor:
            if pending is None:
                cursor.execute("DROP TABLE IF EXISTS %s" % PENDING_TABLE)
                return False
            row = pending.row()
            if PENDING_TABLE not in self.connection.introspection.table_names():
                cursor.execute("CREATE TABLE %s (%s) SELECT %s" % (
                    PENDING_TABLE, ", ".join("%s TEXT NOT NULL" % column for column in COLUMNS),
                    ", ".join("%%s AS %s" % column for column in COLUMNS)), row)
                return True
            cursor.execute("ALTER TABLE %s %s" % (PENDING_TABLE, ", ".join(
                "ADD COLUMN IF NOT EXISTS %s TEXT NOT NULL DEFAULT ''" % column for column in COLUMNS)))
            with transaction.atomic(using=self.connection.alias):
                cursor.execute("DELETE FROM %s" % PENDING_TABLE)
                cursor.execute("INSERT INTO %s (%s) VALUES (%s)" % (
                    PENDING_TABLE, ", ".join(COLUMNS), ", ".join(["%s"] * len(COLUMNS))), row)
        return True

    def update(self, **values):
        """Sets the columns ``values`` of the database's mark."""
        with self.connection.cursor() as cursor:
            cursor.execute("UPDATE %s SET %s" % (PENDING_TABLE, ", ".join("%s = %%s" % column for column in values)),
                           [str(value) for value in values.values()])


# ------------------------------------------------------------- the cache's mark, rows
def new_mark():
    return secrets.token_hex(16)


def new_identity():
    """A new database's identity: random, so that no two databases share one."""
    return secrets.token_hex(16)


def _read_row(connection, table, column):
    """``column`` of the one row of ``table``; None where the table is missing (not migrated
    yet) or empty."""
    if table not in connection.introspection.table_names():
        return None
    with connection.cursor() as cursor:
        cursor.execute("SELECT %s FROM %s ORDER BY id" % (column, table))
        row = cursor.fetchone()
    return row[0] if row else None


def _write_row(connection, table, column, value):
    """Sets ``column`` of the one row of ``table`` to ``value``, the row made where the table
    is empty (nothing where it is missing)."""
    if table not in connection.introspection.table_names():
        return
    with connection.cursor() as cursor:
        cursor.execute("UPDATE %s SET %s = %%s" % (table, column), [value])
        if cursor.rowcount == 0:
            cursor.execute("INSERT INTO %s (%s) VALUES (%%s)" % (table, column), [value])


def read_mark(connection):
    """The database's cache mark; None where it has none (not migrated yet, or a backup's
    copy put back by hand)."""
    return _read_row(connection, MARK_TABLE, "mark")


def set_mark(connection, mark):
    """Gives the database the cache mark ``mark`` (nothing where it has no mark table)."""
    _write_row(connection, MARK_TABLE, "mark", mark)


def renew_mark(connection):
    """The database's cache mark given anew, where it has a mark table: a start that dropped
    the cache's entries, so that a copy of the state served until now, put back by hand
    later, is told apart from it."""
    set_mark(connection, new_mark())


def read_identity(connection):
    """The database's identity; None where it has no identity table (not migrated yet) or
    the table is empty."""
    return _read_row(connection, IDENTITY_TABLE, "identity")


def set_identity(connection, identity):
    """Gives the database the identity ``identity`` (nothing where it has no identity table)."""
    _write_row(connection, IDENTITY_TABLE, "identity", identity)


def put_in_place(connection, identity, state):
    """What a restore leaves in the rows of the backup of ``state`` it put in place: the
    database's ``identity`` (a new one where it had none), a new cache mark, and every
    terminal untold, where the state has that column."""
    set_identity(connection, identity or new_identity())
    set_mark(connection, new_mark())
    if UNTOLD in state.tables.get(TERMINALS, {}):
        with connection.cursor() as cursor:
            cursor.execute("UPDATE %s SET %s = 0" % (TERMINALS, UNTOLD))


# ------------------------------------------------------------------ the restore's
def _copy_of(engine, found):
    """The copy a stopped restore or start saved, as it names it, where it is there and reads
    as a restore reads it; else None."""
    try:
        engine.read_backup(Path(found.kept), Path(found.kept))
    except (OSError, Failed):
        return None
    return Saved(found.kept, found.others if there(found.others) else "")


def _saved(engine, found, before, var_dir, progress):
    """The copy of the database that a restore or start saves before anything changes, its
    names recorded first in the mark ``before`` (a restore's INTACT, or a start's BETWEEN)
    where the engine keeps marks; a failure leaves the mark ``found``. None where the engine
    saves nothing before (SQLite keeps the replaced file at the rename that replaces it)."""
    saved = engine.to_save(var_dir)
    if saved is None:
        return None
    names = (saved.kept, saved.others)
    with progress.one_step():
        engine.marks.write(before.but(kept=saved.kept, others=saved.others))
    try:
        engine.save(saved, progress)
    except Exception:
        with progress.one_step():
            engine.marks.write(found)
        raise
    if (saved.kept, saved.others) != names:
        engine.marks.write(before.but(kept=saved.kept, others=saved.others))
    return saved


def _unsaved(found):
    """What was kept of a database that a stopped restore or start left incomplete, where its
    copy is gone (or it had none), for a line."""
    if found.kind == MIGRATE and not found.kept:
        return "the database held none of the server's tables before"
    return "the database was left incomplete by a %s, and nothing of it was saved" % (
        "start stopped while migrating" if found.kind == MIGRATE
        else "restore that did not finish" if found.file else "restore that failed")


def restore(engine, copy, source, state, var_dir, progress):
    """The backup ``copy`` (named ``source``) of ``state`` put in place of what the database
    holds, each mark changed as the table above has it; returns the line on what was kept.
    The saved copy that may go back is there and read before anything is dropped, and held
    open until the end."""
    store = engine.marks
    found = store.read(var_dir)
    identity = (found.identity if found is not None else "") or engine.identity() or ""
    # What a stopped restore or start saved goes back, and else the database as it is where
    # nothing of it was dropped yet.
    saved = _copy_of(engine, found) if found is not None and found.state != INTACT and found.kept else None
    unsaved = None
    if saved is None and (found is None or found.state in (INTACT, BETWEEN)):
        before = found if found is not None and found.state == BETWEEN else Pending(str(source), intact="yes")
        saved = _saved(engine, found, before.but(identity=identity), var_dir, progress)
    elif saved is None:
        unsaved = _unsaved(found)
    others = saved.others if saved else found.others if found is not None and there(found.others) else ""
    pending = Pending(str(source), saved.kept if saved else "", others, identity)
    dropped = []

    def dropping():
        # Just before the first thing of the database is dropped: the mark says so (DROPPED),
        # naming what finishes the restore and what undoes it.
        with progress.one_step():
            dropped.append(True)
            if store.write(pending):
                progress.said = incomplete_line(pending)

    with held_copy(saved.kept) if saved and saved.kept else contextlib.nullcontext() as held:
        try:
            kept = engine.build(copy, source, state, identity, progress, dropping)
        except Failed as exc:
            failed(engine, found, pending, saved, held, exc, progress, bool(dropped))
        with progress.one_step():
            store.write(None)
            if kept is None:
                kept, back = (unsaved, unsaved) if unsaved else (saved.line(), saved.line(back=True))
                progress.said = "%s was restored; %s; the next start empties the cache" % (source, back)
    return kept


def failed(engine, found, pending, saved, held, exc, progress, dropped):
    """A restore whose backup failed to go in (``exc``): where its engine changed the
    database as it went and anything was ``dropped``, the saved copy put back and the mark
    removed, or without one the mark it found left (where it found none, one that names no
    backup); where nothing of the database changed, every mark as it found it. Raises the
    Failed that says it."""
    store = engine.marks
    if not (engine.PUTS_BACK and dropped):
        with progress.one_step():
            store.write(found)
        raise Failed("%s; the database was not changed; %s" % (exc, saved.line(replaced=False)) if saved
                     else exc) from None
    if saved is None or not saved.kept:
        left = found if found is not None and found.state in (DROPPED, WITHIN) else pending.but(file="")
        with progress.one_step():
            store.write(left)
            progress.said = incomplete_line(left)
        raise Failed("%s; %s" % (exc, progress.said)) from None
    with progress.one_step():
        store.write(pending.but(file=""))
        progress.said = incomplete_line(pending.but(file=""))
    try:
        engine.put_back(held, saved.kept, pending.identity)
    except Failed as again:
        # What failed to go back in is no way out either: the mark no longer names it.
        left = pending.but(file="", kept="")
        with progress.one_step():
            store.write(left)
            progress.said = incomplete_line(left)
        raise Failed("%s; the saved database %s could not be put back either (%s); %s" % (
            exc, saved.kept, again, progress.said)) from None
    with progress.one_step():
        store.write(None)
        progress.said = "%s; the saved database %s was put back%s" % (exc, saved.kept, others_line(pending))
    raise Failed(progress.said) from None


@contextlib.contextmanager
def held_copy(path):
    """The saved copy of the database at ``path``, held open for as long as the block runs:
    the path the block reads it by (/proc/self/fd/N), so that it still goes back in where
    the file was removed or renamed meanwhile."""
    with open(path, "rb") as held:
        yield Path("/proc/self/fd/%d" % held.fileno())


# -------------------------------------------------------------------- the start's
def before_migrating(engine, var_dir, progress):
    """A start with migrations to apply to a database whose changes of tables commit
    themselves: the database marked BETWEEN, with the copy of it that goes back where a
    migration is cut halfway (where it holds the server's tables), named before it is
    written; returns the mark."""
    before = Pending(kind=MIGRATE, identity=engine.identity() or "")
    saved = _saved(engine, None, before, var_dir, progress)
    return before.but(kept=saved.kept, others=saved.others)


def cut_halfway(engine, found):
    """Whether the start's mark ``found`` names a migration cut halfway: one under way that the
    database does not record as applied (a start stopped once it was recorded, before its
    mark moved on, was stopped between two)."""
    connection, migration = engine.connection, tuple(found.migration.split(".", 1))
    return found.state == WITHIN and not (holds_server_tables(connection) and migration in applied_in(connection))


def finish_start(engine, found, what, var_dir, progress):
    """What a stopped start left in ``what`` (its mark ``found``) made whole again, so that
    this start's migrations run: between two migrations, the copy saved anew where it is gone;
    within one (``cut_halfway``), the saved copy put back, its rows left as a restore leaves a
    backup's (other servers of the database may have stored rows after it was saved), or the
    server's tables dropped where the database had none before. Returns the line that says
    so; Failed, naming the way out, where the copy that goes back is gone or does not go in."""
    if not cut_halfway(engine, found):
        migration_step(engine, found, "")
        if found.kept and not there(found.kept):
            saved = _saved(engine, found, found, var_dir, progress)
            found.kept, found.others = saved.kept, saved.others
        return "a start was stopped while migrating %s, between two migrations: %s" % (
            what, "this one applies the rest" if to_apply(engine.connection) else "every migration is in")
    cut = "a start was stopped within migration %s, which it left cut halfway in %s" % (found.migration, what)
    if not found.kept:
        engine.drop_tables(server_tables())
        done = "the database had none of the server's tables before: this start makes them anew"
    else:
        if not there(found.kept):
            raise Failed("%s, and the copy saved before it migrated, %s, is not there any more: put it back there "
                         "and start again, or restore a backup with bash scripts/restore FILE" % (cut, found.kept))
        try:
            with held_copy(found.kept) as held:
                engine.put_back(held, found.kept, found.identity)
        except Failed as exc:
            raise Failed("%s, and %s, the copy saved before it migrated, could not be put back (%s): restore a "
                         "backup into it with bash scripts/restore FILE" % (cut, found.kept, exc)) from None
        put_in_place(engine.connection, found.identity, live_state(engine.connection))
        done = "%s, the copy saved before it migrated, was put back, and this start migrates it" % found.kept
    migration_step(engine, found, "")
    return "%s: %s%s" % (cut, done, others_line(found))


def migration_step(engine, pending, under_way):
    """The start's mark names the migration ``under_way`` ("" between two)."""
    engine.marks.update(migration=under_way)
    pending.migration = under_way


def migrated(engine, pending):
    """Every migration is in: the mark removed, the saved copy too, and the file of what the
    database held besides the server's tables where the database still holds that."""
    held_besides = bool(engine.others(server_tables()))
    engine.marks.write(None)
    for path, remove in ((pending.kept, True), (pending.others, held_besides)):
        if path and remove:
            Path(path).unlink(missing_ok=True)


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


def at_start(engine, what, var_dir):
    """The line that refuses a start of the database ``what`` where a restore left it
    DROPPED, else "". A start's own mark is its migrations' to finish."""
    found = engine.marks.read(var_dir)
    return unfinished_line(found, what) if found is not None and found.state == DROPPED else ""


def intact_removed(engine, what, var_dir):
    """Once a start holds the lock of the database ``what`` (a restore that took it first
    keeps its mark): a restore's INTACT mark removed, and the line that says so; else ""."""
    found = engine.marks.read(var_dir)
    if found is None or found.state != INTACT:
        return ""
    engine.marks.write(None)
    saved = " (the copy of it that restore saved is %s)" % found.kept if there(found.kept) else ""
    return ("a restore into %s was stopped before it changed anything%s: the database is whole, and the restore's "
            "mark was removed" % (what, saved))


def unfinished(engine, var_dir):
    """The mark of a restore or start that left the database unfinished (not INTACT): a
    backup refuses to copy it, and a start refused for its port names it; or None."""
    found = engine.marks.read(var_dir)
    return None if found is None or found.state == INTACT else found
