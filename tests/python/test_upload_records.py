"""Error-log records and location fixes uploaded to the upload view."""
import base64
import datetime
import json

import pytest

from terminal_io import current, post
from mysite.quillo import tallydesk

pytestmark = pytest.mark.django_db


def b64(value):
    return base64.b64encode(json.dumps(value, ensure_ascii=False).encode("utf-8")).decode("ascii")


def error_rows():
    from mysite.quillo.models import ErrorCommandLog

    return list(ErrorCommandLog.objects.order_by("id").values_list("error_code", "error_msg", "data_origin", "cmd",
                                                                      "additional"))


def test_error_log_upload(client, device):
    d = device()
    body = "\n".join([
        "ERRORLOG ErrCode=-1001\tErrMsg=a=b\tDataOrigin=cmd\tCmdId=12\tAdditional=" + b64({"a": 1, "b": "é"}),
        "errorlog errcode=5\terrmsg=%s\tdataorigin=%s\tcmdid=13\r" % ("m" * 60, "o" * 60),
        "ERRORLOG errcode=5\terrmsg=x\tdataorigin=y\tcmdid=14",      # wrong key set for its word
        "ATTLOG ErrCode=1\tErrMsg=x\tDataOrigin=y\tCmdId=15",
        "ERRORLOG ErrCode=1\tErrMsg=x\tDataOrigin=y",                # no CmdId
        "ERRORLOG ErrCode=2\tErrMsg=x\tDataOrigin=y\tCmdId=16\tAdditional=!!notbase64",
        "ERRORLOG ErrCode=3\tErrMsg=x\tDataOrigin=y\tCmdId=17\tAdditional=" + base64.b64encode(b"not json").decode(),
    ]) + "\n"
    r = post(client, body, SN=d.sn, table="ERRORLOG")
    assert r.content == b"OK:0\n"
    assert error_rows() == [
        ("-1001", "a=b", "cmd", "12", '{"a": 1, "b": "\\u00e9"}'),
        ("5", "m" * 50, "o" * 50, "13\r", ""),
        ("2", "x", "y", "16", ""),
    ]
    d = current(d)
    assert d.state == 2


def test_error_log_detail_is_bounded(device, capsys):
    d = device()
    # Nested deeper than the interpreter's recursion limit, yet within the line cap.
    deep = base64.b64encode(b"[" * 5000 + b"]" * 5000).decode()
    tallydesk.line2error_log(d, "ERRORLOG ErrCode=1\tErrMsg=x\tDataOrigin=y\tCmdId=1\tAdditional=" + deep)
    huge = "ERRORLOG ErrCode=1\tErrMsg=x\tDataOrigin=y\tCmdId=1\tAdditional=" + base64.b64encode(b"1" * 30000).decode()
    tallydesk.line2error_log(d, huge)
    assert error_rows() == []
    out = capsys.readouterr().out
    assert out.count("[*]Error log line not stored:") == 2
    assert "RecursionError" in out and "line too long" in out
    assert len(out) < 2000  # the console gets an excerpt, not the line


def test_locations(client, device):
    from mysite.quillo.models import TerminalLocation

    d = device()
    body = ("Time=2024-05-06 07:08:09\tLatitude=22.5431\tLongitude=113.9502\n"
            "Time=2024-02-30 08:00:00\tLatitude=1\tLongitude=2\n"
            "Time=2024/05/06T07:08:10Z\tLatitude=22.6\tLongitude=114.0\n")
    assert post(client, body, SN=d.sn, table="LOCATION_INFO").content == b"OK"
    rows = list(TerminalLocation.objects.order_by("id").values_list("gps_time", "latitude", "longitude"))
    assert rows == [(datetime.datetime(2024, 5, 6, 7, 8, 9), "22.5431", "113.9502"),
                    (datetime.datetime(2024, 5, 6, 7, 8, 10), "22.6", "114.0")]
    d = current(d)
    assert d.gps_location == "22.6,114.0"


def test_location_time_is_read_as_the_interpreter_reads_numbers(client, device):
    from mysite.quillo.models import TerminalLocation

    d = device()
    body = ("Time=2024-05-06 07:08:\u30009\tLatitude=1\tLongitude=2\n"   # ideographic space: a blank
            "Time=2024-05-06 07:08:\x1c9\tLatitude=3\tLongitude=4\n")    # 0x1C: not a blank
    assert post(client, body, SN=d.sn, table="LOCATION_INFO").content == b"OK"
    assert list(TerminalLocation.objects.values_list("gps_time", "latitude")) == [
        (datetime.datetime(2024, 5, 6, 7, 8, 9), "1")]


def test_location_missing_field_answers_error(client, device):
    from mysite.quillo.models import TerminalLocation

    d = device()
    body = "Time=2024-05-06 07:08:09\tLatitude=1\tLongitude=2\nTime=2024-05-06 07:08:10\tLongitude=2\n"
    assert post(client, body, SN=d.sn, table="LOCATION_INFO").content == b"ERROR\n"
    assert TerminalLocation.objects.count() == 1


def test_location_without_column_or_model(client, device, monkeypatch, capsys):
    from mysite.quillo import models

    d = device()
    monkeypatch.delattr(models, "TerminalLocation")
    # No location model: nothing stored, and the terminal still gets "OK"; the console says
    # the fixes were dropped.
    r = post(client, "Time=2024-05-06 07:08:09\tLatitude=1\tLongitude=2", SN=d.sn, table="LOCATION_INFO")
    assert (r.status_code, r.content) == (200, b"OK")
    assert "('[*]Location fixes not stored, no location model:', '%s'," % d.sn in capsys.readouterr().out
    monkeypatch.setattr(tallydesk, "FieldIsExist", lambda name, model: False)
    assert post(client, "garbage", SN=d.sn, table="LOCATION_INFO").content == b"OK"
    assert ("('[*]Location fixes not stored, the device record keeps no position:', '%s')" % d.sn
            in capsys.readouterr().out)
