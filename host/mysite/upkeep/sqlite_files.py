"""SQLite backups: a copy of the database file, checked against the schema the server's own
migrations make.

A copy is a database of its own: its schema is compared, object by object (by kind and
name, so that a trigger cannot pass for the table it is named like), with the one the
server's migrations build at the state the copy records in django_migrations. Of what
differs:

- a trigger (it changes what a table does), a table or index of the server's whose
  definition is another (a CHECK, a default), or one the copy lacks, refuses the copy;
- a view, a table or an index of its own is left out: dropped from the copy, named.

The copy is opened with trusted_schema off, so that nothing of its schema runs a function
while it is read.
"""
import contextlib
import secrets
import sqlite3

from mysite.upkeep.database_tools import Failed
from mysite.upkeep.schema_state import build, state_of

KINDS = ("table", "index", "view", "trigger")


def open_copy(path):
    """An sqlite3 connection to the file ``path`` (never read as a URI), with nothing of its
    schema trusted."""
    database = sqlite3.connect(str(path), timeout=20)
    database.execute("PRAGMA trusted_schema = OFF")
    return database


def quick_check(database, source):
    """Failed, in one line, when the database of ``database`` is damaged."""
    try:
        said = [row[0] for row in database.execute("PRAGMA quick_check(5)")]
    except sqlite3.Error as exc:
        raise Failed("%s cannot be read as a database: %s" % (source, exc)) from None
    if said != ["ok"]:
        text = " ".join(" ".join(said).split())
        raise Failed("%s is not a whole backup of this server's database (it is damaged: %s)" % (
            source, text[:160] + ("..." if len(text) > 160 else "")))


def _catalog_of(cursor):
    """{(kind, name): (table, definition)} of the database's schema, SQLite's own objects left
    out and blanks made single."""
    cursor.execute("SELECT type, name, tbl_name, sql FROM sqlite_master")
    return {(kind, name): (table, " ".join((sql or "").split())) for kind, name, table, sql in cursor.fetchall()
            if kind in KINDS and not name.startswith("sqlite_")}


def reference_catalog(state):
    """The catalog of the schema the server's migrations build at ``state``, built in a
    database in memory."""
    from django.db import connections

    alias = "schema-%s" % secrets.token_hex(4)
    connections.settings[alias] = dict(connections["default"].settings_dict, NAME=":memory:")
    try:
        connection = connections[alias]
        build(connection, state)
        with connection.cursor() as cursor:
            return _catalog_of(cursor)
    finally:
        connections[alias].close()
        del connections[alias]
        del connections.settings[alias]


def applied_in(database):
    """The (app, name) pairs the copy records as applied; None without django_migrations."""
    try:
        return {tuple(row) for row in database.execute("SELECT app, name FROM django_migrations")}
    except sqlite3.Error:
        return None


def differences(database, reference):
    """What the copy ``database`` holds otherwise than ``reference``: {"attached": [...],
    "changed": [...], "own": [...]}, each entry (description, the SQL that removes it where
    there is one)."""
    found = {"attached": [], "changed": [], "own": []}
    held = _catalog_of(database.cursor())
    for (kind, name), (table, sql) in sorted(held.items()):
        quoted = '"%s"' % name.replace('"', '""')
        if kind == "trigger":
            found["attached"].append(("trigger %s on table %s" % (name, table), "DROP TRIGGER IF EXISTS %s" % quoted))
        elif (kind, name) not in reference:
            what = "%s %s" % (kind, name) + (" on table %s" % table if kind == "index" else "")
            found["own"].append((what, "DROP %s IF EXISTS %s" % (kind.upper(), quoted)))
        elif reference[(kind, name)] != (table, sql):
            found["changed"].append(("%s %s is defined otherwise than the server's migrations make it" % (kind, name),
                                     None))
    for (kind, name) in sorted(set(reference) - set(held)):
        found["changed"].append(("%s %s of the server's tables is missing" % (kind, name), None))
    return found


def check_copy(database, source):
    """The differences of the copy ``database`` (an open connection to a file of its own)
    from the schema the server's migrations make at the state it records; Failed when it is
    damaged or records no state this release makes."""
    quick_check(database, source)
    applied = applied_in(database)
    if applied is None:
        raise Failed("%s is not a whole backup of this server's database (it has no django_migrations table)"
                     % source)
    try:
        reference = reference_catalog(state_of(applied))
    except Failed as exc:
        raise Failed("%s is not a whole backup of this server's database (%s)" % (source, exc)) from None
    return differences(database, reference)


def drop(database, entries):
    """Runs the SQL of ``entries`` on the copy, views and triggers first (they may read a
    table)."""
    with contextlib.closing(database.cursor()) as cursor:
        for _, sql in sorted(entries, key=lambda entry: not entry[1].startswith(("DROP VIEW", "DROP TRIGGER"))):
            cursor.execute(sql)
    database.commit()
