"""Two server instances on separate ports sharing one PostgreSQL database and one Redis
(cache and task broker), with a real Celery worker: terminals spread over both instances
upload, re-post through the other one and poll either; a command queued through one
instance is handed out by the other; the count check posted to one runs in the worker and
its follow-up command reaches the terminal through the other. Nothing is lost or stored
twice. Skipped without a local PostgreSQL server or redis-server."""
import datetime
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path
from urllib.parse import urlencode

import pytest

pytest.importorskip("uvicorn")
psycopg = pytest.importorskip("psycopg")

from server_harness import PG, free_port, redis_command  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
TERMINALS = ["TWO%04d" % i for i in range(1, 7)]
PERSONS = 20
PER_BATCH = 200
BASE = datetime.datetime(2024, 6, 1, 8, 0, 0)


def pg_admin():
    try:
        return psycopg.connect(dbname="postgres", autocommit=True, connect_timeout=3, **PG)
    except psycopg.OperationalError:
        pytest.skip("no PostgreSQL server")


def http(port, method, target, body=b"", timeout=60):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n" % (method, target)
    if method == "POST":
        head += "Content-Length: %d\r\n" % len(body)
    head += "Connection: close\r\n\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(head.encode() + body)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    reply = b"".join(chunks)
    return reply.partition(b"\r\n\r\n")[2]


def batch(sn, index):
    lines = []
    for i in range(index * PER_BATCH, (index + 1) * PER_BATCH):
        pin = 1001 + i % PERSONS
        when = BASE + datetime.timedelta(minutes=i)
        lines.append("%d\t%s\t0\t1\t0\t0\t0" % (pin, when.strftime("%Y-%m-%d %H:%M:%S")))
    lines.append("0\t%s\t0\t1\t0\t0\t0" % (BASE + datetime.timedelta(seconds=index)).strftime("%Y-%m-%d %H:%M:%S"))
    return ("\n".join(lines) + "\n").encode()


SETUP = """
import django
django.setup()
from mysite.personnel.models import Area, Employee
from mysite.quillo.models import Terminal
area = Area.objects.create(area_name="Two hall", is_default=False)
for sn in %r:
    Terminal.objects.create(sn=sn, alias=sn, area=area, state=1, product_type=9)
for pin in range(1001, 1001 + %d):
    Employee.objects.create(emp_code=str(pin))
""" % (TERMINALS, PERSONS)

QUEUE = """
import sys, django
django.setup()
from mysite.core.orderloom import appendDevCmd
from mysite.quillo.models import Terminal
for sn in sys.argv[1:]:
    appendDevCmd(Terminal.objects.get(sn=sn),
                 "VERIFY SUM ATTLOG StartTime=2024-06-01 00:00:00\\tEndTime=2024-06-30 23:59:59")
"""


@pytest.fixture
def deployment(tmp_path):
    if not shutil.which("redis-server"):
        pytest.skip("no redis-server")
    admin = pg_admin()
    db_name = "quillo_two_%d" % os.getpid()
    admin.execute("DROP DATABASE IF EXISTS %s" % db_name)
    admin.execute("CREATE DATABASE %s" % db_name)
    procs, logs = [], []

    def start(cmd, name, env, cwd):
        log = open(tmp_path / ("%s.log" % name), "wb")
        logs.append(log)
        proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
        procs.append(proc)
        return proc

    import mysite

    redis_port = free_port()
    start(redis_command(redis_port), "redis", dict(os.environ), tmp_path)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("DB_", "CACHE_", "REDIS_", "CELERY_"))}
    env.update(
        DJANGO_SETTINGS_MODULE="mysite.settings", DJANGO_SECRET_KEY="two-instances-key",
        DJANGO_ALLOWED_HOSTS="*", DB_ENGINE="postgres", DB_NAME=db_name, DB_USER=PG["user"],
        DB_PASSWORD=PG["password"], DB_HOST=PG["host"], DB_PORT=str(PG["port"]),
        CACHE_BACKEND="redis", REDIS_URL="redis://127.0.0.1:%d/0" % redis_port,
        CELERY_BROKER_URL="redis://127.0.0.1:%d/1" % redis_port, CELERY_TASK_ALWAYS_EAGER="0",
        QUILLO_ACTIVE_CELERY="1", QUILLO_PYTHON=sys.executable, QUILLO_HOST="127.0.0.1", QUILLO_WORKERS="2",
        PYTHONPATH=str(Path(mysite.__file__).resolve().parent.parent),
    )
    env.pop("PYTEST_CURRENT_TEST", None)
    try:
        base = tmp_path / "shared"
        base.mkdir()
        run_env = dict(env, QUILLO_VAR_DIR=str(base))
        subprocess.run([sys.executable, "-m", "django", "migrate", "--noinput"], cwd=base, env=run_env,
                       check=True, timeout=180, stdout=subprocess.DEVNULL)
        subprocess.run([sys.executable, "-c", SETUP], cwd=base, env=run_env, check=True, timeout=60)
        ports = []
        for name in ("a", "b"):
            var = tmp_path / name
            var.mkdir()
            port = free_port()
            ports.append(port)
            start(["bash", str(ROOT / "scripts" / "run-server")], name,
                  dict(env, QUILLO_VAR_DIR=str(var), QUILLO_PORT=str(port)), var)
        start([sys.executable, "-m", "celery", "-A", "mysite.celery_app", "worker", "--pool", "solo",
               "--loglevel", "INFO"], "worker", run_env, base)
        deadline = time.monotonic() + 90
        for port in ports:
            while True:
                try:
                    if http(port, "GET", "/quillo/health", timeout=5) == b"OK":
                        break
                except OSError:
                    pass
                assert time.monotonic() < deadline, "an instance did not start"
                time.sleep(0.3)
        yield {"ports": ports, "db": db_name, "env": run_env, "base": base, "logs": tmp_path}
    finally:
        for proc in reversed(procs):
            try:
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait(timeout=20)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for log in logs:
            log.close()
        admin.execute("DROP DATABASE IF EXISTS %s WITH (FORCE)" % db_name)
        admin.close()


def query(deployment, sql, *params):
    with psycopg.connect(dbname=deployment["db"], **PG) as db:
        return db.execute(sql, params).fetchall()


def commands_of(reply):
    return [line.split(":", 2) for line in reply.decode().splitlines() if line.startswith("C:")]


def test_two_instances_share_one_database_one_cache_and_one_worker(deployment):
    a, b = deployment["ports"]
    # Uploads spread over both instances, each batch posted again through the other one.
    for n, sn in enumerate(TERMINALS):
        for index in range(3):
            first, second = (a, b) if (n + index) % 2 == 0 else (b, a)
            body = batch(sn, index)
            target = "/quillo/cdata?" + urlencode({"SN": sn, "table": "ATTLOG"})
            assert http(first, "POST", target, body) == b"OK:%d\n" % (PER_BATCH + 1)
            assert http(second, "POST", target, body) == b"OK:%d\n" % (PER_BATCH + 1)
    counts = dict(query(deployment, "select terminal_sn, count(*) from quillo_transaction group by 1"))
    assert counts == {sn: 3 * PER_BATCH for sn in TERMINALS}
    assert query(deployment, "select count(*), count(distinct (terminal_sn, emp_code, punch_time)) "
                             "from quillo_transaction") == [(18 * PER_BATCH, 18 * PER_BATCH)]
    assert query(deployment, "select count(*) from quillo_unregister") == [(18,)]

    # A count check queued for every terminal is handed out by either instance.
    subprocess.run([sys.executable, "-c", QUEUE, *TERMINALS], cwd=deployment["base"],
                   env=deployment["env"], check=True, timeout=60)
    handed = {}
    for n, sn in enumerate(TERMINALS):
        port = b if n % 2 == 0 else a
        handed[sn] = commands_of(http(port, "GET", "/quillo/getrequest?SN=" + sn))
        assert [c[2].split(" ")[0:2] for c in handed[sn]] == [["VERIFY", "SUM"]], handed[sn]
        # Until the terminal answers, the other instance hands out the same row.
        assert commands_of(http(a if port == b else b, "GET", "/quillo/getrequest?SN=" + sn)) == handed[sn]

    # The terminals answer through either instance; their count is higher than the
    # stored one for the first three, so the worker asks them to upload the period again.
    for n, sn in enumerate(TERMINALS):
        port = a if n % 2 == 0 else b
        count = 3 * PER_BATCH + (5 if n < 3 else 0)
        body = ("ID=%s&Return=0&CMD=VERIFY SUM&StartTime=2024-06-01 00:00:00"
                "&EndTime=2024-06-30 23:59:59&AttlogCount=%d\n" % (handed[sn][0][1], count)).encode()
        assert http(port, "POST", "/quillo/devicecmd?SN=" + sn, body) == b"OK"
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        proofs = query(deployment, "select t.sn, p.flag, p.server_count from quillo_transactionproofcmd p "
                                   "join quillo_terminal t on t.id = p.terminal_id order by t.sn")
        if len(proofs) == len(TERMINALS):
            break
        time.sleep(0.3)
    assert proofs == [(sn, -1 if n < 3 else 0, 3 * PER_BATCH) for n, sn in enumerate(TERMINALS)]
    worker_log = (deployment["logs"] / "worker.log").read_text()
    assert worker_log.count("transaction_correction_recheck") >= len(TERMINALS)
    for n, sn in enumerate(TERMINALS):
        reply = http(b if n % 2 == 0 else a, "GET", "/quillo/getrequest?SN=" + sn)
        if n < 3:
            # A re-collection: a query of the period, or (for a terminal without that
            # capability, as here) its stamp wound back and a restart.
            (command,) = commands_of(reply)
            assert command[2] == "REBOOT" or command[2].startswith("DATA QUERY ATTLOG"), reply
        else:
            assert reply == b"OK"
