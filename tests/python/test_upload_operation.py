"""Operation data (OPERLOG) with its upload-log groups and stamp, operation-log records and
work codes."""
import datetime

import pytest

from terminal_io import current, post
from mysite.quillo import tallydesk

pytestmark = pytest.mark.django_db


@pytest.fixture
def users(monkeypatch):
    """A scripted personnel parser that drives the upload frame's grouping rules (the real
    one has tests of its own): OPLOG lines go to lineToOpLog, USER lines give
    "Employee Info_<PIN>", SKIP lines give None, BAD lines fail."""
    seen = []

    def line_to_user(device, line, new_record):
        seen.append((line, new_record))
        word, _, rest = line.partition(" ")
        if word == "OPLOG":
            return tallydesk.lineToOpLog(device, rest)
        if word == "USER":
            return "Employee Info_%s" % rest.split("\t")[0].split("=")[1]
        if word == "BAD":
            raise ValueError("bad line")
        return None

    monkeypatch.setattr(tallydesk, "lineToUser", line_to_user)
    return seen


def upload_logs():
    from mysite.quillo.models import TerminalUploadLog

    return list(TerminalUploadLog.objects.order_by("id").values_list("upload_count", "error_count", "content", "event"))


OPLOG = "OPLOG 4\t0\t2024-05-06 07:08:09\t1001\t0\t0\t0"


def test_operation_log_and_user_lines(client, device, users):
    from mysite.quillo.models import TerminalLog

    d = device(terminal_tz=8)
    body = "\n".join([OPLOG, OPLOG, OPLOG, "USER PIN=7\tName=A", "USER PIN=9\tName=B"]) + "\n"
    r = post(client, body, SN=d.sn, table="OPERLOG", OpStamp="12345")
    assert r.content == b"OK:2\n"
    assert upload_logs() == [(3, 0, "", "Operation Log"), (2, 0, "9", "Employee Info")]
    logs = list(TerminalLog.objects.values_list("action_name", "admin", "action_time", "object", "terminal_tz"))
    assert logs == [("4", "0", datetime.datetime(2024, 5, 6, 7, 8, 9), "1001", 8)] * 3
    d = current(d)
    assert d.op_log_stamp == "12345" and d.state == 2
    assert users[0] == (OPLOG, 0)


def test_failed_and_skipped_lines(client, device, users, capsys):
    d = device()
    assert post(client, "BAD x\nBAD y", SN=d.sn, table="OPERLOG").content == b"OK:0\n"
    assert upload_logs() == [(0, 2, "", "")]
    # Each dropped line is named on the console by its place, never by its text.
    out = capsys.readouterr().out
    assert "('[*]Operation data line not stored:', 1, ValueError('bad line'))" in out
    assert "('[*]Operation data line not stored:', 2, ValueError('bad line'))" in out
    # After a result, a line that returns nothing is a failed line.
    assert post(client, "USER PIN=1\nSKIP\nUSER PIN=2\r", SN=d.sn, table="OPERLOG").content == b"OK:2\n"
    assert upload_logs()[-1] == (2, 1, "2\r", "Employee Info")
    assert post(client, "", SN=d.sn, table="USERINFO").content == b"OK:0\n"
    assert upload_logs()[-1] == (0, 0, "", "")


@pytest.mark.parametrize("query, stored, stamp", [
    ({"OpStamp": "-1"}, None, "now"),
    ({"OpStamp": "9999"}, None, "now"),
    ({"Stamp": "9999"}, None, "now"),
    ({"Stamp": "-1"}, None, "-1"),
    ({"OpStamp": "5", "Stamp": "6"}, None, "5"),
    ({}, "9999", "now"),
    ({}, "77", "77"),
])
def test_operation_stamp(client, device, users, query, stored, stamp):
    from mysite.core.nqtools import OldEncodeTime

    d = device(op_log_stamp=stored)
    before = OldEncodeTime(datetime.datetime.now())
    post(client, "", SN=d.sn, table="OPERLOG", **query)
    d = current(d)
    if stamp == "now":
        assert before <= int(d.op_log_stamp) <= OldEncodeTime(datetime.datetime.now())
    else:
        assert d.op_log_stamp == stamp


def test_branch_failure_answers_error_blank(client, device, users, monkeypatch, capsys):
    monkeypatch.setattr(tallydesk, "OldEncodeTime", lambda t: 1 / 0)
    d = device()
    assert post(client, "", SN=d.sn, table="OPERLOG", OpStamp="-1").content == b"ERROR: \n"
    assert "('[*]Operation data not stored:', '%s', ZeroDivisionError(" % d.sn in capsys.readouterr().out


@pytest.mark.parametrize("flds, stored", [
    ("3\t0\t2024-05-06 07:08:09", False),
    ("4\t\t2024/02/03T10-00-00\t\t\t\t\textra", True),
    ("4\t0\t2024-02-30 10:00:00\t1\t2\t3\t4", False),
    ("4\t0\t2024-05-06 07:08:09\t1\t2\t3", False),
    ("3\t0\t2024-05", False),
    ("4\t\t2024/02/03T10-00-\uff10\uff10\t\t\t\t", True),       # full-width digits read as digits
])
def test_operation_log_record(device, capsys, flds, stored):
    from mysite.quillo.models import TerminalLog

    assert tallydesk.lineToOpLog(device(), flds) == "Operation Log"
    assert TerminalLog.objects.count() == (1 if stored else 0)
    printed = bool(capsys.readouterr().err)
    assert printed == (not stored and flds != "3\t0\t2024-05-06 07:08:09")
    if stored:
        row = TerminalLog.objects.get()
        assert row.action_time == datetime.datetime(2024, 2, 3, 10, 0) and row.param3 == ""


def test_work_codes(client, device):
    from mysite.quillo.models import TerminalWorkCode

    d = device()
    body = "WORKCODE Code=1\tName=Day\nWORKCODE Code=2\tName=a=b\t\nCode=5\tName=Night\nWORKCODE Code=6\tName=x\n"
    assert post(client, body, SN=d.sn, table="WORKCODE").content == b"OK\n"
    assert list(TerminalWorkCode.objects.order_by("id").values_list("code", "alias")) == [("1", "Day"), ("2", "a=b")]
    assert post(client, "", SN=d.sn, table="WORKCODE").content == b"OK\n"
    assert TerminalWorkCode.objects.count() == 2


# ------------------------------------------------------------------ settings read once per upload

@pytest.fixture
def setting_reads(monkeypatch):
    """The keys of the communication settings the endpoint module reads, in order; the real
    reader still answers."""
    reads = []
    real = tallydesk.get_comm_setting

    def get_comm_setting(key, *args, **kwargs):
        reads.append(key)
        return real(key, *args, **kwargs)

    monkeypatch.setattr(tallydesk, "get_comm_setting", get_comm_setting)
    return reads


def test_intake_settings_are_read_once_per_upload(client, device, employee, setting_reads, capsys):
    from mysite.quillo.models import CommSetting

    d = device(is_registration=False)
    employee("1")
    # Lines of an unknown kind get "UNKNOWN" once the person is found; a lone CR fails.
    body = "XYZ PIN=1\n\r\n\r\nXYZ PIN=1\n" * 3
    assert post(client, body, SN=d.sn, table="OPERLOG").content == b"OK:6\n"
    assert upload_logs() == [(6, 6, "", "UNKNOWN")]
    assert setting_reads == ["enable_employee_upload", "enable_registration", "enable_card_upload"]
    out = capsys.readouterr().out
    assert out.count("ValueError('operation-data line without fields')") == 6
    # The next upload reads them again and sees a changed setting.
    CommSetting.objects.create(name="enable_registration", value="1")
    setting_reads.clear()
    assert post(client, body, SN=d.sn, table="OPERLOG").content == b"OK:12\n"
    assert upload_logs() == [(6, 6, "", "UNKNOWN")]  # the last line gave nothing: no row
    assert setting_reads == ["enable_employee_upload", "enable_registration"]
    # Called on its own, the intake reads the settings for its one line.
    setting_reads.clear()
    assert tallydesk.lineToUser(d, "XYZ PIN=1", 0) is None
    assert setting_reads == ["enable_registration"]


@pytest.fixture
def intake_states(db, device, settings):
    """Makes a terminal that the device gate admits in one of the states the intake's
    registration gate tells apart."""
    from mysite.quillo.models import CommSetting

    def make(state):
        if state.startswith("not registered"):
            CommSetting.objects.create(name="enable_registration", value="1")
            if state.endswith("multi-company"):
                settings.CLOUD_VERSION = 2
                settings.DEBUG = 1
            return device(is_registration=False)
        return device()

    return make


BLANK = "\r\n" * 11 + "\r"                            # twelve lone CRs
MIXED = "\r\nXYZ\r\n" + OPLOG + "\n\r\n\r\n"           # lone CRs, a bare word, an operation log


@pytest.mark.parametrize("state, body, reply, logs", [
    # Once the gates let them through, lines without fields fail.
    ("admitted", BLANK, b"OK:0\n", [(0, 12, "", "")]),
    ("admitted", MIXED, b"OK:1\n", [(1, 4, "", "Operation Log")]),
    # Refused, they give nothing: they join the group until a result, then they fail.
    ("not registered", BLANK, b"OK:12\n", []),
    ("not registered", MIXED, b"OK:3\n", [(3, 2, "", "Operation Log")]),
    ("not registered, multi-company", BLANK, b"OK:12\n", []),
    ("not registered, multi-company", MIXED, b"OK:3\n", [(3, 2, "", "Operation Log")]),
])
def test_lines_without_fields_settle_as_the_intake_settles_them(client, intake_states, setting_reads, monkeypatch,
                                                                capsys, state, body, reply, logs):
    """Lines without fields are settled without a call of the intake while the module's own
    intake is in place: the reply, the upload-log rows and the console lines are those of an
    intake that gets every line, and a replaced intake that hands the lines on to the module's
    own still reads the settings once per upload."""
    d = intake_states(state)
    real = tallydesk.lineToUser
    outcomes = []
    for own in (True, False):
        if not own:
            monkeypatch.setattr(tallydesk, "lineToUser", lambda device, line, new_record: real(device, line, new_record))
        before = len(upload_logs())
        setting_reads.clear()
        content = post(client, body, SN=d.sn, table="OPERLOG").content
        outcomes.append((content, upload_logs()[before:], capsys.readouterr().out, list(setting_reads)))
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][:2] == (reply, logs)
    assert outcomes[0][3] == ["enable_employee_upload", "enable_registration"] + (
        ["enable_card_upload"] if state == "admitted" else [])
