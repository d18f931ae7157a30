"""Look-ups run on every terminal request, built once and run as raw SQL.

A look-up through the ORM builds and compiles its query on every call; the
hot ones (the person of a PIN, the queued commands of a poll, the device
row re-read by the device save) are the same statement each time with other
values. A RawSelect builds the statement text and the column converters the
ORM would apply once per database vendor, and turns each fetched row into
the values the ORM would have returned.
"""
from django.db import DEFAULT_DB_ALIAS, connection, connections


def _driver_text(conn, sql):
    if conn.vendor == "sqlite":
        return sql.replace("%%", "\0").replace("%s", "?").replace("\0", "%")
    return sql


_driver_texts = {}


def execute(sql, params, read=None):
    """Run a statement built by the host (%s placeholders) and return ``read(cursor)``.

    It runs on the driver's cursor, as Django's cursor would run it (the same
    connection checks and error classes) without Django's per-call rewriting
    of the statement text. While queries are logged (debugging, tests that
    count them) or execute wrappers are installed, Django's cursor runs it.
    """
    conn = connections[DEFAULT_DB_ALIAS]
    if conn.queries_logged or conn.execute_wrappers:
        with conn.cursor() as cursor:
            cursor.execute(sql, params)
            return None if read is None else read(cursor)
    key = (conn.vendor, sql)
    text = _driver_texts.get(key)
    if text is None:
        text = _driver_texts[key] = _driver_text(conn, sql)
    conn.close_if_health_check_failed()
    conn.ensure_connection()
    conn.validate_no_broken_transaction()
    with conn.wrap_database_errors:
        cursor = conn.connection.cursor() if conn.vendor == "sqlite" else conn.create_cursor()
        try:
            cursor.execute(text, params)
            return None if read is None else read(cursor)
        finally:
            cursor.close()


def fetch_all(cursor):
    return cursor.fetchall()


def fetch_one(cursor):
    return cursor.fetchone()


class RawSelect:
    """``SELECT <fields> FROM <model table> <tail>`` with the ORM's conversions.

    ``model`` is a model class or its "app_label.ModelName"; ``fields`` are
    field names, None selects every concrete field.
    ``tail`` is the rest of the statement with %s placeholders and may name
    columns as {column_name}, quoted when the statement is built. Parameters
    are bound by the driver.
    """

    def __init__(self, model, fields, tail):
        self._model = model
        self.fields = None if fields is None else tuple(fields)
        self.tail = tail
        self._built = {}

    @property
    def model(self):
        if isinstance(self._model, str):
            from django.apps import apps

            self._model = apps.get_model(self._model)
        return self._model

    def _build(self):
        key = connection.vendor
        built = self._built.get(key)
        if built is None:
            meta = self.model._meta
            quote = connection.ops.quote_name
            if self.fields is None:
                fields = list(meta.concrete_fields)
            else:
                fields = [meta.get_field(name) for name in self.fields]
            columns = ",".join(quote(f.column) for f in fields)
            tail = self.tail.format(**{f.column: quote(f.column) for f in meta.concrete_fields})
            sql = "SELECT %s FROM %s %s" % (columns, quote(meta.db_table), tail)
            converters = []
            for field in fields:
                col = field.get_col(meta.db_table)
                funcs = connection.ops.get_db_converters(col) + field.get_db_converters(connection)
                converters.append((col, tuple(funcs)))
            built = (sql, tuple(f.attname for f in fields), tuple(converters))
            self._built[key] = built
        return built

    def _convert(self, converters, row):
        values = list(row)
        for i, (col, funcs) in enumerate(converters):
            value = values[i]
            for func in funcs:
                value = func(value, col, connection)
            values[i] = value
        return values

    def rows(self, params):
        """The converted rows, each a list of values in field order."""
        sql, _, converters = self._build()
        fetched = execute(sql, params, fetch_all)
        return [self._convert(converters, row) for row in fetched]

    def first_instance(self, params):
        """The first row as a model instance (the other fields deferred), or None."""
        sql, attnames, converters = self._build()
        row = execute(sql, params, fetch_one)
        if row is None:
            return None
        return self.model.from_db(connection.alias, attnames, self._convert(converters, row))

    def prep(self, field_name, value):
        """``value`` as the ORM binds it for a comparison with ``field_name``."""
        field = self.model._meta.get_field(field_name)
        return field.get_db_prep_value(field.get_prep_value(value), connection, prepared=True)
