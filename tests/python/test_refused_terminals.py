"""What every terminal view answers a terminal the device gate refuses: the gate's reply
alone (the upload view answers a refused upload with "OK\\n"), none of the view's own work
runs and nothing of the device is saved. The length is the host's where the gate sets none
(a disabled terminal)."""
import pytest

from mysite.quillo import const as mconst
from mysite.quillo.models import Terminal

SN = "REFUSED01"

TD, HOST = "mysite.quillo.tallydesk.", "mysite.quillo.utils."

# (method, path, body, what the view does for a terminal it serves, the reply to a refused
# terminal where it is not the gate's own)
VIEWS = [
    ("GET", "/quillo/cdata", None, HOST + "getoptionsAttParam", None),
    ("POST", "/quillo/cdata?table=ATTLOG", b"1\t2024-01-01 00:00:00\n", TD + "save_transaction", b"OK\n"),
    ("GET", "/quillo/getrequest", None, TD + "deviceCmd", None),
    ("POST", "/quillo/devicecmd", b"ID=1&Return=0&CMD=A\n", TD + "parsePosts", None),
    ("POST", "/quillo/postphoto", b"PIN=20240102030405-1001.jpg\0JPEGDATA", TD + "saveAttPhoto", None),
    ("POST", "/quillo/registry", b"FirmVer=Ver 8.0.4", TD + "saveDevInfo", None),
    ("GET", "/quillo/push", None, HOST + "getoptionsAttParam", None),
    ("GET", "/quillo/ping", None, None, None),
    ("POST", "/quillo/querydata?type=tabledata&tablename=user", b"user pin=1", TD + "saveAccTableData", None),
    ("GET", "/quillo/rtdata?type=time", None, TD + "makeTZAdj", None),
]

# (the terminal as it is stored before the request, the query the terminal adds, the
# gate's reply, whether a record of the serial number exists afterwards)
REFUSALS = {
    "unknown serial number": (None, {}, b"UNKNOWN Device", False),
    # The option handshake registers it, in the default area where new terminals wait.
    "new terminal on the handshake": (None, {"options": "all"}, b"Not Authorized", True),
    "terminal in the default area": ({"area": "default"}, {}, b"UNKNOWN Device", True),
    "disabled terminal": ({"state": mconst.TERMINAL_DISABLE}, {}, b"UNKNOWN Device", True),
}


@pytest.mark.parametrize("refusal", list(REFUSALS))
@pytest.mark.parametrize("method, path, body, work, view_reply", VIEWS,
                         ids=["%s %s" % (v[0], v[1]) for v in VIEWS])
def test_refused_terminal_gets_the_refusal_alone(client, gate, device, default_area, monkeypatch, refusal,
                                                 method, path, body, work, view_reply):
    stored, query, gate_reply, exists = REFUSALS[refusal]
    if stored is not None:
        fields = dict(stored)
        if fields.get("area") == "default":
            fields["area"] = default_area
        device(sn=SN, **fields)
    calls = []
    if work is not None:
        monkeypatch.setattr(work, lambda *args, **kwargs: calls.append(args))
    url = path + ("&" if "?" in path else "?") + "&".join("%s=%s" % item for item in dict(query, SN=SN).items())
    if method == "POST":
        reply = client.post(url, data=body, content_type="text/plain")
    else:
        reply = client.get(url)

    expected = view_reply or gate_reply
    assert (reply.status_code, reply.content, reply["Content-Length"]) == (200, expected, str(len(expected)))
    assert calls == [] and gate.saved == [] and gate.info == []
    assert Terminal.objects.filter(sn=SN).exists() is exists


class FullDiskCache:
    """The module's cache on a full disk: it reads, and every write fails as the disk cache's
    SQLite file fails."""

    def __init__(self, real):
        self.real = real

    def __getattr__(self, name):
        return getattr(self.real, name)

    def set(self, *args, **kwargs):
        import sqlite3

        raise sqlite3.OperationalError("database or disk is full")


# (method, path, body, the refusal): what an unknown serial sends and is answered.
UNKNOWN_ON_A_FULL_DISK = [
    ("POST", "/quillo/cdata?table=ATTLOG", b"1\t2024-01-01 00:00:00\n", b"OK\n"),
    ("GET", "/quillo/ping", None, b"UNKNOWN Device"),
    ("GET", "/quillo/getrequest", None, b"UNKNOWN Device"),
]


@pytest.mark.parametrize("method, path, body, refusal", UNKNOWN_ON_A_FULL_DISK, ids=lambda v: str(v)[:20])
def test_an_unknown_serial_on_a_full_disk_gets_its_refusal_and_one_line(client, db, monkeypatch, capsys, caplog,
                                                                       method, path, body, refusal):
    from django.core.cache import cache

    from mysite.quillo import tallydesk

    monkeypatch.setattr(tallydesk, "cache", FullDiskCache(cache))
    url = path + ("&" if "?" in path else "?") + "SN=" + SN
    reply = client.post(url, data=body, content_type="text/plain") if method == "POST" else client.get(url)
    assert (reply.status_code, reply.content, reply["Content-Length"]) == (200, refusal, str(len(refusal)))
    assert capsys.readouterr().out == ("('[*]Refusal of an unknown serial not remembered:', '%s', "
                                       "OperationalError('database or disk is full'))\n" % SN)
    assert caplog.records == []


def test_a_refused_terminal_on_a_full_database_is_answered_error_in_one_line(client, device, default_area, capsys,
                                                                            caplog):
    from django.db import OperationalError, connection

    def full(execute, sql, params, many, context):
        if sql.lstrip().upper().startswith("UPDATE"):
            raise OperationalError("database or disk is full")
        return execute(sql, params, many, context)

    device(sn=SN, area=default_area)
    with connection.execute_wrapper(full):
        reply = client.get("/quillo/ping?SN=" + SN)
    assert (reply.status_code, reply.content) == (200, b"ERROR")
    assert capsys.readouterr().out == "('getping==', OperationalError('database or disk is full'))\n"
    assert caplog.records == []
