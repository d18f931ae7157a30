"""A terminal is answered "OK" (or "OK:n", or a table's count) only for what was stored, or
refused for what it holds: a record the server could not store for its own state (a full
disk, a folder it may not write, a database that does not take the row) gets the road's error
reply and one line naming the cause, and no stamp moves past it, so that the terminal sends it
again; and a request the server cannot read as it was sent (a Content-Type charset in which its
query does not read, more query keys than Django takes) is never answered "OK"."""
import datetime
import errno
import os
from urllib.parse import urlencode

import pytest
from django.db import OperationalError, connection

from mysite.core import _files
from mysite.quillo import tallydesk
from mysite.quillo.models import Terminal, TerminalCommand, Transaction

pytestmark = pytest.mark.django_db

SN = "STORED0001"


@pytest.fixture
def terminal(device, employee):
    employee("1001", first_name="Ann")
    return device(sn=SN)


class FullTables:
    """Writes to the named tables fail as on a full disk, on every database, for as long as
    the test says; the rest of the database goes on."""

    def __init__(self):
        self.tables = set()

    def __call__(self, execute, sql, params, many, context):
        words = sql.lstrip().split(None, 1)
        if words and words[0].upper() in ("INSERT", "UPDATE") and any(t in sql for t in self.tables):
            raise OperationalError("database or disk is full")
        return execute(sql, params, many, context)


@pytest.fixture
def full():
    tables = FullTables()
    with connection.execute_wrapper(tables):
        yield tables.tables


def lines_of(out):
    return [line for line in out.splitlines() if line.strip()]


T = datetime.datetime(2024, 5, 6, 8, 0, 0)

# (road, URL, body, table the disk does not take, reply while it does not, reply once it does)
ROADS = [
    ("unknown-pin punch", "/quillo/cdata?table=ATTLOG", b"0\t2024-05-06 08:00:00\t0\t1\t0\t0\t0\n",
     "quillo_unregister", b"ERROR:1\n", b"OK:1\n"),
    ("user", "/quillo/cdata?table=OPERLOG", b"USER PIN=1001\tName=Anna\tPri=0\tPasswd=\tCard=\tGrp=1\n",
     "personnel_employee", b"ERROR: \n", b"OK:1\n"),
    ("operation log", "/quillo/cdata?table=OPERLOG", b"OPLOG 4\t0\t2024-05-06 07:08:09\t1001\t0\t0\t0\n",
     "quillo_terminallog", b"ERROR: \n", b"OK:1\n"),
    ("work code", "/quillo/cdata?table=WORKCODE", b"WORKCODE Code=1\tName=Day\n",
     "quillo_terminalworkcode", b"ERROR\n", b"OK\n"),
    ("error log", "/quillo/cdata?table=ERRORLOG", b"ERRORLOG ErrCode=1\tErrMsg=x\tDataOrigin=y\tCmdId=1\n",
     "quillo_errorcommandlog", b"ERROR\n", b"OK:0\n"),
    ("location", "/quillo/cdata?table=LOCATION_INFO", b"Time=2024-05-06 07:08:09\tLatitude=1\tLongitude=2\n",
     "quillo_terminallocation", b"ERROR\n", b"OK"),
    ("access event", "/quillo/cdata?table=rtlog",
     b"time=2024-05-06 08:00:00\tpin=0\tcardno=0\teventaddr=1\tevent=0\r\n", "quillo_unregister", b"ERROR\n", b"OK"),
    ("table data", "/quillo/cdata?table=tabledata&tablename=user&count=1",
     b"user pin=1001\tname=Anna\tpassword=\tcardno=\tgroup=1\tprivilege=0\tverify=0\n",
     "personnel_employee", b"ERROR\n", b"user=1"),
    ("table data errorlog", "/quillo/cdata?table=tabledata&tablename=errorlog&count=1",
     b"errorlog errcode=5\terrmsg=x\tdataorigin=y\tcmdid=1\n", "quillo_errorcommandlog", b"ERROR\n", b"OK"),
]


# In autocommit, as the server runs: a failed write of the ORM leaves no transaction broken.
@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("road, url, body, table, refused, taken", ROADS, ids=[r[0] for r in ROADS])
def test_a_record_the_database_does_not_take_is_not_answered_ok(client, terminal, full, capsys, road, url, body,
                                                               table, refused, taken):
    def send():
        return client.post(url + "&SN=" + SN, data=body, content_type="text/plain").content

    full.add(table)
    assert send() == refused
    said = lines_of(capsys.readouterr().out)
    assert len(said) <= 1 and all("Traceback" not in line for line in said)
    full.clear()
    assert send() == taken


def test_results_the_database_does_not_take_are_sent_again(client, terminal, full, capsys):
    ids = [TerminalCommand.objects.create(terminal=terminal, content=text).id for text in ("INFO", "CHECK")]
    body = "".join("ID=%d&Return=%d&CMD=X\n" % (id, code) for id, code in zip(ids, (0, -1001))).encode()

    def post():
        return client.post("/quillo/devicecmd?SN=" + SN, data=body, content_type="text/plain").content

    full.add("quillo_terminalcommand")
    assert post() == b"ERROR"
    assert lines_of(capsys.readouterr().out) == ["('devpost==', OperationalError('database or disk is full'))"]
    assert list(TerminalCommand.objects.order_by("id").values_list("return_value", flat=True)) == [None, None]
    full.clear()
    assert post() == b"OK"
    assert list(TerminalCommand.objects.order_by("id").values_list("return_value", flat=True)) == [0, -1001]


def photo_body(minute=0):
    taken = (T + datetime.timedelta(minutes=minute)).strftime("%Y%m%d%H%M%S")
    return ("PIN=%s-1001.jpg\nSN=x\0" % taken).encode() + b"\xff\xd8\xff\xe0photo\xff\xd9"


def disk_full(monkeypatch, file_root):
    real = os.replace

    def replace(src, dst, **kwargs):
        if str(dst).startswith(str(file_root)):
            raise OSError(errno.ENOSPC, "No space left on device", dst)
        return real(src, dst, **kwargs)

    monkeypatch.setattr(_files.os, "replace", replace)


def folder_of_another_user(monkeypatch, file_root):
    """The files folder copied by another user: the server may not enter its upload folder."""
    real = os.path.realpath
    upload = str(file_root / "upload")

    def realpath(path, *, strict=False):
        if strict and str(path).startswith(upload):
            raise PermissionError(errno.EACCES, "Permission denied", path)
        return real(path, strict=strict)

    (file_root / "upload").mkdir(exist_ok=True)
    monkeypatch.setattr(os.path, "realpath", realpath)


# (the view, its reply to a photo not written) for each way a photo is not written, with the
# cause its one line names
PHOTO_VIEWS = [("/quillo/postphoto?SN=%s" % SN, b"ERROR"), ("/quillo/cdata?SN=%s&table=ATTPHOTO" % SN, b"ERROR\n")]
NOT_WRITTEN = [(disk_full, "No space left on device"), (folder_of_another_user, "Permission denied")]


@pytest.mark.parametrize("fault, cause", NOT_WRITTEN, ids=["disk full", "folder of another user"])
@pytest.mark.parametrize("url, refused", PHOTO_VIEWS, ids=["postphoto", "ATTPHOTO"])
def test_a_photo_that_cannot_be_written_is_asked_for_again(client, terminal, file_root, monkeypatch, capsys, url,
                                                           refused, fault, cause):
    def send(minute):
        return client.post(url, data=photo_body(minute), content_type="text/plain").content

    assert send(0) in (b"OK\n", b"OK\n")
    with monkeypatch.context() as patched:
        fault(patched, file_root)
        assert send(5) == refused
        said = lines_of(capsys.readouterr().out)
        assert len(said) == 1 and cause in said[0] and "escapes" not in said[0], said
        # Its PhotoStamp stays before it: the terminal sends it again.
        assert handshake_stamps()["PhotoStamp"] == str(stamp(T))
    assert send(5) == b"OK\n"
    assert handshake_stamps()["PhotoStamp"] == str(stamp(T + datetime.timedelta(minutes=5)))
    assert len(list(file_root.glob("upload/%s/attphoto/*/*.jpg" % SN))) == 2


def test_a_photo_refused_for_what_it_is_is_answered_as_before(client, terminal, capsys):
    reply = client.post("/quillo/postphoto?SN=" + SN, data=b"PIN=nodate.jpg\0photo", content_type="text/plain")
    assert reply.content == b"OK\n"
    assert lines_of(capsys.readouterr().out) == [
        "('postPhoto===', ValueError(\"photo name carries no time: 'nodate.jpg'\"))"]


def stamp(when):
    from mysite.core.nqtools import OldEncodeTime

    return OldEncodeTime(when)


def handshake_stamps():
    from django.test import Client

    reply = Client().get("/quillo/cdata", {"SN": SN, "options": "all"}).content.decode()
    return dict(line.partition("=")[::2] for line in reply.splitlines() if "Stamp=" in line)


CHARSETS = ["text/plain; charset=utf-16", "application/x-www-form-urlencoded; charset=utf-16",
            "multipart/form-data; boundary=x; charset=utf-16", "text/plain; charset=utf-32",
            "text/plain; charset=cp500"]


@pytest.mark.parametrize("content_type", CHARSETS)
def test_an_upload_whose_query_cannot_be_read_in_its_charset_is_refused(client, terminal, capsys, content_type):
    body = b"1001\t2024-05-06 08:00:00\t0\t1\t0\t0\t0\n"
    url = "/quillo/cdata?SN=%s&table=ATTLOG" % SN
    assert client.post(url, data=body, content_type=content_type).content == b"ERROR\n"
    charset = content_type.rsplit("=", 1)[1]
    assert lines_of(capsys.readouterr().out) == [
        "('[*]Request not read:', 'cdata', 'its Content-Type names the charset %s, in which its query cannot be "
        "read')" % charset]
    # Sent again as the server reads it, it is stored.
    assert client.post(url, data=body, content_type="text/plain; charset=gb18030").content == b"OK:1\n"
    assert Transaction.objects.count() == 1


VIEWS = ["cdata", "getrequest", "devicecmd", "postphoto", "registry", "push", "ping", "querydata", "rtdata"]


@pytest.mark.parametrize("method", ["get", "post"])
@pytest.mark.parametrize("view", VIEWS)
def test_a_request_with_more_query_keys_than_django_takes_is_one_line(client, terminal, capsys, caplog, view,
                                                                       method):
    query = urlencode([("SN", SN), ("table", "ATTLOG")] + [("k%d" % i, "1") for i in range(1000)])
    reply = getattr(client, method)("/quillo/%s?%s" % (view, query))
    assert (reply.status_code, reply.content) == (200, b"ERROR\n" if view == "cdata" else b"ERROR")
    assert lines_of(capsys.readouterr().out) == [
        "('[*]Request not read:', '%s', 'its query has more than 1000 keys')" % view]
    assert [r.getMessage() for r in caplog.records] == []
    assert Terminal.objects.get(sn=SN).last_activity is None
