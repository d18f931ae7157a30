"""Attendance and location uploads with lines the database cannot take, punches dated far
ahead and resent punches of unknown persons: the good lines are stored once, the stamp the
terminal gets back never runs ahead of the server, and the terminal never resends forever."""
import datetime
from urllib.parse import urlencode

import pytest
from django.db import OperationalError

pytestmark = pytest.mark.django_db


def upload(client, sn, body, table="ATTLOG"):
    return client.post("/quillo/cdata?" + urlencode({"SN": sn, "table": table}),
                       data=body.encode("utf-8"), content_type="text/plain")


def handshake_stamp(client, sn):
    r = client.get("/quillo/cdata?" + urlencode({"SN": sn, "options": "all", "pushver": "2.4.1"}))
    for line in r.content.decode().splitlines():
        if line.startswith("Stamp="):
            return int(line[len("Stamp="):])
    raise AssertionError(r.content)


def encode(when):
    from mysite.core.nqtools import OldEncodeTime

    return OldEncodeTime(when)


def punches(model_name="Transaction"):
    from mysite.quillo import models

    return list(getattr(models, model_name).objects.order_by("punch_time", "emp_code")
                .values_list("emp_code", "punch_time", "work_code"))


def invalid_lines(settings, sn):
    import os

    name = "logs_invalid_%s_%s.txt" % (sn, datetime.datetime.now().strftime("%Y%m"))
    path = os.path.join(settings.QUILLO_LOG_DIR, name)
    if not os.path.exists(path):
        return ""
    with open(path, encoding="utf-8") as fh:
        return fh.read()


@pytest.mark.parametrize("bad", [
    "1001\t2024-05-06 08:00:00\t0\t1\t7\x00\t0\t0",    # NUL in the work code
    "1001\t2024-05-06 08:00:00\t0\t1\t7\t0\t0\t0\t0\tc\x00rc",  # NUL in the check code
    "0\t2024-05-06 08:00:00\t0\t1\t7\x00\t0\t0",        # unregistered punch with a NUL
])
def test_a_line_the_database_refuses_is_an_invalid_line(client, device, employee, settings, capsys, bad):
    d = device(log_stamp="0")
    employee("1001")
    body = "\n".join(["1001\t2024-05-06 07:00:00\t0\t1\t0\t0\t0", bad,
                      "1001\t2024-05-06 09:00:00\t0\t1\t0\t0\t0"]) + "\n"
    for _ in range(2):                      # the resent batch answers the same
        assert upload(client, d.sn, body).content == b"OK:3\n"
    assert punches() == [("1001", datetime.datetime(2024, 5, 6, 7), "0"),
                         ("1001", datetime.datetime(2024, 5, 6, 9), "0")]
    assert punches("Unregister") == []
    assert handshake_stamp(client, d.sn) == encode(datetime.datetime(2024, 5, 6, 9))
    assert bad in invalid_lines(settings, d.sn)
    assert "[*]Line refused by the database:" in capsys.readouterr().out


def test_a_database_that_is_down_answers_the_error_and_keeps_the_stamp(client, device, employee, monkeypatch):
    from mysite.quillo import tallydesk

    d = device(log_stamp="100")
    employee("1001")

    def down(sql, params=None):
        raise OperationalError("could not connect to server: Connection refused")

    monkeypatch.setattr(tallydesk, "customSqlEx", down)
    r = upload(client, d.sn, "1001\t2024-05-06 07:00:00\t0\t1\t0\t0\t0\n")
    assert r.content == b"ERROR:1\n"
    assert handshake_stamp(client, d.sn) == 100


@pytest.mark.parametrize("far", ["9999-12-31 23:59:59", "2999-01-01 00:00:00"])
def test_a_punch_dated_far_ahead_is_stored_but_the_stamp_stops_a_day_ahead(client, device, employee, far):
    d = device(log_stamp="0")
    employee("1001")
    before = datetime.datetime.now()
    body = "1001\t2024-05-06 07:00:00\t0\t1\t0\t0\t0\n1001\t%s\t0\t1\t0\t0\t0\n" % far
    assert upload(client, d.sn, body).content == b"OK:2\n"
    after = datetime.datetime.now()
    assert [p[1] for p in punches()] == [datetime.datetime(2024, 5, 6, 7),
                                         datetime.datetime.strptime(far, "%Y-%m-%d %H:%M:%S")]
    stamp = handshake_stamp(client, d.sn)
    day = datetime.timedelta(days=1)
    assert encode(before + day) <= stamp <= encode(after + day)
    # A later, ordinary punch still moves nothing backwards and is stored.
    assert upload(client, d.sn, "1001\t2024-05-07 07:00:00\t0\t1\t0\t0\t0\n").content == b"OK:1\n"
    assert len(punches()) == 3
    assert handshake_stamp(client, d.sn) >= stamp


def test_resent_unregistered_punches_are_stored_once(client, device, employee, capsys):
    d = device(log_stamp="0")
    employee("1001")
    body = ("0\t2024-05-06 07:00:00\t0\t1\t0\t0\t0\n"
            "0\t2024-05-06 07:05:00\t0\t1\t0\t0\t0\n"
            "1001\t2024-05-06 07:10:00\t0\t1\t0\t0\t0\n")
    for _ in range(3):
        assert upload(client, d.sn, body).content == b"OK:3\n"
    assert punches("Unregister") == [("", datetime.datetime(2024, 5, 6, 7), "0"),
                                     ("", datetime.datetime(2024, 5, 6, 7, 5), "0")]
    assert len(punches()) == 1
    assert "not stored" not in capsys.readouterr().out
    # The same punch time from another terminal is another punch.
    other = device()
    assert upload(client, other.sn, body).content == b"OK:3\n"
    assert len(punches("Unregister")) == 4


def test_a_location_fix_the_database_refuses_is_an_invalid_line(client, device, settings):
    from mysite.quillo.models import TerminalLocation

    d = device()
    bad = "Time=2024-05-06 07:08:10\tLatitude=22\x00.6\tLongitude=114.0"
    body = ("Time=2024-05-06 07:08:09\tLatitude=22.5431\tLongitude=113.9502\n" + bad + "\n"
            "Time=2024-05-06 07:08:11\tLatitude=22.7\tLongitude=114.1\n")
    assert upload(client, d.sn, body, table="LOCATION_INFO").content == b"OK"
    assert list(TerminalLocation.objects.order_by("gps_time").values_list("latitude", flat=True)) == [
        "22.5431", "22.7"]
    assert bad in invalid_lines(settings, d.sn)


def test_a_full_device_log_is_reported_once_per_upload(client, device, settings, caplog, capsys):
    d = device(log_stamp="0")
    settings.QUILLO_LOG_MAX_BYTES = 2000
    lines = ["%d\t2024-05-06 07:%02d:%02d\t0\t1\t0\t0\t0" % (50000 + i, i // 60 % 60, i % 60) for i in range(5000)]
    caplog.set_level("DEBUG")
    upload(client, d.sn, "\n".join(lines) + "\n")

    kept = invalid_lines(settings, d.sn).splitlines()
    assert kept == lines[:len(kept)] and 0 < len(kept) < 5000
    dropped = lines[len(kept):]
    reports = [r.getMessage() for r in caplog.records if "is full" in r.getMessage()]
    name = "logs_invalid_%s_%s.txt" % (d.sn, datetime.datetime.now().strftime("%Y%m"))
    assert reports == ["device log %s is full (%d bytes); %d lines (%d bytes) dropped"
                       % (name, sum(len(x) + 1 for x in kept), len(dropped), sum(len(x) + 1 for x in dropped))]
    assert len(caplog.records) + len(capsys.readouterr().out.splitlines()) <= 5
