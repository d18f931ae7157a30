"""The server's schema as its own migrations make it, at the state a database records in
django_migrations: the tables and columns of that state, and that state built in an empty
database.

A backup and a restore take the schema from here, never from a database or a file, and only
rows from them: so nothing a file holds besides rows (a trigger, a function, a default, a
check) can reach the database, on any engine.
"""
from django.db.migrations.executor import MigrationExecutor
from django.db.migrations.loader import MigrationLoader

from mysite.upkeep.database_tools import Failed

MIGRATIONS_TABLE = "django_migrations"
MIGRATIONS_COLUMNS = ("id", "app", "name", "applied")
# The database's identity and its cache mark (mysite.upkeep.marks): the rows of the one stay
# with the database, and no backup carries them; those of the other only the copies a
# restore or start saves, which go back in its place.
IDENTITY_TABLE = "quillo_database_identity"
MARK_TABLE = "quillo_database_mark"


class State:
    """The schema of a set of applied migrations: ``tables`` maps each table to its columns
    ({column: field}, in the order the migrations make them), django_migrations included
    (its fields None)."""

    def __init__(self, applied, loader):
        self.applied = frozenset(applied)
        unknown = sorted(self.applied - set(loader.graph.nodes))
        if unknown:
            raise Failed("it records migration %s.%s, which this release of the server does not have (a newer "
                         "release made it)" % unknown[0])
        # The newest applied migration of each app; the plan to reach them from nothing must
        # be exactly the applied ones.
        self.targets = sorted(
            node for node in self.applied
            if not any(child in self.applied for child in loader.graph.node_map[node].children
                       if child[0] == node[0]))
        planned = set()
        for target in self.targets:
            planned.update(loader.graph.forwards_plan(target))
        missing = sorted(planned - self.applied)
        if missing:
            raise Failed("it records migrations without migration %s.%s that they need: it is not a state the "
                         "server's migrations make" % missing[0])
        apps = loader.project_state(self.targets, at_end=True).apps if self.targets else None
        self.tables = {MIGRATIONS_TABLE: {column: None for column in MIGRATIONS_COLUMNS}}
        for model in (apps.get_models(include_auto_created=True) if apps else ()):
            meta = model._meta
            if meta.managed and not meta.proxy and not meta.swapped:
                self.tables[meta.db_table] = {field.column: field for field in meta.local_fields
                                              if field.column is not None}


    def fit(self, tables):
        """Of a backup's ``tables`` ({table: [columns]}): Failed naming a table of this state
        whose columns are others, or that the backup lacks (but the database's identity and
        its cache mark, whose rows no backup carries); returns the tables this state does not
        have (a restore leaves them out)."""
        for table, columns in sorted(tables.items()):
            if table in self.tables and set(columns) != set(self.tables[table]):
                other = sorted(set(columns) ^ set(self.tables[table]))
                raise Failed("its table %s has other columns than the server's migrations make (%s)"
                             % (table, ", ".join(other)))
        missing = sorted(set(self.tables) - set(tables) - {IDENTITY_TABLE, MARK_TABLE})
        if missing:
            raise Failed("it lacks the server's table %s" % missing[0])
        return sorted(set(tables) - set(self.tables))


def state_of(applied):
    """The State of ``applied`` ({(app, name)}); Failed when this release cannot make it."""
    return State(applied, MigrationLoader(None, ignore_no_migrations=True))


def applied_of(rows):
    """The {(app, name)} of django_migrations' (app, name) rows as a backup gives them;
    Failed for a row whose two values are not texts."""
    applied = set()
    for row in rows:
        if len(row) != 2 or not all(isinstance(value, str) for value in row):
            raise Failed("its django_migrations table has a row whose app and name are not two texts: %s"
                         % ("%r" % (tuple(row),))[:80])
        applied.add(tuple(row))
    return applied


def applied_in(connection):
    """The migrations the database of ``connection`` records as applied."""
    with connection.cursor() as cursor:
        cursor.execute("SELECT app, name FROM %s" % connection.ops.quote_name(MIGRATIONS_TABLE))
        return {(app, name) for app, name in cursor.fetchall()}


def server_tables():
    """The tables this release's migrations make, django_migrations among them."""
    loader = MigrationLoader(None, ignore_no_migrations=True)
    everything = set()
    for leaf in loader.graph.leaf_nodes():
        everything.update(loader.graph.forwards_plan(leaf))
    return set(state_of(everything).tables)


def to_apply(connection):
    """Whether the database of ``connection`` lacks a migration of this release."""
    executor = MigrationExecutor(connection)
    return bool(executor.migration_plan(executor.loader.graph.leaf_nodes()))


def holds_server_tables(connection):
    """Whether the database of ``connection`` records a migration of the server's."""
    return MIGRATIONS_TABLE in connection.introspection.table_names() and bool(applied_in(connection))


def live_state(connection):
    """The State the database of ``connection`` is at."""
    return state_of(applied_in(connection))


def served_state(connection):
    """The State of the server's tables in the database of ``connection``; Failed, naming the
    database, where it holds none of them or a state this release cannot make."""
    name = connection.settings_dict["NAME"]
    if MIGRATIONS_TABLE not in connection.introspection.table_names():
        raise Failed("the database %s holds none of the server's tables: start the server once, which makes them"
                     % name)
    try:
        return live_state(connection)
    except Failed as exc:
        raise Failed("the database %s %s" % (name, str(exc).removeprefix("it "))) from None


def build(connection, state, rows=True):
    """Runs the migrations of ``state`` on the empty database of ``connection`` (none of the
    server's tables, no django_migrations), as the migrate command would, without its
    signals: the tables the server's migrations make, with the rows their data migrations
    write, or (not ``rows``) empty, for a backup's rows to take their place."""
    executor = MigrationExecutor(connection)
    plan = executor.migration_plan(state.targets, clean_start=True)
    if {(migration.app_label, migration.name) for migration, _ in plan} != state.applied:
        raise Failed("the database is not empty of the server's tables: the migrations of the backup cannot be "
                     "run on it")
    executor.migrate(state.targets, plan=plan)
    if not rows:
        quote = connection.ops.quote_name
        with connection.constraint_checks_disabled(), connection.cursor() as cursor:
            for table in state.tables:
                cursor.execute("DELETE FROM %s" % quote(table))
