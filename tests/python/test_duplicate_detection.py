"""A row already stored is told by the database driver's error code, whatever language the
server writes its messages in; the English message texts are only the fallback for an
error without a code."""
import datetime

import pytest
from django.db import IntegrityError, connection

from terminal_io import log_files, post
from mysite.core import customSql, getSQL_insert_new, isDBDuplicate
from mysite.quillo.models import Transaction

pytestmark = pytest.mark.django_db

GERMAN_DUPLICATE = "doppelter Schlüsselwert verletzt Unique-Constraint »quillo_transaction_natural_key«"


def punch(**columns):
    row = {"emp_code": "1001", "punch_time": datetime.datetime(2024, 5, 6, 7, 8, 9), "punch_state": "0",
           "verify_type": 1, "work_code": "0", "terminal_sn": "DUPSN0001"}
    row.update(columns)
    return row


def insert_error(row):
    """The error the database gives for the insert of ``row``."""
    sql, params = getSQL_insert_new(Transaction._meta.db_table, row)
    with pytest.raises(IntegrityError) as info:
        customSql(sql, params)
    return info.value


def reworded(error, text):
    """``error`` as a server writing its messages in another language raises it: the same
    classes and codes, only the texts replaced (Django's error and the driver's beneath)."""
    for e in (error, error.__cause__):
        if e is not None:
            e.args = (e.args[0], text) if e.args and isinstance(e.args[0], int) else (text,)
    return error


def test_the_error_code_decides_not_the_text():
    customSql(*getSQL_insert_new(Transaction._meta.db_table, punch()))
    duplicate = reworded(insert_error(punch()), GERMAN_DUPLICATE)
    text = str(duplicate).lower()
    assert "duplicate" not in text and "unique constraint failed" not in text
    assert isDBDuplicate(duplicate) is True
    assert isDBDuplicate(duplicate.__cause__) is True    # the driver's error alone

    # A missing value in English words that read like a duplicate is still no duplicate.
    missing = reworded(insert_error(punch(emp_code=None)), "duplicate key value violates unique constraint")
    assert isDBDuplicate(missing) is False


@pytest.mark.parametrize("error, duplicate", [
    (Exception("UNIQUE constraint failed: quillo_transaction.emp_code"), True),
    (Exception("Duplicate entry '1' for key 'PRIMARY'"), True),
    ("duplicate key value violates unique constraint \"x\"", True),   # a text is taken as well
    (Exception("doppelter Schlüsselwert verletzt Unique-Constraint"), False),  # no code: the text decides
    (RuntimeError("database is locked"), False),
])
def test_errors_without_a_code_fall_back_to_the_english_texts(error, duplicate):
    assert isDBDuplicate(error) is duplicate


@pytest.fixture
def messages_in_german():
    """The database answers a duplicate row in German. MariaDB has its messages in many
    languages (lc_messages); PostgreSQL's need an installed system locale, so a trigger
    raises the unique violation with the German text the server would write."""
    with connection.cursor() as cursor:
        if connection.vendor == "mysql":
            cursor.execute("SET lc_messages = 'de_DE'")
        elif connection.vendor == "postgresql":
            cursor.execute("""
                CREATE FUNCTION quillo_test_doppelt() RETURNS trigger LANGUAGE plpgsql AS $$
                BEGIN
                  IF EXISTS (SELECT 1 FROM quillo_transaction WHERE terminal_sn = NEW.terminal_sn
                             AND emp_code = NEW.emp_code AND punch_time = NEW.punch_time) THEN
                    RAISE unique_violation USING MESSAGE =
                      'doppelter Schlüsselwert verletzt Unique-Constraint »quillo_transaction_natural_key«';
                  END IF;
                  RETURN NEW;
                END $$""")
            cursor.execute("CREATE TRIGGER quillo_test_doppelt BEFORE INSERT ON quillo_transaction "
                           "FOR EACH ROW EXECUTE FUNCTION quillo_test_doppelt()")
        else:
            pytest.skip("SQLite writes its messages in English only")
    yield
    if connection.vendor == "mysql":
        with connection.cursor() as cursor:
            cursor.execute("SET lc_messages = 'en_US'")


def test_a_resent_punch_is_already_stored_whatever_language_the_server_speaks(
        client, device, employee, settings, messages_in_german):
    d = device(log_stamp="")
    employee("1001")
    line = "1001\t2024-05-06 07:08:09\t0\t1\t0\t0\t0\n"
    assert post(client, line, SN=d.sn, table="ATTLOG").content == b"OK:1\n"
    with pytest.raises(IntegrityError) as info:   # the server's own words are not English
        customSql(*getSQL_insert_new(Transaction._meta.db_table, punch(terminal_sn=d.sn)))
    assert "duplicate" not in str(info.value).lower()

    # The terminal sends the batch again: already stored, so no error and no failed line.
    assert post(client, line, SN=d.sn, table="ATTLOG").content == b"OK:1\n"
    assert Transaction.objects.count() == 1
    assert not [name for name in log_files(settings) if name.startswith(("lines_", "cdata_"))]
