"""Plain helpers of the module tests (the fixtures are in conftest.py): requests as a
terminal sends them, the cache keys of a device record, reading back what a request left
behind as the next request sees it, and work run by many threads at once."""
import datetime
import os
import threading
from urllib.parse import urlencode

from django.db import connection

from mysite.quillo import cache_key, tallydesk

# The commit time of command rows the tests queue.
T0 = datetime.datetime(2024, 1, 2, 3, 4, 5)

UPLOAD_URL = "/quillo/cdata"


def _qs(query):
    return "?" + urlencode(query) if query else ""


def post(client, body, **query):
    """POST a plain-text body to the upload view."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    return client.post(UPLOAD_URL + _qs(query), data=body, content_type="text/plain")


def get(client, **query):
    """GET the upload view."""
    return client.get(UPLOAD_URL + _qs(query))


def la_key(sn):
    return cache_key.TERMINAL_CACHE_LAST_ACTIVITY % sn


def prev_key(sn):
    return cache_key.TERMINAL_CACHE_PREVIOUS % sn


def record_key(sn):
    return cache_key.TERMINAL_CACHE % sn


def run_gate(request):
    """Runs the gate on a request with a fresh host response; returns (record, response)."""
    response = tallydesk.head_response()
    return tallydesk.checkDevice(request, response), response


def current(d):
    """The device record as the next request sees it: the gate looks the record up with
    getDevice, which returns the cached record; the device save keeps its changes there and
    writes them to the database only within its interval."""
    from mysite.quillo.utils import getDevice

    return getDevice(d.sn)


def cmd(id):
    """The stored command row."""
    from mysite.quillo.models import TerminalCommand

    return TerminalCommand.objects.get(id=id)


def rows_of(dev):
    """The command texts queued for a device, in queue order."""
    from mysite.quillo.models import TerminalCommand

    return list(TerminalCommand.objects.filter(terminal_id=dev.pk).order_by("id")
                .values_list("content", flat=True))


def log_files(settings):
    """Name -> text of every device log file written so far."""
    folder = settings.QUILLO_LOG_DIR
    if not os.path.isdir(folder):
        return {}
    out = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), encoding="utf-8", newline="") as fh:
            out[name] = fh.read()
    return out


def meeting_point(parties, seconds=2.0):
    """A call that waits until `parties` threads have made it, or until `seconds` have
    passed (on SQLite the first thread's write lock keeps the others out); after that every
    call goes straight on, so a thread that runs its work again does not wait again."""
    barrier = threading.Barrier(parties)

    def meet():
        try:
            barrier.wait(timeout=seconds)
        except threading.BrokenBarrierError:
            pass

    return meet


def at_once(count, work):
    """work(i) for i in range(count), each on a thread of its own with its own database
    connection, all started together; their results in that order."""
    results = [None] * count

    def run(i):
        try:
            results[i] = work(i)
        finally:
            connection.close()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    return results
