"""Unique constraints with a condition, enforced on MariaDB too.

SQLite and PostgreSQL build a UniqueConstraint with a condition as a partial unique index.
MariaDB has no partial indexes and Django skips such a constraint there, so nothing refuses
a second row. On MariaDB the operation below adds, per constraint:

- a stored generated column that holds the constraint's first field where the condition
  holds and NULL elsewhere, of the same type and collation as that field's column (so its
  values compare as the column's do), and invisible (SELECT * and an INSERT without a
  column list see the table as before);
- a unique index named after the constraint over that column and the other fields.

NULL never clashes in a unique index, so the index refuses exactly the rows the partial
index refuses on the other databases. The column is named after the constraint too.

The migration writes each condition as SQL over the table's columns, as the model declares
it (``Q(company__isnull=True)`` is "`company_id` IS NULL"), so a migration builds the same
column whatever Django version runs it. tests/host/test_unique_keys.py compares every
generated column MariaDB holds with the condition its model declares.

Django knows nothing of the column: a later migration that changes the copied column's type
or collation, or removes or changes the constraint, leaves the column as it was on MariaDB.
Such a migration reverses this operation before its own steps and runs it again after them;
AlterKeyedFieldOnMariaDB does so around a change of one column.

A table holding rows that share a key is refused before the operation changes anything,
with one line naming the keys and rows and what the migrate run applied before it stopped.
MariaDB cannot take a schema change back, so each of these operations stands alone in its
migration: refused, that migration is left unapplied and unchanged. A migration stopped in
its middle for another cause (a lost connection, a killed run) is run again as it stands:
the keys are dropped only where they exist and built only where they do not, so a run that
finds one of them already dropped, or already built, goes on to the end.
"""
from django.core.management.base import CommandError
from django.db import models
from django.db.migrations.operations.base import Operation
from django.db.models.signals import post_migrate, pre_migrate

from mysite.base.fields import AlterFieldOnMariaDB

# Keys a refusal names at most per constraint; the rest are counted.
NAMED_KEYS = 10

# The plan of the migrate command under way, per database alias, as the command announces
# it before applying anything: the migrations it runs, in order, with their direction. A
# refusal names the ones it ran before.
_plans = {}


def _note_plan(sender, using, plan=None, **kwargs):
    _plans[using] = plan


def _forget_plan(sender, using, **kwargs):
    _plans.pop(using, None)


pre_migrate.connect(_note_plan, dispatch_uid="mysite.base.conditional_unique.note_plan")
post_migrate.connect(_forget_plan, dispatch_uid="mysite.base.conditional_unique.forget_plan")


def _constraint(model, name):
    for constraint in model._meta.constraints:
        if constraint.name == name:
            if not (isinstance(constraint, models.UniqueConstraint) and constraint.fields
                    and constraint.condition):
                raise ValueError("%s is not a unique constraint of fields with a condition" % name)
            return constraint
    raise ValueError("%s declares no constraint %s" % (model._meta.label, name))


def _column_definition(connection, table, column):
    """The type and collation (None for a column without one) of a column as it stands."""
    with connection.cursor() as cursor:
        cursor.execute(
            "SELECT COLUMN_TYPE, COLLATION_NAME FROM information_schema.COLUMNS"
            " WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = %s AND COLUMN_NAME = %s",
            [table, column])
        row = cursor.fetchone()
    if row is None:
        raise ValueError("no column %s.%s" % (table, column))
    return row


def _table_collation(connection, table):
    """The collation a text column of the table gets when it names none."""
    with connection.cursor() as cursor:
        cursor.execute("SELECT TABLE_COLLATION FROM information_schema.TABLES"
                       " WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = %s", [table])
        row = cursor.fetchone()
    if row is None:
        raise ValueError("no table %s" % table)
    return row[0]


def _text(value):
    return value.decode() if isinstance(value, bytes) else str(value)


def _on_mariadb(operation, app_label, schema_editor, state):
    """The model of ``operation`` in ``state`` when it is to change on this database (MariaDB,
    and the router lets it), else None."""
    if schema_editor.connection.vendor != "mysql":
        return None
    model = state.apps.get_model(app_label, operation.model_name)
    if not operation.allow_migrate_model(schema_editor.connection.alias, model):
        return None
    return model


class ConditionalUniqueOnMariaDB(Operation):
    """Builds the conditional unique constraints of ``model_name`` named in ``conditions`` on
    MariaDB as the module's text says, all in one statement, so that a refusal leaves none
    of them half built; elsewhere Django's partial indexes stand already. ``conditions`` maps
    each constraint's name to its condition as SQL (see the module's text). The model state
    is unchanged: the model declares the constraints already."""

    reversible = True

    def __init__(self, model_name, conditions):
        self.model_name = model_name
        self.conditions = dict(conditions)

    def state_forwards(self, app_label, state):
        pass

    def database_forwards(self, app_label, schema_editor, from_state, to_state):
        model = _on_mariadb(self, app_label, schema_editor, to_state)
        if model is not None:
            keys = [(name, _key_fields(model, name), condition) for name, condition in self.conditions.items()]
            _refuse_shared_keys(self, app_label, schema_editor.connection, model, keys)
            _build(schema_editor, model, self.conditions)

    def database_backwards(self, app_label, schema_editor, from_state, to_state):
        model = _on_mariadb(self, app_label, schema_editor, from_state)
        if model is not None:
            _drop(schema_editor, model, self.conditions)

    def describe(self):
        return "Unique constraints %s of %s, built on MariaDB" % (", ".join(self.conditions), self.model_name)

    @property
    def migration_name_fragment(self):
        return "mariadb_unique_%s" % self.model_name.lower()


class AlterKeyedFieldOnMariaDB(AlterFieldOnMariaDB):
    """AlterFieldOnMariaDB of a column that the conditional unique constraints named in
    ``keys`` (as ``conditions`` of ConditionalUniqueOnMariaDB) copy or hold: on MariaDB their
    columns and indexes are dropped before the column changes and built again after, so that
    they compare as the changed column does. Rows that would share one of these keys, or
    another unique key over the column, once the column has changed refuse the migration
    before anything changes, whichever way it runs."""

    def __init__(self, model_name, name, field, keys, preserve_default=True):
        self.keys = dict(keys)
        super().__init__(model_name, name, field, preserve_default)

    def database_forwards(self, app_label, schema_editor, from_state, to_state):
        # AlterField runs backwards through this too, with the states swapped: the column
        # changes from its form in ``from_state`` to its form in ``to_state`` either way.
        model = _on_mariadb(self, app_label, schema_editor, to_state)
        if model is None:
            return
        connection = schema_editor.connection
        field = model._meta.get_field(self.name)
        collation = (field.db_parameters(connection).get("collation")
                     or _table_collation(connection, model._meta.db_table))
        _refuse_shared_keys(self, app_label, connection, model, self._keys_over(model, field),
                            {field.column: collation})
        _drop(schema_editor, from_state.apps.get_model(app_label, self.model_name), self.keys)
        super().database_forwards(app_label, schema_editor, from_state, to_state)
        _build(schema_editor, model, self.keys)

    def _keys_over(self, model, field):
        """(name, fields, condition SQL or None) of the unique keys the change may make rows
        share: those it builds again and the plain ones over the column."""
        keys = []
        for constraint in model._meta.constraints:
            if not (isinstance(constraint, models.UniqueConstraint) and constraint.fields):
                continue
            if constraint.name in self.keys:
                keys.append((constraint.name, _key_fields(model, constraint.name), self.keys[constraint.name]))
            elif field.name in constraint.fields:
                if constraint.condition:
                    # Its generated column would keep comparing as the column did.
                    raise ValueError("%s copies %s: name it in keys" % (constraint.name, field.name))
                keys.append((constraint.name, [model._meta.get_field(f) for f in constraint.fields], None))
        if field.unique:
            keys.append(("unique %s" % field.column, [field], None))
        return keys


def _build(schema_editor, model, conditions):
    meta, quote = model._meta, schema_editor.quote_name
    clauses = []
    for name, condition in conditions.items():
        fields = _key_fields(model, name)
        column_type, collation = _column_definition(schema_editor.connection, meta.db_table, fields[0].column)
        clauses.append("ADD COLUMN IF NOT EXISTS %s %s%s GENERATED ALWAYS AS (CASE WHEN %s THEN %s END) STORED "
                       "INVISIBLE" % (quote(name), column_type, " COLLATE %s" % collation if collation else "",
                                      condition, quote(fields[0].column)))
        clauses.append("ADD CONSTRAINT %s UNIQUE IF NOT EXISTS (%s)" % (
            quote(name), ", ".join([quote(name)] + [quote(f.column) for f in fields[1:]])))
    # No parameters: the conditions are SQL written in the migrations, values and all.
    schema_editor.execute("ALTER TABLE %s %s" % (quote(meta.db_table), ", ".join(clauses)), None)


def _drop(schema_editor, model, conditions):
    quote = schema_editor.quote_name
    clauses = []
    for name in conditions:
        clauses += ["DROP INDEX IF EXISTS %s" % quote(name), "DROP COLUMN IF EXISTS %s" % quote(name)]
    schema_editor.execute("ALTER TABLE %s %s" % (quote(model._meta.db_table), ", ".join(clauses)), None)


def _key_fields(model, name):
    meta = model._meta
    return [meta.get_field(field_name) for field_name in _constraint(model, name).fields]


def _refuse_shared_keys(operation, app_label, connection, model, keys, collations=None):
    """Raises CommandError when rows of the model's table share one of the ``keys`` (name,
    fields, condition SQL or None), compared with ``collations`` (column -> collation) where
    given. MariaDB would fail the statement that builds a key with an error that need not
    name them, or even say so."""
    shared = [_shared_keys(connection, model, name, fields, condition, collations or {})
              for name, fields, condition in keys]
    if any(shared):
        raise CommandError(
            "Rows of %s share a unique key, so it cannot be built: %s. Merge or remove them, then "
            "migrate again; %s." % (model._meta.db_table, "; ".join(s for s in shared if s),
                                    _done_before(operation, app_label, connection.alias)))


def _done_before(operation, app_label, alias):
    """What the migrate run did before the migration of ``operation`` stopped it: the
    migrations it applied or unapplied (each changed the database as it said and is recorded
    so), or that nothing was changed. The operation itself changes nothing before it refuses."""
    plan = _plans.pop(alias, None) or []
    for position, (migration, backwards) in enumerate(plan):
        if migration.app_label == app_label and any(op is operation for op in migration.operations):
            break
    else:
        # Not run by the migrate command (or run by one this module did not hear announce
        # its plan): what ran before is unknown.
        return "this migration changed nothing"
    done = {False: [], True: []}
    for migration, backwards in plan[:position]:
        done[backwards].append("%s.%s" % (migration.app_label, migration.name))
    if not (done[False] or done[True]):
        return "nothing was changed"
    said = ["%s %s" % (verb, ", ".join(done[backwards]))
            for verb, backwards in (("applied", False), ("unapplied", True)) if done[backwards]]
    return "this run %s before stopping here, and changed nothing else" % " and ".join(said)


def _shared_keys(connection, model, name, fields, condition, collations):
    """The keys that rows share where the condition (None: always) of constraint ``name``
    holds, with the ids of those rows, as one line ("" when no rows share a key)."""
    meta, quote = model._meta, connection.ops.quote_name
    columns = [quote(f.column) for f in fields]
    # Collation names come from the field and information_schema, never from the rows.
    grouped = [c if f.column not in collations else "%s COLLATE %s" % (c, quote(collations[f.column]))
               for f, c in zip(fields, columns)]
    pk = quote(meta.pk.column)
    # Rows with a NULL in a key field never clash, as in the unique index.
    where = ["%s IS NOT NULL" % c for c in columns]
    if condition is not None:
        where.insert(0, "(%s)" % condition)
    sql = ("SELECT MIN(%s), GROUP_CONCAT(%s ORDER BY %s SEPARATOR ', ') FROM %s WHERE %s"
           " GROUP BY %s HAVING COUNT(*) > 1 ORDER BY %s") % (
        pk, pk, pk, quote(meta.db_table), " AND ".join(where), ", ".join(grouped), ", ".join(grouped))
    with connection.cursor() as cursor:
        cursor.execute(sql)
        rows = cursor.fetchall()
        if not rows:
            return ""
        # A key as the first of its rows spells it (under the collation compared with, rows
        # may share a key spelled otherwise).
        firsts = [row[0] for row in rows[:NAMED_KEYS]]
        cursor.execute("SELECT %s, %s FROM %s WHERE %s IN (%s)" % (
            pk, ", ".join(columns), quote(meta.db_table), pk, ", ".join(["%s"] * len(firsts))), firsts)
        keys = {row[0]: row[1:] for row in cursor.fetchall()}
    named = ["%s (ids %s)" % (", ".join("%s=%r" % (f.column, _text(v)) for f, v in zip(fields, keys[first])),
                              _text(ids))
             for first, ids in rows[:NAMED_KEYS]]
    if len(rows) > NAMED_KEYS:
        named.append("and %d more" % (len(rows) - NAMED_KEYS))
    return "%s %s" % (name, ", ".join(named))
