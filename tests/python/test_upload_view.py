"""The upload view's frame: the device gate, the GET answers, the option handshake, the
dispatch by table with its replies, the upload state, the device save and the catch-all."""
import pytest

from terminal_io import current, get, post, UPLOAD_URL
from mysite.quillo import tallydesk

pytestmark = pytest.mark.django_db


@pytest.fixture
def saves(monkeypatch):
    calls = []
    real = tallydesk.checkAndSave
    monkeypatch.setattr(tallydesk, "checkAndSave", lambda dev: calls.append(dev.sn) or real(dev))
    return calls


@pytest.mark.parametrize("query, table", [
    ({"table": "USERINFO"}, "OPERLOG"),
    ({"table": "userinfo"}, "userinfo"),
    ({"table": "ATTLOG", "OpStamp": "1"}, "ATTLOG"),
    ({"table": ""}, ""),
    ({"Stamp": "1", "OpStamp": "1"}, "ATTLOG"),
    ({"OpStamp": ""}, "OPERLOG"),
    ({"PhotoStamp": "1"}, "ATTPHOTO"),
    ({"FPImage": "x.bmp"}, "OPERLOG"),
    ({"SN": "x"}, "UNKOWN"),
])
def test_check_table(rf, query, table):
    assert tallydesk.CheckTable(rf.get(UPLOAD_URL, query)) == table


def test_action_answers_ok_without_reading(client, device, saves, monkeypatch):
    monkeypatch.setattr(tallydesk, "save_transaction", lambda *a, **k: pytest.fail("stored"))
    d = device(state=1)
    assert post(client, "x", SN=d.sn, table="ATTLOG", action="x").content == b"OK\n"
    d = current(d)
    assert d.state == 1 and saves == [d.sn]


def test_get_answers(client, device, saves, monkeypatch):
    monkeypatch.setattr(tallydesk, "processBackgroundServer", lambda req, dev: "VERIFIED")
    # A scripted hand-back: the frame's reply rules (the real hand-back has tests of its own).
    monkeypatch.setattr(tallydesk, "getBioDataForDevice",
              lambda req, dev: "DATA USER PIN=%s\tName=张三\n" % req.GET["PIN"] if req.GET["PIN"] == "1"
              else None)
    d = device()
    assert get(client, SN=d.sn, type="PostVerifyData", PIN="1").content == b"VERIFIED"
    assert saves == []
    r = get(client, SN=d.sn, CARD="1", PIN="1")
    assert (r.content, r["Content-Length"]) == (b"", "0")
    r = get(client, SN=d.sn, PIN="1")
    assert r.content.decode("utf-8") == "DATA USER PIN=1\tName=张三\n"
    assert r["Content-Length"] == str(len(r.content))
    # An unknown PIN hands back nothing: an empty reply, not a server error.
    r = get(client, SN=d.sn, PIN="2")
    assert (r.status_code, r.content, r["Content-Length"]) == (200, b"", "0")
    assert len(saves) == 2


def test_other_methods_and_unknown_table(client, device, saves, capsys):
    d = device(state=1)
    r = client.put(UPLOAD_URL + "?SN=" + d.sn, data=b"x", content_type="text/plain")
    assert (r.content, r["Content-Length"]) == (b"", "0")
    assert post(client, "x", SN=d.sn).content == b"OK"
    assert post(client, "x", SN=d.sn, table="attlog").content == b"OK"
    out = capsys.readouterr().out
    assert "('[*]cdata: upload of an unknown table not stored:', 'UNKOWN', '%s', 1)" % d.sn in out
    assert "'attlog'" in out
    d = current(d)
    assert d.state == 2 and len(saves) == 3


def test_disabled_state_is_kept(client, device, monkeypatch):
    from mysite.quillo.const import TERMINAL_DISABLE

    d = device()
    d.state = TERMINAL_DISABLE
    monkeypatch.setattr(tallydesk, "checkDevice", lambda req, resp: d)
    post(client, "", SN=d.sn, table="rtstate")
    assert d.state == TERMINAL_DISABLE


def test_hooks_on_post(client, device, saves, monkeypatch):
    monkeypatch.setattr(tallydesk, "processBackgroundServer", lambda req, dev: "BG")
    monkeypatch.setattr(tallydesk, "processAuthServer", lambda req, dev: "AUTH")
    d = device()
    assert post(client, "0\t2024-01-01 00:00:00", SN=d.sn, table="ATTLOG", type="PostVerifyData",
                AuthType="device").content == b"BG"
    assert post(client, "", SN=d.sn, table="ATTLOG", AuthType="device").content == b"AUTH"
    from mysite.quillo.models import Unregister

    assert Unregister.objects.count() == 0 and saves == []


def test_failure_answers_error(client, device, saves, monkeypatch, settings, capsys):
    def broken(*args, **kwargs):
        raise RuntimeError("store down")

    monkeypatch.setattr(tallydesk, "save_transaction", broken)
    d = device(state=1)
    settings.DEBUG = 0
    r = post(client, "x", SN=d.sn, table="ATTLOG")
    assert (r.content, r["Content-Length"]) == (b"ERROR\n", "6")
    assert capsys.readouterr().out == ""
    settings.DEBUG = 1
    post(client, "x", SN=d.sn, table="ATTLOG")
    assert "('cdata request error=', RuntimeError('store down'))" in capsys.readouterr().out
    d = current(d)
    assert d.state == 1 and saves == []


@pytest.mark.parametrize("level, shown", [(1, False), (2, True)])
def test_arrival_line(client, device, settings, capsys, level, shown):
    settings.DEBUG = level
    d = device()
    post(client, "", SN=d.sn, table="rtstate")
    assert (("('/qullo/cdata request is coming', '%s')" % d.sn) in capsys.readouterr().out) == shown


def test_small_branches(gate, client, device, monkeypatch, settings, capsys):
    # Scripted table stores: the frame's dispatch, stamp and reply rules (the real stores
    # have tests of their own).
    monkeypatch.setattr(tallydesk, "save_rtlog", lambda req, dev, raw, new_record=True: 5000)
    monkeypatch.setattr(tallydesk, "saveAccTableData",
                        lambda req, dev: "%s=%s" % (req.GET["tablename"], req.GET["count"]))
    d = device(log_stamp="100")
    assert post(client, "UserCount=10,FPCount=4", SN=d.sn, table="options").content == b"OK\n"
    assert gate.info == [("UserCount=10\nFPCount=4", "", False)]
    for table in ("rtstate", "rtstatefortcp", "testsignal"):
        assert post(client, "anything", SN=d.sn, table=table).content == b"OK"
    assert post(client, "", SN=d.sn, table="rtlog").content == b"OK"
    d = current(d)
    assert str(d.log_stamp) == "5000"
    # An echoed table name is counted in bytes, not characters.
    r = post(client, "", SN=d.sn, table="tabledata", tablename="用户", count="3")
    assert r.content.decode("utf-8") == "用户=3" and r["Content-Length"] == "8"
    settings.DEBUG = 1
    assert post(client, "", SN=d.sn, table="deviceinfo").content == b""
    assert "deviceinfo==" in capsys.readouterr().out


def test_rtlog_never_lowers_the_stamp(client, device, monkeypatch):
    monkeypatch.setattr(tallydesk, "save_rtlog", lambda req, dev, raw, new_record=True: 5000)
    d = device(log_stamp="9000")
    post(client, "", SN=d.sn, table="rtlog")
    d = current(d)
    assert str(d.log_stamp) == "9000"


@pytest.mark.parametrize("table, reply, asked", [
    ("ATTLOG", b"OK:0\n", 2),
    ("errorlog", b"OK:0\n", 2),
    ("WORKCODE", b"OK\n", 3),
    ("rtstatefortcp", b"OK", 3),
    ("tabledata", b"TABLE", 4),
    ("testsignal", b"OK", 4),
    ("nosuch", b"OK", 4),
])
def test_road_by_table(client, device, monkeypatch, table, reply, asked):
    # A CheckTable the host replaced is asked twice before the roads, then again where the
    # work-code and the table-data roads are tried, so tables after those see it again.
    calls = []
    real = tallydesk.CheckTable
    monkeypatch.setattr(tallydesk, "CheckTable", lambda req: calls.append(1) or real(req))
    monkeypatch.setattr(tallydesk, "saveAccTableData", lambda req, dev: "TABLE")
    d = device()
    assert post(client, "", SN=d.sn, table=table).content == reply
    assert len(calls) == asked
