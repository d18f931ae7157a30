"""The attendance upload, the bulk road: one POST of 10,000 ATTLOG lines through the upload
view (10% with PINs the server does not know, a few malformed), beside the same rows
inserted through the plain database driver in the same run:

- one INSERT per statement in autocommit, the floor of the store's one-insert-per-line rule;
- executemany in one transaction, the absolute floor.

Runs on the configured database (SQLite in WAL mode by default; PostgreSQL with
DB_ENGINE=postgres DB_NAME=... DB_USER=... DB_HOST=...). Under bench/run.py (workloads()),
or alone, which also prints rows per second:

    PYTHONPATH=host python bench/bench_upload.py
"""
import datetime
import itertools
import sys

import setup_support
from timing import best_of

LINES = 10_000
KNOWN_PINS = 1000
SERIAL = "BENCHATT0001"
START = datetime.datetime(2030, 1, 1)

_rounds = itertools.count(1)
_state = {}


def _setup():
    global _rounds
    if _state:
        return _state
    # Alone, the bench runs with the development settings (in-process cache, no secret).
    setup_support.ensure_django(QUILLO_TESTING="1")
    _state.update(setup_support.upload_bench(SERIAL, "Bench", ["9%05d" % i for i in range(KNOWN_PINS)],
                                             product_type=9))
    # Rounds of earlier runs stay in the database; continue after their days.
    _rounds = itertools.count(setup_support.first_free_round(SERIAL, START))
    return _state


def _day(round_no):
    # Every round uploads another day, so no round meets the rows of an earlier one.
    return START + datetime.timedelta(days=round_no)


def _body(round_no):
    day = _day(round_no)
    lines = []
    for i in range(LINES):
        t = (day + datetime.timedelta(seconds=i)).strftime("%Y-%m-%d %H:%M:%S")
        if i % 1000 == 999:
            lines.append("9%05d\t%s" % (i % KNOWN_PINS, t[:16]))          # malformed: no seconds
        elif i % 10 == 3:
            lines.append("7%05d\t%s\t0\t1\t0\t0\t0" % (i, t))              # unknown PIN
        else:
            lines.append("9%05d\t%s\t0\t1\t0\t0\t0" % (i % KNOWN_PINS, t))
    return ("\n".join(lines) + "\n").encode("utf-8")


def upload_once():
    s = _setup()
    body = _body(next(_rounds))
    request = s["factory"].post("/quillo/cdata?SN=%s&table=ATTLOG" % SERIAL, data=body, content_type="text/plain")
    response = s["tallydesk"].cdata(request)
    assert response.content == b"OK:%d\n" % LINES, response.content


def _rows(round_no):
    """The rows the upload of a round stores, as plain parameter tuples."""
    s = _setup()
    d = s["device"]
    now = datetime.datetime.now()
    day = _day(round_no)
    rows = []
    for i in range(LINES):
        if i % 1000 == 999 or i % 10 == 3:
            continue
        pin = "9%05d" % (i % KNOWN_PINS)
        rows.append((pin, day + datetime.timedelta(seconds=i), "0", 1, "0", d.sn, d.alias, "Bench", "", now,
                     9, 1, s["emp_ids"][pin], d.pk))
    return rows


_COLUMNS = ("emp_code, punch_time, punch_state, verify_type, work_code, terminal_sn, terminal_alias, area_alias, "
            "crc, upload_time, purpose, source, emp_id, terminal_id")


def _insert_sql():
    s = _setup()
    mark = "?" if s["connection"].vendor == "sqlite" else "%s"
    return "INSERT INTO quillo_transaction (%s) VALUES (%s)" % (_COLUMNS, ",".join([mark] * 14))


def _raw_connection():
    s = _setup()
    s["connection"].ensure_connection()
    return s["connection"].connection


def insert_per_statement():
    rows = _rows(next(_rounds))
    sql = _insert_sql()
    raw = _raw_connection()
    cur = raw.cursor()
    for row in rows:  # Django keeps the connection in autocommit: one transaction per row
        cur.execute(sql, row)
    cur.close()


def insert_per_statement_with_lookups():
    """The per-row floor plus what the protocol adds before the rows: one look-up of the
    person per distinct PIN of the upload (known and unknown ones), through the driver."""
    round_no = next(_rounds)
    rows = _rows(round_no)
    sql = _insert_sql()
    raw = _raw_connection()
    s = _setup()
    mark = "?" if s["connection"].vendor == "sqlite" else "%s"
    lookup = "SELECT * FROM personnel_employee WHERE emp_code=%s ORDER BY id LIMIT 1" % mark
    pins = []
    for i in range(LINES):
        if i % 1000 == 999:
            continue
        pins.append("7%05d" % i if i % 10 == 3 else "9%05d" % (i % KNOWN_PINS))
    cur = raw.cursor()
    for pin in dict.fromkeys(pins):
        cur.execute(lookup, (pin,))
        cur.fetchall()
    for row in rows:
        cur.execute(sql, row)
    cur.close()


def insert_executemany():
    rows = _rows(next(_rounds))
    sql = _insert_sql()
    s = _setup()
    from django.db import transaction

    with transaction.atomic():
        cur = s["connection"].connection.cursor()
        cur.executemany(sql, rows)
        cur.close()


def upload_in_one_transaction():
    """The same upload inside one transaction: a savepoint per line, one commit."""
    from django.db import transaction

    with transaction.atomic():
        upload_once()


def workloads():
    _setup()
    engine = _setup()["connection"].vendor
    name = "cdata ATTLOG %d lines (%s)" % (LINES, engine)
    return [
        (name, upload_once, "driver INSERT per row, autocommit", insert_per_statement),
        (name, upload_once, "driver INSERT per row + PIN look-ups", insert_per_statement_with_lookups),
        (name, upload_once, "driver executemany, one transaction", insert_executemany),
        (name + ", one transaction", upload_in_one_transaction, "the upload in autocommit", upload_once),
    ]


def main():
    _setup()
    stored = sum(1 for i in range(LINES) if not (i % 1000 == 999 or i % 10 == 3))

    t_view = best_of(upload_once, repeat=3)
    t_row = best_of(insert_per_statement, repeat=3)
    t_many = best_of(insert_executemany, repeat=3)
    engine = _state["connection"].vendor
    print("database: %s; %d lines per upload, %d rows stored, %d unknown PINs and %d malformed lines logged"
          % (engine, LINES, stored, LINES // 10, LINES // 1000))
    for label, t in (("cdata view", t_view), ("INSERT per row, autocommit", t_row), ("executemany", t_many)):
        print("%-30s %9.3f s %10.0f rows/s" % (label, t, stored / t))
    print("ratio view / per-row floor: %.2f; view / executemany: %.2f" % (t_view / t_row, t_view / t_many))
    return 0


if __name__ == "__main__":
    sys.exit(main())
