"""Backups of the configured database (scripts/backup; mysite.upkeep.backup_command is its command
line).

A backup is one file, private to its owner (0600), in FOLDER, holding the server's tables
with their rows and nothing else: with SQLite a new database made by the server's
migrations with the live database's rows copied in (mysite.upkeep.sqlite_engine), with
PostgreSQL pg_dump's custom dump of the server's tables, with MariaDB mariadb-dump's dump of
them. None carries the database's identity, which stays with the database, nor its cache
mark (mysite.upkeep.marks), so that the copy, put back by hand, is told apart from the state
the cache was filled from; the live database is left as it is. It is written under a random
name made for it alone (never through a link planted under a name known in advance), read
back as a restore reads it, and takes its own name only then; its path is printed last.

What the database holds besides the server's tables is named in a line: left out of the
backup (a report's view, another table, a function, an event, a trigger), or, where
pg_dump takes it with a table (a trigger, a rule, a policy), held in the backup but left out
by a restore. On PostgreSQL what a restore into the database would refuse is named with its
removal command too.

A backup removes what stopped backups left in FOLDER, and stopped restores beside the
database and in the data folder. It refuses while a restore into the database is
unfinished.
"""
import os

from django.db import connection

from mysite.upkeep import data_folder, database_lock, engines, marks
from mysite.upkeep.backup_files import remove_leftovers, remove_stale_partials
from mysite.upkeep.stops import Failed, Progress

# The backup under way in this process, for the line a stop (Ctrl-C) prints.
current = None


def backup(folder, var_dir, notes):
    """Writes one backup of the configured database into ``folder``; returns its path. Lines on
    what the backup left out, and on what a restore would refuse, are added to ``notes``."""
    global current
    current = Progress("no backup was written")
    engine = engines.of(connection)
    if engine.file is not None and not os.path.isfile(engine.file):
        raise Failed("there is no database at %s: give the database's settings (DB_ENGINE, DB_NAME) the server is "
                     "started with" % engine.file)
    data_folder.ensure_folder(folder, "the backup folder")
    database_lock.hold(var_dir, "backup", "back up")
    remove_leftovers(engine.file, var_dir)
    pending = marks.unfinished(engine, var_dir)
    if pending is not None:
        name = connection.settings_dict["NAME"]
        starts = data_folder.holders(var_dir, data_folder.START_LOCK_NAME, holding=True)
        if pending.kind == marks.MIGRATE and starts:
            raise Failed("a start of %s is migrating the database %s (process %s): back up once it serves" % (
                var_dir, name, ", ".join(said for said, _ in starts)))
        raise Failed("%s; no backup was written" % marks.unfinished_line(pending, "the database %s" % name))
    remove_stale_partials(folder)
    return engine.backup(folder, notes, current)
