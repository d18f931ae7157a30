"""SQLite: backups and restores made of the server's migrations and rows, never of a file.

Neither a backup nor a restore copies a database file. Each makes a new database with the
server's own migrations, at the state its source records (mysite.upkeep.schema_state), and
copies into it the rows of the server's tables, by the table and column names the
migrations give: a backup's source is the live database, a restore's its private copy of
the backup. So nothing a source holds besides those rows (a trigger, an index, a view, a
CHECK or a default, whatever its schema's text says of an object's kind or name) reaches the
new database.

A source is opened read-only with nothing of its schema trusted (trusted_schema off: no
function runs from a view, a trigger or a default; Python's sqlite3 of this release offers
no switch for SQLite's defensive mode), and the kinds of its objects are read as SQLite
itself read them (PRAGMA table_list), so that a view, a virtual table or a hidden name is
never read as one of the server's tables.

The rows are copied by SQLite itself (INSERT ... SELECT from the source attached read-only)
in one transaction, which also reads a live database as one state while the server writes.
The new database is then checked: each value of the kind its column holds (an integer column
integers, a text column texts), then each value against its column's field as every
engine's restore reads it (mysite.upkeep.row_fits: a real date and time, a boolean 0 or 1,
a text within its length, ...), each reference to a row that is there.

    read_backup      the state and rows of a backup file, as a restore reads them
    make_database    a new database of the migrations with the rows of a source
    write_backup     a backup of the live database
    left_out         what a database holds besides the server's tables, named
    SQLite           the engine's class (mysite.upkeep.engine_base): a restore's new database
                     takes the database's name in one rename, the replaced file linked aside
                     first, whole
"""
import contextlib
import os
import re
import secrets
import sqlite3
import tempfile
from pathlib import Path
from urllib.parse import quote

from django.db import connections

from mysite.upkeep import data_folder
from mysite.upkeep.backup_files import INCOMING, SQLITE_ENDS, disk_full, read_as_backup, stamp, write_whole
from mysite.upkeep.database_tools import Failed
from mysite.upkeep.engine_base import Engine
from mysite.upkeep.marks import FileMarks, put_in_place, read_identity
from mysite.upkeep.row_fits import column_fits
from mysite.upkeep.schema_state import IDENTITY_TABLE, MARK_TABLE, MIGRATIONS_TABLE, applied_of, build, state_of

# The end of the name of an SQLite database's serving lock, beside it (SQLiteLock).
LOCK_END = ".server.lock"

# SQLite's own tables, which no server table is named like.
_SQLITE_OWN = {"sqlite_schema", "sqlite_master", "sqlite_temp_schema", "sqlite_temp_master", "sqlite_sequence",
               "sqlite_stat1", "sqlite_stat2", "sqlite_stat3", "sqlite_stat4"}
# The storage classes (typeof) each kind of the server's columns holds its values in.
_STORED = {
    ("integer",): {"AutoField", "BigAutoField", "SmallAutoField", "IntegerField", "BigIntegerField",
                   "SmallIntegerField", "PositiveIntegerField", "PositiveBigIntegerField",
                   "PositiveSmallIntegerField", "BooleanField", "DurationField"},
    ("text",): {"CharField", "TextField", "EmailField", "SlugField", "URLField", "GenericIPAddressField",
                "DateTimeField", "DateField", "TimeField", "UUIDField", "FilePathField", "FileField", "JSONField"},
    ("real",): {"FloatField"},
    ("integer", "real"): {"DecimalField"},
    ("blob",): {"BinaryField"},
}
_STORAGE = {kind: stored for stored, kinds in _STORED.items() for kind in kinds}


def _quoted(name):
    return '"%s"' % name.replace('"', '""')


def _uri(path, mode):
    return "file:%s?mode=%s" % (quote(os.path.abspath(path)), mode)


def open_read_only(path):
    """A connection to the database file ``path``, read-only, with nothing of its schema
    trusted."""
    database = sqlite3.connect(_uri(path, "ro"), uri=True, timeout=20)
    database.execute("PRAGMA trusted_schema = OFF")
    database.execute("PRAGMA query_only = ON")
    return database


def quick_check(database):
    """Failed when the database of ``database`` is damaged."""
    said = [row[0] for row in database.execute("PRAGMA quick_check(5)")]
    if said != ["ok"]:
        text = " ".join(" ".join(str(line) for line in said).split())
        raise Failed("it is damaged: %s" % (text[:160] + ("..." if len(text) > 160 else "")))


def _kinds(database, schema="main"):
    """{name: kind} of the tables and views of ``schema`` as SQLite read them (table, view,
    virtual, shadow), SQLite's own tables left out."""
    return {name: kind for held, name, kind, *_ in database.execute("PRAGMA %s.table_list" % schema)
            if held == schema and not (kind == "table" and name in _SQLITE_OWN)}


def _columns(database, table):
    """The columns of ``table``; Failed where one is generated or hidden (a value the
    source would compute, not a row's)."""
    columns = []
    for _, name, _, _, _, _, hidden in database.execute("PRAGMA main.table_xinfo(%s)" % _quoted(table)):
        if hidden:
            raise Failed("its table %s has a computed or hidden column %s" % (table, name))
        columns.append(name)
    return columns


def left_out(database, state_tables):
    """What the database holds besides the server's tables, as ["trigger t on table x",
    "view v", "table y"]: triggers as SQLite's schema names them, tables and views as
    SQLite read them."""
    triggers = database.execute("SELECT name, tbl_name FROM main.sqlite_schema WHERE lower(type) = 'trigger' "
                                "ORDER BY tbl_name, name").fetchall()
    found = ["trigger %s on table %s" % row for row in triggers]
    for name, kind in sorted(_kinds(database).items()):
        if not (kind == "table" and name in state_tables):
            found.append("%s %s" % (kind, name))
    return found


def read_source(database):
    """The State of the open source ``database`` and what it holds besides the server's
    tables; Failed ("it ...") where its rows cannot be taken: damaged, no django_migrations
    table, a state this release does not make, a server table that is not a plain table of
    the state's columns, or missing."""
    quick_check(database)
    kinds = _kinds(database)
    if kinds.get(MIGRATIONS_TABLE) != "table":
        raise Failed("it has no django_migrations table")
    state = state_of(applied_of(database.execute('SELECT app, name FROM main."django_migrations"')))
    for name in state.tables:
        if name in kinds and kinds[name] != "table":
            raise Failed("its %s is a %s, not a table" % (name, kinds[name]))
    state.fit({name: _columns(database, name) for name, kind in kinds.items()
               if kind == "table" and name in state.tables})
    return state, left_out(database, state.tables)


def read_backup(path, shown):
    """(State, [what it holds besides the server's tables]) of the SQLite backup ``path``
    (named ``shown`` in lines), read as a restore reads it; Failed where a restore would
    not take it."""
    try:
        with read_as_backup(shown), contextlib.closing(open_read_only(path)) as database:
            return read_source(database)
    except sqlite3.Error as exc:
        raise Failed("%s cannot be read as a database: %s" % (shown, " ".join(str(exc).split()))) from None


@contextlib.contextmanager
def django_connection(path):
    """A Django connection of its own to the database file ``path`` (made when missing),
    closed and forgotten after the block."""
    alias = "sqlite-%s" % secrets.token_hex(4)
    connections.settings[alias] = dict(connections["default"].settings_dict, NAME=str(path), TEST={},
                                       OPTIONS={"timeout": 20})
    try:
        yield connections[alias]
    finally:
        connections[alias].close()
        del connections[alias]
        del connections.settings[alias]


def _copy_rows(target, source, state, skip):
    """The rows of the server's tables in ``source`` copied into the empty tables of the new
    database ``target`` (those of ``skip`` left empty), with the source's AUTOINCREMENT
    counters, in one transaction; then checked."""
    with contextlib.closing(sqlite3.connect(_uri(target, "rw"), uri=True, timeout=20, isolation_level=None)) as db:
        db.execute("PRAGMA trusted_schema = OFF")
        db.execute("PRAGMA synchronous = OFF")
        db.execute("ATTACH DATABASE ? AS source", (_uri(source, "ro"),))
        held = _kinds(db, "source")
        db.execute("BEGIN")
        for table, columns in state.tables.items():
            db.execute("DELETE FROM main.%s" % _quoted(table))
            if table in skip or held.get(table) != "table":
                continue
            names = ", ".join(_quoted(column) for column in columns)
            db.execute("INSERT INTO main.%s (%s) SELECT %s FROM source.%s" % (
                _quoted(table), names, names, _quoted(table)))
        if db.execute("PRAGMA source.table_list(sqlite_sequence)").fetchone()[2:3] == ("table",):
            for name, seq in db.execute("SELECT name, seq FROM source.sqlite_sequence WHERE typeof(seq) = 'integer' "
                                        "AND typeof(name) = 'text'").fetchall():
                if name in state.tables and name not in skip:
                    db.execute("UPDATE main.sqlite_sequence SET seq = max(seq, ?) WHERE name = ?", (seq, name))
        db.execute("COMMIT")
        db.execute("DETACH DATABASE source")
        _check_values(db, state)
    with open(target, "rb") as fh:
        os.fsync(fh.fileno())


def _check_values(db, state):
    """Failed, naming the table and column, where a value is not of the kind its column
    holds, is not one its column's field takes (row_fits), or refers to a row that is not
    there."""
    _check_kinds(db, state)
    _check_fits(db, state)
    broken = db.execute("PRAGMA main.foreign_key_check").fetchone()
    if broken:
        raise Failed("a row of its table %s refers to a row of table %s that is not there" % (broken[0], broken[2]))


def _check_fits(db, state):
    """Each row of the server's tables checked against the fields of its columns, as the
    rows of every engine's backup are (row_fits.column_fits)."""
    fits = column_fits(state, connections["default"])
    for table, columns in state.tables.items():
        names = [column for column, field in columns.items() if field is not None]
        check = fits(table, names) if names else None
        if check is None:
            continue
        for row in db.execute("SELECT %s FROM main.%s" % (", ".join(_quoted(name) for name in names),
                                                           _quoted(table))):
            unfit = check(row)
            if unfit is not None:
                raise Failed("its table %s holds a row that the server's table does not take: %s" % (table, unfit))


def _check_kinds(db, state):
    """Failed, naming the table and column, where a value is not of the kind (SQLite's
    storage class) its column holds."""
    for table, columns in state.tables.items():
        checks = []
        for column, field in columns.items():
            if field is None:
                continue
            kind = field.target_field if field.is_relation else field
            stored = _STORAGE.get(kind.get_internal_type())
            if stored:
                checks.append((column, "typeof(%s) NOT IN (%s)" % (
                    _quoted(column), ", ".join("'%s'" % name for name in ("null",) + stored))))
        if not checks:
            continue
        bad = db.execute("SELECT %s FROM main.%s WHERE %s LIMIT 1" % (
            ", ".join(condition for _, condition in checks), _quoted(table),
            " OR ".join(condition for _, condition in checks))).fetchone()
        if bad:
            column = next(column for (column, _), wrong in zip(checks, bad) if wrong)
            raise Failed("its table %s holds a value in column %s that is not of the column's kind" % (table, column))


def make_database(target, source, state, skip=()):
    """A new database at ``target`` made by the server's migrations at ``state``, holding the
    rows of the server's tables of the database ``source`` (read as read_source has), but
    those of ``skip``; Failed ("its ...") where the rows do not go in."""
    with django_connection(target) as connection:
        build(connection, state)
    try:
        _copy_rows(target, source, state, set(skip))
    except sqlite3.IntegrityError as exc:
        raise Failed(_repeated(source, exc) or "its rows do not fit the server's tables: %s"
                     % " ".join(str(exc).split())) from None


def _repeated(source, exc):
    """For a row of the database ``source`` that repeats another's value of a unique key
    (SQLite's refusal ``exc`` names the key's table and columns): the part of a line that
    names the table, the key and the value; None for another refusal."""
    found = re.fullmatch(r"UNIQUE constraint failed: (.+)", str(exc))
    named = [part.split(".", 1) for part in found.group(1).split(", ")] if found else []
    if not named or any(len(part) != 2 or part[0] != named[0][0] for part in named):
        return None
    table, columns = named[0][0], [column for _, column in named]
    names = ", ".join(_quoted(column) for column in columns)
    with contextlib.closing(open_read_only(source)) as database:
        row = database.execute("SELECT %s FROM %s GROUP BY %s HAVING count(*) > 1 LIMIT 1" % (
            names, _quoted(table), names)).fetchone()
    if row is None:
        return None
    value = "-".join(str(value) for value in row)
    return "its table %s holds the value '%s' of its unique key %s twice" % (
        table, value if len(value) <= 80 else value[:80] + "...", ", ".join(columns))


def write_backup(live, path):
    """A backup of the live database ``live`` into the new file ``path``: the migrations'
    schema at the live state, the rows of the server's tables (but the database's identity's
    and its cache mark's: both stay with the database).
    Returns what the live database holds besides the server's tables, which stays out;
    Failed, in one line naming the database, where it cannot be copied (SQLite's error as it is
    where a disk is full)."""
    try:
        with contextlib.closing(open_read_only(live)) as database:
            state, others = read_source(database)
        make_database(path, live, state, skip={IDENTITY_TABLE, MARK_TABLE})
    except sqlite3.Error as exc:
        if disk_full(exc, [os.path.dirname(os.path.abspath(live)), os.path.dirname(os.path.abspath(path))]):
            raise   # said as a full disk, naming the folder on it
        raise Failed("the database %s could not be copied: %s" % (live, " ".join(str(exc).split()))) from None
    except Failed as exc:
        raise Failed("the database %s could not be copied: %s" % (live, exc)) from None
    return others


# ------------------------------------------------------------------------ restores
def _fsync_folder(folder):
    fd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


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


def _live_others(target):
    """What the live database holds besides the server's tables (kept with it)."""
    try:
        with contextlib.closing(open_read_only(target)) as database:
            return read_source(database)[1]
    except (sqlite3.Error, Failed):
        return []


def _is(path, info):
    """Whether ``path`` is the file of ``info`` (os.stat)."""
    try:
        return os.path.samestat(os.stat(path), info)
    except FileNotFoundError:
        return False


class SQLite(Engine):
    NAME, SUFFIX = "sqlite", ".sqlite3"

    def serving_lock(self, role):
        return SQLiteLock(self.connection, role)

    def __init__(self, connection):
        super().__init__(connection)
        self.file = connection.settings_dict["NAME"]
        self.marks = FileMarks(self.file)

    def described(self):
        return "the SQLite database %s" % self.file

    def read_backup(self, path, shown):
        return read_backup(path, shown)

    def backup(self, folder, notes, progress):
        def write(path):
            left = write_backup(self.file, path)
            if left:
                notes.append("left out of the backup (not the server's own): %s" % ", ".join(left))

        return write_whole(folder, "%s-%s-%s" % (self.NAME, Path(self.file).stem, stamp()), self.SUFFIX, write,
                           progress=progress)

    def identity(self):
        """The live database's identity, read without making the file where it is missing."""
        if not os.path.exists(self.file):
            return None
        try:
            with django_connection(self.file) as live:
                return read_identity(live)
        except Exception:  # noqa: BLE001 - a damaged database has none to keep: the restored one draws one
            return None

    def build(self, copy, source, state, identity, progress, dropping):
        """A new database beside the live one, made of the backup ``copy``, takes its name in
        one rename; the replaced file is linked aside first (its log folded in, or moved aside
        with it: ``dropping()`` before that). Returns the line on what was kept."""
        incoming = self._new(copy, source, state, identity)
        try:
            return self._replace(source, incoming, progress, dropping)
        finally:
            incoming.unlink(missing_ok=True)

    def _new(self, copy, source, state, identity):
        """The new database beside the live one: the migrations of ``state`` with the rows of
        the backup ``copy`` (named ``source``) and what a restore leaves in them; returns its
        path."""
        target = Path(self.file)
        fd, incoming = tempfile.mkstemp(prefix=target.name + INCOMING + "-", dir=target.parent)
        os.close(fd)
        try:
            with read_as_backup(source):
                make_database(incoming, copy, state)
            with django_connection(incoming) as connection:
                put_in_place(connection, identity, state)
            for end in SQLITE_ENDS:
                if os.path.exists(incoming + end):
                    raise Failed("%s could not be prepared: %s%s was left beside it" % (source, incoming, end))
            return Path(incoming)
        except BaseException:
            for end in ("",) + SQLITE_ENDS:
                Path(incoming + end).unlink(missing_ok=True)
            raise

    def _replace(self, source, incoming, progress, dropping):
        """The new database ``incoming`` in place of the database file in one rename. A stop
        says what is there: from the rename on, the restored database and the replaced one
        aside."""
        target = Path(self.file)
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
            progress.stop_if_asked()
            dropping()
            for path in leftovers:
                if path.exists():
                    path.rename(str(aside) + path.name[len(target.name):])
            restored = "%s was restored; %s%s%s; the next start empties the cache" % (source, kept, back, also)
            progress.stop_if_asked()
            progress.once(lambda placed=os.stat(incoming): _is(target, placed), restored)
            os.replace(incoming, target)
            _fsync_folder(target.parent)
            progress.said = restored
            return kept + also
        finally:
            # Stopped before the new database took the database's place: the link made aside is
            # the live database itself, not a replaced one.
            if aside is not None and os.path.exists(aside) and _is(target, os.stat(aside)):
                aside.unlink()


class SQLiteLock:
    """The serving lock of an SQLite database (mysite.upkeep.database_lock): the file beside
    it, its own resolved path followed by LOCK_END, whether it lies in the data folder or
    outside, so that the servers of every folder that names one database file hold one lock."""

    def __init__(self, connection, role):
        self.database = os.path.realpath(connection.settings_dict["NAME"])
        self.path = self.database + LOCK_END
        self.session = None
        self.handle = None

    def take(self, alone):
        self.close()
        self.handle = data_folder.open_lock(self.path)
        return data_folder.try_lock(self.handle, alone)

    def lost(self):
        # A file lock lasts as long as its descriptor.
        return False

    def held_alone(self):
        if not os.path.exists(self.path):
            return False
        with open(self.path, "rb") as handle:
            return not data_folder.try_lock(handle, False)

    def holders(self):
        return [("backup" if data_folder.is_backup(argv) else "", "process %s" % said)
                for said, argv in data_folder.holders(os.path.dirname(self.path), os.path.basename(self.path),
                                                      holding=True)]

    def close(self):
        if self.handle is not None:
            self.handle.close()
            self.handle = None
