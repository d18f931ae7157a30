"""Whether the rows of a backup fit the columns the server's migrations make: a check of
each row, built once per table from the Django fields of its columns, that names the first
value the column would not take (or would store otherwise than given). A restore refuses
such a row before anything changes, where the database would refuse it halfway through.

What is checked, by the field of each column: NULL where the field takes none; integers
within the range the database gives the field (booleans 0 or 1); decimals within the
field's digits and decimal places (with SQLite, which stores them as floating-point numbers
where they have a fraction, such a number by its shortest form); floating-point numbers
finite; texts (not bytes) in text
columns, within a CharField's max_length; UUIDs as texts of 32 hexadecimal digits, with or
without the four hyphens; dates and times as the dump writes them, and real ones (no month
0). Other fields take what the database takes. The values are those the dump reader gives
(mysite.upkeep.mariadb_dump_text), or those SQLite stores (texts for dates and times,
integers for booleans).
"""
import datetime
import decimal
import math
import re
from operator import itemgetter

from django.db.models import CharField, TextField

_DATE = re.compile(r"\d{4}-\d\d-\d\d")
_TIME = re.compile(r"\d\d:\d\d:\d\d(?:\.\d{1,6})?")
_DATETIME = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\.\d{1,6})?")
_UUID = re.compile(r"[0-9a-fA-F]{32}|[0-9a-fA-F]{8}(?:-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}")


def column_fits(state, connection):
    """The ``fits`` of a DumpReader (mysite.upkeep.mariadb_dump_text) for the tables of
    ``state`` (a mysite.upkeep.schema_state.State) on the database of ``connection``:
    fits(table, columns) is None for a table the state does not have or whose columns need
    no check, else a check of a row of those columns, which returns None or what of the row
    does not fit ("column `pin` holds a text of 30 characters, past its 24")."""
    def fits(table, columns):
        fields = state.tables.get(table)
        if fields is None:
            return None
        return _row_check(columns, [fields.get(column) for column in columns], connection)
    return fits


def _row_check(columns, fields, connection):
    """A check of a row of ``columns``, whose fields are ``fields`` (None for a column that
    takes anything): the columns that take no NULL are looked at together, then each value
    that has a kind to check, with one call."""
    required = [at for at, field in enumerate(fields) if field is not None and not field.null]
    kinds = [(at, _kind(_own(field), connection)) for at, field in enumerate(fields) if field is not None]
    tests = [(at, kind[0], kind[1]) for at, kind in kinds if kind is not None]
    if not required and not tests:
        return None
    picked = itemgetter(*required) if len(required) > 1 else (lambda row: tuple(row[at] for at in required))

    def check(row):
        if None in picked(row):
            at = next(at for at in required if row[at] is None)
            return "column `%s` holds NULL, which it does not take" % columns[at]
        for at, takes, why in tests:
            if not takes(row[at]):
                return "column `%s` %s" % (columns[at], why(row[at]))
        return None
    return check


def _own(field):
    """The field whose values ``field`` holds: a foreign key's are its target's."""
    while field.is_relation and (field.many_to_one or field.one_to_one):
        field = field.target_field
    return field


def _kind(field, connection):
    """(whether a value, NULL or not, is one ``field``'s column takes; what is wrong with one
    it does not) by what the field is, None when it takes what the database takes."""
    internal = field.get_internal_type()
    if internal == "BooleanField":
        return _boolean()
    if internal in connection.ops.integer_field_ranges:
        return _integer(*connection.ops.integer_field_range(internal))
    if internal == "DecimalField":
        return _decimal(field.max_digits, field.decimal_places, connection.vendor == "sqlite")
    if internal == "FloatField":
        return _float()
    if internal == "DateTimeField":
        return _temporal(_DATETIME, datetime.datetime.fromisoformat, "a date and time")
    if internal == "DateField":
        return _temporal(_DATE, datetime.date.fromisoformat, "a date")
    if internal == "TimeField":
        return _temporal(_TIME, datetime.time.fromisoformat, "a time of day")
    if internal == "UUIDField":
        return _uuid()
    if isinstance(field, (CharField, TextField)):
        return _text(field.max_length)
    return None


def _shown(value):
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _boolean():
    return (lambda value: value is None or type(value) is int and value in (0, 1),
            lambda value: "holds %s, not 0 or 1" % _shown(value))


def _integer(low, high):
    low = -math.inf if low is None else low
    high = math.inf if high is None else high

    def why(value):
        if type(value) is not int:
            return "holds %s, not an integer" % _shown(value)
        return "holds %d, past its range %s to %s" % (value, low, high)
    return lambda value: value is None or type(value) is int and low <= value <= high, why


def _decimal(max_digits, places, floats=False):
    """Decimals of at most ``max_digits`` with ``places``; with ``floats``, floating-point
    numbers too, each as its shortest form (1.1, not 1.100000000000000088...)."""
    kinds = (int, decimal.Decimal, float) if floats else (int, decimal.Decimal)

    def takes(value):
        if value is None:
            return True
        if type(value) not in kinds or type(value) is float and not math.isfinite(value):
            return False
        if type(value) is float:
            value = decimal.Decimal(repr(value))
        if not decimal.Decimal(value).is_finite():
            return False
        _, digits, exponent = decimal.Decimal(value).as_tuple()
        significant = "".join(map(str, digits)).lstrip("0")
        whole = max(0, len(significant) + exponent)
        fraction = max(0, -exponent - (len(significant) - len(significant.rstrip("0"))))
        return not significant or whole <= max_digits - places and fraction <= places

    def why(value):
        if type(value) not in kinds or type(value) is float and not math.isfinite(value):
            return "holds %s, not a decimal number" % _shown(value)
        return "holds %s, past its %d digits with %d decimal places" % (value, max_digits, places)
    return takes, why


def _float():
    return (lambda value: value is None or type(value) is int
            or type(value) in (float, decimal.Decimal) and math.isfinite(value),
            lambda value: "holds %s, not a finite number" % _shown(value))


def _text(length):
    """Texts of at most ``length`` characters (None: of any length)."""
    length = math.inf if length is None else length

    def why(value):
        if type(value) is not str:
            return "holds %s, not a text" % _shown(value)
        return "holds a text of %d characters, past its %d" % (len(value), length)
    return lambda value: value is None or type(value) is str and len(value) <= length, why


def _uuid():
    return (lambda value: value is None or type(value) is str and _UUID.fullmatch(value) is not None,
            lambda value: "holds %s, not a UUID" % _shown(value))


def _temporal(form, parse, what):
    def takes(value):
        if value is None:
            return True
        if type(value) is not str or form.fullmatch(value) is None:
            return False
        try:
            parse(value)
        except ValueError:
            return False
        return True
    return takes, lambda value: "holds %s, not %s" % (_shown(value), what)
