"""The punches of a terminal the server refused (waiting in "Unassigned", its area taken away,
disabled, or not known at all) are answered "OK" and not stored; once the operator places it,
its first served handshake tells it the stamps it had when the first of them was dropped, so
it sends them again, whichever of its requests comes first."""
import datetime
from urllib.parse import urlencode

import pytest
from django.core.cache import cache

from mysite.personnel.models import Area
from mysite.quillo import cache_key, const
from mysite.quillo.models import CommSetting, Terminal, Transaction

pytestmark = pytest.mark.django_db

T = datetime.datetime(2024, 5, 6, 8, 0, 0)


def encode(when):
    from mysite.core.nqtools import OldEncodeTime

    return OldEncodeTime(when)


class Clerk:
    """A terminal as the server sees it: it holds its punches, sends those after its stamp,
    moves its stamp past what it sent when the server answers "OK", and takes the stamp its
    handshake is told."""

    def __init__(self, client, sn):
        self.client, self.sn = client, sn
        self.punches = []
        self.stamp = 0

    def punch(self, pin, minutes):
        self.punches.append((pin, T + datetime.timedelta(minutes=minutes)))

    def upload(self):
        due = [(pin, when) for pin, when in self.punches if encode(when) > self.stamp]
        body = "".join("%s\t%s\t0\t1\t0\t0\t0\n" % (pin, when.strftime("%Y-%m-%d %H:%M:%S")) for pin, when in due)
        reply = self.client.post("/quillo/cdata?" + urlencode({"SN": self.sn, "table": "ATTLOG", "Stamp": self.stamp}),
                                 data=body.encode(), content_type="text/plain").content
        if due and reply.startswith(b"OK"):
            self.stamp = max(encode(when) for _, when in due)
        return reply

    def handshake(self):
        reply = self.client.get("/quillo/cdata", {"SN": self.sn, "options": "all", "pushver": "2.4.1"}).content
        told = told_stamps(reply)
        if told:
            self.stamp = int(told["Stamp"])
        return reply


def told_stamps(reply):
    """The stamp lines of a served handshake ({} for a refusal)."""
    lines = reply.decode().splitlines()
    return {name: value for name, _, value in (line.partition("=") for line in lines)
            if name in ("Stamp", "OpStamp", "PhotoStamp")}


def stored():
    return sorted(Transaction.objects.values_list("emp_code", "punch_time"))


def place(sn, area):
    """The operator's save that places the terminal (as the admin page saves it)."""
    dev = Terminal.objects.get(sn=sn)
    dev.area = area
    dev.state = const.TERMINAL_NORMAL
    dev.save()


def registered_and_waiting(clerk, hall):
    assert clerk.handshake() == b"Not Authorized"


def served_then_unplaced(clerk, hall):
    Terminal.objects.create(sn=clerk.sn, alias=clerk.sn, area=hall, product_type=9)
    assert told_stamps(clerk.handshake())["Stamp"] == "0"
    clerk.punch("1001", -60)
    assert clerk.upload() == b"OK:1\n"
    Terminal.objects.filter(sn=clerk.sn).update(area=None)
    cache.delete(cache_key.TERMINAL_CACHE % clerk.sn)   # as the operator's save drops it


def served_then_disabled(clerk, hall):
    Terminal.objects.create(sn=clerk.sn, alias=clerk.sn, area=hall, product_type=9)
    clerk.handshake()
    clerk.punch("1001", -60)
    assert clerk.upload() == b"OK:1\n"
    Terminal.objects.filter(sn=clerk.sn).update(state=const.TERMINAL_DISABLE)
    cache.delete(cache_key.TERMINAL_CACHE % clerk.sn)


def unknown_then_added_by_hand(clerk, hall):
    CommSetting.objects.create(name="enable_auto_add", value="0")
    assert clerk.handshake() == b"UNKNOWN Device"


def added(sn, hall):
    if not Terminal.objects.filter(sn=sn).exists():
        Terminal.objects.create(sn=sn, alias=sn, area=hall, product_type=9)


# (how the terminal came to be refused, what the operator does to serve it)
ROADS = [
    pytest.param(registered_and_waiting, place, id="new-in-unassigned"),
    pytest.param(served_then_unplaced, place, id="area-taken-away"),
    pytest.param(served_then_disabled, place, id="disabled"),
    pytest.param(unknown_then_added_by_hand, added, id="unknown-added-by-hand"),
]

# The terminal's requests once it is served; the last handshake and upload are those of a
# terminal that goes on as usual.
ORDERS = {
    "handshake-first": ["handshake", "punch", "upload", "handshake", "upload"],
    "upload-first": ["punch", "upload", "handshake", "upload"],
    "two-uploads-first": ["punch", "upload", "punch", "upload", "handshake", "upload"],
}


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("refused, serve", ROADS)
def test_punches_answered_ok_while_refused_are_stored_once_served(client, employee, refused, serve, order):
    employee("1001")
    employee("1002")
    hall = Area.objects.create(area_name="Main entrance")
    clerk = Clerk(client, "WAITSN0001")
    refused(clerk, hall)
    clerk.punch("1002", 0)
    clerk.punch("1001", 1)
    assert clerk.upload() == b"OK\n"
    assert clerk.upload() == b"OK\n"    # nothing left to send: the terminal took the "OK"
    serve(clerk.sn, hall)
    minutes = iter(range(10, 100))
    for step in ORDERS[order]:
        if step == "punch":
            clerk.punch("1002", next(minutes))
        else:
            assert getattr(clerk, step)().startswith((b"GET OPTION FROM", b"OK:"))
    assert stored() == sorted(clerk.punches)
    # The stamp goes on from the newest punch: the next handshake does not ask again.
    assert told_stamps(clerk.handshake())["Stamp"] == str(encode(max(when for _, when in clerk.punches)))


def test_a_served_terminal_keeps_its_stamps_moving(client, device, employee):
    employee("1001")
    dev = device(sn="MOVING0001", log_stamp="100")
    clerk = Clerk(client, dev.sn)
    clerk.stamp = 100
    clerk.punch("1001", 0)
    assert clerk.upload() == b"OK:1\n"
    assert told_stamps(clerk.handshake())["Stamp"] == str(encode(T))


def photo_body(when):
    return b"PIN=" + when.strftime("%Y%m%d%H%M%S").encode() + b"-1001.jpg\nSN=x\0\xff\xd8\xff\xe0photo\xff\xd9"


# Every stamp the terminal is told: what a refused upload of each kind was answered, and what
# the first served handshake says after an upload that came first.
UPLOADS = [
    ({"table": "ATTLOG"}, b"1001\t2024-05-06 08:00:00\t0\t1\t0\t0\t0\n", b"1001\t2024-05-06 09:00:00\t0\t1\t0\t0\t0\n",
     "Stamp"),
    ({"table": "OPERLOG", "OpStamp": "500"}, b"USER PIN=1001\tName=Ana\tPri=0\tPasswd=\tCard=\tGrp=1\n",
     b"USER PIN=1001\tName=Ann\tPri=0\tPasswd=\tCard=\tGrp=1\n", "OpStamp"),
    ({"table": "ATTPHOTO"}, photo_body(T), photo_body(T + datetime.timedelta(hours=1)), "PhotoStamp"),
]


@pytest.mark.parametrize("query, dropped, first, line", UPLOADS, ids=["Stamp", "OpStamp", "PhotoStamp"])
def test_every_stamp_is_told_as_it_was_when_the_first_upload_was_dropped(client, employee, query, dropped,
                                                                          first, line):
    employee("1001")
    sn = "STAMPS0001"
    clerk = Clerk(client, sn)
    assert clerk.handshake() == b"Not Authorized"

    def upload(body, **extra):
        return client.post("/quillo/cdata?" + urlencode(dict(query, SN=sn, **extra)), data=body,
                           content_type="text/plain").content

    assert upload(dropped) == b"OK\n"
    place(sn, Area.objects.create(area_name="Main entrance"))
    assert upload(first, **({"OpStamp": "600"} if "OpStamp" in query else {})).startswith(b"OK")
    assert told_stamps(clerk.handshake()) == {"Stamp": "0", "OpStamp": "0", "PhotoStamp": "0"}
    # Told once: the stamp the upload moved stands at the next handshake.
    assert upload(first, **({"OpStamp": "600"} if "OpStamp" in query else {})).startswith(b"OK")
    assert told_stamps(clerk.handshake())[line] != "0"


def test_stamps_held_of_a_deleted_terminal_are_not_told_to_the_one_registered_in_its_place(client, employee):
    employee("1001")
    hall = Area.objects.create(area_name="Main entrance")
    clerk = Clerk(client, "AGAINSN001")
    served_then_unplaced(clerk, hall)
    clerk.punch("1001", 0)
    assert clerk.upload() == b"OK\n"
    Terminal.objects.get(sn=clerk.sn).delete()
    assert clerk.handshake() == b"Not Authorized"
    place(clerk.sn, hall)
    clerk.punch("1001", 5)
    assert clerk.upload() == b"OK:1\n"
    # A new row: it is told 0, as any terminal registered anew, and sends everything again.
    assert told_stamps(clerk.handshake())["Stamp"] == "0"
    assert clerk.upload() == b"OK:3\n"
    assert stored() == sorted(clerk.punches)


def test_an_upload_whose_stamps_cannot_be_held_is_answered_error_and_sent_again(client, employee, monkeypatch):
    from mysite.quillo import tallydesk

    class HoldsNothing:
        def __getattr__(self, name):
            return getattr(cache, name)

        def set(self, key, *args, **kwargs):
            if key.startswith(cache_key.TERMINAL_CACHE_HELD_STAMPS % ""):
                raise ConnectionError("the cache does not answer")
            return cache.set(key, *args, **kwargs)

    employee("1001")
    clerk = Clerk(client, "NOHOLD0001")
    assert clerk.handshake() == b"Not Authorized"
    clerk.punch("1001", 0)
    monkeypatch.setattr(tallydesk, "cache", HoldsNothing())
    assert clerk.upload() == b"ERROR\n"
    monkeypatch.undo()
    assert clerk.upload() == b"OK\n"
    place(clerk.sn, Area.objects.create(area_name="Main entrance"))
    clerk.punch("1001", 5)
    assert clerk.upload() == b"OK:1\n"
    clerk.handshake()
    assert clerk.upload() == b"OK:2\n"
    assert stored() == sorted(clerk.punches)
