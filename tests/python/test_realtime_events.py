"""Real-time event uploads of access panels (table "rtlog" of the upload view, and
`save_rtlog` itself): attendance and unregistered-punch rows, the event rules, the host
hook, resent batches and the returned stamp."""
import datetime
from urllib.parse import urlencode

import pytest

from mysite.quillo import tallydesk
from mysite.quillo.models import Transaction, Unregister

pytestmark = pytest.mark.django_db


@pytest.fixture
def hook_calls(monkeypatch):
    calls = []
    monkeypatch.setattr(tallydesk, "line_to_log_ex", lambda rec, line, emp, dev: calls.append((rec, line, emp)))
    return calls


def upload(client, device, text):
    url = "/quillo/cdata?" + urlencode({"SN": device.sn, "table": "rtlog"})
    return client.post(url, data=text.encode("utf-8"), content_type="text/plain")


def punches(model=Transaction):
    return list(model.objects.order_by("punch_time", "id").values_list(
        "emp_code", "punch_time", "punch_state", "verify_type", "work_code", "crc", "purpose", "source"))


def stamp(moment):
    from mysite.core.nqtools import OldEncodeTime

    return OldEncodeTime(moment)


def line(**fields):
    return "\t".join("%s=%s" % item for item in fields.items())


T = datetime.datetime


def test_a_realistic_batch_through_the_upload_view(client, panel, employee, hook_calls):
    d = panel(log_stamp="")
    employee("7")
    employee("8")
    text = "\r\n".join([
        line(time="2024-01-31 08:05:09", pin="7", cardno="123456", eventaddr="1", event="0",
             inoutstatus="1", verifytype="4", index="1"),
        line(time="2024-01-31 08:06:00", pin="8", event="27", verified="40"),     # verify 40 -> 1
        line(time="2024-01-31 08:07:00", pin="9999", event="0"),                 # unknown person
        line(time="2024-01-31 08:08:00", pin="0", event="27", verifytype="200"),  # no person
        line(time="2024-01-31 08:09:00", event="105"),                            # skipped, no PIN needed
        line(time="2024-01-31 08:10:00", pin="7", event="6", eventaddr="103"),    # door alarm: skipped
        line(time="2024-01-31 08:11:00", pin="7", event="6", eventaddr="109"),
        line(time="2024-01-31 08:12:00", pin="7", event="0", verifytype="15", linkevent="4"),
    ]) + "\r\n\r\n"

    before = datetime.datetime.now().replace(microsecond=0)
    r = upload(client, d, text)

    assert (r.status_code, r.content) == (200, b"OK")
    assert punches() == [
        ("7", T(2024, 1, 31, 8, 5, 9), "1", 4, "0", "", 9, 1),
        ("8", T(2024, 1, 31, 8, 6), "0", 1, "0", "", 9, 1),
        ("7", T(2024, 1, 31, 8, 11), "0", 1, "0", "", 9, 1),
        ("7", T(2024, 1, 31, 8, 12), "0", 4, "0", "", 9, 1),
    ]
    assert punches(Unregister) == [("", T(2024, 1, 31, 8, 8), "0", 1, "0", "", 9, 1)]
    assert Unregister.objects.get().emp_id is None
    row = Transaction.objects.order_by("punch_time").first()
    assert (row.terminal_sn, row.terminal_alias, row.area_alias, row.terminal_id) == (d.sn, d.sn, "Main hall", d.pk)
    # The hook gets every stored row, the unregistered one with no person.
    # In the panel's order: a host hook that follows each person's passages sees them as they happened.
    assert [(rec["emp_code"], emp.emp_code if emp else None) for rec, _, emp in hook_calls] == [
        ("7", "7"), ("8", "8"), ("", None), ("7", "7"), ("7", "7")]
    assert hook_calls[0][1] == text.split("\r\n")[0]
    # The log stamp is the moment the upload was handled, not a punch time.
    from mysite.quillo.utils import getDevice

    assert int(getDevice(d.sn).log_stamp) >= stamp(before)


@pytest.mark.parametrize("event_line, stored", [
    (line(time="2024-02-01 10:00:00", pin="7", eventtype="0"), True),
    (line(time="2024-02-01 10:00:00", pin="7", EventType="214"), False),
    (line(time="2024-02-01 10:00:00", event="220"), False),         # PIN emptied: nobody has ""
    (line(time="2024-02-01 10:00:00", pin="7", event="13"), False),  # likewise, never unregistered
    (line(time="2024-02-01 10:00:00", pin="7", event="6", doorid="103"), True),
    (line(time="2024-02-01 10:00:00", pin="7", event="06", eventaddr="103"), True),
    (line(time="2024-02-01 10:00:00+08:00", pin="7"), True),       # read from the first 19 characters
])
def test_event_rules(panel, employee, event_line, stored):
    employee("7")
    tallydesk.save_rtlog(None, panel(), event_line + "\r\n")
    assert Transaction.objects.count() == (1 if stored else 0)
    assert Unregister.objects.count() == 0


def test_time_second_wins_and_table_data_lines(panel, employee):
    employee("7")
    second = stamp(T(2024, 3, 4, 5, 6, 7))
    text = "transaction " + line(pin="7", verified="1", doorid="1", eventtype="0", inoutstate="1",
                                 time_second=str(second), time="2020-01-01 00:00:00")
    tallydesk.save_rtlog(None, panel(), text + "\r\n", False)
    assert punches() == [("7", T(2024, 3, 4, 5, 6, 7), "1", 1, "0", "", 9, 1)]


def test_lone_line_feeds_do_not_separate_events(panel, employee):
    employee("7")
    text = line(time="2024-01-01 00:00:00", pin="7") + "\n" + line(time="2024-01-01 00:00:01", pin="7")
    tallydesk.save_rtlog(None, panel(), text)
    # One line, one punch: the LF stays inside a field value.
    assert [p[1] for p in punches()] == [T(2024, 1, 1, 0, 0, 0)]


@pytest.mark.parametrize("text", ["", "\r\n\r\n"])
def test_nothing_to_store_still_returns_the_start_stamp(panel, text):
    before = stamp(datetime.datetime.now().replace(microsecond=0))
    assert tallydesk.save_rtlog(None, panel(), text) >= before
    assert Transaction.objects.count() == 0


@pytest.mark.parametrize("bad", [
    line(pin="7"),                                     # no time
    line(time="2024-01-31 08:05", pin="7"),           # no seconds
    line(time="2024-01-31 08:05:09"),                  # no PIN
    "transaction\tpin=7",                              # table-data line without a blank
])
def test_a_bad_line_ends_the_call_keeping_earlier_rows(panel, employee, bad):
    employee("7")
    good = line(time="2024-01-31 08:00:00", pin="7")
    later = line(time="2024-01-31 09:00:00", pin="7")
    with pytest.raises(Exception):
        tallydesk.save_rtlog(None, panel(), "\r\n".join([good, bad, later]))
    assert [p[1] for p in punches()] == [T(2024, 1, 31, 8, 0)]


def test_resent_batch_stores_each_punch_once(client, panel, employee, hook_calls):
    """A panel resends a batch when it got no answer; the punches that did arrive are
    already stored and must not fail the rest of the batch."""
    d = panel()
    employee("7")
    first = [line(time="2024-01-31 08:0%d:00" % i, pin="7") for i in range(3)]
    upload(client, d, "\r\n".join(first[:2]) + "\r\n")
    assert len(punches()) == 2

    r = upload(client, d, "\r\n".join(first) + "\r\n")

    assert r.content == b"OK"
    assert [p[1] for p in punches()] == [T(2024, 1, 31, 8, i) for i in range(3)]
    assert len(hook_calls) == 3  # the hook sees each stored punch once


def test_other_insert_failures_still_end_the_call(panel, employee, monkeypatch):
    employee("7")
    calls = []

    def failing(sql, params=None):
        calls.append(sql)
        if len(calls) == 2:
            raise RuntimeError("disk full")
        from mysite.core import customSql

        return customSql(sql, params)

    monkeypatch.setattr(tallydesk, "customSql", failing)
    text = "\r\n".join(line(time="2024-01-31 08:0%d:00" % i, pin="7") for i in range(3))
    with pytest.raises(RuntimeError):
        tallydesk.save_rtlog(None, panel(), text)
    assert len(punches()) == 1


def test_failing_unregistered_insert_and_hook_are_ignored(panel, monkeypatch, employee, capsys):
    employee("7")
    monkeypatch.setattr(tallydesk, "line_to_log_ex", lambda *a: 1 / 0)
    real = tallydesk.getSQL_insert_new

    def builder(table, data):
        if table == Unregister._meta.db_table:
            raise ValueError("no such table")
        return real(table, data)

    monkeypatch.setattr(tallydesk, "getSQL_insert_new", builder)
    text = "\r\n".join([line(time="2024-01-31 08:00:00", pin="0"), line(time="2024-01-31 08:01:00", pin="7")])
    tallydesk.save_rtlog(None, panel(), text)
    assert len(punches()) == 1 and Unregister.objects.count() == 0
    assert capsys.readouterr().out == (
        "('[*]Unregistered punch not stored:', ValueError('no such table'), %r)\n" % text.split("\r\n")[0])


def test_company_column(panel, employee, default_company, hook_calls):
    employee("7")
    employee("8")
    tallydesk.save_rtlog(None, panel(company=default_company), line(time="2024-01-31 08:00:00", pin="7"))
    # A device without a company leaves the column empty instead of the text "None".
    tallydesk.save_rtlog(None, panel(), line(time="2024-01-31 08:00:00", pin="8"))
    assert hook_calls[0][0]["company_id"] == default_company.pk.hex
    assert hook_calls[1][0]["company_id"] is None
    assert list(Transaction.objects.order_by("emp_code").values_list("company_id", flat=True)) == [
        default_company.pk, None]


@pytest.mark.parametrize("fields, columns", [
    ({"maskflag": "1", "temperature": "36.6"}, {"mask_flag": "1", "temperature": "36.6"}),
    ({"maskflag": "255", "temperature": "255"}, {}),
    ({"maskflag": "0", "temperature": ""}, {"mask_flag": "0"}),
])
def test_mask_and_temperature(panel, employee, hook_calls, default_company, fields, columns):
    employee("7")
    d = panel(company=default_company)
    d.MaskDetectionFunOn = "0"  # only its presence counts
    tallydesk.save_rtlog(None, d, line(time="2024-01-31 08:00:00", pin="7", **fields))
    rec = hook_calls[0][0]
    assert {k: rec[k] for k in ("mask_flag", "temperature") if k in rec} == columns


def test_mask_fields_need_the_device_attribute(panel, employee, hook_calls):
    employee("7")
    tallydesk.save_rtlog(None, panel(), line(time="2024-01-31 08:00:00", pin="7", maskflag="1"))
    assert "mask_flag" not in hook_calls[0][0]


@pytest.mark.parametrize("new_record, multi, expected", [
    (True, False, {"Device"}),
    (False, False, set()),
    (True, True, {"Device", "company_id"}),
    (0, True, {"company_id"}),
])
def test_person_lookup_forms(panel, monkeypatch, settings, new_record, multi, expected):
    if multi:
        settings.CLOUD_VERSION = 2
    seen = []
    monkeypatch.setattr(tallydesk, "getEmployee", lambda pin, **kw: seen.append((pin, set(kw))) or None)
    tallydesk.save_rtlog(None, panel(), line(time="2024-01-31 08:00:00", pin=" 7 "), new_record)
    assert seen == [("7", expected)]
