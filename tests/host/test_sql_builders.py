"""Raw SQL builders (placeholder SQL + params) and executors."""
import datetime

import pytest
from django.db import IntegrityError, connection, transaction

from mysite.core import customSql, customSqlEx, getSQL_insert_new, getSQL_update_new, isDBDuplicate
from mysite.quillo.models import BioData, Terminal, TerminalCommand, Transaction, Unregister

q = connection.ops.quote_name
PUNCH = datetime.datetime(2024, 1, 31, 8, 5, 9)


def punch_map(terminal, **extra):
    data = {
        "emp_code": "1001", "punch_time": PUNCH, "punch_state": "0", "verify_type": "1",
        "terminal_sn": terminal.sn, "terminal_alias": terminal.alias, "area_alias": None,
        "work_code": 0, "crc": "", "upload_time": PUNCH, "purpose": 9, "emp_id": None,
        "terminal_id": terminal.pk, "source": 1,
    }
    data.update(extra)
    return data


def test_insert_is_placeholder_sql_with_params_in_key_order(db):
    sql, params = getSQL_insert_new("quillo_transaction", {
        "emp_code": "1001", "punch_time": PUNCH, "terminal_sn": "x'); DROP TABLE t;--",
        "verify_type": "15"})
    assert sql == "INSERT INTO %s (%s,%s,%s,%s) VALUES (%%s,%%s,%%s,%%s)" % (
        q("quillo_transaction"), q("emp_code"), q("punch_time"), q("terminal_sn"), q("verify_type"))
    assert params[0] == "1001"
    assert params[2] == "x'); DROP TABLE t;--"
    assert params[3] == 15
    assert "DROP" not in sql


@pytest.mark.parametrize("column, value, expected", [
    ("verify_type", "3", 3),               # numeric text into an int column
    ("work_code", 10, "10"),               # int into a text column
    ("punch_state", "123456789", "12345678"),  # Char cut to max_length
    ("company_id", "None", None),          # the text None in an FK column
    ("company_id", "", None),
    ("emp_id", "None", None),
    ("temperature", None, None),
])
def test_insert_converts_values_through_the_field(db, column, value, expected):
    _, params = getSQL_insert_new("quillo_transaction", {column: value})
    assert params == [expected]


def test_insert_takes_a_company_hex_without_dashes(default_company):
    _, params = getSQL_insert_new("quillo_transaction", {"company_id": default_company.id.hex})
    field = Transaction._meta.get_field("company")
    assert params == [field.get_db_prep_save(default_company.id, connection)]


@pytest.mark.parametrize("table, data", [
    ("no_such_table", {"a": 1}),
    ("quillo_transaction", {"no_such_column": 1}),
    ("quillo_transaction", {"emp_code": "1", "emp_code ": "2"}),
    ("quillo_transaction", {"emp_code=1;--": "1"}),
    ("quillo_biodata", {"employee_id": 1, "userid": 1}),   # an alias repeating a column
    ("quillo_transaction", {"verify_type": "abc"}),
    ("quillo_transaction", {}),
])
def test_insert_refuses_unknown_names_duplicates_and_bad_values(db, table, data):
    with pytest.raises(ValueError):
        getSQL_insert_new(table, data)


def test_biodata_vein_aliases_reach_the_real_columns(employee):
    emp = employee("2001")
    sql, params = getSQL_insert_new("quillo_biodata", {
        "userid": emp.pk, "bio_no": "3", "bio_index": 0, "bio_format": 0, "minorver": "0",
        "duress": 0, "majorver": "3", "bio_tmp": '{"0":"T"}', "bio_type": 7, "SN": "SN1",
        "valid": 1, "utime": PUNCH})
    assert customSql(sql, params) is True
    row = BioData.objects.get(employee=emp)
    assert (row.bio_no, row.major_ver, row.minor_ver, row.sn, row.status) == (3, "3", "0", "SN1", 0)
    # The same aliases work in look-ups.
    assert BioData.objects.get(userid=emp.pk, majorver="3", SN="SN1").pk == row.pk
    assert BioData.objects.filter(userid__in=[emp.pk]).count() == 1
    assert BioData.objects.exclude(utime=PUNCH).count() == 0


def test_update_sets_then_conditions_with_params_in_that_order(device):
    dev = device()
    cmd = TerminalCommand.objects.create(terminal=dev, content="INFO")
    sql, params = getSQL_update_new("quillo_terminalcommand", {
        "return_value": "-1001", "whereid": str(cmd.pk), "return_time": PUNCH,
        "wheretransfer_time": None})
    assert sql == "UPDATE %s SET %s=%%s,%s=%%s WHERE %s=%%s AND %s IS NULL" % (
        q("quillo_terminalcommand"), q("return_value"), q("return_time"), q("id"), q("transfer_time"))
    assert params[0] == -1001 and params[2] == cmd.pk
    assert customSqlEx(sql, params) is True
    cmd.refresh_from_db()
    assert (cmd.return_value, cmd.return_time) == (-1001, PUNCH)


@pytest.mark.parametrize("data", [
    {"return_value": 0},                 # no WHERE: never the whole table
    {"whereid": 1},                      # nothing to set
    {"return_value": 0, "whereno_such": 1},
    {"return_value": 0, "whereid": 1, "whereid ": 2},
])
def test_update_refuses_missing_parts_and_unknown_columns(db, data):
    with pytest.raises(ValueError):
        getSQL_update_new("quillo_terminalcommand", data)


def test_customSql_without_params_leaves_percent_signs_alone(device):
    dev = device(sn="PCT00001")
    assert customSql("UPDATE quillo_terminal SET alias='100%' WHERE sn='PCT00001'") is True
    dev.refresh_from_db()
    assert dev.alias == "100%"


def test_duplicate_punch_is_recognised_and_an_outer_transaction_survives(device):
    dev = device()
    sql, params = getSQL_insert_new("quillo_transaction", punch_map(dev))
    with transaction.atomic():
        assert customSqlEx(sql, params) is True
        with pytest.raises(IntegrityError) as err:
            customSqlEx(sql, params)
        assert isDBDuplicate(err.value)
        # The failed statement rolled back to its own savepoint only.
        assert Transaction.objects.count() == 1
    # Punches of unknown persons have the same natural key.
    sql, params = getSQL_insert_new("quillo_unregister", punch_map(dev))
    customSql(sql, params)
    with pytest.raises(IntegrityError) as err:
        customSql(sql, params)
    assert isDBDuplicate(err.value)
    assert Unregister.objects.count() == 1


@pytest.mark.parametrize("message, duplicate", [
    ("UNIQUE constraint failed: quillo_transaction.terminal_sn", True),
    ("(1062, \"Duplicate entry 'a-b' for key 'x'\")", True),
    ('duplicate key value violates unique constraint "quillo_transaction_natural_key"', True),
    ("DUPLICATE KEY VALUE VIOLATES UNIQUE CONSTRAINT", True),
    ("database is locked", False),
    ("NOT NULL constraint failed: quillo_transaction.emp_code", False),
])
def test_isDBDuplicate(message, duplicate):
    assert isDBDuplicate(Exception(message)) is duplicate


def test_database_errors_propagate_with_the_driver_text(db):
    with pytest.raises(Exception) as err:
        customSql("INSERT INTO no_such_table VALUES (1)")
    assert "no_such_table" in str(err.value)
    assert Terminal.objects.count() == 0


def test_company_column_accepts_hex_dashed_or_the_text_None(device, default_company):
    dev = device()
    for minute, company in enumerate((default_company.id.hex, str(default_company.id), "None")):
        punch = PUNCH + datetime.timedelta(minutes=minute)
        sql, params = getSQL_insert_new("quillo_unregister", punch_map(dev, company_id=company, punch_time=punch))
        customSql(sql, params)
    assert list(Unregister.objects.order_by("id").values_list("company_id", flat=True)) == [
        default_company.id, default_company.id, None]
