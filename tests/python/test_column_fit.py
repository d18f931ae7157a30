"""One rule for a value and its column, on every database: the statement builders, the
record save, the device-information reader and the personnel update all store what fits
(a text cut to its column) and refuse what does not (a number beyond the column, a NUL),
where SQLite alone would take anything."""
import datetime

import pytest

from terminal_io import post
from mysite.base.columns import BadColumnValue, fitted
from mysite.personnel.models import Employee
from mysite.quillo.models import BioData, Terminal, TerminalUploadLog

pytestmark = pytest.mark.django_db


def field(model, name):
    return model._meta.get_field(name)


@pytest.mark.parametrize("model, name, value, options, expected", [
    (Employee, "acc_group", 2 ** 31 - 1, {}, 2 ** 31 - 1),
    (Employee, "acc_group", "-2147483648", {}, -2 ** 31),            # a text of a number
    (Employee, "acc_group", 999999999999, {}, BadColumnValue),       # beyond 32 bits
    (Employee, "acc_group", "abc", {}, BadColumnValue),
    (Terminal, "transaction_count", None, {}, None),
    (BioData, "employee", 2 ** 31, {}, BadColumnValue),              # a key column: its target's range
    (Employee, "first_name", "x" * 101, {}, "x" * 100),              # cut to the column
    (Employee, "first_name", 42, {}, "42"),
    (Employee, "first_name", "a\x00b", {}, BadColumnValue),
    (Employee, "first_name", "a\x00b", {"drop_nul": True}, "ab"),
    (Terminal, "sn", "S" * 51, {"cut": False}, BadColumnValue),      # a serial is never cut
    (TerminalUploadLog, "content", "y" * 5000, {}, "y" * 5000),       # no width
    (Employee, "validity_start", "2024-01-31 00:00:00", {}, datetime.datetime(2024, 1, 31)),
    (Employee, "validity_start", "2024-02-31", {}, BadColumnValue),
])
def test_the_rule(model, name, value, options, expected):
    if expected is BadColumnValue:
        with pytest.raises(BadColumnValue):
            fitted(field(model, name), value, **options)
    else:
        assert fitted(field(model, name), value, **options) == expected


def upload_logs():
    return list(TerminalUploadLog.objects.values_list("upload_count", "error_count", "content", "event"))


def test_a_user_value_beyond_its_column_fails_the_line_on_every_database(client, device, employee, capsys):
    d = device()
    employee("70199")
    r = post(client, "USER PIN=70199\tPri=abc\tPasswd=x\tCard=zz\tGrp=999999999999", SN=d.sn, table="OPERLOG")
    assert r.content == b"OK:0\n"
    assert Employee.objects.values_list("acc_group", "device_password").get() == (1, "")
    assert upload_logs() == [(0, 1, "", "")]
    out = capsys.readouterr().out
    assert "[*]Operation data line not stored:" in out and "acc_group: out of range" in out


def test_a_user_record_that_fits_is_stored_alike_on_every_database(client, device, employee):
    d = device()
    employee("70199")
    long_name = "N" * 150
    r = post(client, "USER PIN=70199\tName=%s\tPri=14\tPasswd=x\tGrp=2147483647" % long_name,
             SN=d.sn, table="OPERLOG")
    assert r.content == b"OK:1\n"
    stored = Employee.objects.values_list("first_name", "acc_group", "dev_privilege", "device_password").get()
    assert stored == ("N" * 100, 2 ** 31 - 1, 14, "x")
