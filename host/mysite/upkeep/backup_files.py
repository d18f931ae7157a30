"""What a backup file is, and whether it is a whole backup of this server's database, checked
before a restore changes anything.

scripts/backup writes three kinds: SQLite's own copy of the database file, PostgreSQL's
custom dump (pg_dump -Fc) and MariaDB's dump (mariadb-dump), told apart by their first
bytes. A restore takes one only when it is whole and holds this server's tables and nothing
that the server's migrations do not make: no trigger, view, function or other object that
would run or answer in the server's place (a trigger that undoes an operator's change of a
password, say), and in a MariaDB dump no statement that mariadb-dump does not write (the
client's own commands, a file read from the machine, another database used).
"""
import re
import tempfile

from mysite.upkeep.database_tools import Failed, run, tool

SQLITE_MAGIC = b"SQLite format 3\0"
PG_MAGIC = b"PGDMP"
# The first lines of mariadb-dump's output (newer versions start with a sandbox comment).
MARIADB_HEADS = (b"-- MariaDB dump", b"-- MySQL dump", b"/*M!999999")
KIND = {"sqlite": "an SQLite database", "postgresql": "a PostgreSQL dump", "mysql": "a MariaDB dump"}


def kind_of(path):
    """The vendor whose backup ``path`` is, by its first bytes; None when it is none of them."""
    with open(path, "rb") as fh:
        head = fh.read(64)
    if head.startswith(SQLITE_MAGIC):
        return "sqlite"
    if head.startswith(PG_MAGIC):
        return "postgresql"
    if head.lstrip().startswith(MARIADB_HEADS):
        return "mysql"
    return None


def _not_ours(source, what):
    return Failed("%s is not a whole backup of this server's database (%s)" % (source, what))


# ---------------------------------------------------------------------------- SQLite
def check_sqlite_copy(copy, source):
    """Checks the copy ``copy`` (an open sqlite3 connection to a file of its own) of the
    backup ``source``."""
    checked = copy.execute("PRAGMA quick_check").fetchone()[0]
    if checked != "ok":
        raise _not_ours(source, checked)
    names = dict(copy.execute("SELECT name, type FROM sqlite_master"))
    if "django_migrations" not in names:
        raise _not_ours(source, "it has no django_migrations table")
    foreign = sorted("%s %s" % (kind, name) for name, kind in names.items() if kind in ("trigger", "view"))
    if foreign:
        raise _not_ours(source, "it holds %s, which the server's own tables do not have" % ", ".join(foreign))


# ------------------------------------------------------------------------ PostgreSQL
# The kinds of entries a dump of the server's database holds (pg_restore -l); ACLs are left
# out of a restore (--no-privileges).
PG_ENTRIES = {"TABLE", "TABLE DATA", "SEQUENCE", "SEQUENCE SET", "SEQUENCE OWNED BY", "DEFAULT", "CONSTRAINT",
              "FK CONSTRAINT", "INDEX", "SCHEMA", "COMMENT", "ACL", "DEFAULT ACL"}
PG_ENTRY = re.compile(rb"^\d+; \d+ \d+ ((?:[A-Z]+ )+)(\S+) (.*)$")


def check_pg_dump(source):
    """The dump's table of contents holds this server's kinds of entries only, and the table
    of applied migrations."""
    with tempfile.TemporaryFile() as listing:
        run([tool("pg_restore", "postgresql-client"), "-l", str(source)], stdout=listing)
        listing.seek(0)
        migrations = False
        for line in listing:
            if line.startswith(b";") or not line.strip():
                continue
            entry = PG_ENTRY.match(line.rstrip(b"\n"))
            if entry is None:
                raise _not_ours(source, "an entry pg_restore lists as %r" % line.strip().decode(errors="replace")[:80])
            kind = entry.group(1).decode().strip()
            if kind not in PG_ENTRIES:
                raise _not_ours(source, "it holds %s %s, which the server's own tables do not have" % (
                    kind, entry.group(3).decode(errors="replace").rsplit(" ", 1)[0][:80]))
            if kind == "TABLE" and entry.group(3).split()[0] == b"django_migrations":
                migrations = True
    if not migrations:
        raise _not_ours(source, "it has no django_migrations table")


# --------------------------------------------------------------------------- MariaDB
# The statements mariadb-dump writes for a database of tables, outside a table's columns and
# an INSERT's rows: everything else (a trigger, a view, a routine, a client command such as
# \! or source, LOAD DATA, USE of another database, a global setting) is refused.
_MARIADB_STATEMENTS = [re.compile(pattern) for pattern in (
    rb"--( .*)?",
    rb"/\*M!999999\\- enable the sandbox mode \*/\s*",
    rb"/\*(!|M!)\d{5,6} SET (?!.*(?i:GLOBAL|PASSWORD|ROLE))[^;]* \*/;",
    rb"/\*!\d{5} ALTER TABLE `[^`]+` (DISABLE|ENABLE) KEYS \*/;",
    rb"DROP TABLE IF EXISTS `[^`]+`;",
    rb"LOCK TABLES `[^`]+` WRITE;",
    rb"UNLOCK TABLES;",
)]
_CREATE_TABLE = re.compile(rb"CREATE TABLE `[^`]+` \(")
_TABLE_END = re.compile(rb"\) ENGINE=[^;]*;")
_INSERT = re.compile(rb"INSERT INTO `[^`]+`( \([^;]*\))? VALUES ?")
# Rows of an INSERT, with their quoted texts taken out: values and commas only (a backslash
# or a semicolon outside quotes would be a client command or another statement).
_QUOTED = re.compile(rb"'(?:[^'\\]|\\.)*'")
_ROWS = re.compile(rb"\([^\\;]*\)[,;]")
COMPLETED = b"-- Dump completed"


def _check_rows(source, number, text):
    if not _ROWS.fullmatch(_QUOTED.sub(b"''", text)):
        raise _not_ours(source, "line %d is not rows of a table: %r" % (number, text.decode(errors="replace")[:60]))


def check_mariadb_dump(source):
    """The dump ends with mariadb-dump's completion line, makes the table of applied
    migrations, and holds only the statements mariadb-dump writes for tables."""
    migrations = False
    last = b""
    state = "statement"
    with open(source, "rb") as dump:
        for number, line in enumerate(dump, 1):
            text = line.rstrip(b"\r\n")
            if text.strip():
                last = text
            if state == "rows":
                _check_rows(source, number, text)
                if text.endswith(b";"):
                    state = "statement"
                continue
            if state == "table":
                if _TABLE_END.fullmatch(text):
                    state = "statement"
                elif b";" in text:
                    raise _not_ours(source, "line %d is not a column of a table: %r" % (
                        number, text.decode(errors="replace")[:60]))
                continue
            if not text.strip() or any(pattern.fullmatch(text) for pattern in _MARIADB_STATEMENTS):
                continue
            if _CREATE_TABLE.fullmatch(text):
                state = "table"
                migrations = migrations or text.startswith(b"CREATE TABLE `django_migrations`")
            elif _INSERT.match(text):
                rows = text[_INSERT.match(text).end():]
                if rows:
                    _check_rows(source, number, rows)
                state = "statement" if text.endswith(b";") else "rows"
            else:
                raise _not_ours(source, "line %d is not a statement mariadb-dump writes for a table: %r" % (
                    number, text.decode(errors="replace")[:60]))
    if not last.startswith(COMPLETED):
        raise _not_ours(source, "it does not end with mariadb-dump's line \"-- Dump completed\": it was cut short")
    if not migrations:
        raise _not_ours(source, "it has no django_migrations table")
