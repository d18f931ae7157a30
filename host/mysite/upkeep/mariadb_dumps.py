"""MariaDB backups: mariadb-dump's dump of the server's tables, read back without running
anything of it.

No client reads a dump in: a client has commands of its own (\\!, \\e, source, DELIMITER)
that no check of the text can keep from it, and a statement could reach outside the
database. Here the dump is parsed as the text mariadb-dump writes for tables, and nothing
else: its session settings, a table's structure (of which only the columns' names and
order are taken, and the next AUTO_INCREMENT value), and INSERT statements whose rows are
literal values (numbers, quoted texts, NULL, hexadecimal and bit values). Any other
statement, a value that is not a literal, or a text read otherwise than mariadb-dump writes
it (another character set, NO_BACKSLASH_ESCAPES) refuses the file. The schema is built by
the server's own migrations (mysite.upkeep.schema_state), and the rows go in through the
driver with bound parameters, so that nothing of a row can be read as SQL.

The database itself is read through its catalog (foreign_objects): what it holds besides
the server's tables is named by a backup, removed by a restore, and checked once more
before a restore lifts its pending mark.
"""
import decimal
import re

from mysite.upkeep.backup_files import not_ours

COMPLETED = b"-- Dump completed"
# The table a MariaDB restore marks an unfinished restore with (mysite.upkeep.restore): no
# dump may make it.
PENDING_TABLE = "quillo_restore_pending"

_NAME = rb"`([^`\n]+)`"
_CREATE_TABLE = re.compile(rb"CREATE TABLE %s \(" % _NAME)
_COLUMN = re.compile(rb"  %s (.*?),?" % _NAME)
_KEY = re.compile(rb"  (?:PRIMARY KEY|UNIQUE KEY|KEY|CONSTRAINT|FULLTEXT KEY|SPATIAL KEY) .*")
_TABLE_END = re.compile(rb"\) ENGINE=\w+(?: (?:DEFAULT )?[A-Z_]+=\w+)*;")
# A column's or key's line with its quoted texts and names taken out: what would end the
# statement, start a comment or a client command there refuses the line.
_QUOTED = re.compile(rb"'[^'\\]*(?:(?:\\.|'')[^'\\]*)*'|`[^`]*`", re.S)
_OUTSIDE_QUOTES = re.compile(rb"[;\\#]|/\*|--")
_AUTO_INCREMENT = re.compile(rb" AUTO_INCREMENT=(\d{1,20})\b")
_INSERT = re.compile(rb"INSERT INTO %s(?: \(((?:`[^`\n]+`,? ?)+)\))? VALUES ?" % _NAME)
_IGNORED = [re.compile(pattern) for pattern in (
    rb"--(?: .*)?",
    rb"/\*M!999999\\- enable the sandbox mode \*/ ?",
    rb"DROP TABLE IF EXISTS %s;" % _NAME,
    rb"LOCK TABLES %s WRITE;" % _NAME,
    rb"UNLOCK TABLES;",
    rb"/\*!40000 ALTER TABLE %s (?:DISABLE|ENABLE) KEYS \*/;" % _NAME,
)]
_SET = re.compile(rb"/\*M?!\d{5,6} SET (.*) \*/;")

# The session settings mariadb-dump writes around its statements, and the values it gives
# them: anything else would make the text read otherwise (another character set, quotes
# without backslash escapes) or would be more than a setting.
_SESSION_VARIABLES = {"CHARACTER_SET_CLIENT", "CHARACTER_SET_RESULTS", "COLLATION_CONNECTION", "TIME_ZONE",
                      "UNIQUE_CHECKS", "FOREIGN_KEY_CHECKS", "SQL_MODE", "SQL_NOTES", "NOTE_VERBOSITY"}
_SAVED = {"OLD_" + name for name in _SESSION_VARIABLES} | {"SAVED_CS_CLIENT"}
_SET_VALUES = {"TIME_ZONE": {"'+00:00'"}, "SQL_MODE": {"'NO_AUTO_VALUE_ON_ZERO'"},
               "CHARACTER_SET_CLIENT": {"UTF8MB4", "UTF8", "UTF8MB3"}}
_ASSIGNMENT = re.compile(r"\s*(@?)([A-Za-z_]+)\s*=\s*(\S+)\s*")

# One literal value of a row, as mariadb-dump writes it.
_VALUE = re.compile(rb"""
    0x(?P<hex>[0-9A-Fa-f]+)
   |(?P<null>NULL)
   |(?P<int>-?\d+)(?![.eE\d])
   |(?P<dec>-?(?:\d+\.\d*|\.\d+))(?![eE\d])
   |(?P<float>-?(?:\d+\.?\d*|\.\d+)[eE][-+]?\d+)
   |(?P<binary>_binary\ ?)?'(?P<text>[^'\\]*(?:(?:\\.|'')[^'\\]*)*)'
   |[xX]'(?P<xhex>(?:[0-9A-Fa-f]{2})*)'
   |[bB]'(?P<bits>[01]*)'
""", re.X | re.S)
_ESCAPES = {b"0": b"\0", b"b": b"\b", b"n": b"\n", b"r": b"\r", b"t": b"\t", b"Z": b"\x1a", b"%": b"\\%",
            b"_": b"\\_"}
_ESCAPE = re.compile(rb"\\(.)|''", re.S)


def _unescape(text):
    return _ESCAPE.sub(lambda m: b"'" if m.group(1) is None else _ESCAPES.get(m.group(1), m.group(1)), text)


def _setting_ok(text):
    """Whether the text of a SET statement is one of the session settings mariadb-dump
    writes: variables saved (@OLD_X=@@X), set to the values it gives them, or set back
    (X=@OLD_X)."""
    try:
        text = text.decode("ascii")
    except UnicodeDecodeError:
        return False
    for assignment in text.split(","):
        if assignment.strip().upper() in ("NAMES UTF8MB4", "NAMES UTF8", "NAMES UTF8MB3"):
            continue
        match = _ASSIGNMENT.fullmatch(assignment)
        if match is None:
            return False
        user, name, value = match.group(1), match.group(2).upper(), match.group(3)
        if user:
            ok = name in _SAVED and value.startswith("@@") and value[2:].upper() in _SESSION_VARIABLES
        elif name not in _SESSION_VARIABLES or value.startswith("@@"):
            ok = False
        elif value.startswith("@"):
            ok = value[1:].upper() in _SAVED
        else:
            ok = value.upper() in _SET_VALUES.get(name, {"0", "1"})
        if not ok:
            return False
    return True


class Table:
    """A table of the dump: its name, its columns that take values (generated ones left out:
    the database computes them), those of them an INSERT without a column list fills
    (invisible ones left out), its generated columns, and its AUTO_INCREMENT value."""

    def __init__(self, name):
        self.name = name
        self.columns = []
        self.visible = []
        self.generated = set()
        self.auto_increment = None


class DumpReader:
    """The statements of a dump, line by line: ``statements()`` yields each Table once its
    structure is read, and ("rows", table, columns, [row, ...]) for each INSERT, a row a
    tuple of Python values; everything else is refused (Failed naming the line)."""

    def __init__(self, source, shown=None):
        self.source = source
        self.shown = shown or source
        self.number = 0
        self.tables = {}

    def _refuse(self, what, text=None):
        if text is not None:
            what = "line %d %s: %r" % (self.number, what, text.decode(errors="replace")[:60])
        raise not_ours(self.shown, what)

    def _value(self, match):
        kind = match.lastgroup if match.lastgroup != "binary" else "text"
        value = match.group(kind)
        if kind == "null":
            return None
        if kind == "int":
            return int(value)
        if kind == "dec":
            return decimal.Decimal(value.decode())
        if kind == "float":
            return float(value)
        if kind == "text":
            text = _unescape(value) if b"\\" in value or b"''" in value else value
            if match.group("binary"):
                return text
            try:
                return text.decode("utf-8")
            except UnicodeDecodeError:
                self._refuse("holds a text that is not UTF-8", match.group(0))
        if kind in ("hex", "xhex"):
            return bytes.fromhex(value.decode())
        return int(value or b"0", 2)

    def _rows(self, text, rows):
        """The rows of ``text`` (a line of an INSERT) added to ``rows``; whether the
        statement goes on in the next line."""
        at, end = 0, len(text)
        while True:
            if at >= end or text[at:at + 1] != b"(":
                self._refuse("is not rows of a table", text)
            at += 1
            row = []
            while True:
                match = _VALUE.match(text, at)
                if match is None:
                    self._refuse("holds something other than a value", text[at:] or text)
                row.append(self._value(match))
                at = match.end()
                sign = text[at:at + 1]
                at += 1
                if sign == b",":
                    continue
                if sign == b")":
                    break
                self._refuse("is not rows of a table", text)
            rows.append(tuple(row))
            sign = text[at:at + 1]
            at += 1
            if sign == b";" and at == end:
                return False
            if sign == b"," and at == end:
                return True
            if sign != b",":
                self._refuse("is not rows of a table", text)

    def _insert(self, name, columns, rows):
        """The rows of an INSERT, without the values its column list gives generated
        columns (mariadb-dump names invisible ones)."""
        for row in rows:
            if len(row) != len(columns):
                self._refuse("an INSERT into `%s` ending in line %d has rows of %d values for %d columns"
                             % (name, self.number, len(row), len(columns)))
        generated = self.tables[name].generated
        if generated.intersection(columns):
            kept = [at for at, column in enumerate(columns) if column not in generated]
            columns = [columns[at] for at in kept]
            rows = [tuple(row[at] for at in kept) for row in rows]
        return ("rows", name, columns, rows)

    def statements(self):
        table = None
        insert = None
        last = b""
        with open(self.source, "rb") as dump:
            for line in dump:
                self.number += 1
                if not line.endswith(b"\n"):
                    self._refuse("it was cut short in line %d" % self.number)
                text = line[:-1].rstrip(b"\r")
                if text.strip():
                    last = text
                if insert is not None:
                    name, columns, rows = insert
                    if not self._rows(text, rows):
                        insert = None
                        yield self._insert(name, columns, rows)
                    continue
                if table is not None:
                    end = _TABLE_END.fullmatch(text)
                    if end:
                        auto = _AUTO_INCREMENT.search(text)
                        table.auto_increment = int(auto.group(1)) if auto else None
                        self.tables[table.name] = table
                        yield table
                        table = None
                        continue
                    if _OUTSIDE_QUOTES.search(_QUOTED.sub(b"''", text)):
                        self._refuse("is not a column or key of table `%s`" % table.name, text)
                    column = _COLUMN.fullmatch(text)
                    if column and not _KEY.fullmatch(text):
                        name, definition = column.group(1).decode(), column.group(2)
                        if b" GENERATED ALWAYS AS " in definition:
                            table.generated.add(name)
                            continue
                        table.columns.append(name)
                        if not definition.endswith(b" INVISIBLE"):
                            table.visible.append(name)
                        continue
                    if _KEY.fullmatch(text):
                        continue
                    self._refuse("is not a column or key of table `%s`" % table.name, text)
                if not text.strip() or any(pattern.fullmatch(text) for pattern in _IGNORED):
                    continue
                setting = _SET.fullmatch(text)
                if setting:
                    if not _setting_ok(setting.group(1)):
                        self._refuse("is not a session setting mariadb-dump writes", text)
                    continue
                create = _CREATE_TABLE.fullmatch(text)
                if create:
                    name = create.group(1).decode()
                    if name in self.tables:
                        self._refuse("makes table `%s` a second time" % name, text)
                    table = Table(name)
                    continue
                header = _INSERT.match(text)
                if header:
                    name = header.group(1).decode()
                    if name not in self.tables:
                        self._refuse("adds rows to a table the dump did not make", text)
                    columns = self.tables[name].visible
                    if header.group(2):
                        columns = [c.decode() for c in re.findall(_NAME, header.group(2))]
                        known = set(self.tables[name].columns) | self.tables[name].generated
                        if not known.issuperset(columns) or len(set(columns)) != len(columns):
                            self._refuse("names columns that table `%s` does not have" % name, text)
                    rows = []
                    rest = text[header.end():]
                    if not rest or self._rows(rest, rows):
                        insert = (name, columns, rows)
                    else:
                        yield self._insert(name, columns, rows)
                    continue
                self._refuse("is not a statement mariadb-dump writes for a table", text)
        if table is not None or insert is not None:
            self._refuse("it ends inside a statement: it was cut short")
        if not last.startswith(COMPLETED):
            self._refuse("it does not end with mariadb-dump's line \"-- Dump completed\": it was cut short")


# -------------------------------------------------------------------------- the database
def foreign_objects(connection, tables):
    """What the database holds besides the server's ``tables``, as {"attached": [...],
    "own": [...], "outside": []}, each entry (description, the SQL that removes it):
    triggers on tables, which change what they do, and objects of their own (views,
    procedures, functions, events, other tables)."""
    quote = connection.ops.quote_name
    found = {"attached": [], "own": [], "outside": []}
    with connection.cursor() as cursor:
        cursor.execute("SELECT TRIGGER_NAME, EVENT_OBJECT_TABLE FROM information_schema.TRIGGERS "
                       "WHERE TRIGGER_SCHEMA = DATABASE() ORDER BY 2, 1")
        for name, table in cursor.fetchall():
            found["attached"].append(("trigger %s on table %s" % (name, table), "DROP TRIGGER %s" % quote(name)))
        cursor.execute("SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                       "ORDER BY 1")
        for name, kind in cursor.fetchall():
            what = {"VIEW": "VIEW", "SEQUENCE": "SEQUENCE"}.get(kind, "TABLE")
            if what == "TABLE" and name in tables:
                continue
            found["own"].append(("%s %s" % (what.lower(), name), "DROP %s IF EXISTS %s" % (what, quote(name))))
        cursor.execute("SELECT ROUTINE_NAME, ROUTINE_TYPE FROM information_schema.ROUTINES "
                       "WHERE ROUTINE_SCHEMA = DATABASE() ORDER BY 1")
        for name, kind in cursor.fetchall():
            found["own"].append(("%s %s" % (kind.lower(), name), "DROP %s IF EXISTS %s" % (kind, quote(name))))
        cursor.execute("SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = DATABASE() ORDER BY 1")
        for name, in cursor.fetchall():
            found["own"].append(("event %s" % name, "DROP EVENT IF EXISTS %s" % quote(name)))
    return found


def empty(connection, keep):
    """Removes every table, view, routine and event of the database but the tables ``keep``
    (triggers go with their tables)."""
    found = foreign_objects(connection, set(keep))
    with connection.cursor() as cursor:
        cursor.execute("SET SESSION foreign_key_checks = 0")
        try:
            for _, sql in found["own"]:
                cursor.execute(sql)
        finally:
            cursor.execute("SET SESSION foreign_key_checks = 1")


def load(connection, reader, state):
    """Inserts the rows of ``reader`` (a DumpReader) into the empty tables of ``state``, each
    INSERT's rows with bound parameters, and gives the tables the dump's AUTO_INCREMENT
    values; returns the tables left out (the dump's tables that ``state`` does not have)."""
    from django.db import transaction

    quote = connection.ops.quote_name
    left_out = []
    with connection.cursor() as cursor:
        # As mariadb-dump's own header sets the session: keys checked once all is in, a 0 in
        # an AUTO_INCREMENT column kept, times of TIMESTAMP columns in UTC.
        cursor.execute("SET SESSION foreign_key_checks = 0, unique_checks = 0, "
                       "sql_mode = 'NO_AUTO_VALUE_ON_ZERO,STRICT_ALL_TABLES', time_zone = '+00:00'")
        try:
            with transaction.atomic(using=connection.alias):
                for event in reader.statements():
                    if isinstance(event, Table):
                        if event.name not in state.tables:
                            left_out.append(event.name)
                        continue
                    _, name, columns, rows = event
                    if name not in state.tables or not rows:
                        continue
                    cursor.executemany("INSERT INTO %s (%s) VALUES (%s)" % (
                        quote(name), ", ".join(quote(c) for c in columns), ", ".join(["%s"] * len(columns))), rows)
            for table in reader.tables.values():
                if table.name in state.tables and table.auto_increment:
                    cursor.execute("ALTER TABLE %s AUTO_INCREMENT = %d" % (quote(table.name), table.auto_increment))
        finally:
            cursor.execute("SET SESSION foreign_key_checks = 1, unique_checks = 1")
    return left_out


def read_backup(source, shown=None):
    """Reads the whole dump once, refusing it where it holds anything but tables and rows
    (the lines name it ``shown``); returns ({(app, name)} of its django_migrations, {table:
    [columns]})."""
    shown = shown or source
    reader = DumpReader(source, shown)
    applied = None
    for event in reader.statements():
        if isinstance(event, Table) or event[1] != "django_migrations":
            continue
        _, _, columns, rows = event
        if "app" not in columns or "name" not in columns:
            raise not_ours(shown, "its django_migrations table has no columns app and name")
        app, name = columns.index("app"), columns.index("name")
        applied = (applied or set()) | {(row[app], row[name]) for row in rows}
    if "django_migrations" not in reader.tables:
        raise not_ours(shown, "it has no django_migrations table")
    if PENDING_TABLE in reader.tables:
        raise not_ours(shown, "it holds table %s, a restore's own mark" % PENDING_TABLE)
    return applied or set(), {table.name: table.columns for table in reader.tables.values()}
