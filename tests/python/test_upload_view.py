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


# (query, reply, device saved). The GET road answers one question per request; the
# answers come from scripted host hooks (the real hand-back has tests of its own).
GET_ANSWERS = [
    pytest.param({"type": "PostVerifyData", "PIN": "1"}, "VERIFIED", False, id="verification hand-off"),
    pytest.param({"CARD": "1", "PIN": "1"}, "", False, id="card query"),
    pytest.param({"PIN": "1"}, "DATA USER PIN=1\tName=张三\n", True, id="person hand-back"),
    # An unknown PIN hands back nothing: an empty reply, not a server error.
    pytest.param({"PIN": "2"}, "", True, id="unknown PIN"),
]


@pytest.mark.parametrize("query, reply, saved", GET_ANSWERS)
def test_get_answers(client, device, saves, monkeypatch, query, reply, saved):
    monkeypatch.setattr(tallydesk, "processBackgroundServer", lambda req, dev: "VERIFIED")
    monkeypatch.setattr(tallydesk, "getBioDataForDevice",
              lambda req, dev: "DATA USER PIN=%s\tName=张三\n" % req.GET["PIN"] if req.GET["PIN"] == "1"
              else None)
    d = device()
    r = get(client, SN=d.sn, **query)
    assert (r.status_code, r.content) == (200, reply.encode("utf-8"))
    assert r["Content-Length"] == str(len(r.content))
    assert saves == ([d.sn] if saved else [])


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


# (table, body, further query, DEBUG, reply, device information handed to its store, log
# stamp after, console). The device starts with log stamp 100; the table stores are scripted
# (the real stores have tests of their own): the rows pin the frame's dispatch, stamp and
# reply rules.
SMALL_ROADS = [
    pytest.param("options", "UserCount=10,FPCount=4", {}, 0, "OK\n", [("UserCount=10\nFPCount=4", "", False)],
                 "100", "", id="options"),
    pytest.param("rtstate", "anything", {}, 0, "OK", [], "100", "", id="rtstate"),
    pytest.param("rtstatefortcp", "anything", {}, 0, "OK", [], "100", "", id="rtstatefortcp"),
    pytest.param("testsignal", "anything", {}, 0, "OK", [], "100", "", id="testsignal"),
    pytest.param("rtlog", "", {}, 0, "OK", [], "5000", "", id="rtlog"),
    # An echoed table name is counted in bytes, not characters.
    pytest.param("tabledata", "", {"tablename": "用户", "count": "3"}, 0, "用户=3", [], "100", "", id="tabledata"),
    pytest.param("deviceinfo", "", {}, 1, "", [], "100",
                 "rawdata from device {sn} deviceinfo\n\n('deviceinfo==', <QueryDict: {{}}>)\n", id="deviceinfo"),
]


@pytest.mark.parametrize("table, body, query, debug, reply, info, stamp, console", SMALL_ROADS)
def test_small_branches(gate, client, device, monkeypatch, settings, capsys, table, body, query, debug, reply,
                        info, stamp, console):
    monkeypatch.setattr(tallydesk, "save_rtlog", lambda req, dev, raw, new_record=True: 5000)
    monkeypatch.setattr(tallydesk, "saveAccTableData",
                        lambda req, dev: "%s=%s" % (req.GET["tablename"], req.GET["count"]))
    settings.DEBUG = debug
    d = device(log_stamp="100")
    r = post(client, body, SN=d.sn, table=table, **query)
    assert r.content.decode("utf-8") == reply and r["Content-Length"] == str(len(r.content))
    assert gate.info == info
    assert str(current(d).log_stamp) == stamp
    assert capsys.readouterr().out == console.format(sn=d.sn)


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
    # The view looks CheckTable up by name at each call, so a host's replacement sees each one.
    calls = []
    real = tallydesk.CheckTable
    monkeypatch.setattr(tallydesk, "CheckTable", lambda req: calls.append(1) or real(req))
    monkeypatch.setattr(tallydesk, "saveAccTableData", lambda req, dev: "TABLE")
    d = device()
    assert post(client, "", SN=d.sn, table=table).content == reply
    assert len(calls) == asked
