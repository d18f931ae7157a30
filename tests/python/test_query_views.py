"""The query view (`querydata`: panel answers to data-query, count and get-options
commands, each ending with a full save of the device record) and the server-time view
(`rtdata`)."""
import datetime
import re
from urllib.parse import urlencode

import pytest
from django.core.cache import cache

from mysite.quillo import cache_key, tallydesk
from mysite.quillo.models import Terminal

pytestmark = pytest.mark.django_db


def query(client, device_or_sn, body=b"", **params):
    sn = getattr(device_or_sn, "sn", device_or_sn)
    url = "/quillo/querydata?" + urlencode(dict({"SN": sn}, **params))
    return client.post(url, data=body, content_type="text/plain")


def stored(device, *fields):
    return Terminal.objects.filter(pk=device.pk).values_list(*fields).get()


@pytest.mark.parametrize("table, body, params, counts", [
    ("user", "user=12", {}, (12, 5, 6, 7)),
    ("user", "fp=3", {}, (4, 5, 6, 7)),                        # no entry: unchanged
    ("transaction", "transaction=1500", {"count": "9"}, (4, 1500, 6, 7)),
    ("transaction", "", {"count": "9"}, (4, 9, 6, 7)),
    ("transaction", "", {}, (4, 0, 6, 7)),
    ("templatev10", "templatev10=88", {}, (4, 5, 88, 7)),
    ("facev7", "", {"count": "31"}, (4, 5, 6, 31)),
    ("biophoto", "biophoto=20", {}, (4, 5, 6, 20)),
    ("biodata", "biodata=2", {}, (4, 5, 6, 7)),               # no count field: nothing
])
def test_count_answers(client, panel, table, body, params, counts):
    d = panel(user_count=4, transaction_count=5, fp_count=6, face_count=7)
    r = query(client, d, body.encode(), type="count", tablename=table, **params)
    assert (r.status_code, r.content, r["Content-Length"]) == (200, b"OK", "2")
    assert stored(d, "user_count", "transaction_count", "fp_count", "face_count") == counts


@pytest.mark.parametrize("body, params", [
    (b"", {"tablename": "biophoto"}),                           # no entry for the table
    (b"user=many", {"tablename": "user"}),
    (b"", {"tablename": "transaction", "count": ""}),
    (b"", {"tablename": "facev7", "count": "x"}),
])
def test_count_that_cannot_be_read_still_gets_the_reply(client, panel, capsys, body, params):
    """The panel gets its reply rather than a server error page; the count is not stored,
    the rest of the answer's work (the device save) still happens."""
    d = panel(user_count=4, transaction_count=5, fp_count=6, face_count=7, fw_ver="old")
    before = stored(d, "last_activity")[0]
    r = query(client, d, body, type="count", **params)
    assert (r.status_code, r.content) == (200, b"OK")
    assert stored(d, "user_count", "transaction_count", "fp_count", "face_count") == (4, 5, 6, 7)
    assert stored(d, "last_activity")[0] != before
    out = capsys.readouterr().out
    assert out.startswith("('[*]querydata: count answer not stored:', '%s'" % params["tablename"])
    assert "Traceback" not in out


def test_answer_without_type_saves_the_whole_record(client, panel):
    d = panel()
    sn = d.sn
    cache.set(cache_key.TERMINAL_CACHE_LAST_ACTIVITY % sn, datetime.datetime.now())
    cache.set(cache_key.TERMINAL_CACHE_PREVIOUS % sn, d)
    Terminal.objects.filter(pk=d.pk).update(real_ip="10.0.0.9")
    r = query(client, d)
    assert r.content == b"OK"
    # Saved at once although the update interval has not passed: the request's address.
    assert stored(d, "real_ip") == ("127.0.0.1",)
    assert stored(d, "last_activity")[0] is not None


def test_options_answer(client, panel, monkeypatch):
    d = panel()
    seen = []
    real = tallydesk.saveDevInfo
    monkeypatch.setattr(tallydesk, "saveDevInfo",
                        lambda dev, text, road, request: seen.append((text, road)) or real(dev, text, road, request))
    r = query(client, d, b"~DeviceName=C3-400,FirmVer=AC Ver 5.7.8.3033 Jan 10 2023,LockCount=4",
              type="options")
    assert r.content == b"OK"
    assert seen == [("~DeviceName=C3-400\nFWVersion=AC Ver 5.7.8.3033 Jan 10 2023\nLockCount=4", "type")]
    assert stored(d, "fw_ver") == ("AC Ver 5.7.8.3033 Jan 10 2023",)


def test_table_data_answer(client, panel, employee):
    d = panel()
    employee("1001")
    body = "extuser pin=1001\tfirstname=Ines\tlastname=Paz".encode()
    r = query(client, d, body, type="tabledata", tablename="extuser", count="1")
    assert (r.content, r["Content-Length"]) == (b"extuser=1", "9")
    from mysite.personnel.models import Employee

    assert Employee.objects.get(emp_code="1001").first_name == "Ines"


def test_face_table_answer_saves_the_device_fields(client, panel, employee):
    d = panel()
    employee("1001")
    body = b"facev7 pin=1001\tfid=0\tsize=2\tvalid=1\tfaceid=0\tface=AB"
    assert query(client, d, body, type="tabledata", tablename="facev7", count="1").content == b"OK"
    assert stored(d, "face_func_on", "face_alg_ver") == (1, "7")


def test_body_that_is_not_utf8_fails(client, panel):
    with pytest.raises(UnicodeDecodeError):
        query(client, panel(), b"user=\xff", type="tabledata", tablename="user")


def test_views_are_exempt_from_the_cross_site_check(panel):
    from django.test import Client

    client = Client(enforce_csrf_checks=True)
    d = panel()
    assert query(client, d).status_code == 200
    assert client.post("/quillo/rtdata?SN=%s&type=time" % d.sn).status_code == 200


@pytest.mark.parametrize("tz, zone", [(8, "+0800"), (0, "-0000"), (330, "+0530"), (-345, "-0545"), (-5, "-0500")])
def test_server_time(client, panel, tz, zone):
    from mysite.core.nqtools import OldEncodeTime

    d = panel(terminal_tz=tz)
    before = OldEncodeTime(datetime.datetime.utcnow().replace(microsecond=0))
    r = client.get("/quillo/rtdata", {"SN": d.sn, "type": "time"})
    after = OldEncodeTime(datetime.datetime.utcnow())
    m = re.fullmatch(rb"DateTime=(\d+),ServerTZ=([+-]\d{4})", r.content)
    assert m and before <= int(m.group(1)) <= after and m.group(2).decode() == zone
    assert r["Content-Length"] == str(len(r.content))


@pytest.mark.parametrize("params", [{}, {"type": "Time"}, {"type": ""}])
def test_other_requests_get_ok_and_change_nothing(client, panel, params):
    d = panel()
    cache.clear()
    r = client.get("/quillo/rtdata", dict({"SN": d.sn}, **params))
    assert r.content == b"OK"
    assert stored(d, "last_activity") == (None,)
    assert cache.get(cache_key.TERMINAL_CACHE_LAST_ACTIVITY % d.sn) is None
