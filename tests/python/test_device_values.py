"""Device values that their columns cannot hold: a number beyond an integer column or a NUL
in device text never reaches the database, so one bad field never makes the device record
unsaveable. Out-of-range numbers leave the field as a text that is no number does."""
import datetime
from urllib.parse import urlencode

import pytest

pytestmark = pytest.mark.django_db

BIG = "3000000000"              # beyond a 32-bit integer column
HUGE = "99999999999999999999"   # beyond any integer column


def stored(dev):
    from mysite.quillo.models import Terminal

    return Terminal.objects.get(pk=dev.pk)


def poll(client, sn, **query):
    return client.get("/quillo/getrequest?" + urlencode(dict(SN=sn, **query)))


def post_options(client, sn, body):
    return client.post("/quillo/cdata?" + urlencode({"SN": sn, "table": "options"}),
                       data=body.encode("utf-8"), content_type="text/plain")


@pytest.mark.parametrize("info, column, kept", [
    ("Ver 1,%s,1,1,127.0.0.1,1,1,1,1,1,1,1,1" % BIG, "user_count", None),
    ("Ver 1,1,1,%s,127.0.0.1,1,1,1,1,1,1,1,1" % BIG, "transaction_count", None),
    ("Ver 1,1,1,1,127.0.0.1,1,1,1,%s,1,1,1,1" % HUGE, "face_count", None),
])
def test_first_poll_with_an_out_of_range_count_saves_the_record(client, device, capsys, info, column, kept):
    dev = device()
    for _ in range(2):
        r = poll(client, dev.sn, INFO=info)
        assert r.content == b"OK"
    row = stored(dev)
    assert getattr(row, column) == kept
    assert row.last_activity is not None
    assert row.fp_count == 1            # the other values of the report are kept
    assert "checkAndSave error" not in capsys.readouterr().out


@pytest.mark.parametrize("body, column, expected", [
    ("FaceFunOn=%s\n" % HUGE, "face_func_on", 0),          # as a text that is no number
    ("FingerFunOn=%s\n" % HUGE, "fp_func_on", 0),
    ("PvFunOn=%s\n" % BIG, "palm_func_on", 0),
    ("~MaxAttLogCount=%s\n" % BIG, "transaction_capacity", 0),
    ("~MaxUserCount=%s\n" % BIG, "user_capacity", 0),
    ("UserCount=-%s\n" % BIG, "user_count", None),
    ("~DeviceName=Gate\x00One\n", "terminal_name", "GateOne"),
    ("~Platform=ZMM\x00220_TFT\n", "platform", "ZMM220_TFT"),
])
def test_options_upload_keeps_only_values_the_columns_hold(client, device, body, column, expected):
    dev = device()
    r = post_options(client, dev.sn, body)
    assert r.status_code == 200
    poll(client, dev.sn)
    assert getattr(stored(dev), column) == expected
    assert stored(dev).last_activity is not None


def test_nul_in_a_parameter_value_is_removed(client, device):
    from mysite.quillo.models import TerminalParameter

    dev = device()
    post_options(client, dev.sn, "~OEMVendor=Maker\x00Co\nFaceFunOn=1\n")
    values = dict(TerminalParameter.objects.filter(terminal=dev).values_list("param_name", "param_value"))
    assert values["~OEMVendor"] == "MakerCo"
    assert values["FaceFunOn"] == "1"


def test_a_saved_terminal_keeps_its_unsaved_log_stamp(client, device, employee, capsys):
    """A terminal already saved once: an upload moves its stamp (kept in the cache until the
    next save), then a poll reports an out-of-range count. The poll answers as usual and the
    stamp survives to be handed out on the next handshake."""
    from mysite.core.nqtools import OldEncodeTime

    dev = device(log_stamp="0")
    employee("1001")
    assert poll(client, dev.sn).content == b"OK"          # first save of the record
    body = "1001\t2024-05-06 07:08:09\t0\t1\t0\t0\t0\n"
    r = client.post("/quillo/cdata?" + urlencode({"SN": dev.sn, "table": "ATTLOG"}),
                    data=body.encode(), content_type="text/plain")
    assert r.content == b"OK:1\n"
    r = poll(client, dev.sn, INFO="Ver 1,%s,1,%s,127.0.0.1,1,1,1,1,1,1,1,1" % (BIG, BIG))
    assert r.content == b"OK"
    r = client.get("/quillo/cdata?" + urlencode({"SN": dev.sn, "options": "all", "pushver": "2.4.1"}))
    expected = OldEncodeTime(datetime.datetime(2024, 5, 6, 7, 8, 9))
    assert ("Stamp=%s" % expected).encode() in r.content
    assert "checkAndSave error" not in capsys.readouterr().out


@pytest.mark.parametrize("column, value", [
    ("transaction_count", 2 ** 31),
    ("user_capacity", -(2 ** 31) - 1),
    ("face_func_on", 10 ** 20),
])
def test_record_save_keeps_the_stored_value_of_a_column_that_cannot_hold_the_new_one(device, column, value):
    dev = device(transaction_count=7, user_capacity=8, face_func_on=1)
    before = getattr(stored(dev), column)
    setattr(dev, column, value)
    dev.alias = "renamed\x00"
    dev.save()
    row = stored(dev)
    assert getattr(row, column) == before
    assert row.alias == "renamed"


def test_raw_insert_refuses_values_its_columns_cannot_hold():
    from mysite.core import getSQL_insert_new
    from mysite.core._sql import isDBContentError
    from mysite.quillo.models import TerminalUploadLog

    table = TerminalUploadLog._meta.db_table
    for data in ({"upload_count": 2 ** 31}, {"event": "a\x00b"}, {"upload_count": "x"}):
        with pytest.raises(ValueError) as info:
            getSQL_insert_new(table, data)
        assert isDBContentError(info.value)
    sql, params = getSQL_insert_new(table, {"upload_count": 2 ** 31 - 1, "event": "ok"})
    assert params == [2 ** 31 - 1, "ok"]
    assert not isDBContentError(RuntimeError("database is locked"))
