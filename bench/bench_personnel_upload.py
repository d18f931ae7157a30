"""The personnel upload: one OPERLOG POST of 1,000 USER lines and 2,000 FP lines (two
fingerprints per person) through the upload view, beside the same rows written through the
plain database driver in the same run:

- one statement per row in autocommit (an UPDATE of the person, an UPDATE of each
  template), the floor of the intake's one-statement-per-line rule;
- executemany in one transaction, the absolute floor.

Every round changes each person's name and each template, so every line writes: the first
round inserts the template rows, the later ones update them, as terminals re-enrolling do.
Runs on the configured database (SQLite by default; PostgreSQL with DB_ENGINE=postgres
DB_NAME=... DB_USER=... DB_HOST=...). Under bench/run.py (workloads()), or alone:

    PYTHONPATH=host python bench/bench_personnel_upload.py
"""
import datetime
import itertools
import sys

import setup_support
from timing import best_of

PERSONS = 1000
FINGERS = (0, 6)
SERIAL = "BENCHUSR0001"
PIN = "8%05d"
TEMPLATE = 1200  # characters of one fingerprint template, about what terminals send

_rounds = itertools.count(1)
_state = {}


def _setup():
    if _state:
        return _state
    setup_support.ensure_django(QUILLO_TESTING="1", QUILLO_VAR_DIR=setup_support.BUILD_VAR_DIR)
    _state.update(setup_support.upload_bench(SERIAL, "Bench users", [PIN % i for i in range(PERSONS)],
                                             product_type=9, fp_alg_ver="10"))
    return _state


def _name(round_no, i):
    return "Bench %d-%d" % (round_no, i)


def _template(round_no, i, fid):
    head = "%d-%d-%d-" % (round_no, i, fid)
    return head + "Q" * (TEMPLATE - len(head))


def _body(round_no):
    users = ["USER PIN=%s\tName=%s\tPri=0\tPasswd=\tCard=\tGrp=1\tTZ=0000000000000000"
             % (PIN % i, _name(round_no, i)) for i in range(PERSONS)]
    fingers = ["FP PIN=%s\tFID=%d\tSize=%d\tValid=1\tTMP=%s" % (PIN % i, fid, TEMPLATE, _template(round_no, i, fid))
               for i in range(PERSONS) for fid in FINGERS]
    return ("\n".join(users + fingers) + "\n").encode("utf-8")


def upload_once():
    s = _setup()
    body = _body(next(_rounds))
    request = s["factory"].post("/quillo/cdata?SN=%s&table=OPERLOG" % SERIAL, data=body, content_type="text/plain")
    response = s["tallydesk"].cdata(request)
    assert response.content.startswith(b"OK:"), response.content


def _sql(text):
    s = _setup()
    return text.replace("%s", "?") if s["connection"].vendor == "sqlite" else text


_USER_SQL = "UPDATE personnel_employee SET first_name=%s,enroll_sn=%s,update_time=%s WHERE id=%s"
_TEMPLATE_SQL = ("UPDATE quillo_biodata SET bio_tmp=%s,sn=%s,update_time=%s,status=0 "
                 "WHERE employee_id=%s AND bio_no=%s AND major_ver=%s AND bio_type=1")


def _rows(round_no):
    s = _setup()
    now = datetime.datetime.now()
    users, templates = [], []
    for i in range(PERSONS):
        emp_id = s["emp_ids"][PIN % i]
        users.append((_name(round_no, i), SERIAL, now, emp_id))
        for fid in FINGERS:
            templates.append((_template(round_no, i, fid), SERIAL, now, emp_id, fid, "10"))
    return users, templates


def _cursor():
    s = _setup()
    s["connection"].ensure_connection()
    return s["connection"].connection.cursor()


def write_per_statement():
    users, templates = _rows(next(_rounds))
    cur = _cursor()
    user_sql, template_sql = _sql(_USER_SQL), _sql(_TEMPLATE_SQL)
    for row in users:  # Django keeps the connection in autocommit: one transaction per row
        cur.execute(user_sql, row)
    for row in templates:
        cur.execute(template_sql, row)
    cur.close()


def write_executemany():
    from django.db import transaction

    users, templates = _rows(next(_rounds))
    with transaction.atomic():
        cur = _cursor()
        cur.executemany(_sql(_USER_SQL), users)
        cur.executemany(_sql(_TEMPLATE_SQL), templates)
        cur.close()


def workloads():
    _setup()
    upload_once()  # the first round inserts the template rows; the timed ones update them
    engine = _state["connection"].vendor
    name = "cdata OPERLOG %d users x %d FP (%s)" % (PERSONS, len(FINGERS), engine)
    return [
        (name, upload_once, "driver UPDATE per row, autocommit", write_per_statement),
        (name, upload_once, "driver executemany, one transaction", write_executemany),
    ]


def main():
    _setup()
    upload_once()
    lines = PERSONS * (1 + len(FINGERS))
    t_view = best_of(upload_once, repeat=3)
    t_row = best_of(write_per_statement, repeat=3)
    t_many = best_of(write_executemany, repeat=3)
    print("database: %s; %d lines per upload (%d users, %d fingerprints)"
          % (_state["connection"].vendor, lines, PERSONS, PERSONS * len(FINGERS)))
    for label, t in (("cdata view", t_view), ("UPDATE per row, autocommit", t_row), ("executemany", t_many)):
        print("%-30s %9.3f s %10.0f lines/s" % (label, t, lines / t))
    print("ratio view / per-row floor: %.2f; view / executemany: %.2f" % (t_view / t_row, t_view / t_many))
    return 0


if __name__ == "__main__":
    sys.exit(main())
