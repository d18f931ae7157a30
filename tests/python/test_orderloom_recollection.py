"""Data re-collection, period re-collection and the log count proof."""
import datetime

import pytest

from terminal_io import rows_of

Q = "DATA QUERY tablename=%s,fielddesc=*,filter=%s"


def stored(dev):
    from mysite.quillo.models import Terminal

    return Terminal.objects.get(pk=dev.pk)


@pytest.mark.django_db
@pytest.mark.parametrize("product_type", [5, 15, 25])
@pytest.mark.parametrize("fields, attrs, queries", [
    (dict(style=""), {}, []),
    (dict(style=""), {"MulCardUser": 1}, [("extuser", "*")]),
    (dict(style=""), {"MulCardUser": "1"}, []),
    (dict(style=""), {"AccSupportFunList": "000001"}, [("extuser", "*")]),
    (dict(style=""), {"AccSupportFunList": "000010"}, []),
    (dict(style="", fp_func_on=1, face_func_on=1), {}, []),
    (dict(style="101", fp_func_on=1, fp_alg_ver="12", face_func_on=1, palm_func_on=0), {},
     [("biodata", "*"), ("facev7", "*")]),
    (dict(style="101", fp_func_on=1, face_func_on=1), {"fp_alg_ver": 12},
     [("templatev10", "*"), ("facev7", "*")]),
    (dict(style="101", fv_func_on=1, palm_func_on=1), {"BioPhotoFun": "1", "MulCardUser": 1},
     [("extuser", "*"), ("fvtemplate", "*"), ("biodata", "Type=8"), ("biophoto", "*")]),
])
def test_reload_data_on_panels(ol, journal, device, product_type, fields, attrs, queries):
    dev = device(product_type=product_type, attrs=attrs, op_log_stamp="55", **fields)
    ol.reloadDataCmd(dev)
    assert journal == [("cmd", dev.pk, Q % q) for q in [("user", "*")] + queries]
    assert stored(dev).op_log_stamp == "55"


@pytest.mark.django_db
def test_reload_data_short_function_list_fails_after_the_persons_query(ol, journal, device):
    dev = device(product_type=5, attrs={"AccSupportFunList": "00000"})
    with pytest.raises(IndexError):
        ol.reloadDataCmd(dev)
    assert journal == [("cmd", dev.pk, Q % ("user", "*"))]


@pytest.mark.django_db
@pytest.mark.parametrize("online", [True, False])
def test_reload_data_on_other_terminals(ol, journal, device, online):
    from django.core.cache import cache

    seen = datetime.datetime.now() - datetime.timedelta(seconds=10 if online else 100000)
    dev = device(product_type=1, op_log_stamp="77", log_stamp="66", last_activity=seen)
    ol.reloadDataCmd(dev)
    row = stored(dev)
    assert (row.op_log_stamp, row.log_stamp) == ("0", "66")
    assert (row.last_activity > seen) is online
    assert cache.get("quillo_%s" % dev.sn).op_log_stamp == 0
    assert journal == [("cmd", dev.pk, "CHECK OP", None), ("wake", ("dev", dev.sn))]


@pytest.mark.django_db
def test_reload_data_saves_only_what_it_changes(ol, journal, device):
    from mysite.quillo.models import Terminal

    # The record the host hands out is an older copy; another worker changed the row since.
    dev = device(product_type=1, attrs={"FingerFunOn": 1}, alias="old", op_log_stamp="9")
    Terminal.objects.filter(pk=dev.pk).update(alias="new", heartbeat=99)
    ol.reloadDataCmd(dev)
    row = stored(dev)
    assert (row.alias, row.heartbeat, row.op_log_stamp) == ("new", 99, "0")


@pytest.mark.django_db
@pytest.mark.parametrize("product_type, is_photo, changed, command, wake", [
    (1, 0, {"log_stamp": "0", "capture_stamp": "5"}, "CHECK LOG", True),
    (1, 1, {"log_stamp": "5", "capture_stamp": "0"}, "CHECK LOG", True),
    (1, True, {"log_stamp": "5", "capture_stamp": "0"}, "CHECK LOG", True),
    (1, "1", {"log_stamp": "0", "capture_stamp": "5"}, "CHECK LOG", True),
    (None, 0, {"log_stamp": "0"}, "CHECK LOG", True),
    (11, 0, {"PosLogStamp": 0, "PosLogStampId": 0, "log_stamp": "5"}, "CHECK POSLOG", False),
    (12, 1, {"FullLogStamp": 0, "FullLogStampId": 0, "log_stamp": "5"}, "CHECK FULLLOG", False),
    (13, 0, {"AllowLogStamp": 0, "AllowLogStampId": 0, "log_stamp": "5"}, "CHECK ALLOWLOG", False),
])
def test_reload_log_data(ol, journal, device, product_type, is_photo, changed, command, wake):
    dev = device(product_type=product_type, log_stamp="5", capture_stamp="5", PosLogStamp=3,
                 PosLogStampId=3, FullLogStamp=3, FullLogStampId=3, AllowLogStamp=3, AllowLogStampId=3)
    ol.reloadLogDataCmd(dev, is_photo)
    row = stored(dev)
    assert {name: getattr(row, name) for name in changed} == changed
    assert journal == [("cmd", dev.pk, command, None)] + ([("wake", ("dev", dev.sn))] if wake else [])


@pytest.mark.django_db
def test_reload_log_data_on_a_panel_leaves_the_record(ol, journal, device):
    dev = device(product_type=25, log_stamp="5")
    ol.reloadLogDataCmd(dev, is_photo=1)
    assert stored(dev).log_stamp == "5"
    assert journal == [("cmd", dev.pk, Q % ("transaction", "*"))]


@pytest.mark.django_db
def test_reload_log_data_saves_only_what_it_changes(ol, journal, device):
    from mysite.quillo.models import Terminal

    dev = device(product_type=12, attrs={"FingerFunOn": 1}, alias="old", FullLogStamp=4)
    Terminal.objects.filter(pk=dev.pk).update(alias="new")
    ol.reloadLogDataCmd(dev)
    row = stored(dev)
    assert (row.alias, row.FullLogStamp) == ("new", 0)


# ------------------------------------------------------------------ period re-collection

START, END = "2024-03-05T08:30", "2024-03-05 17:45:10"
BOUNDS = "StartTime=2024-03-05 08:30:00\tEndTime=2024-03-05 17:45:59"


@pytest.mark.django_db
def test_period_all_is_the_full_recollection(ol, journal, device):
    dev = device(product_type=1, log_stamp="5")
    ol.reloadLogAppointDataCmd(dev, START, END, "on")
    assert stored(dev).log_stamp == "0"
    assert journal == [("cmd", dev.pk, "CHECK LOG", None), ("wake", ("dev", dev.sn))]


@pytest.mark.django_db
@pytest.mark.parametrize("fields, cardno, is_photo, expected", [
    (dict(product_type=25), "", 1, [("cmd", "pk", Q % ("transaction", "NewRecord"))]),
    (dict(product_type=11, push_ver="2.4.1,1"), "", 0,
     [("cmd", "pk", "COLL POSLOG START=2024-03-05 08:30:00\tEND=2024-03-05 17:45:59\tCARDNO=")]),
    (dict(product_type=13, push_ver="2.4.1,2"), "12345", 0,
     [("cmd", "pk", "COLL POSLOG START=2024-03-05 08:30:00\tEND=2024-03-05 17:45:59\tCARDNO=12345")]),
    (dict(product_type=12, push_ver="2.4.1,0"), "", 0, []),
    (dict(product_type=12, push_ver="2.4.1"), "", 0, []),
    (dict(product_type=12, push_ver=""), "", 0, []),
    (dict(product_type=1, push_ver="2.2.1"), "", 0, [("cmd", "pk", "DATA QUERY ATTLOG " + BOUNDS, None)]),
    (dict(product_type=1, push_ver="2.2.1"), "", 1, []),
    (dict(product_type=1, push_ver="2.3.0"), "", 1,
     [("cmd", "pk", "DATA QUERY ATTPHOTO " + BOUNDS, None)]),
    (dict(product_type=1, push_ver="2.3.0"), "", "0",
     [("cmd", "pk", "DATA QUERY ATTPHOTO " + BOUNDS, None)]),
])
def test_period_recollection(ol, journal, device, fields, cardno, is_photo, expected):
    dev = device(**fields)
    ol.reloadLogAppointDataCmd(dev, START, END, "On", cardno, is_photo)
    assert journal == [(e[0], dev.pk) + tuple(e[2:]) for e in expected]


@pytest.mark.django_db
@pytest.mark.parametrize("log_stamp, rewound", [("999999999", True), ("1", False), (None, None)])
def test_period_without_push_rewinds_the_log_stamp(ol, journal, device, log_stamp, rewound):
    from mysite.core.nqtools import OldEncodeTime

    dev = device(product_type=1, push_ver="", log_stamp=log_stamp)
    if rewound is None:
        with pytest.raises(TypeError):
            ol.reloadLogAppointDataCmd(dev, START, END, "")
        return
    ol.reloadLogAppointDataCmd(dev, START, END, "")
    if rewound:
        assert stored(dev).log_stamp == str(OldEncodeTime("2024-03-05 08:30:00"))
        assert journal == [("cmd", dev.pk, "REBOOT", None), ("wake", ("dev", dev.sn))]
    else:
        assert stored(dev).log_stamp == log_stamp and journal == []


@pytest.mark.django_db
def test_period_rewind_saves_only_the_stamp(ol, journal, device):
    from mysite.quillo.models import Terminal

    dev = device(product_type=1, push_ver="", attrs={"FingerFunOn": 1}, alias="old",
                 log_stamp="999999999")
    Terminal.objects.filter(pk=dev.pk).update(alias="new")
    ol.reloadLogAppointDataCmd(dev, START, END, "")
    row = stored(dev)
    assert row.alias == "new" and row.log_stamp != "999999999"


@pytest.mark.django_db
@pytest.mark.parametrize("fields, args", [
    (dict(product_type=11, push_ver="2.4.1,1"), (START, END, "", "1\r\nC:1:REBOOT")),
    (dict(product_type=11, push_ver="2.4.1,1"), (START, END, "", "1\tX=2")),
    (dict(product_type=1, push_ver="2.2.1"), ("2024-03-05T08:3\t", END, "")),
])
def test_period_values_cannot_add_fields(ol, journal, device, fields, args):
    dev = device(**fields)
    with pytest.raises(ValueError, match="CR, LF or TAB"):
        ol.reloadLogAppointDataCmd(dev, *args)
    assert journal == []


@pytest.mark.django_db
def test_log_count_proof(ol, journal, device):
    dev = device(product_type=5)
    ol.attdataProofCmd(dev, "2024-3-5 8:30", "2024-3-5 17:45:30")
    assert journal == [("cmd", dev.pk,
                        "VERIFY SUM ATTLOG StartTime=2024-03-05 08:30:00\tEndTime=2024-03-05 17:45:30", None)]
    for bad in ("2024-03-05", " 2024-03-05 08:30"):
        with pytest.raises(ValueError):
            ol.attdataProofCmd(dev, bad, "2024-03-05 09:00")
    assert len(journal) == 1


@pytest.mark.django_db
def test_period_rewind_of_a_vanished_record_leaves_its_stamp(ol, journal, device, monkeypatch):
    """Finding the column behind LogStamp sets a probe value on the record: when a column
    fails to read (here a deferred one whose row was deleted meanwhile), the stamp gets its
    value back before the failure goes on."""
    from mysite.quillo.models import Terminal

    dev = device(product_type=1, push_ver="", log_stamp="999999999")
    record = Terminal.objects.defer("alias").get(pk=dev.pk)
    monkeypatch.setattr(ol, "getDevice", lambda sn: record)
    Terminal.objects.filter(pk=dev.pk).delete()
    with pytest.raises(Terminal.DoesNotExist):
        ol.reloadLogAppointDataCmd(record, START, END, "")
    assert record.log_stamp == "999999999" and journal == []
