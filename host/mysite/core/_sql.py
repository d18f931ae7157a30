"""Raw SQL for the device code: statement builders that return placeholder
SQL plus a parameter list, and the executors that run them.

Values are never formatted into the SQL text. Table and column names are
checked against the installed models before they are quoted into it.
"""
from django.core.exceptions import ValidationError
from django.db import DataError, connection, models, transaction
from django.db.backends.base.operations import BaseDatabaseOperations

_DUPLICATE_MARKERS = (
    "unique constraint failed",                        # SQLite
    "duplicate entry",                                 # MariaDB / MySQL
    "duplicate key value violates unique constraint",  # PostgreSQL
)


class BadColumnValue(ValueError):
    """A value its column cannot hold (a number out of range, a NUL in text)."""


# The ranges of the integer column types. They are the same on every database: SQLite
# would take any 64-bit number where PostgreSQL and MariaDB refuse one beyond 32 bits, so
# a row stored on one would be refused on another.
_INTEGER_RANGES = BaseDatabaseOperations.integer_field_ranges


def integer_column_range(field):
    """(lowest, highest) integer ``field``'s column holds, or None for a non-integer field."""
    return _INTEGER_RANGES.get(field.get_internal_type())


def check_integer_column(field, value):
    """``value`` unchanged when it is no integer or fits ``field``'s column; else BadColumnValue."""
    bounds = integer_column_range(field)
    if bounds is None or isinstance(value, bool) or not isinstance(value, int):
        return value
    low, high = bounds
    if not low <= value <= high:
        raise BadColumnValue("bad value %r for column %s: out of range" % (value, field.column))
    return value


def _model_for_table(table):
    from django.apps import apps

    for model in apps.get_models():
        if model._meta.db_table == table:
            return model
    raise ValueError("unknown table: %r" % (table,))


def _field_for_key(model, columns, key):
    aliases = getattr(model, "SQL_ALIASES", {}) or {}
    column = aliases.get(key, key)
    field = columns.get(column)
    if field is None:
        raise ValueError("unknown column %r for table %s" % (key, model._meta.db_table))
    return field


def _columns(model):
    return {f.column: f for f in model._meta.concrete_fields}


def _field_once(model, columns, key, seen):
    """The field of ``key``, once per statement part: a column already in ``seen`` is an error."""
    field = _field_for_key(model, columns, key)
    if field.column in seen:
        raise ValueError("column %s given twice" % field.column)
    seen.add(field.column)
    return field


def _db_value(field, value):
    """The parameter for ``value`` in ``field``'s column."""
    if value is None:
        return None
    if isinstance(field, (models.ForeignKey, models.UUIDField)) and value in ("None", ""):
        return None
    internal = field.get_internal_type()
    if internal in ("CharField", "TextField"):
        text = str(value)
        # PostgreSQL refuses a NUL in text; every database refuses it here alike.
        if "\x00" in text:
            raise BadColumnValue("bad value %r for column %s: NUL in text" % (text, field.column))
        if internal == "CharField" and field.max_length:
            text = text[: field.max_length]
        return text
    try:
        python_value = field.to_python(value)
    except ValidationError as exc:
        raise BadColumnValue("bad value %r for column %s: %s" % (value, field.column, "; ".join(exc.messages))) from exc
    check_integer_column(field, python_value)
    return field.get_db_prep_save(python_value, connection)


def getSQL_insert_new(table, data):
    """(sql, params) of an INSERT of ``data`` (column -> value) into ``table``."""
    model = _model_for_table(table)
    columns = _columns(model)
    names, params, seen = [], [], set()
    for key, value in data.items():
        field = _field_once(model, columns, key, seen)
        names.append(connection.ops.quote_name(field.column))
        params.append(_db_value(field, value))
    if not names:
        raise ValueError("INSERT into %s without columns" % table)
    sql = "INSERT INTO %s (%s) VALUES (%s)" % (
        connection.ops.quote_name(table), ",".join(names), ",".join(["%s"] * len(names)))
    return sql, params


def getSQL_update_new(table, data):
    """(sql, params) of an UPDATE of ``table``.

    A key "where<column>" becomes the condition column=%s (IS NULL for None);
    every other key is set. Both parts are required, so an UPDATE of the
    whole table is never built. Params are the SET values, then the WHERE values.
    """
    model = _model_for_table(table)
    columns = _columns(model)
    sets, set_params, wheres, where_params = [], [], [], []
    set_seen, where_seen = set(), set()
    for key, value in data.items():
        is_where = isinstance(key, str) and key.startswith("where")
        name = key[len("where"):] if is_where else key
        field = _field_once(model, columns, name, where_seen if is_where else set_seen)
        quoted = connection.ops.quote_name(field.column)
        db_value = _db_value(field, value)
        if is_where:
            if db_value is None:
                wheres.append("%s IS NULL" % quoted)
            else:
                wheres.append("%s=%%s" % quoted)
                where_params.append(db_value)
        else:
            sets.append("%s=%%s" % quoted)
            set_params.append(db_value)
    if not sets:
        raise ValueError("UPDATE of %s without columns to set" % table)
    if not wheres:
        raise ValueError("UPDATE of %s without a WHERE condition" % table)
    sql = "UPDATE %s SET %s WHERE %s" % (
        connection.ops.quote_name(table), ",".join(sets), " AND ".join(wheres))
    return sql, set_params + where_params


def customSql(sql, params=None):
    """Run one statement; True, or the database error raised unchanged.

    The statement runs in its own atomic block (a savepoint when nested), so
    a failed statement does not poison an outer PostgreSQL transaction.
    Without params the SQL text is passed alone, so a literal "%" stays as is.
    """
    with transaction.atomic():
        with connection.cursor() as cursor:
            if params is None:
                cursor.execute(sql)
            else:
                cursor.execute(sql, params)
    return True


def customSqlEx(sql, params=None):
    """Same as customSql; kept as a separate name for its callers."""
    return customSql(sql, params)


def isDBContentError(e):
    """True when a statement failed for the values it carried (a number out of range, a NUL
    in text, a value of the wrong kind), not for the state of the database: sending the
    same values again would fail again."""
    if isinstance(e, (BadColumnValue, DataError)):
        return True
    # The PostgreSQL driver refuses a NUL in a parameter before the statement is sent.
    return isinstance(e, ValueError) and "NUL" in str(e)


def isDBDuplicate(e):
    """True when the error is a unique-key violation of any supported database."""
    text = str(e).lower()
    return any(marker in text for marker in _DUPLICATE_MARKERS)
