"""Look-ups run on every terminal request, built once and run as raw SQL.

A look-up through the ORM builds and compiles its query on every call; the
hot ones (the person of a PIN, the queued commands of a poll, the device
row re-read by the device save) are the same statement each time with other
values. A RawSelect builds the statement text and the column converters the
ORM would apply once per database vendor, and turns each fetched row into
the values the ORM would have returned.
"""
from django.db import connection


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
        with connection.cursor() as cursor:
            cursor.execute(sql, params)
            fetched = cursor.fetchall()
        return [self._convert(converters, row) for row in fetched]

    def first_instance(self, params):
        """The first row as a model instance (the other fields deferred), or None."""
        sql, attnames, converters = self._build()
        with connection.cursor() as cursor:
            cursor.execute(sql, params)
            row = cursor.fetchone()
        if row is None:
            return None
        return self.model.from_db(connection.alias, attnames, self._convert(converters, row))

    def prep(self, field_name, value):
        """``value`` as the ORM binds it for a comparison with ``field_name``."""
        field = self.model._meta.get_field(field_name)
        return field.get_db_prep_value(field.get_prep_value(value), connection, prepared=True)
