"""Backups of the configured database (scripts/backup; mysite.upkeep.backup_command is its command
line).

A backup is one file, private to its owner (0600), in FOLDER, holding the server's tables
with their rows and nothing else: with SQLite a new database made by the server's
migrations with the live database's rows copied in (mysite.upkeep.sqlite_engine), with
PostgreSQL pg_dump's custom dump of the server's tables, with MariaDB mariadb-dump's dump of
them. None carries the database's identity, which stays with the database
(mysite.upkeep.cache_origin). It is written under a random name made for it alone (never
through a link planted under a name known in advance), read back as a restore reads it, and
takes its own name only then; its path is printed last.

What the database holds besides the server's tables is named in a line: left out of the
backup (a report's view, another table, a function, an event, a trigger), or, where
pg_dump takes it with a table (a trigger, a rule, a policy), held in the backup but left out
by a restore. On PostgreSQL what a restore into the database would refuse is named with its
removal command too.

A backup removes what stopped backups left in FOLDER, and stopped restores beside the
database and in the data folder. It refuses while a restore into the database is
unfinished. Once the copy is whole, the live database gets a new mark
(mysite.upkeep.cache_origin) before the file takes its name, so that the copy, restored by
hand, is told apart from the state the cache was filled from.
"""
import os
from pathlib import Path

from mysite.upkeep import catalog, data_folder, database_lock, engines, postgres_engine, restore_marks, sqlite_engine
from mysite.upkeep.backup_files import remove_leftovers, remove_stale_partials, stamp, write_whole
from mysite.upkeep.database_tools import Failed, Progress
from mysite.upkeep.schema_state import served_state

# The backup under way in this process, for the line a stop (Ctrl-C) prints.
current = None

# What pg_dump takes with a table it dumps.
_WITH_TABLE = ("trigger ", "rule ", "policy ")


def _notes(connection, state, notes):
    """Lines on what the database holds besides the server's tables of ``state``."""
    if connection.vendor == "postgresql":
        found = postgres_engine.in_schema(connection, state.tables)
        held = [entry for entry in found if entry[0].startswith(_WITH_TABLE)]
        left = [entry for entry in found if not entry[0].startswith(_WITH_TABLE)]
        if left:
            notes.append("left out of the backup (not the server's own): %s" % catalog.named(left))
        if held:
            notes.append("held in the backup, but not the server's own and left out by a restore: %s"
                         % catalog.named(held))
        for what, how in postgres_engine.restore_refusals(connection):
            notes.append("a restore into this database refuses while it holds %s, which is not the server's: remove "
                         "it (%s)" % (what, how))
    else:
        left = engines.ENGINES[connection.vendor].foreign_objects(connection, state.tables)
        if left:
            notes.append("left out of the backup (not the server's own): %s" % catalog.named(left))


def backup(folder, var_dir, notes):
    """Writes one backup of the configured database into ``folder``; returns its path. Lines on
    what the backup left out, and on what a restore would refuse, are added to ``notes``."""
    global current
    from django.db import connection

    from mysite.upkeep.cache_origin import database_origin, new_mark, renew_if_current, set_mark

    current = Progress("no backup was written")
    vendor, given = connection.vendor, connection.settings_dict
    if vendor == "sqlite" and not os.path.isfile(given["NAME"]):
        raise Failed("there is no database at %s: give the database's settings (DB_ENGINE, DB_NAME) the server is "
                     "started with" % given["NAME"])
    data_folder.ensure_folder(folder, "the backup folder")
    database = given["NAME"] if vendor == "sqlite" else None
    database_lock.hold(var_dir, "backup", "back up")
    remove_leftovers(database, var_dir)
    if vendor == "mysql":
        pending = restore_marks.of_mariadb(connection, var_dir)
        if pending is not None and not pending.whole:
            starts = data_folder.holders(var_dir, data_folder.START_LOCK_NAME, holding=True)
            if pending.kind == restore_marks.MIGRATE and starts:
                raise Failed("a start of %s is migrating the database %s (process %s): back up once it serves" % (
                    var_dir, given["NAME"], ", ".join(said for said, _ in starts)))
            raise Failed("%s; no backup was written" % restore_marks.unfinished_line(
                pending, "the database %s" % given["NAME"]))
    state = None if vendor == "sqlite" else served_state(connection)
    if vendor == "postgresql":
        postgres_engine.refuse_backup(connection, state.tables)
    remove_stale_partials(folder)
    if state is not None:
        _notes(connection, state, notes)
    try:
        before = database_origin()
    except Exception:  # noqa: BLE001 - a database the server never migrated has no origin to renew
        before = None
    connection.close()

    def renew_mark():
        # The live database moves on from the state copied: a copy restored by hand is then
        # told apart from it. The cache's origin follows where it named the state copied.
        if before is not None and before["mark"] is not None:
            set_mark(connection, new_mark())
            renew_if_current(before, database_origin())
            connection.close()

    engine = engines.ENGINES[vendor]
    stem = "%s-%s-%s" % (engine.NAME, Path(given["NAME"]).stem if vendor == "sqlite" else given["NAME"], stamp())
    if vendor != "sqlite":
        return engines.write_dump(connection, folder, stem, state, "backup", renew_mark, current)

    def write(path):
        left = sqlite_engine.write_backup(given["NAME"], path)
        if left:
            notes.append("left out of the backup (not the server's own): %s" % ", ".join(left))

    return write_whole(folder, stem, engine.SUFFIX, write, renew_mark, current)
