"""The start's migrations (scripts/start runs this in place of Django's migrate command): the
database migrated to this release's schema, as the migrate command does and saying what it
says, and one line where that is stopped or fails, on every engine.

    python -m mysite.upkeep start_migrations

SQLite and PostgreSQL run each migration in a transaction: a migration stopped (Ctrl-C,
SIGTERM, SIGHUP) or failed is rolled back whole, those applied before it stay, and the next
start applies the rest. MariaDB commits each change of a table as it makes it, so a
migration cut halfway would leave tables without the django_migrations row that says they
were made, which no later migrate gets past. So on MariaDB a start with migrations to apply
first marks the database, as a restore does (mysite.upkeep.marks), and where the database
holds the server's tables saves them, as a restore saves what it replaces (its engine's
class, mysite.upkeep.engines); the mark names that copy before it is written and, as each
migration begins and ends, the migration under way. A start that finds such a mark finishes
what the stopped one began and says which in one line: stopped between two migrations (or
once the migration under way was recorded as applied), it applies the rest (saving the copy
anew where it is gone); within one, it first puts the saved copy back, its rows as a restore
leaves them (in a new database, which had none of the server's tables, it drops the tables
the migrations made), holding the database's lock alone (mysite.upkeep.database_lock), and
migrates that. Once every migration is in, the mark is lifted and the saved copy removed (and
the file of what the database held besides the server's tables, but where a put-back dropped
that from the database: then it stays).

On every engine the start then holds the database's lock shared until it ends, as a server
does: no restore, from whatever folder or machine, replaces the database while it migrates.

A stop is one line saying what was left and how to go on, and a status above 128; a failure
is one line and status 1 (mysite.upkeep.stops).
"""
import os
import sys

import django
from django.conf import settings
from django.core.management import call_command
from django.core.management.commands import migrate
from django.db import connection, transaction

from mysite.upkeep import database_lock, engines, marks, stops
from mysite.upkeep.backup_files import remove_stale_partials
from mysite.upkeep.database_tools import one_line
from mysite.upkeep.schema_state import to_apply
from mysite.upkeep.stops import Failed, Progress


class Migrating:
    """The start's migrations as they go: the line a stop prints (``progress``), the
    migration under way, and the database's mark (``pending``, None where it has none)
    moved on as each migration begins and ends."""

    def __init__(self, engine):
        self.engine = engine
        self.connection = engine.connection
        self.pending = None
        self.under_way = ""
        self.open_line = False
        self.transaction = None
        self.progress = Progress(self.between())

    def between(self):
        """What a stop leaves while no migration is under way."""
        return ("every migration applied is kept, and the next start (bash scripts/start) applies the rest%s"
                % (marks.others_line(self.pending) if self.pending else ""))

    def within(self, migration):
        """What a stop leaves while ``migration`` is under way."""
        if self.pending is None:
            return ("migration %s was under way and was rolled back whole, those before it are kept, and the next "
                    "start (bash scripts/start) applies the rest" % migration)
        return ("migration %s was cut halfway and left %s incomplete: the next start (bash scripts/start) %s%s"
                % (migration, self.engine.described(), marks.next_start(self.pending),
                   marks.others_line(self.pending)))

    def step(self, action, migration):
        """A migration begins or ends, as one step for a stop: the mark and the line a stop
        prints follow; where the database can roll back a change of its tables, the
        migration and its django_migrations row are made in one transaction (the migrate
        command commits a migration that makes keys or indexes before it records it)."""
        if action not in ("apply_start", "apply_success"):
            return
        connection = self.connection
        under_way = str(migration) if action == "apply_start" else ""
        whole = migration.atomic and connection.features.can_rollback_ddl
        with self.progress.one_step():
            if action == "apply_start" and whole:
                # SQLite's foreign keys cannot be turned off within a transaction: off
                # before it, as the migration's schema editor wants them.
                connection.disable_constraint_checking()
                self.transaction = transaction.atomic(using=connection.alias)
                self.transaction.__enter__()
            elif action == "apply_success" and self.transaction is not None:
                self.transaction.__exit__(None, None, None)
                self.transaction = None
                connection.enable_constraint_checking()
            if self.pending is not None:
                marks.migration_step(self.engine, self.pending, under_way)
            self.under_way = under_way
            self.progress.said = self.within(under_way) if under_way else self.between()

    def migrate(self):
        """Django's migrate command, as the start ran it before (its lines and checks), with
        each migration's beginning and end told to ``step``."""
        migrating = self

        class Command(migrate.Command):
            def migration_progress_callback(self, action, migration=None, fake=False):
                migrating.step(action, migration)
                super().migration_progress_callback(action, migration, fake)
                if action in ("apply_start", "apply_success"):
                    migrating.open_line = action == "apply_start"

        call_command(Command(), interactive=False, skip_checks=False)


def finish(migrating, found, var_dir):
    """What a stopped start left (its mark ``found``) finished, in one line."""
    migrating.pending = found
    print("start: %s" % marks.finish_start(migrating.engine, found, migrating.engine.described(), var_dir,
                                            Progress("")), file=sys.stderr, flush=True)
    migrating.progress.said = migrating.between()


def migrate_marked(migrating, var_dir):
    """The migrations of a database whose changes of tables commit themselves, under a mark
    (mysite.upkeep.marks): what a stopped start left finished first, in one line; where
    migrations are to be applied, the database marked and saved before; the mark and the
    saved copy removed once every migration is in."""
    engine = migrating.engine
    found = engine.marks.read(var_dir)
    if found is not None and marks.cut_halfway(engine, found):
        # Within a migration the saved copy goes back, or the tables go: that replaces the
        # database, which nothing serves meanwhile (its lock alone), before this start holds
        # the lock shared, which would keep its own alone out.
        migrating.pending = found
        migrating.progress.said = migrating.within(found.migration)
        with database_lock.alone(None, "start", "start again"):
            finish(migrating, found, var_dir)
    database_lock.hold(var_dir, "start", "start the server")
    if migrating.pending is None:
        found = engine.marks.read(var_dir)
        if found is not None and found.state == marks.DROPPED:
            raise Failed(marks.unfinished_line(found, engine.described()))
        if found is not None and found.kind == marks.MIGRATE:
            finish(migrating, found, var_dir)
        elif to_apply(connection):
            migrating.progress.said = ("the database was not changed, and the next start (bash scripts/start) migrates "
                                       "it")
            remove_stale_partials(var_dir)
            migrating.pending = marks.before_migrating(engine, var_dir, Progress(""))
            migrating.progress.said = migrating.between()
    migrating.migrate()
    if migrating.pending is not None:
        marks.migrated(engine, migrating.pending)
        migrating.pending = None


# ----------------------------------------------------------------------------- main
def _end_line(migrating):
    """Ends the migrate command's line of a migration under way, so that the line that says
    why it stopped is a line of its own."""
    if migrating is not None and migrating.open_line:
        print(flush=True)


def main(argv=None):
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "mysite.settings")
    migrating = None

    def migrate():
        nonlocal migrating
        django.setup()
        migrating = Migrating(engines.of(connection))
        if connection.features.can_rollback_ddl:
            database_lock.hold(settings.VAR_DIR, "start", "start the server")
            migrating.migrate()
        else:
            migrate_marked(migrating, settings.VAR_DIR)

    def said():
        return migrating.progress.said if migrating is not None else "the database was not changed"

    return stops.run("start", migrate, said, during="migrating the database",
                     failed=lambda exc: "migrating the database failed (%s): %s" % (
                         one_line(exc, "the database refused it", "an error"), said()),
                     before_line=lambda: _end_line(migrating))


if __name__ == "__main__":
    sys.exit(main())
