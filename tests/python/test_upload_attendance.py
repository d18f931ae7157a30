"""Attendance uploads through the upload view: decoding, the line parser, the batch store
with its reply, rows, log stamp, cache entry and log files, and packet progress."""
import datetime

import pytest
from django.core.cache import cache
from django.db import OperationalError

from terminal_io import current, get, log_files, post
from mysite.quillo import tallydesk

pytestmark = pytest.mark.django_db


def stamp(text):
    from mysite.core.nqtools import OldEncodeTime

    return OldEncodeTime(datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S"))


def rows(model_name):
    from mysite.quillo import models

    model = getattr(models, model_name)
    return list(model.objects.order_by("punch_time").values_list("emp_code", "punch_time", "work_code"))


MIX = (
    "1001\t2024-05-06 07:08:09\t0\t1\t0\t0\t0\r\n"          # known PIN
    "1002\t2024-05-06 08:00:00\t1\t15\t加班\t0\t0\r\n"      # known PIN, CJK work code (GB18030)
    "7777\t2024-05-06 09:00:00\t0\t1\t0\t0\t0\r\n"          # unknown PIN: dropped
    "1001\t06-05-2024 07:08:09\t0\t1\r\n"                   # day-first date: dropped
    "1001\t2024-05-06 07:08:09\t0\t1\t0\t0\t0\r\n"          # resent punch: duplicate row
    "0\t2024-05-06 10:00:00\t0\t1\t0\t0\t0\r\n"             # no person: unregistered punch
)


def test_realistic_mix_in_gb18030(client, device, employee, settings, capsys):
    d = device(log_stamp="")
    employee("1001")
    employee("1002")
    body = MIX.encode("gb18030")
    with pytest.raises(UnicodeDecodeError):
        body.decode("utf-8")

    r = post(client, body, SN=d.sn, table="ATTLOG")

    assert r.content == b"OK:6\n"
    assert r["Content-Length"] == "5"
    assert rows("Transaction") == [
        ("1001", datetime.datetime(2024, 5, 6, 7, 8, 9), "0"),
        ("1002", datetime.datetime(2024, 5, 6, 8, 0), "加班"),
    ]
    assert rows("Unregister") == [("", datetime.datetime(2024, 5, 6, 10, 0), "0")]
    d = current(d)
    # The newest punch of the batch, the unregistered one included.
    assert str(d.log_stamp) == str(stamp("2024-05-06 10:00:00"))
    assert d.state == 2  # more than five lines: uploading
    assert cache.get("%s_logstamp_" % settings.UNIT)
    month = datetime.datetime.now().strftime("%Y%m")
    logs = log_files(settings)
    assert logs["logs_invalid_%s_%s.txt" % (d.sn, month)] == (
        "7777\t2024-05-06 09:00:00\t0\t1\t0\t0\t0\r\n" "1001\t06-05-2024 07:08:09\t0\t1\r\n")
    # Dropped and duplicate lines are no failures: no failed-line file, no error message.
    assert not [name for name in logs if name.startswith(("lines_", "cdata_"))]


def test_record_columns_of_a_line(device, employee, settings):
    d = device(product_type=9)
    emp = employee("1001")
    line = "1001\t2024-02-03 04:05:06,113.95,22.54\t5\t15\t7\t0\t0\t1\t36.5\tCRC9"
    rec = tallydesk.lineToLog(d, line, True)
    assert list(rec)[:14] == ["emp_code", "punch_time", "punch_state", "verify_type", "terminal_sn",
                              "terminal_alias", "area_alias", "work_code", "crc", "upload_time",
                              "purpose", "emp_id", "terminal_id", "source"]
    assert rec["emp_code"] == "1001" and rec["emp_id"] == emp.pk
    assert rec["punch_time"] == datetime.datetime(2024, 2, 3, 4, 5, 6)
    assert (rec["punch_state"], rec["verify_type"], rec["work_code"], rec["crc"]) == ("5", 15, "7", "CRC9")
    assert (rec["terminal_sn"], rec["area_alias"], rec["purpose"], rec["source"]) == (d.sn, "Main hall", 9, 1)
    assert (rec["longitude"], rec["latitude"]) == ("113.95", "22.54")
    assert rec["company_id"] == "None"
    assert "mask_flag" not in rec


@pytest.mark.parametrize("line, kept", [
    ("7\t2024-01-01 00:00:00\t0\t3\t7\t255", False),        # invalid-log rule
    ("7\t2024-01-01 00:00:00\t0\t3\t8\t255", True),
    ("7\t2024-01-01 00:00:00\t0\t1\t7\t255", True),
    ("7", False),                                            # no time
    ("7\t2024/01/01T00-00-00+08", True),                     # separators and suffix not read
    ("7\t2024-01-01 00:00", False),                          # no seconds
    ("7\t2024-02-30 00:00:00", False),                       # no such day
    ("", True),                                              # no PIN: no lookup
    ("7\t2024-01-01 00:00:\x1c5", False),                    # 0x1C is no blank to int()
    ("7\t\uff12\uff10\uff12\uff14-01-01 00:00:00", True),       # full-width digits are digits
    ("7\t2024-01-01 00:00:\u30005", True),                   # an ideographic space is a blank
    ("7\t2024-01-01 00:00:\xa05", True),                     # so is a no-break space
])
def test_lines_kept_or_dropped(device, employee, line, kept):
    employee("7")
    rec = tallydesk.lineToLog(device(), line if line else "\t2024-01-01 00:00:00", False)
    assert (rec is not None) == kept


@pytest.mark.parametrize("time_field, lon, lat", [
    ("2024-01-01 00:00:00,-12.5,-2.00000", "-12.5", "-2.00000"),
    ("2024-01-01 00:00:00,-2.005,10", None, None),
    ("2024-01-01 00:00:00,5,6,7", None, None),
    ("2024-01-01 00:00:00,5", None, None),
])
def test_position_field(device, time_field, lon, lat):
    rec = tallydesk.lineToLog(device(), "0\t" + time_field, True)
    assert rec.get("longitude") == lon and rec.get("latitude") == lat


def test_mask_and_temperature_flags(device):
    d = device()
    d.MaskDetectionFunOn = "1"
    d.IRTempDetectionFunOn = 1
    rec = tallydesk.lineToLog(d, "0\t2024-01-01 00:00:00\t0\t1\t0\t0\t0\t255\t36.5", True)
    assert "mask_flag" not in rec and rec["temperature"] == "36.5"
    del d.MaskDetectionFunOn
    rec = tallydesk.lineToLog(d, "0\t2024-01-01 00:00:00\t0\t1\t0\t0\t0\t1\t36.5", True)
    assert "mask_flag" not in rec and "temperature" not in rec


def test_failed_lookup_writes_upload_log(device, monkeypatch):
    from mysite.quillo.models import TerminalUploadLog

    def broken(*args, **kwargs):
        raise RuntimeError("lookup down")

    monkeypatch.setattr(tallydesk, "getEmployee", broken)
    d = device()
    assert tallydesk.lineToLog(d, "1001\t2024-01-01 00:00:00", True) is None
    log = TerminalUploadLog.objects.get()
    assert (log.upload_count, log.error_count, log.event) == (1, 1, "Transaction")
    assert log.content.startswith("1001=")


def test_lookup_forms_and_hook(device, employee, monkeypatch):
    calls, hooked = [], []
    emp = employee("42")

    def lookup(pin, Device=None, company_id=None, employee=None):
        calls.append((pin, Device is not None))
        return emp

    monkeypatch.setattr(tallydesk, "getEmployee", lookup)
    monkeypatch.setattr(tallydesk, "line_to_log_ex", lambda rec, line, e, dev: rec.update(extra=line) or hooked.append(e))
    d = device()
    rec = tallydesk.lineToLog(d, "42\t2024-01-01 00:00:00", True)
    tallydesk.lineToLog(d, "42\t2024-01-01 00:00:00", 0)
    tallydesk.lineToLog(d, "0\t2024-01-01 00:00:00", 1)
    # One entry per looked-up line, in the test's own order: what is pinned is the call form.
    assert calls == [("42", True), ("42", False)]
    assert rec["extra"] == "42\t2024-01-01 00:00:00" and hooked == [emp, emp]


def test_locked_database_keeps_the_stamp(client, device, employee, settings, monkeypatch):
    real = tallydesk.customSqlEx

    def flaky(sql, params):
        if "1003" in params:
            raise OperationalError("database is locked")
        return real(sql, params)

    monkeypatch.setattr(tallydesk, "customSqlEx", flaky)
    d = device(log_stamp="100")
    for pin in ("1001", "1002", "1003", "1004", "1005"):
        employee(pin)
    body = "".join("%s\t2024-05-06 0%d:00:00\t0\t1\n" % (pin, i) for i, pin in
                   enumerate(("1001", "1002", "1003", "1004", "1005"), 1))

    r = post(client, body, SN=d.sn, table="ATTLOG")

    assert r.content == b"ERROR:1\n"
    assert [row[0] for row in rows("Transaction")] == ["1001", "1002", "1004", "1005"]
    d = current(d)
    assert d.log_stamp == "100"
    assert cache.get("%s_logstamp_" % settings.UNIT)  # written all the same
    day = datetime.datetime.now().strftime("%Y%m%d")
    assert ("TABLELOCK(cdata):database is locked;1003\t2024-05-06 03:00:00\t0\t1"
            in log_files(settings)["cdata_%s.log" % day])


def test_other_insert_failure_counts_and_duplicate_does_not(device, employee, settings, monkeypatch):
    def failing(sql, params):
        raise ValueError("value too long")

    d = device(log_stamp="")
    employee("1001")
    body = "1001\t2024-05-06 01:00:00\t0\t1\n"
    assert tallydesk.save_transaction(None, d, body) == (1, 0)
    assert tallydesk.save_transaction(None, d, body) == (1, 0)  # duplicate row
    monkeypatch.setattr(tallydesk, "customSqlEx", failing)
    assert tallydesk.save_transaction(None, d, "1001\t2024-05-06 02:00:00\t0\t1\n") == (1, 1)
    day = datetime.datetime.now().strftime("%Y%m%d")
    assert "ERROR(cdata):value too long;1001\t2024-05-06 02:00:00" in log_files(settings)["cdata_%s.log" % day]


def test_parser_failure_goes_to_both_files(device, settings, monkeypatch, capsys):
    def broken(state):
        if state == "9":
            raise RuntimeError("bad verify")
        return 1

    monkeypatch.setattr(tallydesk, "normalVerify", broken)
    d = device(log_stamp="")
    result = tallydesk.save_transaction(None, d, "0\t2024-05-06 01:00:00\t0\t9\n0\t2024-05-06 02:00:00\t0\t1\n")
    assert result == (2, 0)
    assert "[*]Line to log error:" in capsys.readouterr().out
    now = datetime.datetime.now()
    logs = log_files(settings)
    assert logs["lines_%s_%s.txt" % (d.sn, now.strftime("%Y%m%d"))] == "0\t2024-05-06 01:00:00\t0\t9 lineToLog\n"
    assert logs["logs_invalid_%s_%s.txt" % (d.sn, now.strftime("%Y%m"))] == "0\t2024-05-06 01:00:00\t0\t9\n"
    assert d.log_stamp == stamp("2024-05-06 02:00:00")


def test_a_replaced_parser_is_used(device, monkeypatch):
    seen = []
    monkeypatch.setattr(tallydesk, "lineToLog", lambda dev, line, new_record: seen.append((line, new_record)))
    assert tallydesk.save_transaction(None, device(), "a\n\nb") == (2, 0)
    # A host's parser stores what it is given, so its rows follow the terminal's line order.
    assert seen == [("a", True), ("b", True)]


@pytest.mark.parametrize("stored, newest, moves", [
    ("", "2000-01-01 00:00:00", True),
    ("0", "2000-01-01 00:00:00", False),  # the text "0" is set and not lower
    (None, "2024-01-01 00:00:00", True),
    ("=", "2024-01-01 00:00:00", False),
    ("+1", "2024-01-01 00:00:00", True),
])
def test_stamp_rule(device, settings, stored, newest, moves):
    target = stamp(newest)
    if stored == "=":
        stored = str(target)
    elif stored == "+1":
        stored = str(target - 1)
    d = device(log_stamp=stored)
    body = "" if newest.startswith("2000") else "0\t%s\n" % newest
    tallydesk.save_transaction(None, d, body)
    assert (d.log_stamp == target) == moves
    assert bool(cache.get("%s_logstamp_" % settings.UNIT)) == moves


@pytest.mark.parametrize("count, state", [(5, 1), (6, 2)])
def test_upload_state_follows_the_count(client, device, count, state):
    d = device()
    body = "".join("0\t2024-05-06 01:00:%02d\n" % i for i in range(count))
    assert post(client, body, SN=d.sn, Stamp="1").content == b"OK:%d\n" % count
    d = current(d)
    assert d.state == state


def test_registration_rule_turns_employee_upload_off(client, device, monkeypatch):
    from mysite.quillo.models import CommSetting

    CommSetting.objects.create(name="enable_employee_upload", value="1")
    CommSetting.objects.create(name="enable_registration", value="1")
    seen = []
    monkeypatch.setattr(tallydesk, "save_transaction", lambda req, dev, raw, new_record=True: seen.append(new_record) or (0, 0))
    d = device(is_registration=False)
    post(client, "", SN=d.sn, table="ATTLOG")
    d.is_registration = True
    d.save()
    post(client, "", SN=d.sn, table="ATTLOG")
    assert seen == [False, 1]


@pytest.mark.parametrize("raw, text", [
    ("punch 加班".encode("utf-8"), "punch 加班"),
    ("\ufeffpunch".encode("utf-8"), "\ufeffpunch"),
    ("punch 加班".encode("gb18030"), "punch 加班"),
    (b"punch \xff", "punch \xff"),
])
def test_body_decoding(client, device, monkeypatch, raw, text):
    seen = []
    monkeypatch.setattr(tallydesk, "save_transaction", lambda req, dev, body, new_record=True: seen.append(body) or (0, 0))
    post(client, raw, SN=device().sn, table="ATTLOG")
    assert seen == [text]


def test_packet_progress(client, device, settings):
    d = device()
    post(client, "", SN=d.sn, table="ATTLOG", CmdId="77", PackCnt="3", PackIdx="1", Count="250")
    record = {"count": 250, "packcnt": 3, "packidx": 1, "SN": d.sn, "table": "ATTLOG"}
    assert cache.get("%s-cmds-77" % settings.UNIT) == record
    assert cache.get("%s-cmds-sn-%s" % (settings.UNIT, d.sn)) == record


@pytest.mark.parametrize("query", [
    {"CmdId": "", "PackCnt": "3"},
    {"CmdId": "77", "PackCnt": "2"},
    {"CmdId": "77"},
    {"CmdId": "77", "PackCnt": "3", "Count": "abc"},
    # Not a command id: a terminal must not write under keys other devices' progress uses.
    {"CmdId": "sn-OTHER", "PackCnt": "3"},
    {"CmdId": "77 ", "PackCnt": "3"},
])
def test_packet_progress_not_recorded(client, device, settings, query):
    d = device()
    r = post(client, "0\t2024-05-06 01:00:00\n", SN=d.sn, table="ATTLOG", **query)
    assert r.content == b"OK:1\n"
    assert cache.get("%s-cmds-sn-%s" % (settings.UNIT, d.sn)) is None
    assert cache.get("%s-cmds-%s" % (settings.UNIT, query["CmdId"])) is None


def test_encrypted_option_does_not_decrypt(client, device, settings):
    settings.ATT_OPTIONS = {"Encrypt": "1"}
    d = device(push_protocol="2.4.0")
    assert post(client, "0\t2024-05-06 01:00:00\n", SN=d.sn, table="ATTLOG").content == b"OK:1\n"
    assert len(rows("Unregister")) == 1


def test_each_pin_is_looked_up_once_per_upload(device, employee, monkeypatch):
    emp = employee("5")
    calls = []

    def lookup(pin, Device=None, company_id=None, employee=None):
        calls.append(pin)
        if pin == "8":
            raise RuntimeError("lookup down")
        return emp if pin == "5" else None

    monkeypatch.setattr(tallydesk, "getEmployee", lookup)
    body = "".join("%s\t2024-05-06 01:00:%02d\n" % (pin, i) for i, pin in enumerate("5565588"))
    assert tallydesk.save_transaction(None, device(), body) == (7, 0)
    # Found and unknown PINs are asked once; a failed lookup is asked (and logged) per line.
    # Each lookup is a database query, so the number of calls is the upload's cost.
    assert calls == ["5", "6", "8", "8"]


def test_lookup_in_multi_company_mode(device, multi_company, default_company, monkeypatch):
    calls = []
    monkeypatch.setattr(tallydesk, "getEmployee", lambda pin, **kw: calls.append(sorted(kw)) or None)
    d = device(company=default_company)
    tallydesk.lineToLog(d, "42\t2024-01-01 00:00:00", True)
    tallydesk.lineToLog(d, "42\t2024-01-01 00:00:00", False)
    # One entry per line, in the test's own order: what is pinned is the call form.
    assert calls == [["Device", "company_id"], ["company_id"]]
    rec = tallydesk.lineToLog(d, "0\t2024-01-01 00:00:00", True)
    assert rec["company_id"] == str(default_company.pk).replace("-", "")
