"""MariaDB: backups of the server's tables (mariadb-dump's dump), restores that put their rows
into the tables the server's migrations make, and the catalog checks both read.

No client reads a dump in: a client has commands of its own (\\!, \\e, source, DELIMITER)
that no check of the text can keep from it. The dump is parsed as the text mariadb-dump
writes for tables, and nothing else (mysite.upkeep.mariadb_dump_text), every value checked
against the column it goes into before anything changes; the schema is built by the
server's own migrations (mysite.upkeep.schema_state), and the rows go in through the driver
with bound parameters, in bounded batches.

The database is read through its catalog: what it holds besides the server's tables is
named by a backup, dropped by a restore once kept in a file of its own, and checked once
more before a restore lifts its pending mark (mysite.upkeep.marks). The checks are
a table of (kind, query, removal command) read by mysite.upkeep.catalog; a query names the
server's tables as %(tables)s.
"""
import contextlib
import hashlib
import re
from pathlib import Path

from django.db import IntegrityError, transaction

from mysite.upkeep import catalog
from mysite.upkeep.backup_files import not_ours, read_as_backup
from mysite.upkeep.database_tools import Failed, MariaDBAccess, one_line, run, tool
from mysite.upkeep.engine_base import DatabaseServer, ServerLock, lock_holder, lock_label
from mysite.upkeep.mariadb_dump_text import DumpReader, Table
from mysite.upkeep.marks import PENDING_TABLE, TableMarks, new_identity, put_in_place, set_identity
from mysite.upkeep.row_fits import column_fits
from mysite.upkeep.schema_state import (IDENTITY_TABLE, MARK_TABLE, MIGRATIONS_TABLE, applied_of, build,
                                        holds_server_tables, live_state, state_of)

CHARACTER_SET = "utf8mb4"


def _q(column):
    """SQL that quotes the name in ``column`` as an identifier."""
    return "CONCAT('`', REPLACE(%s, '`', '``'), '`')" % column


_IN_DATABASE = "_SCHEMA = DATABASE()"

# (kind, query, removal): what the database holds besides the server's tables.
CATALOG = [
    ("trigger", "SELECT CONCAT(TRIGGER_NAME, ' on table ', EVENT_OBJECT_TABLE), %s FROM information_schema.TRIGGERS "
                "WHERE TRIGGER%s ORDER BY EVENT_OBJECT_TABLE, TRIGGER_NAME" % (_q("TRIGGER_NAME"), _IN_DATABASE),
     "DROP TRIGGER IF EXISTS {0}"),
] + [
    (kind, "SELECT TABLE_NAME, %s FROM information_schema.TABLES WHERE TABLE%s AND TABLE_TYPE IN (%s)%s ORDER BY 1"
     % (_q("TABLE_NAME"), _IN_DATABASE, types, where), "DROP %s IF EXISTS {0}" % kind.upper())
    for kind, types, where in [
        ("table", "'BASE TABLE', 'SYSTEM VERSIONED'", " AND TABLE_NAME NOT IN %(tables)s"),
        ("view", "'VIEW'", ""),
        ("sequence", "'SEQUENCE'", ""),
    ]
] + [
    (kind, "SELECT ROUTINE_NAME, %s FROM information_schema.ROUTINES WHERE ROUTINE%s AND ROUTINE_TYPE = '%s' "
           "ORDER BY 1" % (_q("ROUTINE_NAME"), _IN_DATABASE, kind.upper()), "DROP %s IF EXISTS {0}" % kind.upper())
    for kind in ("procedure", "function")
] + [
    ("event", "SELECT EVENT_NAME, %s FROM information_schema.EVENTS WHERE EVENT%s ORDER BY 1"
     % (_q("EVENT_NAME"), _IN_DATABASE), "DROP EVENT IF EXISTS {0}"),
]


# What the server's user may not read, and so may not keep before a restore drops it: the
# routines of another definer.
UNREADABLE = [
    (kind, "SELECT ROUTINE_NAME, %s FROM information_schema.ROUTINES WHERE ROUTINE%s AND ROUTINE_TYPE = '%s' "
           "AND ROUTINE_DEFINITION IS NULL ORDER BY 1" % (_q("ROUTINE_NAME"), _IN_DATABASE, kind.upper()),
     "DROP %s IF EXISTS {0}" % kind.upper())
    for kind in ("procedure", "function")
]


# What holds the name of one of the server's tables but is no table (a view, a sequence),
# which the dump of the server's tables would take for the table.
NAMED_LIKE = [
    (kind, "SELECT TABLE_NAME, %s FROM information_schema.TABLES WHERE TABLE%s AND TABLE_TYPE = '%s' "
           "AND TABLE_NAME IN %%(tables)s ORDER BY 1" % (_q("TABLE_NAME"), _IN_DATABASE, kind.upper()),
     "DROP %s {0}" % kind.upper())
    for kind in ("view", "sequence")
]


# ---------------------------------------------------------------------- the catalog
def foreign_objects(connection, tables):
    """What the database holds besides the server's ``tables`` (and a restore's mark):
    [(what, removal)], triggers first."""
    return catalog.find(connection, CATALOG, {"tables": sorted(set(tables) | {PENDING_TABLE})})


def drop_all(connection, dropping=None):
    """Drops every table, view, sequence, routine and event of the database but a restore's
    mark (triggers go with their tables), ``dropping()`` called just before the first."""
    found = [(what, sql) for what, sql in foreign_objects(connection, ()) if not what.startswith("trigger ")]
    if dropping is not None:
        dropping()
    with connection.cursor() as cursor:
        cursor.execute("SET SESSION foreign_key_checks = 0")
        try:
            for _, sql in found:
                cursor.execute(sql)
        finally:
            cursor.execute("SET SESSION foreign_key_checks = 1")


def drop_tables(connection, tables):
    """Drops those of ``tables`` the database holds (what a start's migrations made of a new
    database), leaving everything else."""
    held = sorted(set(tables) & set(connection.introspection.table_names()))
    if not held:
        return
    with connection.cursor() as cursor:
        cursor.execute("SET SESSION foreign_key_checks = 0")
        try:
            cursor.execute("DROP TABLE IF EXISTS %s" % ", ".join(connection.ops.quote_name(name) for name in held))
        finally:
            cursor.execute("SET SESSION foreign_key_checks = 1")


def refuse_unfit(connection):
    """Failed, in one line naming the fix, where the database holds what the server's user
    may not keep before a restore drops it, or cannot take the server's tables as their
    migrations make them: another character set, or a server that takes no writes."""
    name = connection.settings_dict["NAME"]
    unreadable = catalog.find(connection, UNREADABLE)
    if unreadable:
        raise Failed("the database %s holds %s, which %s not the server's and which its user may not read to keep "
                     "(another user made %s): remove %s first (mariadb, as %s maker: %s), then restore" % (
                         name, catalog.named(unreadable), "is" if len(unreadable) == 1 else "are",
                         "it" if len(unreadable) == 1 else "them", "it" if len(unreadable) == 1 else "them",
                         "its" if len(unreadable) == 1 else "their", catalog.removals(unreadable)))
    with connection.cursor() as cursor:
        cursor.execute("SELECT DEFAULT_CHARACTER_SET_NAME FROM information_schema.SCHEMATA "
                       "WHERE SCHEMA_NAME = DATABASE()")
        charset = cursor.fetchone()[0]
        cursor.execute("SELECT @@global.read_only")
        read_only = cursor.fetchone()[0]
    if charset != CHARACTER_SET:
        raise Failed("the database %s has the character set %s, not %s, which the server's tables are made in: give "
                     "it %s first (mariadb, as its owner: ALTER DATABASE %s CHARACTER SET %s), then restore" % (
                         name, charset, CHARACTER_SET, CHARACTER_SET, connection.ops.quote_name(name),
                         CHARACTER_SET))
    if read_only:
        raise Failed("the MariaDB server of the database %s takes no writes (read_only is on): restore into the "
                     "database the server writes to" % name)


def refuse_named_like(connection, tables, then):
    """Failed, naming it and its removal, where the database holds, under the name of one of
    the server's ``tables``, what is no table (mariadb-dump would take it for the table)."""
    found = catalog.find(connection, NAMED_LIKE, {"tables": sorted(tables)})
    if found:
        raise Failed("the database %s holds %s in the place of the server's table of that name, and a copy of the "
                     "server's tables would not be whole: put the table back in its place first (mariadb: %s, then "
                     "the table under that name), then %s" % (connection.settings_dict["NAME"], catalog.named(found),
                                                              catalog.removals(found), then))


def verify(connection, state):
    """Failed, naming it, where the database holds anything but the server's tables of
    ``state`` (and the restore's mark)."""
    catalog.verify(connection, state, foreign_objects(connection, state.tables))


# ---------------------------------------------------------------------- the backup
def recorded_migrations(path, shown):
    """The {(app, name)} a dump records in its django_migrations rows; read no further than
    them."""
    reader = DumpReader(path, shown)
    applied, seen = None, False
    for event in reader.statements():
        if isinstance(event, Table):
            if seen:
                break
            continue
        _, name, columns, rows = event
        if name != MIGRATIONS_TABLE:
            if seen:
                break
            continue
        seen = True
        if "app" not in columns or "name" not in columns:
            raise Failed("its django_migrations table has no columns app and name")
        app, label = columns.index("app"), columns.index("name")
        applied = (applied or set()) | applied_of((row[app], row[label]) for row in rows)
    if MIGRATIONS_TABLE not in reader.tables:
        raise Failed("it has no django_migrations table")
    return applied or set()


def read_backup(path, shown, connection):
    """(State, [what it holds besides the server's tables]) of the dump ``path`` (named
    ``shown`` in lines), read whole as a restore reads it, every value checked against its
    column in the database of ``connection``; Failed where a restore would not take it."""
    with read_as_backup(shown):
        state = state_of(recorded_migrations(path, shown))
        reader = DumpReader(path, shown, column_fits(state, connection))
        for _ in reader.statements():
            pass
        left_out = ["table %s" % name for name in state.fit({t.name: t.columns for t in reader.tables.values()})]
    return state, left_out


def load(connection, path, shown, state):
    """Inserts the rows of the dump ``path`` into the empty tables of ``state``, each batch
    with bound parameters, and gives the tables the dump's AUTO_INCREMENT values; the dump's
    tables that ``state`` lacks are left out. A row that repeats another's value of a unique
    key, as the database's collation compares them, is refused naming its table and value."""
    quote = connection.ops.quote_name
    reader = DumpReader(path, shown, column_fits(state, connection))
    with connection.cursor() as cursor:
        # As mariadb-dump's own header sets the session, but for unique keys, checked row by
        # row so that the database names the value it finds twice (unchecked, InnoDB checks
        # them only as the rows commit, naming nothing): foreign keys not at all
        # (refuse_dangling does, once all is in), a 0 in an AUTO_INCREMENT column kept,
        # times of TIMESTAMP columns in UTC.
        cursor.execute("SET SESSION foreign_key_checks = 0, unique_checks = 1, "
                       "sql_mode = 'NO_AUTO_VALUE_ON_ZERO,STRICT_ALL_TABLES', time_zone = '+00:00'")
        try:
            with transaction.atomic(using=connection.alias):
                for event in reader.statements():
                    if isinstance(event, Table):
                        continue
                    _, name, columns, rows = event
                    if name not in state.tables or not rows:
                        continue
                    try:
                        cursor.executemany("INSERT INTO %s (%s) VALUES (%s)" % (
                            quote(name), ", ".join(quote(c) for c in columns), ", ".join(["%s"] * len(columns))),
                            rows)
                    except IntegrityError as exc:
                        raise _repeated(exc, shown, name) from None
            for table in reader.tables.values():
                if table.name in state.tables and table.auto_increment:
                    cursor.execute("ALTER TABLE %s AUTO_INCREMENT = %d" % (quote(table.name), table.auto_increment))
        finally:
            cursor.execute("SET SESSION foreign_key_checks = 1, unique_checks = 1")


# MariaDB's error of a row that repeats a value of a unique key, and its text.
DUPLICATE_ENTRY = 1062
_DUPLICATE = re.compile(r"Duplicate entry '(.*)' for key '(.*)'", re.DOTALL)


def _repeated(exc, shown, table):
    """The refusal of the backup ``shown`` whose row of ``table`` the database refused with
    ``exc``: for a value of a unique key found twice, naming the table, the key and the
    value; else ``exc`` itself."""
    code, text = (exc.args + (None, ""))[:2]
    found = _DUPLICATE.fullmatch(str(text)) if code == DUPLICATE_ENTRY else None
    if found is None:
        return exc
    value, key = found.groups()
    value = value if len(value) <= 80 else value[:80] + "..."
    # A text found twice may differ from the other in case or accents only.
    alike = (" (the database's collation takes texts that differ in case or accents only as one)"
             if any(c.isalpha() for c in value) else "")
    return not_ours(shown, "its table %s holds the value '%s' of its unique key %s twice%s"
                    % (table, value, key, alike))


def refuse_dangling(connection, shown, state):
    """Failed, naming the tables, where a row of the server's tables of ``state`` refers
    through a foreign key to a row that is not there: the load checks no foreign key, and
    MariaDB does not check them again once checks are back on."""
    quote = connection.ops.quote_name
    with connection.cursor() as cursor:
        for table, fields in sorted(state.tables.items()):
            for column, field in fields.items():
                if field is None or not (field.many_to_one or field.one_to_one) or not field.db_constraint:
                    continue
                target = field.target_field
                referenced = target.model._meta.db_table
                cursor.execute("SELECT 1 FROM %s c WHERE c.%s IS NOT NULL AND NOT EXISTS (SELECT 1 FROM %s p "
                               "WHERE p.%s = c.%s) LIMIT 1" % (quote(table), quote(column), quote(referenced),
                                                               quote(target.column), quote(column)))
                if cursor.fetchone():
                    raise not_ours(shown, "a row of its table %s refers to a row of table %s that is not there"
                                   % (table, referenced))


def _tables_option(given, option, tables):
    return ["--%s=%s.%s" % (option, given["NAME"], table) for table in sorted(tables)]


class MariaDB(DatabaseServer):
    """The engine's class (mysite.upkeep.engine_base): a restore drops what the database holds
    and builds the server's tables anew, each change committing itself, so that a mark
    (mysite.upkeep.marks.TableMarks) keeps a start from serving past a rebuild under way,
    and a failure puts the saved copy back."""

    NAME, KIND, SUFFIX, TOOL = "mariadb", "MariaDB", ".sql", "mariadb-dump"
    PUTS_BACK = True
    # Every session of the server's user counts too, whatever database it uses, or none (a
    # client connected without one may use the database at any moment); a user without the
    # PROCESS privilege sees its own sessions only.
    SESSIONS = ("SELECT ID, USER, HOST FROM information_schema.PROCESSLIST WHERE (DB = DATABASE() OR USER = "
                "SUBSTRING_INDEX(CURRENT_USER(), '@', 1)) AND ID <> CONNECTION_ID() ORDER BY ID")

    def serving_lock(self, role):
        return MariaDBLock(self.connection, role)

    def __init__(self, connection):
        super().__init__(connection)
        self.marks = TableMarks(connection)

    def read_backup(self, path, shown):
        return read_backup(path, shown, self.connection)

    def write_backup(self, path, state, purpose):
        """mariadb-dump's dump of the server's tables of ``state`` into ``path``, django_migrations
        first (a restore reads the state before the rows it checks by it), without triggers;
        without the database's identity, which stays with the database (mariadb-dump takes
        a table named on its command line whole: the identity's table is not named), and
        for a backup (``purpose``) without the rows of its cache mark: that table's
        structure alone is written first, by a run of its own."""
        given = self.connection.settings_dict
        tables = [MIGRATIONS_TABLE] + sorted(set(state.tables) - {MIGRATIONS_TABLE, IDENTITY_TABLE})
        no_rows = [MARK_TABLE] if purpose == "backup" and MARK_TABLE in state.tables else []
        with MariaDBAccess(given) as access, open(path, "wb") as out:
            dump = [tool("mariadb-dump", "mariadb-client"), *access.args, "--single-transaction", "--skip-triggers"]
            if no_rows:
                run([*dump, "--no-data", given["NAME"], *no_rows], stdout=out, pass_fds=access.fds)
            run([*dump, given["NAME"], *[table for table in tables if table not in no_rows]], stdout=out,
                pass_fds=access.fds)

    def write_others(self, path, tables):
        """mariadb-dump's dump of everything the database holds, its routines, events and
        triggers included, but the rows of the server's ``tables`` (and a restore's mark),
        into ``path``: what a restore replaces that is not the server's, kept."""
        given = self.connection.settings_dict
        with MariaDBAccess(given) as access, open(path, "wb") as out:
            run([tool("mariadb-dump", "mariadb-client"), *access.args, "--single-transaction", "--routines",
                 "--events", "--triggers", *_tables_option(given, "ignore-table-data", tables),
                 *_tables_option(given, "ignore-table", [PENDING_TABLE]), given["NAME"]], stdout=out,
                pass_fds=access.fds)

    def others(self, tables):
        return foreign_objects(self.connection, tables)

    def drop_tables(self, tables):
        drop_tables(self.connection, tables)

    def refuse_backup(self, state):
        refuse_named_like(self.connection, state.tables, "back up")

    def refuse_restore(self):
        connection = self.connection
        refuse_unfit(connection)
        if holds_server_tables(connection):
            refuse_named_like(connection, live_state(connection).tables, "restore")

    def build(self, copy, source, state, identity, progress, dropping):
        self._put_in(copy, source, state, lambda: put_in_place(self.connection, identity, state), dropping=dropping)

    def put_back(self, held, kept, identity):
        """The saved copy ``kept`` (read at ``held``) put back as it was, with the database's
        ``identity``."""
        try:
            state, _ = read_backup(held, Path(kept), self.connection)
        except Exception as exc:  # noqa: BLE001 - whatever failed, one line
            raise one_line(exc, "the database refused the backup", "the restore failed") from None
        self._put_in(held, Path(kept), state, lambda: set_identity(self.connection, identity or new_identity()),
                     references=False)

    def _put_in(self, copy, source, state, then, references=True, dropping=None):
        """The rows of the dump ``copy`` (named ``source``) put into the tables the migrations of
        ``state`` make, in place of everything the database holds (``dropping()`` called just
        before the first drop), ``then()`` done in them, and the catalog checked; the rows'
        references checked, but where a saved copy goes back as it was (not ``references``).
        Any failure is a Failed of one line."""
        connection = self.connection
        try:
            drop_all(connection, dropping)
            build(connection, state, rows=False)
            load(connection, copy, source, state)
            if references:
                refuse_dangling(connection, source, state)
            then()
            verify(connection, state)
        except Exception as exc:  # noqa: BLE001 - whatever failed, one line; the caller puts back
            raise one_line(exc, "the database refused the backup", "the restore failed") from None


class MariaDBLock(ServerLock):
    """One of the database's named locks (all of them, alone), on a connection of its own."""

    SLOTS = 256

    @classmethod
    def names(cls, database):
        """The names of the lock of ``database`` (a MariaDB server's names are its own, not
        its databases')."""
        digest = hashlib.sha256(database.encode()).hexdigest()[:16]
        return ["quillo-%s-%d" % (digest, slot) for slot in range(cls.SLOTS)]

    def take(self, alone):
        self.connect(autocommit=True, program_name=lock_label(self.role))
        self.session = self.client.thread_id()
        # The longest idle time MariaDB takes: the lock's session is idle by design.
        self.query("SET SESSION wait_timeout = 31536000")
        self.watch(self.client._sock.fileno())   # the driver's socket: it offers no other way to it
        names = self.names(self.database)
        if alone:
            took = all(self.query("SELECT %s" % ", ".join(["GET_LOCK(%s, 0)"] * len(names)), names)[0])
        else:
            # The first free name: another holder may take it first (the processes of a pool
            # start at once), then the first free one again, while any is free.
            for _ in names:
                free = self.query("SELECT %s" % ", ".join(["IS_FREE_LOCK(%s)"] * len(names)), names)[0]
                name = next((name for name, is_free in zip(names, free) if is_free), None)
                took = name is not None and self.query("SELECT GET_LOCK(%s, 0)", [name])[0][0] == 1
                if took or name is None:
                    break
        return took

    def held_alone(self):
        # Taken alone, every name is held by one session; a holder takes the last one only
        # once every other one is taken.
        self.connect()
        names = self.names(self.database)
        first, last = self.query("SELECT IS_USED_LOCK(%s), IS_USED_LOCK(%s)", [names[0], names[-1]])[0]
        return first is not None and first == last

    def holders(self):
        names = self.names(self.database)
        ids = {session for session in self.query(
            "SELECT %s" % ", ".join(["IS_USED_LOCK(%s)"] * len(names)), names)[0] if session is not None}
        ids.discard(self.session)
        if not ids:
            return []
        listed = ", ".join(["%s"] * len(ids))
        where = dict(self.query("SELECT ID, HOST FROM information_schema.PROCESSLIST WHERE ID IN (%s)" % listed,
                                sorted(ids)))
        labels = {}
        with contextlib.suppress(self.connection.Database.Error):   # readable where it is kept
            labels = dict(self.query(
                "SELECT PROCESSLIST_ID, ATTR_VALUE FROM performance_schema.session_connect_attrs WHERE "
                "ATTR_NAME = 'program_name' AND PROCESSLIST_ID IN (%s)" % listed, sorted(ids)))
        return [lock_holder(labels.get(session), session, where.get(session)) for session in sorted(ids)]
