"""PostgreSQL backups: pg_dump's custom dump of the server's tables, read back without
running anything of it.

A restore never hands the dump's SQL to a client: the schema is built by the server's own
migrations (mysite.upkeep.schema_state) inside the restore's transaction, and of the dump
only the rows of its table data (COPY's text, which is data and nothing else) and its
sequences' values are taken, into the tables and columns the server knows. What else a
dump holds (a function, a view, a trigger, a table of someone else's, a search path) is
left out, and named.

The database itself is read through its catalog: what it holds besides the server's
tables (foreign_objects) is named by a backup, removed or refused by a restore, and a
restore checks it once more before it commits.
"""
import re
import subprocess
import tempfile

from mysite.upkeep.backup_files import not_ours
from mysite.upkeep.database_tools import Failed, last_line, run, tool

SCHEMA = "public"

# Entries that make up the server's tables (their schema is the migrations' own); any other
# kind (a function, a view, a trigger) is not the server's, and is left out and named.
TABLE_KINDS = ("TABLE", "TABLE DATA", "SEQUENCE", "SEQUENCE SET", "SEQUENCE OWNED BY", "DEFAULT", "CONSTRAINT",
               "FK CONSTRAINT", "INDEX", "SCHEMA", "COMMENT", "ACL", "DEFAULT ACL")
_ENTRY = re.compile(rb"^\d+; \d+ \d+ ((?:[A-Z]+ )+)(\S+) (.*)$")

_IDENT = rb'(?:[a-z_][a-z0-9_$]*|"(?:[^"]|"")+")'
_COPY = re.compile(rb"COPY public\.(%s) \((%s(?:, %s)*)\) FROM stdin;" % (_IDENT, _IDENT, _IDENT))
_SETVAL = re.compile(rb"SELECT pg_catalog\.setval\('public\.([a-z_][a-z0-9_$]*)', (\d{1,19}), (true|false)\);")
# Lines of pg_restore's script besides the data that set its session up: read, never run.
_SESSION = re.compile(rb"SET [a-z_]+ = [^;]*;|SELECT pg_catalog\.set_config\('search_path', '', false\);"
                      rb"|\\(?:un)?restrict [A-Za-z0-9]+")
_END_OF_DATA = b"\\.\n"
BLOCK = 2**20


def _ident(text):
    text = text.decode()
    return text[1:-1].replace('""', '"') if text.startswith('"') else text


# ------------------------------------------------------------------------------ the file
def listing(source, shown):
    """The entries of the dump's table of contents, as (kind, description); Failed when
    pg_restore cannot read it (cut short, another format). Lines name the file ``shown``."""
    with tempfile.TemporaryFile() as out:
        try:
            run([tool("pg_restore", "postgresql-client"), "-l", str(source)], stdout=out)
        except Failed as exc:
            raise not_ours(shown, str(exc)) from None
        out.seek(0)
        entries = []
        for line in out:
            if line.startswith(b";") or not line.strip():
                continue
            entry = _ENTRY.match(line.rstrip(b"\n"))
            if entry is None:
                raise not_ours(shown, "an entry pg_restore lists as %r" % line.strip().decode(errors="replace")[:80])
            entries.append((entry.group(1).decode().strip(), entry.group(3).decode(errors="replace").rsplit(" ", 1)[0]))
    return entries


def check_listing(source, shown):
    """The objects the dump holds that are not the server's, which a restore leaves out
    ("FUNCTION public f()"); Failed when pg_restore cannot list it."""
    entries = listing(source, shown)
    return ["%s %s" % (kind, what[:80]) for kind, what in entries if kind not in TABLE_KINDS]


class _Rows:
    """The lines of one COPY's data, up to its end mark, in blocks of about BLOCK bytes."""

    def __init__(self, lines, reader):
        self.lines = lines
        self.reader = reader
        self.done = False

    def __iter__(self):
        block = []
        size = 0
        for line in self.lines:
            self.reader.number += 1
            if line == _END_OF_DATA:
                self.done = True
                break
            if not line.endswith(b"\n"):
                raise not_ours(self.reader.shown, "its data ends inside a table's rows")
            block.append(line)
            size += len(line)
            if size >= BLOCK:
                yield b"".join(block)
                block, size = [], 0
        if not self.done:
            raise not_ours(self.reader.shown, "its data ends inside a table's rows")
        if block:
            yield b"".join(block)

    def drain(self):
        if not self.done:
            for _ in self:
                pass


class DataReader:
    """The data of a dump as pg_restore writes it out (no database is involved), read line by
    line: ``copies()`` yields (table, [columns], rows) for each table's data, rows an
    iterable of blocks of COPY's text to be read before the next table; the sequences'
    values are in ``sequences`` ({name: (value, is_called)}) once it has ended. Anything
    else in the stream refuses the file."""

    def __init__(self, source, shown=None):
        self.source = source
        self.shown = shown or source
        self.number = 0
        self.sequences = {}

    def copies(self):
        errors = tempfile.TemporaryFile()
        process = subprocess.Popen([tool("pg_restore", "postgresql-client"), "--data-only", "--no-owner",
                                    "--no-privileges", "-f", "-", str(self.source)],
                                   stdout=subprocess.PIPE, stderr=errors)
        try:
            lines = iter(process.stdout)
            for line in lines:
                self.number += 1
                text = line.rstrip(b"\n")
                if not text or text.startswith(b"--") or _SESSION.fullmatch(text):
                    continue
                copy = _COPY.fullmatch(text)
                if copy:
                    rows = _Rows(lines, self)
                    yield (_ident(copy.group(1)), [_ident(c) for c in re.findall(_IDENT, copy.group(2))], rows)
                    rows.drain()
                    continue
                setval = _SETVAL.fullmatch(text)
                if setval:
                    self.sequences[setval.group(1).decode()] = (int(setval.group(2)), setval.group(3) == b"true")
                    continue
                raise not_ours(self.shown, "line %d of its data is not a table's rows: %r" % (
                    self.number, text.decode(errors="replace")[:60]))
            if process.wait() != 0:
                raise not_ours(self.shown, "pg_restore failed: %s" % last_line(errors, process.returncode))
        finally:
            if process.poll() is None:
                process.kill()
            process.stdout.close()
            process.wait()
            errors.close()


def _unescape(field):
    """A field of COPY's text format as text (None for \\N)."""
    if field == "\\N":
        return None
    escapes = {"b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v", "\\": "\\"}
    return re.sub(r"\\(.)", lambda m: escapes.get(m.group(1), m.group(1)), field)


def read_migrations(rows):
    """The (app, name) pairs of django_migrations' rows in COPY's text."""
    applied = set()
    for block in rows:
        for line in block.decode("utf-8", "replace").splitlines():
            fields = line.split("\t")
            if len(fields) != 4:
                raise Failed("its django_migrations table has rows of %d columns" % len(fields))
            applied.add((_unescape(fields[1]), _unescape(fields[2])))
    return applied


# -------------------------------------------------------------------------- the database
def _rows(cursor, sql, params=()):
    cursor.execute(sql, params)
    return cursor.fetchall()


def foreign_objects(connection, tables):
    """What the database holds besides the server's ``tables`` in its schema, as
    {"attached": [...], "own": [...], "outside": [...], "others'": [...]}, each entry
    (description, the SQL that removes it): objects on tables that change what they do
    (triggers, rules, policies), objects of their own in the schema (views, functions, other
    tables), what reaches beyond the schema (another schema, a search path set for the role
    or the database, an event trigger), and of the objects of their own those of another
    role, which the server's role may not remove."""
    quote = connection.ops.quote_name
    found = {"attached": [], "own": [], "outside": [], "others'": []}

    def own(what, sql, mine):
        found["own"].append((what, sql))
        if not mine:
            found["others'"].append((what, sql))

    not_extension = ("NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.objid = %s.oid AND d.deptype = 'e')")
    with connection.cursor() as cursor:
        for name, table in _rows(cursor, "SELECT t.tgname, c.relname FROM pg_trigger t JOIN pg_class c ON c.oid = "
                                 "t.tgrelid JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = %s "
                                 "AND NOT t.tgisinternal ORDER BY 2, 1", [SCHEMA]):
            found["attached"].append(("trigger %s on table %s" % (name, table),
                                      "DROP TRIGGER %s ON public.%s" % (quote(name), quote(table))))
        for name, table in _rows(cursor, "SELECT rulename, tablename FROM pg_rules WHERE schemaname = %s "
                                 "ORDER BY 2, 1", [SCHEMA]):
            found["attached"].append(("rule %s on table %s" % (name, table),
                                      "DROP RULE %s ON public.%s" % (quote(name), quote(table))))
        for name, table in _rows(cursor, "SELECT policyname, tablename FROM pg_policies WHERE schemaname = %s "
                                 "ORDER BY 2, 1", [SCHEMA]):
            found["attached"].append(("policy %s on table %s" % (name, table),
                                      "DROP POLICY %s ON public.%s" % (quote(name), quote(table))))
        for name, kind, mine in _rows(
                cursor, "SELECT c.relname, c.relkind, pg_has_role(c.relowner, 'USAGE') FROM pg_class c "
                "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = %s "
                "AND c.relkind IN ('r', 'p', 'v', 'm', 'f') AND " + not_extension % "c" + " ORDER BY 1", [SCHEMA]):
            if kind in ("r", "p") and name in tables:
                continue
            what = {"v": "VIEW", "m": "MATERIALIZED VIEW", "f": "FOREIGN TABLE"}.get(kind, "TABLE")
            own("%s %s" % (what.lower(), name), "DROP %s IF EXISTS public.%s CASCADE" % (what, quote(name)), mine)
        for name, arguments, kind, mine in _rows(
                cursor, "SELECT p.proname, pg_get_function_identity_arguments(p.oid), p.prokind, "
                "pg_has_role(p.proowner, 'USAGE') FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
                "WHERE n.nspname = %s AND " + not_extension % "p" + " ORDER BY 1, 2", [SCHEMA]):
            what = {"a": "AGGREGATE", "p": "PROCEDURE"}.get(kind, "FUNCTION")
            own("%s %s(%s)" % (what.lower(), name, arguments),
                "DROP %s IF EXISTS public.%s(%s) CASCADE" % (what, quote(name), arguments), mine)
        for name, mine in _rows(cursor, "SELECT t.typname, pg_has_role(t.typowner, 'USAGE') FROM pg_type t "
                                "JOIN pg_namespace n ON n.oid = t.typnamespace WHERE n.nspname = %s "
                                "AND t.typtype IN ('d', 'e', 'r', 'm') AND " + not_extension % "t" + " ORDER BY 1",
                                [SCHEMA]):
            own("type %s" % name, "DROP TYPE IF EXISTS public.%s CASCADE" % quote(name), mine)
        for name, mine in _rows(cursor, "SELECT c.relname, pg_has_role(c.relowner, 'USAGE') FROM pg_class c "
                                "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = %s "
                                "AND c.relkind = 'S' AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.objid = c.oid "
                                "AND d.deptype IN ('a', 'i', 'e')) ORDER BY 1", [SCHEMA]):
            own("sequence %s" % name, "DROP SEQUENCE IF EXISTS public.%s CASCADE" % quote(name), mine)
        for name, in _rows(cursor, "SELECT nspname FROM pg_namespace WHERE nspname NOT IN (%s, 'information_schema') "
                           "AND nspname NOT LIKE 'pg\\_%%' ORDER BY 1", [SCHEMA]):
            found["outside"].append(("schema %s" % name, "DROP SCHEMA %s CASCADE" % quote(name)))
        for role, database, settings in _rows(
                cursor, "SELECT r.rolname, d.datname, s.setconfig FROM pg_db_role_setting s "
                "LEFT JOIN pg_roles r ON r.oid = s.setrole LEFT JOIN pg_database d ON d.oid = s.setdatabase "
                "WHERE (d.datname = current_database() OR s.setdatabase = 0) "
                "AND (r.rolname = current_user OR s.setrole = 0) ORDER BY 1, 2"):
            if not any(setting.lower().startswith("search_path=") for setting in settings or ()):
                continue
            if role and database:
                target = "ROLE %s IN DATABASE %s" % (quote(role), quote(database))
            elif role:
                target = "ROLE %s" % quote(role)
            else:
                target = "DATABASE %s" % quote(database)
            found["outside"].append(("a search_path set for %s" % target.lower().replace('"', ""),
                                     "ALTER %s RESET search_path" % target))
        for name, in _rows(cursor, "SELECT evtname FROM pg_event_trigger ORDER BY 1"):
            found["outside"].append(("event trigger %s" % name, "DROP EVENT TRIGGER %s" % quote(name)))
    return found


def not_removable(connection, what, sql, why):
    """The one line of a restore refused by an object its user may not remove."""
    return Failed("the database %s holds %s, which is not the server's and which its user may not remove (%s): "
                  "remove it first (psql, as its owner: %s), then restore" % (
                      connection.settings_dict["NAME"], what, why, sql))


def drop_own_objects(connection, found):
    """Removes the objects of their own that ``found`` names (they go with the schema a
    restore replaces); Failed, naming the command, for one the server's user may not remove
    (another role's)."""
    from django.db import DatabaseError, transaction

    with connection.cursor() as cursor:
        for what, sql in found["own"]:
            try:
                with transaction.atomic(using=connection.alias):
                    cursor.execute(sql)
            except DatabaseError as exc:
                raise not_removable(connection, what, sql, " ".join(str(exc).split())) from None


def load(connection, reader, state):
    """Copies the rows of ``reader`` (a DataReader) into the empty tables of ``state`` and
    gives the sequences the dump's values; returns the tables left out."""
    quote = connection.ops.quote_name
    left_out = []
    with connection.cursor() as cursor:
        for table, columns, rows in reader.copies():
            if table not in state.tables:
                left_out.append(table)
                continue
            sql = "COPY public.%s (%s) FROM STDIN" % (quote(table), ", ".join(quote(c) for c in columns))
            with cursor.cursor.copy(sql) as copy:
                for block in rows:
                    copy.write(block)
        for name, (value, called) in sorted(reader.sequences.items()):
            cursor.execute("SELECT setval(c.oid, %s, %s) FROM pg_class c JOIN pg_namespace n ON n.oid = "
                           "c.relnamespace WHERE n.nspname = %s AND c.relname = %s AND c.relkind = 'S'",
                           [value, called, SCHEMA, name])
    return left_out


def read_backup(source, shown=None):
    """Reads the whole dump once (its table of contents, then its data), refusing it where its
    data holds anything but tables' rows; returns ({(app,
    name)} of its django_migrations, {table: [columns]}, [objects of their own it holds]).
    Lines name the file ``shown``."""
    shown = shown or source
    left_out = check_listing(source, shown)
    reader = DataReader(source, shown)
    applied, tables = None, {}
    for table, columns, rows in reader.copies():
        if table in tables:
            raise not_ours(shown, "its data holds table %s twice" % table)
        tables[table] = columns
        if table == "django_migrations":
            if columns != ["id", "app", "name", "applied"]:
                raise not_ours(shown, "its django_migrations table has columns %s" % ", ".join(columns))
            try:
                applied = read_migrations(rows)
            except Failed as exc:
                raise not_ours(shown, str(exc)) from None
    if applied is None:
        raise not_ours(shown, "it has no django_migrations table")
    return applied, tables, left_out
