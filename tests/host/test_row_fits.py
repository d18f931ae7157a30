"""A restore checks each row of a backup against the columns the server's migrations make,
and names the first value a column would not take, or would store otherwise than given:
the file is then refused before anything changes, where the database would refuse the row
halfway through the restore."""
import decimal
import types

import pytest
from django.db import connection, models
from django.db.backends.sqlite3.base import DatabaseWrapper as SQLiteWrapper
from django.db.migrations.loader import MigrationLoader

from mysite.upkeep.row_fits import column_fits
from mysite.upkeep.schema_state import state_of

INTEGER_RANGE = connection.ops.integer_field_range("IntegerField")
# SQLite stores a decimal with a fraction as a floating-point number; a dump's reader gives a
# float only for what no decimal column takes as it is.
FLOAT_IN_DECIMAL = None if connection.vendor == "sqlite" else "column `rate` holds 1.5, not a decimal number"


def fits_on(on):
    """The check of rows for the server's schema with every migration applied, and a table
    of the field kinds the server's own tables have none of, on the database of ``on``."""
    state = state_of(set(MigrationLoader(None, ignore_no_migrations=True).graph.nodes))
    state.tables["kinds"] = {"rate": models.DecimalField(max_digits=5, decimal_places=2),
                             "ratio": models.FloatField(null=True), "day": models.DateField(),
                             "at": models.TimeField(), "note": models.TextField()}
    return column_fits(state, on)


@pytest.fixture(scope="module")
def fits():
    return fits_on(connection)


@pytest.mark.parametrize("table, column, value, unfit", [
    # Texts within the column's length (characters, not bytes), NULL where the field takes it.
    ("quillo_transaction", "emp_code", "1001", None),
    ("quillo_transaction", "emp_code", "é" * 24, None),
    ("quillo_transaction", "emp_code", "1" * 25, "column `emp_code` holds a text of 25 characters, past its 24"),
    ("quillo_transaction", "emp_code", None, "column `emp_code` holds NULL, which it does not take"),
    ("quillo_transaction", "emp_code", 1001, "column `emp_code` holds 1001, not a text"),
    ("quillo_transaction", "terminal_alias", None, None),
    ("auth_user", "username", "u" * 151, "column `username` holds a text of 151 characters, past its 150"),
    # Integers within the database's range for the field; a foreign key's as its target's.
    ("quillo_transaction", "verify_type", INTEGER_RANGE[1], None),
    ("quillo_transaction", "verify_type", INTEGER_RANGE[1] + 1,
     "column `verify_type` holds %d, past its range %s to %s" % ((INTEGER_RANGE[1] + 1,) + INTEGER_RANGE)),
    ("quillo_transaction", "verify_type", "1", "column `verify_type` holds '1', not an integer"),
    ("quillo_transaction", "terminal_id", 7, None),
    ("quillo_transaction", "terminal_id", b"\x07", "column `terminal_id` holds b'\\x07', not an integer"),
    ("auth_user", "is_superuser", 1, None),
    ("auth_user", "is_superuser", 2, "column `is_superuser` holds 2, not 0 or 1"),
    # Dates and times as mariadb-dump writes them, and real ones.
    ("quillo_transaction", "punch_time", "2024-05-06 08:00:00", None),
    ("quillo_transaction", "punch_time", "2024-05-06 08:00:00.250000", None),
    ("quillo_transaction", "punch_time", "0000-00-00 00:00:00",
     "column `punch_time` holds '0000-00-00 00:00:00', not a date and time"),
    ("quillo_transaction", "punch_time", "2024-02-30 08:00:00",
     "column `punch_time` holds '2024-02-30 08:00:00', not a date and time"),
    ("quillo_transaction", "punch_time", "2024-05-06T08:00:00+02:00",
     "column `punch_time` holds '2024-05-06T08:00:00+02:00', not a date and time"),
    ("kinds", "day", "2024-05-06", None),
    ("kinds", "day", "2024-13-01", "column `day` holds '2024-13-01', not a date"),
    ("kinds", "at", "23:59:59.999999", None),
    ("kinds", "at", "-838:59:59", "column `at` holds '-838:59:59', not a time of day"),
    # Decimals within their digits and places, finite floating-point numbers.
    ("kinds", "rate", decimal.Decimal("999.99"), None),
    ("kinds", "rate", decimal.Decimal("0.500"), None),
    ("kinds", "rate", 12, None),
    ("kinds", "rate", decimal.Decimal("1000.00"),
     "column `rate` holds 1000.00, past its 5 digits with 2 decimal places"),
    ("kinds", "rate", decimal.Decimal("1.005"),
     "column `rate` holds 1.005, past its 5 digits with 2 decimal places"),
    ("kinds", "rate", 1.5, FLOAT_IN_DECIMAL),
    ("kinds", "ratio", 1e300, None),
    ("kinds", "ratio", float("inf"), "column `ratio` holds inf, not a finite number"),
    # Texts of any length, not bytes; UUIDs as their 32 hexadecimal digits, with or without
    # the hyphens (a foreign key's as its target's).
    ("kinds", "note", "n" * 100_000, None),
    ("kinds", "note", b"\xff", "column `note` holds b'\\xff', not a text"),
    ("quillo_transaction", "company_id", "123e4567-e89b-12d3-a456-426614174000", None),
    ("quillo_transaction", "company_id", "123E4567E89B12D3A456426614174000", None),
    ("quillo_transaction", "company_id", "x", "column `company_id` holds 'x', not a UUID"),
    ("quillo_transaction", "company_id", "{123e4567-e89b-12d3-a456-426614174000}",
     "column `company_id` holds '{123e4567-e89b-12d3-a456-426614174000}', not a UUID"),
    ("quillo_transaction", "company_id", b"\x12\x34", "column `company_id` holds b'\\x124', not a UUID"),
])
def test_a_value_its_column_would_not_take_is_named(fits, table, column, value, unfit):
    check = fits(table, ["id", column] if table != "kinds" else [column])
    row = (1, value) if table != "kinds" else (value,)
    assert check(row) == unfit


def test_tables_of_no_field_or_none_of_the_server_are_not_checked(fits):
    assert fits("django_migrations", ["id", "app", "name", "applied"]) is None
    assert fits("operator_own", ["id"]) is None
    # A row is checked column by column, the first value that does not fit named.
    check = fits("quillo_transaction", ["id", "emp_code", "punch_time", "verify_type"])
    assert check((1, "1001", "2024-05-06 08:00:00", 1)) is None
    assert check((1, None, "0000-00-00 00:00:00", "x")) == "column `emp_code` holds NULL, which it does not take"
    assert check((1, "1001", "0000-00-00 00:00:00", "x")) == (
        "column `punch_time` holds '0000-00-00 00:00:00', not a date and time")


# SQLite's connection as the check reads it (its name and its integer ranges), whatever the
# run's database: an SQLite restore checks the values SQLite stores.
SQLITE = types.SimpleNamespace(vendor="sqlite", ops=SQLiteWrapper.ops_class(None))


@pytest.mark.parametrize("table, column, value, unfit", [
    # Dates and times are texts, as Django writes them; a month 13 or a 30 February is none.
    ("auth_user", "date_joined", "2024-05-06 10:00:00", None),
    ("auth_user", "date_joined", "2024-13-45 10:00:00",
     "column `date_joined` holds '2024-13-45 10:00:00', not a date and time"),
    ("quillo_transaction", "punch_time", "2024-02-30 08:00:00",
     "column `punch_time` holds '2024-02-30 08:00:00', not a date and time"),
    ("kinds", "day", "2024-13-01", "column `day` holds '2024-13-01', not a date"),
    ("kinds", "at", "24:00:00", "column `at` holds '24:00:00', not a time of day"),
    # Booleans are integers 0 and 1.
    ("auth_user", "is_superuser", 0, None),
    ("auth_user", "is_superuser", 2, "column `is_superuser` holds 2, not 0 or 1"),
    # Integers within SQLite's 64 bits, a positive field's from 0.
    ("quillo_transaction", "verify_type", 2**40, None),
    ("quillo_transaction", "verify_type", 2**63, "column `verify_type` holds %d, past its range %d to %d" % (
        2**63, -2**63, 2**63 - 1)),
    # A decimal with a fraction is a floating-point number, read by its shortest form.
    ("kinds", "rate", 0.1, None),
    ("kinds", "rate", 999.99, None),
    ("kinds", "rate", 12, None),
    ("kinds", "rate", 1000.5, "column `rate` holds 1000.5, past its 5 digits with 2 decimal places"),
    ("kinds", "rate", 1.005, "column `rate` holds 1.005, past its 5 digits with 2 decimal places"),
    ("kinds", "rate", float("inf"), "column `rate` holds inf, not a decimal number"),
    ("kinds", "rate", "1.5", "column `rate` holds '1.5', not a decimal number"),
])
def test_a_value_sqlite_stores_is_read_as_its_field_takes_it(table, column, value, unfit):
    check = fits_on(SQLITE)(table, ["id", column] if table != "kinds" else [column])
    assert check((1, value) if table != "kinds" else (value,)) == unfit
