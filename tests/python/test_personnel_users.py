"""Uploaded user records: the operation-data intake `lineToUser` (gates, field map, PIN,
person look-up) and `save_user` (field rules, the one UPDATE, cache drops)."""
import datetime

import pytest

from terminal_io import current, post

pytestmark = pytest.mark.django_db


@pytest.fixture
def statements(td, monkeypatch):
    """Every UPDATE save_user runs, as (sql, values), run for real afterwards."""
    seen = []
    real = td.customSqlEx

    def record(sql, values):
        seen.append((sql, list(values)))
        return real(sql, values)

    monkeypatch.setattr(td, "customSqlEx", record)
    return seen


def fresh(emp):
    from mysite.personnel.models import Employee

    return Employee.objects.get(pk=emp.pk)


def test_user_line_through_the_upload_view(client, td, device, employee, statements):
    from mysite.quillo.models import TerminalUploadLog

    d = device()
    emp = employee("1001", enroll_sn="OTHER", acc_group=1, dev_privilege=0)
    line = ("USER PIN=1001\tName=张三\tPri=14\tPasswd=123\tCard=[0D0C0B0A00]\tGrp=2\t"
            "TZ=0001000200000000\tVerify=1\tStartDatetime=2024-01-31\tEndDatetime=2024-12-31\n")
    r = post(client, line.encode("gb18030"), SN=d.sn, table="OPERLOG")
    assert r.content == b"OK:1\n"
    card = str(0x0D + 0x0C * 256 + 0x0B * 65536 + 0x0A * 16777216)
    [(sql, values)] = statements
    assert sql == ("update personnel_employee set first_name=%s,device_password=%s,dev_privilege=%s,"
                   "card_no=%s,acc_group=%s,acc_timezone=%s,verify_mode=%s,validity_start=%s,"
                   "validity_end=%s,enroll_sn=%s,update_time=%s where id=" + str(emp.pk))
    assert values[:10] == ["张三", "123", 14, card, 2, "0001000200000000", 1,
                           datetime.datetime(2024, 1, 31), datetime.datetime(2024, 12, 31), d.sn]
    row = fresh(emp)
    assert (row.first_name, row.device_password, row.dev_privilege, row.card_no, row.acc_group,
            row.acc_timezone, row.verify_mode, row.enroll_sn) == (
        "张三", "123", 14, card, 2, "0001000200000000", 1, d.sn)
    assert (row.validity_start, row.validity_end) == (datetime.datetime(2024, 1, 31),
                                                      datetime.datetime(2024, 12, 31))
    assert row.update_time is not None and current(d).upload_time is not None
    log = TerminalUploadLog.objects.get()
    assert (log.upload_count, log.error_count, log.event, log.content) == (1, 0, "Employee Info", "1001")


# Stored person: every field as the terminal would send it back unchanged.
STORED = dict(first_name="Ann", device_password="", dev_privilege=0, card_no="", acc_group=1,
              acc_timezone="0000000000000000", verify_mode=0, enroll_sn="SNX")
SAME = {"Name": "Ann", "Passwd": "", "Card": "", "Grp": "1", "Pri": "0"}


@pytest.mark.parametrize("stored, upload, update_card, columns", [
    ({}, {}, 1, None),
    ({}, {"Grp": "3"}, 1, ["acc_group"]),
    ({}, {"TZ": "0000000100000000"}, 1, ["acc_timezone"]),
    ({"acc_timezone": "0000000100000000"}, {"TZ": None}, 1, ["acc_timezone"]),
    ({}, {"Name": " Bob "}, 1, ["first_name", "update_time"]),
    ({"enroll_sn": "OTHER"}, {"Name": "Bob"}, 1, ["first_name", "enroll_sn", "update_time"]),
    ({}, {"Name": "0"}, 1, None),
    ({}, {"Name": ""}, 1, None),
    ({}, {"Passwd": "0"}, 1, ["device_password"]),
    ({"device_password": "0"}, {"Passwd": "0"}, 1, ["device_password"]),
    ({"device_password": "55"}, {"Passwd": "0"}, 1, None),
    ({"device_password": "55"}, {"Passwd": "66"}, 1, None),
    ({}, {"Passwd": "66"}, 1, ["device_password", "update_time"]),
    ({}, {"Passwd": "nOnE"}, 1, None),
    ({}, {"Card": "[0000000000]"}, 1, None),
    ({}, {"Card": "[]"}, 1, None),
    ({}, {"Card": "NONE"}, 1, None),
    ({}, {"Card": "123"}, 0, None),
    ({}, {"Card": "123"}, 1, ["card_no", "update_time"]),
    ({}, {"Card": "[zz00000000]"}, 1, None),
    ({"dev_privilege": None}, {"Pri": "0"}, 1, ["dev_privilege", "update_time"]),
    ({}, {"Pri": "x"}, 1, None),
    ({"verify_mode": 5}, {}, 1, None),
    ({"verify_mode": 5}, {"Verify": "x"}, 1, ["verify_mode", "update_time"]),
])
def test_user_field_rules(td, device, employee, statements, stored, upload, update_card, columns):
    d = device(sn="SNX")
    emp = employee("7", **{**STORED, **stored})
    flds = {k: v for k, v in {**SAME, **upload}.items() if v is not None}
    text = td.save_user(d, "7", emp, flds, update_card=update_card)
    assert text == "Employee Info_7"
    assert d.upload_time is not None
    if columns is None:
        assert statements == []
    else:
        [(sql, _)] = statements
        assert sql == "update personnel_employee set %s where id=%d" % (
            ",".join(c + "=%s" for c in columns), emp.pk)


def test_name_setting_and_missing_password(td, device, employee, statements):
    from mysite.quillo.models import CommSetting

    d = device(sn="SNX")
    emp = employee("7", **STORED)
    CommSetting.objects.create(name="enable_name_upload", value="0")
    td.save_user(d, "7", emp, {**SAME, "Name": "Bob"})
    assert statements == []
    with pytest.raises(KeyError):
        td.save_user(d, "7", emp, {"Name": "Bob"})
    assert statements == [] and fresh(emp).first_name == "Ann"
    assert td.save_user(d, "77", None, {}) == "user_77_not_exist"


@pytest.mark.parametrize("stored, start, end, written", [
    (None, "2024-01-31", "2024-12-31", (datetime.datetime(2024, 1, 31), datetime.datetime(2024, 12, 31))),
    (None, "20240131", "20241231", (datetime.datetime(2024, 1, 31), datetime.datetime(2024, 12, 31))),
    # Mixed forms: the end is read at the start's positions, fails, and both become NULL.
    (None, "2024-01-31", "20241231", (None, None)),
    ((2024, 1, 31), "2024-01-31", "2024-12-31", "unchanged"),
    ((2024, 1, 31), "20240131", "20241231", "unchanged"),
    ((2024, 1, 31), "19000100", "2024-12-31", (None, None)),
    ((2024, 1, 31), "0", "0", (None, None)),
    (None, "19000100", "19000100", "unchanged"),
    (None, "2024-02-30", "2024-12-31", (None, None)),
])
def test_validity_dates(td, device, employee, statements, stored, start, end, written):
    d = device(sn="SNX")
    fields = dict(STORED)
    if stored:
        fields.update(validity_start=datetime.datetime(*stored), validity_end=datetime.datetime(2024, 12, 31))
    emp = employee("7", **fields)
    td.save_user(d, "7", emp, {**SAME, "StartDatetime": start, "EndDatetime": end})
    row = fresh(emp)
    if written == "unchanged":
        assert statements == []
    else:
        [(sql, values)] = statements
        assert "validity_start=%s,validity_end=%s,update_time=%s" in sql
        assert tuple(values[:2]) == written
        assert (row.validity_start, row.validity_end) == written


def test_cache_drops_and_multi_company(td, device, employee, statements, multi_company, default_company):
    from django.conf import settings
    from django.core.cache import cache

    d = device(sn="SNX", company=default_company)
    emp = employee("7", company=default_company, **STORED)
    pin_key = "%s_quillo_emp_PIN_7_company_%s" % (settings.UNIT, default_company.pk)
    emp_key = "%s_quillo_emp_%s" % (settings.UNIT, emp.pk)
    cache.set(pin_key, 1)
    cache.set(emp_key, 1)
    td.save_user(d, "7", emp, {**SAME, "Pri": "2", "StartDatetime": "2024-01-31", "EndDatetime": "2024-12-31"})
    [(sql, _)] = statements
    assert sql.endswith(" where id='%s'" % emp.pk)
    assert cache.get(pin_key) is None and cache.get(emp_key) is None
    assert fresh(emp).dev_privilege == 2


# ------------------------------------------------------------------ the line intake

@pytest.fixture
def users(td, monkeypatch):
    """save_user replaced by a recorder of its arguments."""
    calls = []

    def save_user(device, pin, emp, flds, update_card=False):
        calls.append((pin, emp.emp_code, dict(flds), update_card))
        return "Employee Info_%s" % emp

    monkeypatch.setattr(td, "save_user", save_user)
    return calls


def test_field_map_and_dispatch(td, device, employee, users):
    d = device()
    employee("12")
    assert td.lineToUser(d, "USER Pin=12\tName=a=b\tjunk\t\tName=c\tTZ=", 0) == "Employee Info_12"
    assert users == [("12", "12", {"PIN": "12", "Name": "c", "TZ": ""}, 1)]
    assert td.lineToUser(d, "user PIN=12", 0) == "UNKNOWN"
    assert td.lineToUser(d, "USER PIN=12", 0) == "Employee Info_12"
    # A field list longer than any record is refused as a whole.
    with pytest.raises(ValueError):
        td.lineToUser(d, "USER PIN=12" + "\tX=1" * 300, 0)
    assert len(users) == 2


@pytest.mark.parametrize("line, result", [
    ("USER Name=x", "formatPin"),
    ("USER PIN=../1", "formatPin"),
    ("USERPIC Content=abc", "formatPin"),
    ("USER PIN= 0 ", "DISABLED- 0 "),
])
def test_pin_refusals(td, device, users, line, result):
    assert td.lineToUser(device(), line, 0) == result
    assert users == []


def test_person_look_up(td, device, employee, users, monkeypatch):
    from mysite.personnel.models import Employee

    d = device()
    with pytest.raises(LookupError):
        td.lineToUser(d, "USER PIN=5", 0)
    assert Employee.objects.count() == 0
    # With new records allowed the host creates the person from the upload.
    assert td.lineToUser(d, "USER PIN=5\tName=Neo", 1) == "Employee Info_5"
    assert Employee.objects.get().enroll_sn == d.sn
    monkeypatch.setattr(td, "getEmployee", lambda pin, **kw: Employee(emp_code="6 "))
    assert td.lineToUser(d, "USER PIN=5", 0) == "Data mismatch [Device]5 -> [DB]6 "
    monkeypatch.setattr(td, "getEmployee", lambda pin, **kw: Employee(emp_code="5 "))
    assert td.lineToUser(d, "USER PIN=5", 0) == "Employee Info_5 "


def test_gates(td, device, area, users, settings, capsys):
    from mysite.personnel.models import Area
    from mysite.quillo.models import CommSetting

    oplog = "OPLOG 4\t0\t2024-05-06 07:08:09\t1001\t0\t0\t0"
    d = device(area=None)
    assert td.lineToUser(d, "USER PIN=1", 0) is None
    assert td.lineToUser(d, oplog, 0) == "Operation Log"
    assert "%s device.area is None" % d.sn in capsys.readouterr().out
    d = device(area=Area.objects.create(area_name="new", is_default=True))
    assert td.lineToUser(d, "FP PIN=1", 0) is None
    assert "%s device.area.is_default" % d.sn in capsys.readouterr().out
    CommSetting.objects.create(name="enable_registration", value="1")
    settings.DEBUG = 1
    d = device(is_registration=False)
    assert td.lineToUser(d, "USER PIN=1", 0) is None
    assert capsys.readouterr().out == ""
    with pytest.raises(Exception):
        td.lineToUser(d, "OPLOG", 0)
    assert users == []
