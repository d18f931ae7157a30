"""The punches of a terminal the server refused (waiting in "Unassigned", its area taken away
or deleted, disabled, deleted and registered anew, or added by hand after its serial was
unknown) are answered "OK" and not stored.
Its row then records that its stamps must be told again (``stamps_untold``): no served upload
moves them before the terminal's own upload shows that its handshake told it them. Whichever
request comes first once it is served, whatever the cache loses meanwhile, whoever else
handshakes with its serial and whichever reply is lost, every punch it was answered "OK" for
is stored once in the end."""
import datetime
from urllib.parse import urlencode

import pytest
from django.contrib import admin
from django.core.cache import cache

from mysite.personnel.models import Area
from mysite.quillo import const
from mysite.quillo.models import CommSetting, Terminal, Transaction

pytestmark = pytest.mark.django_db

T = datetime.datetime(2024, 5, 6, 8, 0, 0)


def encode(when):
    from mysite.core.nqtools import OldEncodeTime

    return OldEncodeTime(when)


class Clerk:
    """A terminal as the server sees it: it holds its punches, sends those after its stamp,
    moves its stamp past what it sent when an "OK" reaches it, and takes the stamp its
    handshake is told. A lost reply is one the server sent and the terminal never read."""

    def __init__(self, client, sn):
        self.client, self.sn = client, sn
        self.punches = []
        self.stamp = 0

    def punch(self, pin, minutes):
        self.punches.append((pin, T + datetime.timedelta(minutes=minutes)))

    def upload(self, lost=False):
        due = [(pin, when) for pin, when in self.punches if encode(when) > self.stamp]
        body = "".join("%s\t%s\t0\t1\t0\t0\t0\n" % (pin, when.strftime("%Y-%m-%d %H:%M:%S")) for pin, when in due)
        reply = self.client.post("/quillo/cdata?" + urlencode({"SN": self.sn, "table": "ATTLOG", "Stamp": self.stamp}),
                                 data=body.encode(), content_type="text/plain").content
        if due and reply.startswith(b"OK") and not lost:
            self.stamp = max(encode(when) for _, when in due)
        return reply

    def handshake(self, lost=False):
        reply = handshake(self.client, self.sn)
        told = told_stamps(reply)
        if told and not lost:
            self.stamp = int(told["Stamp"])
        return reply

    def lost_upload(self):
        return self.upload(lost=True)

    def lost_handshake(self):
        return self.handshake(lost=True)

    def other_handshake(self):
        """Another client's handshake with the terminal's serial."""
        return handshake(self.client, self.sn)


def handshake(client, sn):
    return client.get("/quillo/cdata", {"SN": sn, "options": "all", "pushver": "2.4.1"}).content


def told_stamps(reply):
    """The stamp lines of a served handshake ({} for a refusal)."""
    lines = reply.decode().splitlines()
    return {name: value for name, _, value in (line.partition("=") for line in lines)
            if name in ("Stamp", "OpStamp", "PhotoStamp")}


def stored():
    return sorted(Transaction.objects.values_list("emp_code", "punch_time"))


def untold(sn):
    return Terminal.objects.get(sn=sn).stamps_untold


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
    dev = Terminal.objects.get(sn=clerk.sn)
    dev.area = None
    dev.save()


def served_then_disabled(clerk, hall):
    Terminal.objects.create(sn=clerk.sn, alias=clerk.sn, area=hall, product_type=9)
    clerk.handshake()
    clerk.punch("1001", -60)
    assert clerk.upload() == b"OK:1\n"
    dev = Terminal.objects.get(sn=clerk.sn)
    dev.state = const.TERMINAL_DISABLE
    dev.save()


def served_then_area_deleted(clerk, hall):
    """Its area is deleted while its record is cached: it is refused from its next request."""
    gone = Area.objects.create(area_name="Old wing")
    Terminal.objects.create(sn=clerk.sn, alias=clerk.sn, area=gone, product_type=9)
    clerk.handshake()
    clerk.punch("1001", -60)
    assert clerk.upload() == b"OK:1\n"
    gone.delete()


def dropped_then_deleted(clerk, hall):
    """A punch answered "OK" while it had no area, then its row deleted: its next handshake
    registers it anew, in "Unassigned"."""
    served_then_unplaced(clerk, hall)
    clerk.punch("1001", -30)
    assert clerk.upload() == b"OK\n"
    Terminal.objects.get(sn=clerk.sn).delete()
    assert clerk.handshake() == b"Not Authorized"


def unknown_then_added_by_hand(clerk, hall):
    CommSetting.objects.create(name="enable_auto_add", value="0")
    assert clerk.handshake() == b"UNKNOWN Device"


def added_by_hand(sn, hall):
    """The operator adds the terminal under Terminals (the admin page's save)."""
    from django.test import RequestFactory

    if Terminal.objects.filter(sn=sn).exists():
        return
    model_admin = admin.site._registry[Terminal]
    model_admin.save_model(RequestFactory().post("/"), Terminal(sn=sn, alias=sn, area=hall, product_type=9),
                           None, False)


# (how the terminal came to be refused, what the operator does to serve it)
ROADS = [
    pytest.param(registered_and_waiting, place, id="new-in-unassigned"),
    pytest.param(served_then_unplaced, place, id="area-taken-away"),
    pytest.param(served_then_disabled, place, id="disabled"),
    pytest.param(served_then_area_deleted, place, id="area-deleted"),
    pytest.param(dropped_then_deleted, place, id="deleted-and-registered-anew"),
    pytest.param(unknown_then_added_by_hand, added_by_hand, id="unknown-added-by-hand"),
]

# The terminal's requests once it is served; "serve" is the operator's save.
ORDERS = {
    "handshake-first": ["handshake", "punch", "upload", "handshake", "upload"],
    "upload-first": ["punch", "upload", "handshake", "upload"],
    "two-uploads-first": ["punch", "upload", "punch", "upload", "handshake", "upload"],
    "poll-first": ["poll", "punch", "upload", "handshake", "upload"],
}


def run(clerk, steps, serve=None, hall=None):
    minutes = iter(range(10, 100))
    for step in steps:
        if step == "punch":
            clerk.punch("1002", next(minutes))
        elif step == "cache-lost":
            cache.clear()
        elif step == "serve":
            serve(clerk.sn, hall)
        elif step == "dropped-upload":
            assert clerk.upload() == b"OK\n"    # answered "OK" and not stored
        elif step == "poll":
            assert clerk.client.get("/quillo/getrequest", {"SN": clerk.sn}).content.startswith((b"OK", b"C:"))
        else:
            assert getattr(clerk, step.replace("-", "_"))().startswith((b"GET OPTION FROM", b"OK")), step


# While it is refused: its upload, and one more with nothing left to send (it took the "OK").
REFUSED_STEPS = ["dropped-upload", "dropped-upload", "serve"]


def moments(order):
    """The steps of the test with the cache lost before step i (None: never)."""
    return [None] + list(range(len(REFUSED_STEPS + ORDERS[order]) + 1))


@pytest.mark.parametrize("order, lost_at", [(order, at) for order in ORDERS for at in moments(order)],
                         ids=lambda value: str(value))
@pytest.mark.parametrize("refused, serve", ROADS)
def test_punches_answered_ok_while_refused_are_stored_once_served(client, employee, refused, serve, order,
                                                                  lost_at):
    employee("1001")
    employee("1002")
    hall = Area.objects.create(area_name="Main entrance")
    clerk = Clerk(client, "WAITSN0001")
    refused(clerk, hall)
    clerk.punch("1002", 0)
    clerk.punch("1001", 1)
    steps = REFUSED_STEPS + ORDERS[order]
    if lost_at is not None:
        steps.insert(lost_at, "cache-lost")
    run(clerk, steps, serve, hall)
    # The terminal's next handshake and upload, as it goes on.
    run(clerk, ["handshake", "upload"])
    assert stored() == sorted(clerk.punches)
    assert untold(clerk.sn) is None
    # The stamp goes on from the newest punch: the next handshake does not ask again.
    assert told_stamps(clerk.handshake())["Stamp"] == str(encode(max(when for _, when in clerk.punches)))


# The terminal's requests once it is served, where another client handshakes with its serial
# or a reply is lost on the way; each ends as a terminal that goes on as usual.
MISHAPS = {
    "other-client-first": ["other-handshake", "punch", "upload", "handshake", "upload"],
    "other-client-between": ["punch", "upload", "other-handshake", "punch", "upload", "handshake", "upload"],
    "handshake-reply-lost": ["lost-handshake", "punch", "upload", "handshake", "upload"],
    "both-handshakes-lost": ["lost-handshake", "punch", "upload", "other-handshake", "punch", "upload",
                             "handshake", "upload"],
    "upload-reply-lost": ["punch", "lost-upload", "upload", "punch", "upload", "handshake", "upload"],
    "upload-reply-lost-after-handshake": ["handshake", "punch", "lost-upload", "upload", "handshake", "upload"],
}


@pytest.mark.parametrize("mishap", MISHAPS)
def test_a_handshake_by_another_client_or_a_lost_reply_does_not_end_the_hold(client, employee, mishap):
    employee("1001")
    employee("1002")
    clerk = Clerk(client, "MISHAP0001")
    registered_and_waiting(clerk, None)
    clerk.punch("1002", 0)
    clerk.punch("1001", 1)
    run(clerk, ["dropped-upload"])
    place(clerk.sn, Area.objects.create(area_name="Main entrance"))
    run(clerk, MISHAPS[mishap] + ["handshake", "upload"])
    assert stored() == sorted(clerk.punches)
    assert untold(clerk.sn) is None


def restored(clerk, kept):
    """A restore of a backup that held the first ``kept`` punches, as the restore leaves the
    database: the later punches gone, the row's stamps those of the backup, the row untold (0),
    the cache emptied."""
    backup = sorted(clerk.punches)[:kept]
    for pin, when in sorted(clerk.punches)[kept:]:
        Transaction.objects.filter(emp_code=pin, punch_time=when).delete()
    Terminal.objects.filter(sn=clerk.sn).update(log_stamp=str(encode(max(when for _, when in backup))),
                                                stamps_untold=0)
    cache.clear()


# The terminal's requests after the restore.
AFTER_RESTORE = {
    "upload-first": ["punch", "upload", "handshake", "upload", "handshake", "upload"],
    "upload-reply-lost": ["punch", "lost-upload", "upload", "handshake", "upload", "handshake", "upload"],
    "handshake-first": ["handshake", "punch", "upload", "handshake", "upload"],
    "poll-first": ["poll", "punch", "upload", "handshake", "upload", "handshake", "upload"],
}


@pytest.mark.parametrize("after", AFTER_RESTORE)
def test_after_a_restore_every_punch_answered_ok_is_stored_once(client, device, employee, after):
    employee("1002")
    clerk = Clerk(client, device(sn="RESTORE001").sn)
    for minute in range(5):
        clerk.punch("1002", minute)
        assert clerk.upload() == b"OK:1\n"
    restored(clerk, kept=2)
    run(clerk, AFTER_RESTORE[after])
    assert stored() == sorted(clerk.punches)
    assert untold(clerk.sn) is None


@pytest.mark.parametrize("order", ORDERS)
def test_a_terminal_deleted_after_a_drop_and_registered_anew_sends_it_again(client, employee, order):
    """Registered anew, it sends nothing while it waits; once served it is told its (empty)
    stamps before they move, whichever request comes first."""
    employee("1001")
    employee("1002")
    clerk = Clerk(client, "ANEW000001")
    dropped_then_deleted(clerk, Area.objects.create(area_name="Main entrance"))
    run(clerk, ["serve"] + ORDERS[order] + ["handshake", "upload"], place, Area.objects.get(area_name="Main entrance"))
    assert stored() == sorted(clerk.punches)
    assert untold(clerk.sn) is None


def test_a_served_terminal_keeps_its_stamps_moving(client, device, employee):
    employee("1001")
    dev = device(sn="MOVING0001", log_stamp="100")
    clerk = Clerk(client, dev.sn)
    clerk.stamp = 100
    clerk.punch("1001", 0)
    assert clerk.upload() == b"OK:1\n"
    assert told_stamps(clerk.handshake())["Stamp"] == str(encode(T))


def attlog(*minutes):
    return "".join("1001\t%s\t0\t1\t0\t0\t0\n" % (T + datetime.timedelta(minutes=m)) for m in minutes).encode()


def test_the_row_records_a_dropped_upload_once_and_its_newest_punch(client, employee, default_area):
    """Registered by its first handshake to wait in "Unassigned", a terminal was told nothing:
    it starts untold (0); each dropped upload raises the row's threshold to its newest punch,
    and never lowers it."""
    employee("1001")
    sn = "THRESH0001"
    assert handshake(client, sn) == b"Not Authorized"
    assert untold(sn) == 0

    def drop(body, **query):
        url = "/quillo/cdata?" + urlencode(dict(query, SN=sn))
        assert client.post(url, data=body, content_type="text/plain").content == b"OK\n"
        return untold(sn)

    assert drop(b"USER PIN=1001\tName=Ana\n", table="OPERLOG") == 0
    assert drop(attlog(5, 3), table="ATTLOG") == encode(T + datetime.timedelta(minutes=5))
    assert drop(attlog(1), table="ATTLOG") == encode(T + datetime.timedelta(minutes=5))
    assert drop(b"no punch\n", table="ATTLOG") == encode(T + datetime.timedelta(minutes=5))
    # A serial without a row holds nothing.
    assert client.post("/quillo/cdata?SN=NOROW00001&table=ATTLOG", data=attlog(1),
                       content_type="text/plain").content == b"OK\n"
    assert not Terminal.objects.filter(sn="NOROW00001").exists()


def test_a_terminal_added_by_hand_starts_untold(admin_client, area):
    from django.forms.models import model_to_dict

    data = {name: "" if value is None else value for name, value in model_to_dict(Terminal()).items()}
    data.update(sn="HAND000001", area=area.pk)
    assert admin_client.post("/admin/quillo/terminal/add/", data).status_code == 302
    assert untold("HAND000001") == 0
    # A later save of the page leaves the row as its own UPDATEs left it.
    Terminal.objects.filter(sn="HAND000001").update(stamps_untold=7)
    row = Terminal.objects.get(sn="HAND000001")
    data.update(alias="Hall")
    assert admin_client.post("/admin/quillo/terminal/%d/change/" % row.pk, data).status_code == 302
    assert (Terminal.objects.get(sn="HAND000001").alias, untold("HAND000001")) == ("Hall", 7)


def test_a_record_read_before_the_row_recorded_a_drop_does_not_undo_it(client, employee, device, default_area):
    """The operator's page reads the terminal, an upload is dropped meanwhile, then the page
    saves: the row still says that the stamps are untold."""
    employee("1001")
    dev = device(sn="RACING0001", area=default_area)
    read_by_the_page = Terminal.objects.get(pk=dev.pk)
    assert client.post("/quillo/cdata?SN=RACING0001&table=ATTLOG", data=attlog(0),
                       content_type="text/plain").content == b"OK\n"
    read_by_the_page.alias = "Hall"
    read_by_the_page.save()
    assert untold(dev.sn) == encode(T)


def photo_body(when):
    return b"PIN=" + when.strftime("%Y%m%d%H%M%S").encode() + b"-1001.jpg\nSN=x\0\xff\xd8\xff\xe0photo\xff\xd9"


# Every stamp the terminal is told: what a refused upload of each kind was answered, and what
# the first served handshake says after an upload that came first.
UPLOADS = [
    ({"table": "ATTLOG"}, attlog(0), attlog(60), "Stamp"),
    ({"table": "OPERLOG", "OpStamp": "500"}, b"USER PIN=1001\tName=Ana\tPri=0\tPasswd=\tCard=\tGrp=1\n",
     b"USER PIN=1001\tName=Ann\tPri=0\tPasswd=\tCard=\tGrp=1\n", "OpStamp"),
    ({"table": "ATTPHOTO"}, photo_body(T), photo_body(T + datetime.timedelta(hours=1)), "PhotoStamp"),
    ({"table": "rtlog"}, b"time=2024-05-06 08:00:00\tpin=1001\tcardno=0\teventaddr=1\tevent=0\r\n",
     b"time=2024-05-06 09:00:00\tpin=1001\tcardno=0\teventaddr=1\tevent=0\r\n", "Stamp"),
]


@pytest.mark.parametrize("query, dropped, first, line", UPLOADS, ids=["Stamp", "OpStamp", "PhotoStamp", "rtlog"])
def test_no_stamp_moves_until_an_attendance_upload_shows_the_terminal_was_told(client, employee, query, dropped,
                                                                               first, line):
    employee("1001")
    sn = "STAMPS0001"
    clerk = Clerk(client, sn)
    assert clerk.handshake() == b"Not Authorized"

    def upload(body):
        return client.post("/quillo/cdata?" + urlencode(dict(query, SN=sn)), data=body,
                           content_type="text/plain").content

    assert upload(dropped) == b"OK\n"
    place(sn, Area.objects.create(area_name="Main entrance"))
    assert upload(first).startswith(b"OK")
    assert upload(first).startswith(b"OK")
    assert told_stamps(clerk.handshake()) == {"Stamp": "0", "OpStamp": "0", "PhotoStamp": "0"}
    # The terminal's punches sent again from the stamp it was told show it; then every
    # stamp moves as usual.
    clerk.punch("1001", 30)
    run(clerk, ["upload", "handshake", "upload"])
    assert untold(sn) is None
    assert upload(first).startswith(b"OK")
    assert told_stamps(clerk.handshake())[line] != "0"


def test_an_upload_whose_drop_cannot_be_recorded_is_answered_error_and_sent_again(client, employee, monkeypatch):
    from mysite.quillo import tallydesk

    real = tallydesk.customSql

    def refusing(sql, params=None):
        if "stamps_untold" in sql:
            raise ConnectionError("the database does not answer")
        return real(sql, params)

    employee("1001")
    clerk = Clerk(client, "NOHOLD0001")
    assert clerk.handshake() == b"Not Authorized"
    clerk.punch("1001", 0)
    monkeypatch.setattr(tallydesk, "customSql", refusing)
    assert clerk.upload() == b"ERROR\n"
    monkeypatch.undo()
    assert clerk.upload() == b"OK\n"
    place(clerk.sn, Area.objects.create(area_name="Main entrance"))
    clerk.punch("1001", 5)
    run(clerk, ["upload", "handshake", "upload"])
    assert stored() == sorted(clerk.punches)
