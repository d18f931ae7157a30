"""The real-time event upload of access panels: one POST of 10,000 rtlog event lines (CR LF
ends) through the upload view (10% with PINs the server does not know, 1% of PIN "0"
giving unregistered punches), beside the same rows inserted through the plain database
driver in the same run, one INSERT per statement in autocommit (the floor of the event
store's one-insert-per-line rule).

Runs on the configured database (SQLite by default; PostgreSQL with DB_ENGINE=postgres
DB_NAME=... DB_USER=... DB_HOST=...). Under bench/run.py (workloads()), or alone, which
also prints rows per second:

    PYTHONPATH=host python bench/bench_realtime.py
"""
import datetime
import itertools
import sys

import setup_support
from timing import best_of

LINES = 10_000
KNOWN_PINS = 1000
SERIAL = "BENCHRT00001"
START = datetime.datetime(2031, 1, 1)

_rounds = itertools.count(1)
_state = {}


def _setup():
    global _rounds
    if _state:
        return _state
    setup_support.ensure_django(QUILLO_TESTING="1", QUILLO_VAR_DIR=setup_support.BUILD_VAR_DIR)
    _state.update(setup_support.upload_bench(SERIAL, "Bench panels", ["8%05d" % i for i in range(KNOWN_PINS)],
                                             product_type=5))
    # Rounds of earlier runs stay in the database; continue after their days.
    _rounds = itertools.count(setup_support.first_free_round(SERIAL, START))
    return _state


def _day(round_no):
    # Every round uploads another day, so no round meets the rows of an earlier one.
    return START + datetime.timedelta(days=round_no)


def _pin(i):
    if i % 100 == 7:
        return "0"                      # no person: an unregistered punch
    if i % 10 == 3:
        return "7%05d" % i              # unknown PIN: nothing stored
    return "8%05d" % (i % KNOWN_PINS)


def _body(round_no):
    day = _day(round_no)
    lines = []
    for i in range(LINES):
        t = (day + datetime.timedelta(seconds=i)).strftime("%Y-%m-%d %H:%M:%S")
        lines.append("time=%s\tpin=%s\tcardno=0\teventaddr=1\tevent=0\tinoutstatus=%d\tverifytype=1\tindex=%d"
                     % (t, _pin(i), i % 2, i))
    return ("\r\n".join(lines) + "\r\n").encode("utf-8")


def upload_once():
    s = _setup()
    body = _body(next(_rounds))
    request = s["factory"].post("/quillo/cdata?SN=%s&table=rtlog" % SERIAL, data=body, content_type="text/plain")
    response = s["tallydesk"].cdata(request)
    assert response.content == b"OK", response.content


_COLUMNS = ("emp_code, punch_time, punch_state, verify_type, terminal_sn, terminal_alias, area_alias, work_code, "
            "crc, upload_time, purpose, emp_id, terminal_id, source, company_id")


def _rows(round_no):
    """(table, parameters) of every row the upload of a round stores, in line order."""
    s = _setup()
    d = s["device"]
    now = datetime.datetime.now()
    day = _day(round_no)
    rows = []
    for i in range(LINES):
        pin = _pin(i)
        if pin.startswith("7"):
            continue
        known = pin != "0"
        rows.append(("quillo_transaction" if known else "quillo_unregister",
                     (pin if known else "", day + datetime.timedelta(seconds=i), str(i % 2), 1, d.sn, d.alias,
                      "Bench panels", "0", "", now, 9, s["emp_ids"][pin] if known else None, d.pk, 1, None)))
    return rows


def insert_per_statement():
    s = _setup()
    rows = _rows(next(_rounds))
    mark = "?" if s["connection"].vendor == "sqlite" else "%s"
    sql = {table: "INSERT INTO %s (%s) VALUES (%s)" % (table, _COLUMNS, ",".join([mark] * 15))
           for table in ("quillo_transaction", "quillo_unregister")}
    s["connection"].ensure_connection()
    cur = s["connection"].connection.cursor()
    for table, row in rows:  # Django keeps the connection in autocommit: one transaction per row
        cur.execute(sql[table], row)
    cur.close()


def workloads():
    engine = _setup()["connection"].vendor
    return [("cdata rtlog %d lines (%s)" % (LINES, engine), upload_once,
             "driver INSERT per row, autocommit", insert_per_statement)]


def main():
    _setup()
    stored = len(_rows(0))
    t_view = best_of(upload_once, repeat=3)
    t_row = best_of(insert_per_statement, repeat=3)
    print("database: %s; %d event lines per upload, %d rows stored"
          % (_state["connection"].vendor, LINES, stored))
    for label, t in (("cdata rtlog view", t_view), ("INSERT per row, autocommit", t_row)):
        print("%-30s %9.3f s %10.0f rows/s" % (label, t, stored / t))
    print("ratio view / per-row floor: %.2f" % (t_view / t_row))
    return 0


if __name__ == "__main__":
    sys.exit(main())
