"""The text of a PostgreSQL backup (pg_dump's custom dump), read without running anything of
it: its table of contents as pg_restore lists it, and its data as pg_restore writes it out
(no database is involved). Only COPY's text of tables in the server's schema and its
sequences' values are taken; any other line in the data refuses the file."""
import re
import subprocess
import tempfile

from mysite.upkeep.backup_files import not_ours
from mysite.upkeep.database_tools import Failed, run, tool, what_it_said
from mysite.upkeep.schema_state import applied_of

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
                raise not_ours(self.shown, "pg_restore failed: %s"
                               % what_it_said(errors, process.returncode, "pg_restore"))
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
    pairs = []
    for block in rows:
        try:
            text = block.decode("utf-8")
        except UnicodeDecodeError:
            raise Failed("its django_migrations table holds a text that is not UTF-8") from None
        for line in text.splitlines():
            fields = line.split("\t")
            if len(fields) != 4:
                raise Failed("its django_migrations table has rows of %d columns" % len(fields))
            pairs.append((_unescape(fields[1]), _unescape(fields[2])))
    return applied_of(pairs)


