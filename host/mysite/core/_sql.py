"""Raw SQL for the device code: statement builders that return placeholder
SQL plus a parameter list, and the executors that run them.

Values are never formatted into the SQL text. Table and column names are
checked against the installed models before they are quoted into it.
"""
import random
import time

from django.db import (DEFAULT_DB_ALIAS, DatabaseError, DataError, connection, connections, models,
                       transaction)

from mysite.base import rawquery
from mysite.base.columns import BadColumnValue, check_integer, fitted

_DUPLICATE_MARKERS = (
    "unique constraint failed",                        # SQLite
    "duplicate entry",                                 # MariaDB / MySQL
    "duplicate key value violates unique constraint",  # PostgreSQL
)


def _model_for_table(table):
    from django.apps import apps

    for model in apps.get_models():
        if model._meta.db_table == table:
            return model
    raise ValueError("unknown table: %r" % (table,))


# Insert statements already built, by (database vendor, table, column keys in order): the
# SQL text and one converter per value. An upload inserts thousands of rows with the same
# keys, so the model look-up, the column checks and the quoting are done once. Only a
# successful build is kept: a bad table or key fails again on every call.
_insert_plans = {}
_INSERT_PLANS_MAX = 512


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


_INTEGER_TYPES = frozenset({"IntegerField", "BigIntegerField", "SmallIntegerField", "AutoField",
                            "BigAutoField", "SmallAutoField", "ForeignKey"})


def _converter(field):
    """The function turning a value into the parameter for ``field``'s column.

    None stays None; the texts "None" and "" are NULL in a key or UUID column; every
    other value is what ``fitted`` makes of it for the column (text cut to the column
    width, a value the column cannot hold refused), then the field's own preparation.
    """
    nullable_text = isinstance(field, (models.ForeignKey, models.UUIDField))
    internal = field.get_internal_type()
    if internal in ("CharField", "TextField"):
        def convert(value, conn):
            if nullable_text and value in ("None", ""):
                return None
            return fitted(field, value)
    else:
        to_python, prep_save = field.to_python, field.get_db_prep_save
        # Integer columns pass an int through unchanged on every backend; the check on a
        # sample keeps a field that converts ints from taking the short road.
        try:
            plain_ints = internal in _INTEGER_TYPES and type(prep_save(to_python(12345), connection)) is int
        except Exception:  # noqa: BLE001 - no short road then
            plain_ints = False

        def convert(value, conn):
            if value is None:
                return None
            if plain_ints and type(value) is int:
                return check_integer(field, value)
            if nullable_text and value in ("None", ""):
                return None
            return prep_save(fitted(field, value), conn)
    return convert


def column_values(table, columns, values):
    """``values`` as the columns of ``table`` named by ``columns`` hold them, in order and of
    the same kinds (a text cut to its column); BadColumnValue for a value its column cannot
    hold. For statements written by hand, so they store and refuse what the built ones do."""
    model = _model_for_table(table)
    fields = _columns(model)
    return [fitted(_field_for_key(model, fields, column), value) for column, value in zip(columns, values)]


def _db_value(field, value):
    """The parameter for ``value`` in ``field``'s column."""
    return _converter(field)(value, connections[DEFAULT_DB_ALIAS])


def _insert_plan(table, keys):
    """(sql, converters) of an INSERT into ``table`` of the columns named by ``keys``."""
    model = _model_for_table(table)
    columns = _columns(model)
    names, converters, seen = [], [], set()
    for key in keys:
        field = _field_once(model, columns, key, seen)
        names.append(connection.ops.quote_name(field.column))
        converters.append(_converter(field))
    if not names:
        raise ValueError("INSERT into %s without columns" % table)
    sql = "INSERT INTO %s (%s) VALUES (%s)" % (
        connection.ops.quote_name(table), ",".join(names), ",".join(["%s"] * len(names)))
    _built_sql.add((connection.vendor, sql))
    return sql, tuple(converters)


# The statements built here, by (vendor, statement): customSql runs them on the driver's
# cursor. Built statements hold no literal "%".
_built_sql = set()


def getSQL_insert_new(table, data):
    """(sql, params) of an INSERT of ``data`` (column -> value) into ``table``."""
    conn = connections[DEFAULT_DB_ALIAS]
    keys = tuple(data)
    plan_key = (conn.vendor, table, keys)
    try:
        plan = _insert_plans.get(plan_key)
    except TypeError:  # a key that cannot be hashed is refused by the build below
        plan, plan_key = None, None
    if plan is None:
        plan = _insert_plan(table, keys)
        if plan_key is not None:
            if len(_insert_plans) >= _INSERT_PLANS_MAX:
                _insert_plans.clear()
            _insert_plans[plan_key] = plan
    sql, converters = plan
    return sql, [convert(value, conn) for convert, value in zip(converters, data.values())]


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


def _execute(conn, sql, params):
    if params is not None and (conn.vendor, sql) in _built_sql:
        # A statement built here runs on the driver's cursor (same checks and errors).
        rawquery.execute(sql, params)
        return
    with conn.cursor() as cursor:
        if params is None:
            cursor.execute(sql)
        else:
            cursor.execute(sql, params)


def customSql(sql, params=None):
    """Run one statement; True, or the database error raised unchanged.

    In autocommit the statement is its own transaction already. Inside an
    outer transaction it runs in a savepoint, so a failed statement does not
    poison that transaction on PostgreSQL.
    Without params the SQL text is passed alone, so a literal "%" stays as is.
    """
    conn = connections[DEFAULT_DB_ALIAS]
    if conn.in_atomic_block or not conn.get_autocommit():
        with transaction.atomic():
            _execute(conn, sql, params)
    else:
        _execute(conn, sql, params)
    return True


# A transaction that lost a lock race runs again, at most this many times in all, each time
# after a pause drawn at random below LOCK_RACE_PAUSE seconds, doubled per attempt (at most
# about 0.6 s in all), so that the writers that met do not meet again at once.
LOCK_RACE_ATTEMPTS = 6
LOCK_RACE_PAUSE = 0.02


def in_transaction(work):
    """``work()`` in one transaction (a savepoint inside the caller's), and its result.

    For a read-modify-write: a row read with a lock inside stays locked until the commit.
    On SQLite the transaction takes the write lock when it begins (IMMEDIATE), which
    serialises the writers the same way.

    A transaction of its own that fails only because it lost a lock race (isDBLockRace:
    a deadlock, a serialization failure, a lock wait that ran out, a busy SQLite) is rolled
    back and ``work()`` runs again, whole, up to LOCK_RACE_ATTEMPTS times in all; then the
    error is raised. Inside the caller's transaction nothing is run again: the race rolled
    back (or spoilt) the caller's work too, which only the caller can repeat.
    """
    if connections[DEFAULT_DB_ALIAS].in_atomic_block:
        with transaction.atomic():
            return work()
    attempt = 1
    while True:
        try:
            with transaction.atomic():
                return work()
        except Exception as exc:  # noqa: BLE001 - raised again unless it is a lost race
            if attempt >= LOCK_RACE_ATTEMPTS or not isDBLockRace(exc):
                raise
        time.sleep(random.uniform(0, LOCK_RACE_PAUSE * 2 ** (attempt - 1)))
        attempt += 1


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


# The codes drivers give a unique-key violation: the SQLSTATE of PostgreSQL, the error
# numbers of MariaDB (ER_DUP_KEY, ER_DUP_ENTRY, ER_DUP_ENTRY_WITH_KEY_NAME) and SQLite's
# extended result codes (SQLITE_CONSTRAINT_PRIMARYKEY, SQLITE_CONSTRAINT_UNIQUE).
_DUPLICATE_CODES = {
    "postgres": frozenset({"23505"}),
    "mariadb": frozenset({1022, 1062, 1586}),
    "sqlite": frozenset({1555, 2067}),
}
# The codes of a lost lock race: PostgreSQL's serialization failure and deadlock, MariaDB's
# ER_LOCK_WAIT_TIMEOUT and ER_LOCK_DEADLOCK, and SQLite's busy and locked results (their
# primary codes, the low byte of the extended ones).
_LOCK_RACE_CODES = {
    "postgres": frozenset({"40001", "40P01"}),
    "mariadb": frozenset({1205, 1213}),
}
_SQLITE_LOCK_RACE = frozenset({5, 6})  # SQLITE_BUSY, SQLITE_LOCKED


def _mariadb_number(e):
    """The MariaDB error number of ``e``: the first argument of the driver's errors, which
    Django's error classes keep; None for an error of another kind."""
    if not (isinstance(e, DatabaseError) or type(e).__module__.split(".", 1)[0] in ("pymysql", "MySQLdb")):
        return None
    number = e.args[0] if e.args else None
    return number if isinstance(number, int) and not isinstance(number, bool) else None


def _driver_code(e):
    """(database, code) of the driver error in ``e`` or of the error it wraps (Django raises
    its own class from the driver's): ("mariadb", error number), ("sqlite", extended result
    code) or ("postgres", SQLSTATE); None when no error of the chain carries a code."""
    seen = set()
    while isinstance(e, BaseException) and id(e) not in seen:
        seen.add(id(e))
        number = _mariadb_number(e)
        if number is not None:
            return "mariadb", number
        code = getattr(e, "sqlite_errorcode", None)
        if isinstance(code, int):
            return "sqlite", code
        sqlstate = getattr(e, "sqlstate", None) or getattr(e, "pgcode", None)
        if isinstance(sqlstate, str) and sqlstate:
            return "postgres", sqlstate
        e = e.__cause__
    return None


def _duplicate_by_code(e):
    """True or False when the driver error in ``e`` carries a code; None when none does."""
    code = _driver_code(e)
    if code is None:
        return None
    database, value = code
    return value in _DUPLICATE_CODES[database]


def isDBLockRace(e):
    """True when the error only says that its statement lost a race for a lock (a deadlock,
    a serialization failure, a lock wait that ran out, a busy or locked SQLite): the same
    transaction run again may well succeed. Decided by the driver's code alone."""
    code = _driver_code(e)
    if code is None:
        return False
    database, value = code
    if database == "sqlite":
        return value & 0xFF in _SQLITE_LOCK_RACE
    return value in _LOCK_RACE_CODES[database]


def isDBDuplicate(e):
    """True when the error is a unique-key violation of any supported database.

    ``e`` is the exception (or, from older callers, its text). The driver's error code
    decides, whatever language the server writes its messages in; the English message
    texts are the fallback for an error that carries no code.
    """
    by_code = _duplicate_by_code(e)
    if by_code is not None:
        return by_code
    text = str(e).lower()
    return any(marker in text for marker in _DUPLICATE_MARKERS)
