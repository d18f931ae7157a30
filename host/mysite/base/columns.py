"""Whether a value fits the column it is headed for: the one rule every writer asks.

The raw statement builders, the model-save guard, the device-information reader and the
personnel update all decide here, so a value is stored or refused alike on every
database: SQLite would take a 64-bit number, a NUL or a text of any length where
PostgreSQL and MariaDB refuse them. What a writer does with a value that does not fit is
its own business (refuse the statement, keep the stored value, leave the attribute).
"""
from django.core.exceptions import ValidationError
from django.db.backends.base.operations import BaseDatabaseOperations


class BadColumnValue(ValueError):
    """A value its column cannot hold (a number out of range, a NUL in text, a value of
    the wrong kind)."""


# The ranges of the integer column types, the same on every database.
_INTEGER_RANGES = BaseDatabaseOperations.integer_field_ranges

_TEXT_TYPES = frozenset({"CharField", "TextField"})


def _column_type(field):
    """The internal type of the column ``field`` writes (a key column: its target's)."""
    if field.is_relation and getattr(field, "target_field", None) is not None:
        return field.target_field.get_internal_type()
    return field.get_internal_type()


def integer_range(field):
    """(lowest, highest) integer ``field``'s column holds, or None for a non-integer column."""
    return _INTEGER_RANGES.get(_column_type(field))


def is_text(field):
    return field.get_internal_type() in _TEXT_TYPES


def check_integer(field, value):
    """``value`` unchanged when it is no integer or lies within ``field``'s column range;
    else BadColumnValue."""
    bounds = integer_range(field)
    if bounds is None or isinstance(value, bool) or not isinstance(value, int):
        return value
    if not bounds[0] <= value <= bounds[1]:
        raise BadColumnValue("bad value %r for column %s: out of range" % (value, field.column))
    return value


def fitted(field, value, drop_nul=False, cut=True):
    """``value`` as ``field``'s column stores it; BadColumnValue when the column cannot.

    None stays None. A text column takes the text of the value: a NUL does not fit (with
    ``drop_nul`` it is removed instead, as it carries nothing), and a text longer than a
    CharField's width is cut to it (refused when ``cut`` is false). Any other column takes
    what the field's own conversion makes of the value, and an integer column only a
    number within its range. The error names a text value's column, never the text (it
    may be a password).
    """
    if value is None:
        return None
    if is_text(field):
        text = value if isinstance(value, str) else str(value)
        if "\x00" in text:
            if not drop_nul:
                raise BadColumnValue("bad value for column %s: NUL in text" % field.column)
            text = text.replace("\x00", "")
        width = field.max_length if field.get_internal_type() == "CharField" else None
        if width and len(text) > width:
            if not cut:
                raise BadColumnValue("bad value for column %s: longer than %d characters" % (
                    field.column, width))
            text = text[:width]
        return text
    try:
        python_value = field.to_python(value)
    except ValidationError as exc:
        raise BadColumnValue("bad value %r for column %s: %s" % (
            value, field.column, "; ".join(exc.messages))) from exc
    return check_integer(field, python_value)
