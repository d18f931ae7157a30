"""The text of a MariaDB dump, read back without running anything of it.

No client reads a dump in: a client has commands of its own (\\!, \\e, source, DELIMITER)
that no check of the text can keep from it, and a statement could reach outside the
database. Here the dump is parsed as the text mariadb-dump writes for tables, and nothing
else: its session settings, a table's structure (of which only the columns' names and
order are taken, and the next AUTO_INCREMENT value), and INSERT statements whose rows are
literal values (numbers, quoted texts, NULL, hexadecimal and bit values). Any other
statement, a value that is not a literal, or a text read otherwise than mariadb-dump writes
it (another character set, NO_BACKSLASH_ESCAPES) refuses the file.

Every value read is one MariaDB stores as it is, or the file is refused: no infinity, no
hexadecimal value of an odd number of digits, no integer past what a column holds, no
decimal past 65 digits, no name or text that is not UTF-8. A caller that knows the columns
(mysite.upkeep.row_fits) refuses, through ``fits``, the values they would not take.

Memory does not grow with the length of a line: the file is read in blocks, rows come out
in batches of at most BATCH_ROWS rows and about BATCH_BYTES of text, whatever the length
of their INSERT. A line that is not rows is at most MAX_LINE bytes long, and a single value
at most MAX_VALUE bytes; a longer one refuses the file.

The reading has four parts: the stream of the file's bytes (_Stream), the lines outside a
table's structure, each matched against the statements mariadb-dump writes there
(DumpReader._FORMS), a table's structure, and an INSERT's rows.
"""
import decimal
import math
import re

from mysite.upkeep.backup_files import not_ours
# The table a MariaDB restore marks an unfinished restore with: no dump may make it.
from mysite.upkeep.marks import PENDING_TABLE

COMPLETED = b"-- Dump completed"

# The most a single value of a row may take in the file (a long text), and a line that is
# not rows (mariadb-dump's own are a few hundred bytes).
MAX_VALUE = 64 * 2**20
MAX_LINE = 2**20
# What the file is read by, and the most rows, and about the most text, a batch of rows holds.
BLOCK = 2**20
BATCH_ROWS = 1000
BATCH_BYTES = 2**20
# What a column holds at most: BIGINT's and BIGINT UNSIGNED's ends, DECIMAL's digits, BIT's
# bits.
LOWEST_INTEGER = -2**63
HIGHEST_INTEGER = 2**64 - 1
DECIMAL_DIGITS = 65
BITS = 64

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
# Lines that do nothing to the database: blank ones, comments, and the statements around a
# table's structure and rows that mariadb-dump writes.
_NOTHING = re.compile(rb"|".join((
    rb"\s*",
    rb"--(?: .*)?",
    rb"/\*M!999999\\- enable the sandbox mode \*/ ?",
    rb"DROP TABLE IF EXISTS %s;" % _NAME,
    rb"LOCK TABLES %s WRITE;" % _NAME,
    rb"UNLOCK TABLES;",
    rb"/\*!40000 ALTER TABLE %s (?:DISABLE|ENABLE) KEYS \*/;" % _NAME,
)))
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

# One literal value of a row, as mariadb-dump writes it. No value holds a line end; a text
# is read possessively, so that a text cut by the end of what was read never passes for a
# shorter one.
_VALUE = re.compile(rb"""
    0x(?P<hex>[0-9A-Fa-f]+)
   |(?P<null>NULL)
   |(?P<int>-?\d+)(?![.eE\d])
   |(?P<dec>-?(?:\d+\.\d*|\.\d+))(?![eE\d])
   |(?P<float>-?(?:\d+\.?\d*|\.\d+)[eE][-+]?\d+)
   |(?P<binary>_binary\ ?)?'(?P<text>(?:[^'\\\n]++|\\[^\n]|'')*+)'
   |[xX]'(?P<xhex>(?:[0-9A-Fa-f]{2})*)'
   |[bB]'(?P<bits>[01]*)'
""", re.X)
# The start of a value that may go on past the end of what was read.
_UNFINISHED = re.compile(rb"""(?:
    (?:_binary\ ?|[xXbB])?'(?:[^'\\\n]++|\\[^\n]|'')*+\\?
   |-?\d*+\.?\d*+(?:[eE][-+]?\d*+)?
   |0x[0-9A-Fa-f]*+
   |N(?:U(?:LL?)?)?
   |[xXbB]
   |_(?:b(?:i(?:n(?:a(?:r(?:y\ ?)?)?)?)?)?)?
)\Z""", re.X)
_ESCAPES = {b"0": b"\0", b"b": b"\b", b"n": b"\n", b"r": b"\r", b"t": b"\t", b"Z": b"\x1a", b"%": b"\\%",
            b"_": b"\\_"}
_ESCAPE = re.compile(rb"\\(.)|''", re.S)
_LINE_END = re.compile(rb"\r*(\n)?")
_OPEN, _COMMA, _CLOSE, _SEMICOLON = b"(,);"
# What ends a value within a row: what follows it can then be no part of it.
_AFTER_VALUE = (_COMMA, _CLOSE)


class _Refused(Exception):
    """A value that is not one MariaDB stores as it is: what it is."""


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


# ------------------------------------------------------------------------------ values
def _integer(match):
    digits = match.group("int")
    if len(digits) < 19:
        return int(digits)
    if len(digits.lstrip(b"-0")) > 20:
        raise _Refused("holds an integer past what a column holds")
    value = int(digits)
    if not LOWEST_INTEGER <= value <= HIGHEST_INTEGER:
        raise _Refused("holds an integer past what a column holds")
    return value


def _decimal(match):
    text = match.group("dec")
    whole, _, fraction = text.lstrip(b"-").partition(b".")
    if len(whole.lstrip(b"0")) + len(fraction) > DECIMAL_DIGITS:
        raise _Refused("holds a decimal number of more than %d digits" % DECIMAL_DIGITS)
    return decimal.Decimal(text.decode())


def _float(match):
    value = float(match.group("float"))
    if not math.isfinite(value):
        raise _Refused("holds a number past what a floating-point column holds")
    return value


def _text(match):
    value = match.group("text")
    text = _unescape(value) if b"\\" in value or b"''" in value else value
    if match.group("binary"):
        return text
    try:
        return text.decode("utf-8")
    except UnicodeDecodeError:
        raise _Refused("holds a text that is not UTF-8") from None


def _hex(match):
    digits = match.group(match.lastgroup)
    if len(digits) % 2:
        raise _Refused("holds a hexadecimal value of an odd number of digits")
    return bytes.fromhex(digits.decode())


def _bits(match):
    bits = match.group("bits")
    if len(bits.lstrip(b"0")) > BITS:
        raise _Refused("holds a bit value of more than %d bits" % BITS)
    return int(bits or b"0", 2)


_CONVERT = {"int": _integer, "dec": _decimal, "float": _float, "text": _text, "binary": _text,
            "hex": _hex, "xhex": _hex, "bits": _bits}


# ------------------------------------------------------------------------------ stream
class _Stream:
    """The bytes of a file, read in blocks: ``data`` holds what lies from the position
    ``at`` on, and grows only as far as what is being read needs. A last line without its
    line end is never read: reaching it calls ``cut`` with its line number."""

    def __init__(self, file, cut):
        self.file = file
        self.cut = cut
        self.data = bytearray()
        self.at = 0
        self.passed = 0      # bytes of the file before data
        self.lines = 0       # line ends read from the file
        self.ended = False

    def offset(self):
        return self.passed + self.at

    def more(self):
        """Reads on, at least as much again as ``data`` holds past ``at`` (a long value is
        looked at a bounded number of times); False at the end of the file."""
        if not self.ended:
            chunk = self.file.read(max(BLOCK, len(self.data) - self.at))
            if chunk:
                self.lines += chunk.count(b"\n")
                del self.data[:self.at]
                self.passed += self.at
                self.at = 0
                self.data += chunk
                return True
            self.ended = True
        if self.data[-1:] not in (b"", b"\n"):
            self.cut(self.lines + 1)
        return False

    def line(self, limit):
        """The line that starts at ``at``: (its text without its line end, the position past
        its end); its text cut at ``limit`` bytes and None for the end when it is longer.
        None at the end of the file."""
        looked = self.at
        while True:
            end = self.data.find(b"\n", looked, self.at + limit + 1)
            if end >= 0:
                return bytes(self.data[self.at:end]).rstrip(b"\r"), end + 1
            if len(self.data) - self.at > limit:
                return bytes(self.data[self.at:self.at + limit]), None
            looked = len(self.data) - self.at
            if not self.more():
                return None
            looked += self.at

    def byte(self):
        """The byte at ``at``, -1 at the end of the file."""
        if self.at >= len(self.data) and not self.more():
            return -1
        return self.data[self.at]

    def line_end(self):
        """Whether a line ends at ``at`` ("\\r" before its "\\n" taken as part of it); past it
        then."""
        while True:
            match = _LINE_END.match(self.data, self.at)
            if match.group(1) is not None:
                self.at = match.end()
                return True
            if match.end() < len(self.data) or match.end() - self.at > MAX_LINE or not self.more():
                return False

    def value(self, too_long):
        """The match of the value at ``at``, once what follows it is read (a number or a text
        may go on, "0x" may turn out hexadecimal); None when what is there is no value.
        ``too_long`` is called for a value past MAX_VALUE bytes."""
        while True:
            match = _VALUE.match(self.data, self.at)
            if not _UNFINISHED.match(self.data, self.at) and (match is None or match.end() < len(self.data)):
                break
            if len(self.data) - self.at > MAX_VALUE:
                too_long()
            if not self.more():
                break
        if match is not None and match.end() - self.at > MAX_VALUE:
            too_long()
        return match

    def excerpt(self):
        """What the line holds from ``at`` on, for a refusal."""
        while len(self.data) - self.at < 240 and self.data.find(b"\n", self.at) < 0 and self.more():
            pass
        return bytes(self.data[self.at:self.at + 240]).split(b"\n")[0]


# ------------------------------------------------------------------------------ reader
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
    """The statements of a dump: ``statements()`` yields each Table once its structure is
    read, and ("rows", table, columns, [row, ...]) for each batch of an INSERT's rows, a row
    a tuple of Python values; everything else is refused (Failed naming the line).
    ``fits(table, columns)``, when given, returns None or a check of each row of the table
    (None, or what of the row the table does not take)."""

    def __init__(self, source, shown=None, fits=None):
        self.source = source
        self.shown = shown or source
        self.fits = fits
        self.number = 0
        self.tables = {}
        self.stream = None
        self.completed = False
        self._checks = {}

    # -------------------------------------------------------------------- refusals
    def _refuse(self, what, text=None):
        if text is not None:
            what = "line %d %s: %r" % (self.number, what, bytes(text[:240]).decode(errors="replace")[:60])
        raise not_ours(self.shown, what)

    def _refuse_here(self, what):
        self._refuse(what, self.stream.excerpt())

    def _cut(self, number):
        self._refuse("it was cut short in line %d" % number)

    def _name(self, raw, text):
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError:
            self._refuse("names a table or column that is not UTF-8", text)

    # --------------------------------------------------------------------- the file
    def statements(self):
        with open(self.source, "rb") as file:
            self.stream = _Stream(file, self._cut)
            yield from self._outside_tables()
        if not self.completed:
            self._refuse("it does not end with mariadb-dump's line \"-- Dump completed\": it was cut short")

    def _line(self):
        """The next line, as (its text, the position past its end) with the end None for a
        line longer than MAX_LINE, the stream left at its start; None at the end."""
        line = self.stream.line(MAX_LINE)
        if line is None:
            return None
        self.number += 1
        if line[0].strip():
            self.completed = line[0].startswith(COMPLETED)
        return line

    def _whole(self, line):
        """The text of a line read whole, the stream moved past it."""
        text, end = line
        if end is None:
            self._refuse("is longer than %d bytes, which mariadb-dump writes only for rows" % MAX_LINE, text)
        self.stream.at = end
        return text

    def _outside_tables(self):
        while (line := self._line()) is not None:
            header = _INSERT.match(line[0])
            if header:
                yield from self._insert(header, line[0])
                continue
            text = self._whole(line)
            for form, read in self._FORMS:
                match = form.fullmatch(text)
                if match:
                    yield from read(self, match, text)
                    break
            else:
                self._refuse("is not a statement mariadb-dump writes for a table", text)

    # ----------------------------------------------------- statements outside tables
    def _nothing(self, match, text):
        return ()

    def _session_setting(self, match, text):
        if not _setting_ok(match.group(1)):
            self._refuse("is not a session setting mariadb-dump writes", text)
        return ()

    def _create_table(self, match, text):
        name = self._name(match.group(1), text)
        if name in self.tables:
            self._refuse("makes table `%s` a second time" % name, text)
        if name == PENDING_TABLE:
            self._refuse("it holds table %s, a restore's own mark" % PENDING_TABLE)
        table = Table(name)
        while (line := self._line()) is not None:
            text = self._whole(line)
            if _TABLE_END.fullmatch(text):
                yield self._table_made(table, text)
                return
            self._column_or_key(table, text)
        self._refuse("it ends inside a statement: it was cut short")

    # The statements mariadb-dump writes outside a table's structure, one line each (an
    # INSERT's rows may go on over many: _insert), and what reading each does.
    _FORMS = ((_NOTHING, _nothing), (_SET, _session_setting), (_CREATE_TABLE, _create_table))

    # ---------------------------------------------------------- a table's structure
    def _column_or_key(self, table, text):
        if _OUTSIDE_QUOTES.search(_QUOTED.sub(b"''", text)):
            self._refuse("is not a column or key of table `%s`" % table.name, text)
        if _KEY.fullmatch(text):
            return
        column = _COLUMN.fullmatch(text)
        if column is None:
            self._refuse("is not a column or key of table `%s`" % table.name, text)
        name, definition = self._name(column.group(1), text), column.group(2)
        if b" GENERATED ALWAYS AS " in definition:
            table.generated.add(name)
            return
        table.columns.append(name)
        if not definition.endswith(b" INVISIBLE"):
            table.visible.append(name)

    def _table_made(self, table, text):
        auto = _AUTO_INCREMENT.search(text)
        if auto:
            table.auto_increment = int(auto.group(1))
            if table.auto_increment > HIGHEST_INTEGER:
                self._refuse("gives table `%s` an AUTO_INCREMENT past what a column holds" % table.name, text)
        self.tables[table.name] = table
        return table

    # ------------------------------------------------------------------ an INSERT's rows
    def _insert_columns(self, header, text):
        """The table an INSERT's header names, and the columns its rows fill."""
        name = self._name(header.group(1), text)
        if name not in self.tables:
            self._refuse("adds rows to a table the dump did not make", text)
        table = self.tables[name]
        if not header.group(2):
            return table, table.visible
        columns = [self._name(c, text) for c in re.findall(_NAME, header.group(2))]
        if not (set(table.columns) | table.generated).issuperset(columns) or len(set(columns)) != len(columns):
            self._refuse("names columns that table `%s` does not have" % name, text)
        return table, columns

    def _row_check(self, name, columns):
        """The caller's check of the rows of ``name`` with ``columns``, made once."""
        key = (name, tuple(columns))
        if key not in self._checks:
            self._checks[key] = self.fits(name, columns) if self.fits else None
        return self._checks[key]

    def _insert(self, header, text):
        """The rows of the INSERT whose header is ``header``, in batches."""
        table, columns = self._insert_columns(header, text)
        self.stream.at += header.end()
        if self.stream.line_end():
            self.number += 1
        kept = [at for at, column in enumerate(columns) if column not in table.generated]
        named = [columns[at] for at in kept]
        check = self._row_check(table.name, named)
        batch, start, going = [], self.stream.offset(), True
        while going:
            batch.append(self._row_taken(table, len(columns), None if len(kept) == len(columns) else kept, check))
            going = self._rows_go_on()
            if not going or len(batch) >= BATCH_ROWS or self.stream.offset() - start >= BATCH_BYTES:
                yield ("rows", table.name, named, batch)
                batch, start = [], self.stream.offset()

    def _row_taken(self, table, width, kept, check):
        """The next row of an INSERT of ``width`` columns, without the values its column list
        gives generated columns (mariadb-dump names invisible ones), the caller's ``check``
        passed."""
        row = self._row()
        if len(row) != width:
            self._refuse("an INSERT into `%s` in line %d has rows of %d values for %d columns"
                         % (table.name, self.number, len(row), width))
        row = tuple(row) if kept is None else tuple(row[at] for at in kept)
        unfit = check(row) if check is not None else None
        if unfit is not None:
            self._refuse("line %d holds a row that table `%s` does not take: %s" % (self.number, table.name, unfit))
        return row

    def _row(self):
        """The values of the row at the stream's position, as a list; the stream moved past
        its closing parenthesis. A value read whole in what the stream holds, with a comma
        or the closing parenthesis after it, is taken there (the most of them); the stream
        reads on for the others."""
        stream = self.stream
        sign = stream.byte()
        if sign == -1:
            self._refuse("it ends inside a statement: it was cut short")
        if sign != _OPEN:
            self._refuse_here("is not rows of a table")
        row = []
        data, at = stream.data, stream.at + 1
        size = len(data)
        while True:
            match = _VALUE.match(data, at)
            end = match.end() if match is not None else size
            if end >= size or data[end] not in _AFTER_VALUE or end - at > MAX_VALUE:
                match, data = self._value_read_on(at)
                end, size = match.end(), len(data)
            kind = match.lastgroup
            try:
                row.append(None if kind == "null" else _CONVERT[kind](match))
            except _Refused as refused:
                self._refuse(str(refused), match.group(0)[:240])
            if data[end] == _CLOSE:
                stream.at = end + 1
                return row
            if data[end] != _COMMA:
                stream.at = end
                self._refuse_here("is not rows of a table")
            at = end + 1

    def _value_read_on(self, at):
        """The value at ``at`` where what the stream holds does not show that it ends there:
        the stream reads on until it does (a value never holds a line end, so the end of the
        file is past it). Returns its match and what the stream then holds."""
        self.stream.at = at
        match = self.stream.value(self._value_too_long)
        if match is None:
            self._refuse_here("holds something other than a value")
        return match, self.stream.data

    def _value_too_long(self):
        self._refuse_here("holds a value of more than %d MiB, more than a restore reads" % (MAX_VALUE // 2**20))

    def _rows_go_on(self):
        """Past what follows a row: whether the INSERT has more rows (after ",", on the same
        line or the next), or has ended (";" at the end of its line)."""
        stream = self.stream
        data, at = stream.data, stream.at
        if at + 1 < len(data) and data[at] == _COMMA and data[at + 1] == _OPEN:
            stream.at += 1
            return True
        sign = stream.byte()
        if sign == _COMMA:
            stream.at += 1
            if stream.line_end():
                self.number += 1
            return True
        if sign == _SEMICOLON:
            stream.at += 1
            if stream.line_end():
                return False
        self._refuse_here("is not rows of a table")
