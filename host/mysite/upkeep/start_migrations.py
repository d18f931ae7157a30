"""The start's migrations (scripts/start runs this in place of Django's migrate command): the
database migrated to this release's schema, as the migrate command does and saying what it
says, and one line where that is stopped or fails, on every engine.

    python -m mysite.upkeep.start_migrations

SQLite and PostgreSQL run each migration in a transaction: a migration stopped (Ctrl-C,
SIGTERM, SIGHUP) or failed is rolled back whole, those applied before it stay, and the next
start applies the rest. MariaDB commits each change of a table as it makes it, so a
migration cut halfway would leave tables without the django_migrations row that says they
were made, which no later migrate gets past. So on MariaDB a start with migrations to apply
first marks the database, as a restore does (mysite.upkeep.restore_marks), and where the
database holds the server's tables saves them before, as a restore saves what it replaces
(mysite.upkeep.restore); the mark names that copy and, as each migration begins and ends,
the migration under way. A start that finds such a mark finishes what the stopped one began
and says which in one line: stopped between two migrations, it applies the rest; within one,
it first puts the saved copy back (in a new database, which had none of the server's tables,
it drops the tables the migrations made) and migrates that. Once every migration is in, the
mark is lifted and the saved copy removed (and the file of what the database held besides
the server's tables, but where a put-back dropped that from the database: then it stays).

A stop is one line saying what was left and how to go on, and a status above 128; a failure
is one line and status 1 (mysite.upkeep.stops).
"""
import os
import sys

from django.db import transaction

from mysite.upkeep import database_lock, restore_marks, stops
from mysite.upkeep.database_tools import Failed, Progress, one_line
from mysite.upkeep.restore_marks import MIGRATE, Pending, there
from mysite.upkeep.schema_state import MIGRATIONS_TABLE, applied_in


class Migrating:
    """The start's migrations as they go: the line a stop prints (``progress``), the
    migration under way, and the MariaDB database's mark (``pending``, None where it has
    none) moved on as each migration begins and ends."""

    def __init__(self, connection):
        self.connection = connection
        self.pending = None
        self.under_way = ""
        self.open_line = False
        self.transaction = None
        self.progress = Progress(self.between())

    def what(self):
        given = self.connection.settings_dict
        if self.connection.vendor == "mysql":
            return 'the MariaDB database "%s" on %s:%s' % (given["NAME"], given["HOST"], given["PORT"])
        return "the database"

    def between(self):
        """What a stop leaves while no migration is under way."""
        return ("every migration applied is kept, and the next start (bash scripts/start) applies the rest%s"
                % (restore_marks.others_line(self.pending) if self.pending else ""))

    def within(self, migration):
        """What a stop leaves while ``migration`` is under way."""
        if self.connection.vendor != "mysql":
            return ("migration %s was under way and was rolled back whole, those before it are kept, and the next "
                    "start (bash scripts/start) applies the rest" % migration)
        return ("migration %s was cut halfway and left %s incomplete: the next start (bash scripts/start) %s%s"
                % (migration, self.what(), restore_marks.next_start(self.pending),
                   restore_marks.others_line(self.pending)))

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
                restore_marks.update_mariadb(connection, migration=under_way)
                self.pending.migration = under_way
            self.under_way = under_way
            self.progress.said = self.within(under_way) if under_way else self.between()

    def migrate(self):
        """Django's migrate command, as the start ran it before (its lines and checks), with
        each migration's beginning and end told to ``step``."""
        from django.core.management import call_command
        from django.core.management.commands import migrate

        migrating = self

        class Command(migrate.Command):
            def migration_progress_callback(self, action, migration=None, fake=False):
                migrating.step(action, migration)
                super().migration_progress_callback(action, migration, fake)
                if action in ("apply_start", "apply_success"):
                    migrating.open_line = action == "apply_start"

        call_command(Command(), interactive=False, skip_checks=False)


# --------------------------------------------------------------------------- MariaDB
def _server_tables():
    """The tables this release's migrations make, django_migrations among them."""
    from django.db.migrations.loader import MigrationLoader

    from mysite.upkeep.schema_state import state_of

    loader = MigrationLoader(None, ignore_no_migrations=True)
    everything = set()
    for leaf in loader.graph.leaf_nodes():
        everything.update(loader.graph.forwards_plan(leaf))
    return set(state_of(everything).tables)


def _to_apply(connection):
    """Whether the database lacks a migration of this release."""
    from django.db.migrations.executor import MigrationExecutor

    executor = MigrationExecutor(connection)
    return bool(executor.migration_plan(executor.loader.graph.leaf_nodes()))


def _finish(migrating, pending, var_dir):
    """What a stopped start left (its mark ``pending``), made whole again, in one line: a
    start stopped within a migration has the saved copy put back (the server's tables
    dropped, where the database had none before), so that the migrations run again."""
    from mysite.upkeep.restore import held_copy, put_back

    connection, what = migrating.connection, migrating.what()
    app, _, name = pending.migration.partition(".")
    applied = applied_in(connection) if MIGRATIONS_TABLE in connection.introspection.table_names() else set()
    if not pending.migration or (app, name) in applied:
        print("start: a start was stopped while migrating %s, between two migrations: %s" % (
            what, "this one applies the rest" if _to_apply(connection) else "every migration is in"),
            file=sys.stderr, flush=True)
        return
    cut = "a start was stopped within migration %s, which it left cut halfway in %s" % (pending.migration, what)
    if pending.kept and not there(pending.kept):
        raise Failed("%s, and the copy saved before it migrated, %s, is not there any more: put it back there "
                     "and start again, or restore a backup with bash scripts/restore FILE" % (cut, pending.kept))
    # What replaces the database's tables holds its lock alone: nothing serves it meanwhile.
    with database_lock.alone(None, "start", "start again"):
        if pending.kept:
            try:
                with held_copy(pending.kept) as held:
                    put_back(connection, held, pending.kept, pending.identity or None, renew_mark=False)
            except Failed as exc:
                raise Failed("%s, and %s, the copy saved before it migrated, could not be put back (%s): restore a "
                             "backup into it with bash scripts/restore FILE" % (cut, pending.kept, exc)) from None
            done = "%s, the copy saved before it migrated, was put back, and this start migrates it" % pending.kept
        else:
            from mysite.upkeep.mariadb_engine import drop_tables

            drop_tables(connection, _server_tables())
            done = "the database had none of the server's tables before: this start makes them anew"
    restore_marks.update_mariadb(connection, migration="")
    pending.migration = ""
    print("start: %s: %s%s" % (cut, done, restore_marks.others_line(pending)), file=sys.stderr, flush=True)


def _mark(migrating, var_dir):
    """The database's mark made before it is migrated, with the copy of the server's tables
    it needs to go back, where it holds them (and the file of what else it holds)."""
    from mysite.upkeep.backup_files import remove_stale_partials
    from mysite.upkeep.cache_origin import read_identity
    from mysite.upkeep.restore import Saved, _save

    connection = migrating.connection
    saved = Saved()
    if MIGRATIONS_TABLE in connection.introspection.table_names() and applied_in(connection):
        remove_stale_partials(var_dir)
        saved = _save(connection, var_dir, Progress(""), renew_mark=False)
    pending = Pending(kept=saved.kept, others=saved.others, identity=read_identity(connection) or "", kind=MIGRATE)
    with migrating.progress.one_step():
        restore_marks.mark_mariadb(connection, pending)
        migrating.pending = pending
        migrating.progress.said = migrating.between()


def _lift(migrating):
    """Every migration is in: the mark lifted, the saved copy removed, and the file of what
    the database held besides the server's tables too where the database still holds it."""
    from mysite.upkeep.mariadb_engine import foreign_objects

    connection, pending = migrating.connection, migrating.pending
    held_besides = bool(foreign_objects(connection, _server_tables()))
    restore_marks.lift_mariadb(connection)
    migrating.pending = None
    for path, remove in ((pending.kept, True), (pending.others, held_besides)):
        if path and remove:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass


def migrate_mariadb(migrating, var_dir):
    connection = migrating.connection
    pending = restore_marks.of_mariadb(connection, var_dir)
    if pending is not None and pending.kind != MIGRATE and not pending.whole:
        raise Failed(restore_marks.unfinished_line(pending, migrating.what()))
    if pending is not None and pending.kind == MIGRATE:
        migrating.pending = pending
        _finish(migrating, pending, var_dir)
        migrating.progress.said = migrating.between()
    elif _to_apply(connection):
        migrating.progress.said = "the database was not changed, and the next start (bash scripts/start) migrates it"
        _mark(migrating, var_dir)
    migrating.migrate()
    if migrating.pending is not None:
        _lift(migrating)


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
        import django

        django.setup()
        from django.conf import settings
        from django.db import connection

        migrating = Migrating(connection)
        if connection.vendor == "mysql":
            migrate_mariadb(migrating, settings.VAR_DIR)
        else:
            migrating.migrate()

    def said():
        return migrating.progress.said if migrating is not None else "the database was not changed"

    return stops.run("start", migrate, said, during="migrating the database",
                     failed=lambda exc: "migrating the database failed (%s): %s" % (
                         one_line(exc, "the database refused it", "an error"), said()),
                     before_line=lambda: _end_line(migrating))


if __name__ == "__main__":
    sys.exit(main())
