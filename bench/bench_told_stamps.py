"""What a terminal row's record of its told stamps costs a served upload: 100 attendance uploads
of 10 new punches each through the upload view, by a terminal whose row is told (its stamps
move as ever) and by one whose row is untold (each upload's punches are read for the proof,
which new punches never give: nothing moves, nothing is written), beside the same rows
inserted through the plain database driver, one INSERT per row in autocommit, the floor of
the upload, which is the same whatever the server's code. The ratio of a workload to today's
upload is that of the same run of this workload on today's build.

Runs under bench/run.py (workloads()), or alone:

    PYTHONPATH=host python bench/bench_told_stamps.py
"""
import datetime
import itertools
import sys

import setup_support

UPLOADS = 100
LINES = 10
PINS = 50
START = datetime.datetime(2031, 1, 1)
SERIALS = {"told": "BENCHTOLD001", "untold": "BENCHUNTOLD1"}

_rounds = {}
_state = {}


def _setup():
    if _state:
        return _state
    setup_support.ensure_django(QUILLO_TESTING="1")
    from mysite.quillo.models import Terminal

    pins = ["8%05d" % i for i in range(PINS)]
    for kind, serial in SERIALS.items():
        _state.update(setup_support.upload_bench(serial, "Bench told", pins, product_type=9))
        # Rounds of earlier runs stay in the database; continue after their days.
        _rounds[kind] = itertools.count(setup_support.first_free_round(serial, START))
    # Untold since long before any punch of the bench: no upload of new punches shows it told.
    Terminal.objects.filter(sn=SERIALS["told"]).update(stamps_untold=None)
    Terminal.objects.filter(sn=SERIALS["untold"]).update(stamps_untold=1)
    _state["devices"] = {kind: Terminal.objects.get(sn=sn) for kind, sn in SERIALS.items()}
    return _state


def _punches(round_no):
    """(upload, line) -> (PIN, time) of a round: another day per round, a minute per upload."""
    day = START + datetime.timedelta(days=round_no)
    return [[("8%05d" % ((u * LINES + i) % PINS), day + datetime.timedelta(minutes=u, seconds=i))
             for i in range(LINES)] for u in range(UPLOADS)]


def uploads(kind):
    def run():
        s = _setup()
        sn = SERIALS[kind]
        for upload in _punches(next(_rounds[kind])):
            body = "".join("%s\t%s\t0\t1\t0\t0\t0\n" % (pin, when.strftime("%Y-%m-%d %H:%M:%S"))
                           for pin, when in upload).encode()
            request = s["factory"].post("/quillo/cdata?SN=%s&table=ATTLOG" % sn, data=body, content_type="text/plain")
            response = s["tallydesk"].cdata(request)
            assert response.content == b"OK:%d\n" % LINES, response.content
    return run


def inserts(kind):
    """The rows of a round of `kind`'s uploads, one driver INSERT each, in autocommit."""
    def run():
        s = _setup()
        d = s["devices"][kind]
        connection = s["connection"]
        mark = "?" if connection.vendor == "sqlite" else "%s"
        sql = ("INSERT INTO quillo_transaction (emp_code, punch_time, punch_state, verify_type, work_code, "
               "terminal_sn, terminal_alias, area_alias, crc, upload_time, purpose, source, emp_id, terminal_id) "
               "VALUES (%s)" % ",".join([mark] * 14))
        connection.ensure_connection()
        cur = connection.connection.cursor()
        now = datetime.datetime.now()
        for upload in _punches(next(_rounds[kind])):
            for pin, when in upload:
                cur.execute(sql, (pin, when, "0", 1, "0", d.sn, d.alias, "Bench told", "", now, 9, 1,
                                  s["emp_ids"][pin], d.pk))
        cur.close()
    return run


def workloads():
    engine = _setup()["connection"].vendor
    ref = "driver INSERT per row, autocommit"
    return [
        ("cdata %dx ATTLOG %d lines, told row (%s)" % (UPLOADS, LINES, engine), uploads("told"), ref, inserts("told")),
        ("cdata %dx ATTLOG %d lines, untold row (%s)" % (UPLOADS, LINES, engine), uploads("untold"), ref,
         inserts("untold")),
    ]


def main():
    setup_support.print_timings(workloads(), 52, 36)
    return 0


if __name__ == "__main__":
    sys.exit(main())
