"""Command channel: polls and result posts, each beside a reference in the same process.

- a poll with nothing queued, beside a bare Django view answering "OK";
- a poll handing out 100 commands with placeholders (templates from the host's cache,
  clock syncs, re-checks), beside the same bare view;
- a result post of 100 records, beside 100 raw single-row updates of the same rows;
- the result parser on one record of about 1 MB of distinct keys, beside the interpreter's
  own split of the same text into a dict (both linear in the body).

The views are called with requests from Django's RequestFactory, so both sides of each
pair skip the same middleware. Runs under bench/run.py (workloads()) or alone:

    PYTHONPATH=host python bench/bench_channel.py

Under bench/run.py the settings need DJANGO_SECRET_KEY (any value) in the environment.
"""
import sys

import setup_support

COMMANDS = 100


def _terminal(sn, **fields):
    """A stored terminal in an operator's area (the gate admits it), with an empty queue."""
    from django.core.cache import cache

    from mysite.personnel.models import Area
    from mysite.quillo.models import Terminal, TerminalCommand

    area, _ = Area.objects.get_or_create(area_name="Bench", defaults={"area_code": "BENCH"})
    Terminal.objects.filter(sn=sn).delete()
    cache.clear()
    device = Terminal.objects.create(sn=sn, alias=sn, state=1, area=area, **fields)
    TerminalCommand.objects.filter(terminal=device).delete()
    return device


def workloads():
    from django.conf import settings
    from django.core.cache import cache
    from django.core.management import call_command
    from django.db import connection
    from django.http import HttpResponse
    from django.test import RequestFactory
    from django.views.decorators.csrf import csrf_exempt

    from mysite.quillo import tallydesk
    from mysite.quillo.comm import const
    from mysite.quillo.models import TerminalCommand

    call_command("migrate", verbosity=0)
    const.MAX_CMD_BATCH_SIZE = COMMANDS
    const.MAX_CMD_DATA_SIZE = 10 * 1024 * 1024
    rf = RequestFactory()

    @csrf_exempt
    def bare(request):
        return HttpResponse("OK", content_type="text/plain")

    idle = _terminal("BENCH-IDLE", product_type=9)
    idle_request = rf.get("/quillo/getrequest", {"SN": idle.sn})
    assert tallydesk.getreq(idle_request).content == b"OK"

    busy = _terminal("BENCH-BUSY", product_type=9, terminal_tz=8)
    template = "T" * 1024
    texts = []
    for i in range(COMMANDS):
        kind = i % 4
        if kind == 0:
            cache.set("%s_TMP_%d_%d" % (settings.UNIT, i, 1), template, timeout=None)
            texts.append("DATA UPDATE BIODATA Pin=%d\tNo=1\tSize=nq_bio_size\tTmp=nq_bio_data_%010d_01" % (i, i))
        elif kind == 1:
            texts.append("SET OPTIONS DateTime=%s,MachineTZ=%s")
        elif kind == 2:
            texts.append("CHECK ALL")
        else:
            texts.append("DATA UPDATE USERINFO PIN=%d\tName=Person %d\tPri=0" % (i, i))
    ids = [TerminalCommand.objects.create(terminal=busy, content=t).id for t in texts]
    busy_request = rf.get("/quillo/getrequest", {"SN": busy.sn})
    reply = tallydesk.getreq(busy_request).content
    assert reply.count(b"\nC:") == COMMANDS - 1, reply[:200]

    poster = _terminal("BENCH-POST", product_type=9)
    post_ids = [TerminalCommand.objects.create(terminal=poster, content="DATA %d" % i).id
                for i in range(COMMANDS)]
    body = "".join("ID=%d&Return=%d&CMD=DATA\n" % (id, 0 if n % 10 else -1001)
                   for n, id in enumerate(post_ids)).encode()

    def result_post():
        request = rf.post("/quillo/devicecmd?SN=%s" % poster.sn, data=body, content_type="text/plain")
        assert tallydesk.devpost(request).content == b"OK"

    table = TerminalCommand._meta.db_table

    def raw_updates():
        with connection.cursor() as cursor:
            for n, id in enumerate(post_ids):
                cursor.execute("update %s set return_time=%%s,return_value=%%s where id=%%s" % table,
                               ["2024-01-02 03:04:05", 0 if n % 10 else -1001, id])

    result_post()

    wide = "&".join("key%d=%d" % (i, i) for i in range(80000)) + "&ID=1&Return=0&CMD=DATA"

    def interpreter_split():
        return dict(field.split("=", 1) for field in wide.split("&"))

    assert len(tallydesk.parsePosts(wide)[0]) == len(interpreter_split())
    return [
        ("getreq, nothing queued", lambda: tallydesk.getreq(idle_request),
         "bare Django view answering OK", lambda: bare(idle_request), 200),
        ("getreq, %d commands with placeholders" % COMMANDS, lambda: tallydesk.getreq(busy_request),
         "bare Django view answering OK", lambda: bare(busy_request), 20),
        ("devpost, %d result records" % COMMANDS, result_post,
         "%d raw single-row updates" % COMMANDS, raw_updates, 5),
        ("parsePosts, 1 MB record of distinct keys", lambda: tallydesk.parsePosts(wide),
         "split into a dict by the interpreter", interpreter_split, 3),
    ]


def main():
    setup_support.print_timings(workloads(), 44, 34)
    return 0


if __name__ == "__main__":
    # A bench run needs no real secret key; give it one of its own.
    setup_support.setup_django_alone(DJANGO_SECRET_KEY="bench-only-key")
    sys.exit(main())
