"""Option, table deletion, door, anti-passback, Wiegand and access-record commands,
and the refusal of caller values that would split a command."""
import datetime
import types

import pytest

from terminal_io import rows_of

ns = types.SimpleNamespace
FORGED = ["1\r\nC:99:CONTROL DEVICE 0100010A", "1\nREBOOT", "1\tPasswd=0", "1\r"]


# ------------------------------------------------------------------ option commands

@pytest.mark.django_db
def test_set_options_queues_the_items_whole(ol, journal, device):
    dev = device(product_type=5)
    ol.set_options(dev.id, "AntiPassback=0")
    ol.set_options(dev.sn, "Door1Drivertime=5,Door1Detectortime=15", Op=1, immediate=True, timeout=9)
    assert journal == [("cmd", dev.id, "SET OPTIONS AntiPassback=0"),
                       ("cmd", dev.sn, "SET OPTIONS Door1Drivertime=5,Door1Detectortime=15")]


@pytest.mark.django_db
@pytest.mark.parametrize("product_type, name, value, key, text", [
    (5, "COMKey", "1234", "id", "SET OPTIONS ComPwd=1234"),
    (15, "IPAddress", "10.0.0.2", "id", "SET OPTIONS IPAddress=10.0.0.2"),
    (25, "comkey", 7, "id", "SET OPTIONS comkey=7"),
    (1, "COMKey", "1234", "pk", "SET OPTION COMKey=1234"),
    (11, "Delay", 30, "pk", "SET OPTION Delay=30"),
    (None, "COMKey", "", "pk", "SET OPTION COMKey="),
])
def test_set_option_cmd_per_dialect(ol, journal, device, product_type, name, value, key, text):
    dev = device(product_type=product_type)
    ol.setOptionCmd(dev, name, value)
    assert journal == [("cmd", dev.pk, text)]


# ------------------------------------------------------------------ table deletion

@pytest.mark.django_db
@pytest.mark.parametrize("table, filters, style, doors, after", [
    ("transaction", "*", "", 4, []),
    ("user", "*", "", 4, []),
    ("multimcard", "*", "", 4, ["Door%dMultiCardOpenDoor=0" % n for n in (1, 2, 3, 4)]),
    ("multimcard", "*", "26", 4, []),
    ("multimcard", "*", "28", 4, []),
    ("multimcard", "Index=3", "", 4, []),
    ("firstcard", "*", "", 2, ["Door1FirstCardOpenDoor=0", "Door2FirstCardOpenDoor=0"]),
    ("firstcard", "*", "27", 2, []),
    ("firstcard", "*", "", 0, []),
])
def test_delete_data(ol, journal, device, table, filters, style, doors, after):
    dev = device(product_type=5, style=style, controller_type=doors)
    ol.delete_data(dev.sn, table, filters) if filters != "*" else ol.delete_data(dev.sn, table)
    assert journal == [("cmd", dev.id, "DATA DELETE %s %s" % (table, filters))] + [
        ("cmd", dev.id, "SET OPTIONS " + text) for text in after]


@pytest.mark.django_db
def test_delete_data_failures(ol, journal, device):
    from mysite.quillo.models import Terminal

    with pytest.raises(Terminal.DoesNotExist):
        ol.delete_data("NOPE", "user")
    dev = device(product_type=5, controller_type=None)
    with pytest.raises(TypeError):
        ol.delete_data(dev.sn, "multimcard")
    # The deletion stays queued, no door reset follows.
    assert journal == [("cmd", dev.id, "DATA DELETE multimcard *")]


# ------------------------------------------------------------------ doors, anti-passback

@pytest.mark.django_db
@pytest.mark.parametrize("lock, sensor, mode, text", [
    (3, 10, 1, "Door1Drivertime=3,Door1Detectortime=10,DoorInOutAntiPassback=1"),
    (None, None, 2, "Door1Drivertime=5,Door1Detectortime=15,DoorInOutAntiPassback=2"),
    (0, 0, 0, "Door1Drivertime=0,Door1Detectortime=0,DoorInOutAntiPassback=0"),
])
def test_door_options(ol, journal, device, lock, sensor, mode, text):
    dev = device(product_type=5)
    door = ns(door_lock_delay=lock, door_sensor_delay=sensor, anti_passback_mode=mode,
              terminal=dev, door_no=3)
    ol.nq_set_door_option(door)
    assert journal == [("cmd", dev.pk, "SET OPTIONS " + text)]


@pytest.mark.django_db
def test_anti_passback_is_filed_under_the_serial_number(ol, journal, device):
    dev = device(product_type=5)
    ol.set_antipassback(ns(device=dev, apb_rule=2))
    ol.clear_antipassback(dev.sn)
    assert journal == [("cmd", dev.sn, "SET OPTIONS AntiPassback=2"),
                       ("cmd", dev.sn, "SET OPTIONS AntiPassback=0")]
    with pytest.raises(TypeError):
        ol.set_antipassback(ns(device=dev, apb_rule=None))


@pytest.mark.django_db
def test_send_door_to_acc_hands_over_and_queues_nothing(ol, journal, monkeypatch):
    seen = []
    monkeypatch.setattr(ol, "set_dooroptions", lambda *a: seen.append(a))
    assert ol.sendDoorToAcc(["door"], sns=["S1"]) is None
    assert seen == [(["door"], ["S1"])] and journal == []


# ------------------------------------------------------------------ Wiegand formats

WIEGAND = (
    "DATA UPDATE DefaultWGFormat "
    "ID=2\tCardBit=26\tSiteCode=0\tFormatName=wiegnt26\tCardFormat=p" + "c" * 24 + "p:" + "e" * 13 + "o" * 13
    + "\nID=4\tCardBit=34\tSiteCode=0\tFormatName=wiegnt34\tCardFormat=p" + "c" * 32 + "p:" + "e" * 17 + "o" * 17
    + "\nID=6\tCardBit=36\tSiteCode=0\tFormatName=wiegnt36\tCardFormat=p" + "s" * 16 + "c" * 18 + "p:"
    + "o" * 15 + "e" * 21
    + "\nID=7\tCardBit=37\tSiteCode=0\tFormatName=wiegnt37\tCardFormat=p" + "s" * 16 + "c" * 19 + "p:"
    + "e" * 18 + "b" + "o" * 18
    + "\nID=9\tCardBit=50\tSiteCode=0\tFormatName=wiegnt50\tCardFormat=p" + "s" * 16 + "c" * 32 + "p:"
    + "e" * 25 + "o" * 25
    + "\nID=10\tCardBit=66\tSiteCode=0\tFormatName=wiegnt66\tCardFormat=p" + "c" * 64 + "p:" + "e" * 33 + "o" * 33)


@pytest.mark.django_db
def test_default_wiegand_formats(ol, journal, device):
    dev = device(product_type=5, style="26")
    ol.set_defaultwgfmt(dev.sn)
    ol.set_defaultwgfmt(dev.sn)
    assert journal == [("cmd", dev.sn, WIEGAND), ("cmd", dev.sn, WIEGAND)]
    assert rows_of(dev) == [WIEGAND, WIEGAND]


# ------------------------------------------------------------------ access records

def holiday(start, days):
    return ns(holiday=ns(start_date=start, duration_day=days))


def day(n):
    return "Holiday=%d\tHolidayType=0\tLoop=2" % n


@pytest.mark.parametrize("assignments, days", [
    ([holiday(datetime.date(2023, 12, 30), 3)], [20231230, 20231231, 20240101]),
    ([holiday(datetime.date(2024, 2, 28), 2), holiday(datetime.date(2024, 2, 27), 4)],
     [20240228, 20240229, 20240227, 20240301]),
    ([holiday(datetime.date(2024, 5, 1), 1)] * 2, [20240501]),
    ([], []),
    ([holiday(None, 0), holiday(None, -1)], []),
])
def test_decode_holiday(ol, assignments, days):
    assert ol.decode_holiday(assignments) == "\r\n".join(day(n) for n in days)


def test_decode_holiday_failures(ol):
    with pytest.raises(TypeError):
        ol.decode_holiday([holiday(datetime.date(2024, 1, 1), "2")])
    with pytest.raises(TypeError):
        ol.decode_holiday([holiday(None, 1)])


class Person:
    def __init__(self, pin):
        self._pin = pin

    def pin(self):
        return self._pin


@pytest.mark.parametrize("dev, tail", [
    (None, ""),
    (ns(style="27", id=12), "\tDevID=12"),
    (ns(style="26", id=0), "\tDevID=1"),
    (ns(style="101", id=12), ""),
])
def test_user_authorisation_record(ol, dev, tail):
    text = ol.getEmpTimezoneCmdStr(ns(timeseg_id=3), Person("1001"), 15, dev)
    assert text == "\r\nPin=1001\tAuthorizeTimezoneId=3\tAuthorizeDoorId=15" + tail


@pytest.mark.django_db
def test_clear_multimcard(ol, journal, device):
    plain = device(product_type=5, style="", controller_type=4)
    wide = device(product_type=5, style="26")
    combos = [ns(id=5, door=ns(device=plain, door_no=1)), ns(id=6, door=ns(device=plain, door_no=2)),
              ns(id=7, door=ns(device=wide, door_no=1))]
    ol.clear_multimcard(combos)
    ol.clear_multimcard([])
    assert journal == [
        ("cmd", plain.id, "DATA DELETE multimcard Index=5"),
        ("cmd", plain.sn, "SET OPTIONS Door1MultiCardOpenDoor=0"),
        ("cmd", plain.id, "DATA DELETE multimcard Index=6"),
        ("cmd", plain.sn, "SET OPTIONS Door2MultiCardOpenDoor=0"),
        ("cmd", wide.id, "DATA DELETE multimcard Index=7"),
        ("cmd", wide.sn, "SET OPTIONS UserWithMulCardOn=1"),
    ]


@pytest.mark.django_db
def test_del_linkage_trig_joins_the_rules_in_one_command(ol, journal, device):
    dev = device(product_type=5)
    ol.del_linkage_trig(dev.sn, [ns(id=3), ns(id=7)])
    ol.del_linkage_trig(sn=dev.sn, objs=[])
    assert journal == [("cmd", dev.id, "DATA DELETE inoutfun Index=3\r\nIndex=7")]
    with pytest.raises(TypeError):
        ol.del_linkage_trig(dev.sn, [ns(id="3")])
    assert len(journal) == 1


# ------------------------------------------------------------------ forged fields

@pytest.mark.django_db
@pytest.mark.parametrize("value", FORGED)
def test_caller_values_cannot_add_commands_or_fields(ol, journal, device, value):
    dev = device(product_type=5, controller_type=2)
    classic = device(product_type=1)
    calls = [
        lambda: ol.set_options(dev.id, value),
        lambda: ol.setOptionCmd(dev, "COMKey", value),
        lambda: ol.setOptionCmd(classic, value, "1"),
        lambda: ol.delete_data(dev.sn, "user", value),
        lambda: ol.delete_data(dev.sn, value),
        lambda: ol.resetPwd(classic, value, "1", None),
        lambda: ol.resetPwd(classic, "1", value, None),
        lambda: ol.nq_set_door_option(ns(door_lock_delay=1, door_sensor_delay=1,
                                         anti_passback_mode=value, terminal=dev)),
        lambda: ol.getEmpTimezoneCmdStr(ns(timeseg_id=1), Person(value), 1),
        lambda: ol.getEmpTimezoneCmdStr(ns(timeseg_id=1), Person("1"), value),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="CR, LF or TAB"):
            call()
    assert journal == [] and rows_of(dev) == [] and rows_of(classic) == []
