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

Django knows nothing of the column: a later migration that changes the copied column's type
or collation, or removes or changes the constraint, leaves the column as it was on MariaDB.
Such a migration reverses this operation before its own steps and runs it again after them.
"""
from django.core.management.base import CommandError
from django.db import models
from django.db.migrations.operations.base import Operation

# Keys a refusal names at most per constraint; the rest are counted.
NAMED_KEYS = 10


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


def _text(value):
    return value.decode() if isinstance(value, bytes) else str(value)


class ConditionalUniqueOnMariaDB(Operation):
    """Builds the conditional unique constraints ``names`` of ``model_name`` on MariaDB as
    the module's text says, all in one statement, so that a refusal leaves none of them
    half built; elsewhere Django's partial indexes stand already. The model state is
    unchanged: the model declares the constraints already."""

    reversible = True

    def __init__(self, model_name, names):
        self.model_name = model_name
        self.names = list(names)

    def state_forwards(self, app_label, state):
        pass

    def _model(self, app_label, schema_editor, state):
        if schema_editor.connection.vendor != "mysql":
            return None
        model = state.apps.get_model(app_label, self.model_name)
        if not self.allow_migrate_model(schema_editor.connection.alias, model):
            return None
        return model

    def database_forwards(self, app_label, schema_editor, from_state, to_state):
        model = self._model(app_label, schema_editor, to_state)
        if model is None:
            return
        meta, quote = model._meta, schema_editor.quote_name
        keys, clauses = [], []
        for name in self.names:
            constraint = _constraint(model, name)
            fields = [meta.get_field(field_name) for field_name in constraint.fields]
            # Django's own compilation of the condition, as it writes the partial index elsewhere.
            condition = constraint._get_condition_sql(model, schema_editor)
            column_type, collation = _column_definition(schema_editor.connection, meta.db_table, fields[0].column)
            clauses.append("ADD COLUMN %s %s%s GENERATED ALWAYS AS (CASE WHEN %s THEN %s END) STORED INVISIBLE" % (
                quote(name), column_type, " COLLATE %s" % collation if collation else "", condition,
                quote(fields[0].column)))
            clauses.append("ADD CONSTRAINT %s UNIQUE (%s)" % (
                quote(name), ", ".join([quote(name)] + [quote(f.column) for f in fields[1:]])))
            keys.append((name, fields, condition))
        # A table holding rows that share a key is refused before anything changes (MariaDB
        # would fail the statement with an error that need not name them, or even say so).
        shared = [_shared_keys(schema_editor.connection, model, *key) for key in keys]
        if any(shared):
            raise CommandError(
                "Rows of %s share a unique key, so it cannot be built: %s. Merge or remove them, then "
                "migrate again; nothing was changed." % (meta.db_table, "; ".join(s for s in shared if s)))
        # No parameters: the conditions hold their values already.
        schema_editor.execute("ALTER TABLE %s %s" % (quote(meta.db_table), ", ".join(clauses)), None)

    def database_backwards(self, app_label, schema_editor, from_state, to_state):
        model = self._model(app_label, schema_editor, from_state)
        if model is None:
            return
        quote = schema_editor.quote_name
        clauses = []
        for name in self.names:
            clauses += ["DROP INDEX %s" % quote(name), "DROP COLUMN %s" % quote(name)]
        schema_editor.execute("ALTER TABLE %s %s" % (quote(model._meta.db_table), ", ".join(clauses)), None)

    def describe(self):
        return "Unique constraints %s of %s, built on MariaDB" % (", ".join(self.names), self.model_name)

    @property
    def migration_name_fragment(self):
        return "mariadb_unique_%s" % self.model_name.lower()


def _shared_keys(connection, model, name, fields, condition):
    """The keys that rows share where the condition of constraint ``name`` holds, with the
    ids of those rows, as one line ("" when no rows share a key)."""
    meta, quote = model._meta, connection.ops.quote_name
    columns = [quote(f.column) for f in fields]
    pk = quote(meta.pk.column)
    # Rows with a NULL in a key field never clash, as in the unique index.
    sql = ("SELECT %s, GROUP_CONCAT(%s ORDER BY %s SEPARATOR ', ') FROM %s WHERE (%s) AND %s"
           " GROUP BY %s HAVING COUNT(*) > 1 ORDER BY %s") % (
        ", ".join(columns), pk, pk, quote(meta.db_table), condition,
        " AND ".join("%s IS NOT NULL" % c for c in columns), ", ".join(columns), ", ".join(columns))
    with connection.cursor() as cursor:
        cursor.execute(sql)
        rows = cursor.fetchall()
    if not rows:
        return ""
    named = ["%s (ids %s)" % (", ".join("%s=%r" % (f.column, _text(v)) for f, v in zip(fields, row)),
                              _text(row[-1]))
             for row in rows[:NAMED_KEYS]]
    if len(rows) > NAMED_KEYS:
        named.append("and %d more" % (len(rows) - NAMED_KEYS))
    return "%s %s" % (name, ", ".join(named))
