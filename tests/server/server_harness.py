"""The real server that scripts/serve starts (scripts/run-server), on a free port of
127.0.0.1, with a data folder and database of its own, and the raw HTTP the tests speak to
it. On a run with DB_ENGINE=postgres the server gets a PostgreSQL database of its own
(dropped at the end), else an SQLite one."""
import datetime
import itertools
import os
import select
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PERSONS = 50
BASE = datetime.datetime(2024, 5, 6, 0, 0, 0)
PG = dict(host=os.environ.get("DB_HOST", "127.0.0.1"), port=int(os.environ.get("DB_PORT", "5432")),
          user=os.environ.get("DB_USER", "postgres"), password=os.environ.get("DB_PASSWORD", ""))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_env(var, **extra):
    """The environment of scripts/start (or another operator's script) for data folder
    ``var``: the test run's own database, cache and Django settings left out, one worker on
    a free port of 127.0.0.1 (never the operator's default, which a server of the machine
    may be serving on), the mysite package under test; ``extra`` adds to it."""
    import mysite

    env = {k: v for k, v in os.environ.items() if not k.startswith(("DB_", "CACHE_", "REDIS_", "DJANGO_"))}
    env.update(QUILLO_VAR_DIR=str(var), QUILLO_PYTHON=sys.executable, QUILLO_HOST="127.0.0.1",
               QUILLO_PORT=str(free_port()), QUILLO_WORKERS="1",
               PYTHONPATH=str(Path(mysite.__file__).resolve().parent.parent))
    env.pop("PYTEST_CURRENT_TEST", None)
    env.update(extra)
    return env


def redis_command(port):
    """The command of a throw-away redis-server on 127.0.0.1:``port``; None without one."""
    server = shutil.which("redis-server")
    return server and [server, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"]


def attlog(count, start=0):
    """``count`` attendance lines of the known persons, a second apart from ``start``."""
    lines = []
    for i in range(start, start + count):
        when = BASE + datetime.timedelta(seconds=i)
        lines.append("%d\t%s\t0\t1\t0\t0\t0" % (1001 + i % PERSONS, when.strftime("%Y-%m-%d %H:%M:%S")))
    return ("\n".join(lines) + "\n").encode()


def punches(count, start=0):
    """The (PIN, time) pairs that attlog(count, start) stores."""
    return {(str(1001 + i % PERSONS), (BASE + datetime.timedelta(seconds=i)).strftime("%Y-%m-%d %H:%M:%S"))
            for i in range(start, start + count)}


def request_bytes(method, target, body=b"", length=None, close=True):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n" % (method, target)
    if method == "POST":
        head += "Content-Length: %d\r\n" % (len(body) if length is None else length)
    if close:
        head += "Connection: close\r\n"
    return (head + "\r\n").encode() + body


def upload_target(sn):
    return "/quillo/cdata?SN=%s&table=ATTLOG" % sn


def read_all(s):
    """Everything the server sends until it closes (b"" when it closed without a reply)."""
    chunks = []
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    except ConnectionResetError:
        pass
    return b"".join(chunks)


def exchange(port, data, timeout, half_close=False):
    """Sends ``data`` and reads the whole reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        return read_all(s)


def body_of(reply):
    return reply.partition(b"\r\n\r\n")[2]


def status_of(reply):
    return reply.split(b" ", 2)[1] if reply.startswith(b"HTTP/") else b""


def closed_within(s, seconds):
    """Whether the server closes ``s`` within ``seconds`` (anything it sends is ignored)."""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if not select.select([s], [], [], max(0.0, left))[0]:
            return False
        try:
            if not s.recv(65536):
                return True
        except OSError:
            return True


SETUP = """
import sys, django
django.setup()
from mysite.personnel.models import Area, Employee
from mysite.quillo.models import Terminal
area = Area.objects.create(area_name="Served hall", is_default=False)
for sn in sys.argv[1:]:
    Terminal.objects.create(sn=sn, alias=sn, area=area, state=1, product_type=9)
for pin in range(1001, 1001 + %d):
    Employee.objects.create(emp_code=str(pin))
""" % PERSONS


_servers = itertools.count(1)


class Served:
    """scripts/run-server with ``terminals`` stored and placed and PERSONS known persons.
    ``env`` adds to or overrides the server's environment."""

    WORKERS = 2

    def __init__(self, tmp, terminals, **env):
        import mysite

        self.var = tmp / "var"
        self.var.mkdir()
        self.port = free_port()
        base = {k: v for k, v in os.environ.items() if not k.startswith(("DB_", "CACHE_", "REDIS_"))}
        base.update(
            DJANGO_SETTINGS_MODULE="mysite.settings", QUILLO_VAR_DIR=str(self.var),
            DB_ENGINE="sqlite", DJANGO_SECRET_KEY="served-test-key", DJANGO_ALLOWED_HOSTS="*",
            QUILLO_PYTHON=sys.executable, QUILLO_HOST="127.0.0.1", QUILLO_PORT=str(self.port),
            QUILLO_WORKERS=str(self.WORKERS),
            PYTHONPATH=str(Path(mysite.__file__).resolve().parent.parent),
        )
        base.pop("PYTEST_CURRENT_TEST", None)
        self.pg_name = None
        if os.environ.get("DB_ENGINE", "").startswith("postgres"):
            # One per server, as a test may run a server beside its module's.
            self.pg_name = "%s_served_%d_%d" % (os.environ.get("DB_NAME", "quillo"), os.getpid(), next(_servers))
            self._pg_admin("DROP DATABASE IF EXISTS %s" % self.pg_name)
            self._pg_admin("CREATE DATABASE %s" % self.pg_name)
            base.update(DB_ENGINE="postgres", DB_NAME=self.pg_name, DB_USER=PG["user"], DB_PASSWORD=PG["password"],
                        DB_HOST=PG["host"], DB_PORT=str(PG["port"]))
        base.update(env)
        self.env = base
        self.db = self.var / "db.sqlite3"
        self.run([sys.executable, "-m", "django", "migrate", "--noinput"])
        self.run([sys.executable, "-c", SETUP, *terminals])
        self.log_path = tmp / "server.log"
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            self.command(),
            cwd=self.var, env=self.env, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.wait_ready()

    def command(self):
        """The command that runs the server: scripts/run-server (httptools and uvloop)."""
        return ["bash", str(ROOT / "scripts" / "run-server")]

    @staticmethod
    def _pg_admin(sql):
        import psycopg

        with psycopg.connect(dbname="postgres", autocommit=True, connect_timeout=3, **PG) as conn:
            conn.execute(sql)

    def run(self, cmd):
        subprocess.run(cmd, cwd=self.var, env=self.env, check=True, timeout=300, stdout=subprocess.DEVNULL)

    def workers(self):
        """The worker processes of the server: its children other than the resource tracker,
        or the server itself when it runs one worker (uvicorn then serves in its own process)."""
        if self.WORKERS == 1:
            return [self.proc.pid]
        pids = []
        for children in Path("/proc/%d/task" % self.proc.pid).glob("*/children"):
            for pid in children.read_text().split():
                try:
                    cmdline = Path("/proc/%s/cmdline" % pid).read_bytes()
                except OSError:
                    continue
                if b"resource_tracker" not in cmdline:
                    pids.append(int(pid))
        return pids

    def wait_ready(self, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            assert self.proc.poll() is None, "server ended"
            if len(self.workers()) == self.WORKERS:
                try:
                    if status_of(exchange(self.port, request_bytes("GET", "/quillo/health"), 5)) == b"200":
                        return
                except OSError:
                    pass
            time.sleep(0.2)
        raise AssertionError("server not ready")

    def poll(self, sn, timeout=10):
        return exchange(self.port, request_bytes("GET", "/quillo/getrequest?SN=" + sn), timeout)

    def upload(self, sn, body, timeout=300):
        return exchange(self.port, request_bytes("POST", upload_target(sn), body), timeout)

    def rows(self, sn):
        """The (PIN, time) pairs stored for terminal ``sn``, with repeats."""
        sql = "select emp_code, punch_time from quillo_transaction where terminal_sn = %s"
        if self.pg_name:
            import psycopg

            with psycopg.connect(dbname=self.pg_name, **PG) as db:
                return [(pin, when.strftime("%Y-%m-%d %H:%M:%S")) for pin, when in db.execute(sql, (sn,))]
        with sqlite3.connect(self.db, timeout=30) as db:
            return [(pin, str(when)[:19]) for pin, when in db.execute(sql.replace("%s", "?"), (sn,))]

    def execute(self, sql, params=()):
        """Runs one statement on the server's database (``%s`` for each parameter)."""
        if self.pg_name:
            import psycopg

            with psycopg.connect(dbname=self.pg_name, **PG) as db:
                db.execute(sql, params)
            return
        with sqlite3.connect(self.db, timeout=30) as db:
            db.execute(sql.replace("%s", "?"), params)

    def restart(self, while_stopped=None):
        """The server stopped and started again on its data folder, database and port;
        ``while_stopped()`` runs in between."""
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait(timeout=30)
        if while_stopped:
            while_stopped()
        self.proc = subprocess.Popen(
            self.command(),
            cwd=self.var, env=self.env, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.wait_ready()

    def log_text(self):
        self.log.flush()
        return self.log_path.read_text(errors="replace")

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=30)
        except ProcessLookupError:
            pass  # every process of the server has ended already
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.log.close()
        if self.pg_name:
            self._pg_admin("DROP DATABASE IF EXISTS %s WITH (FORCE)" % self.pg_name)


class ServedOnH11(Served):
    """The server on the other HTTP protocol and event loop that mysite.serving.worker offers
    (h11 and asyncio's own loop), started as scripts/run-server starts it otherwise."""

    def command(self):
        return [sys.executable, "-m", "mysite.serving.worker", "--http", "h11", "--loop", "asyncio",
                "--host", "127.0.0.1", "--port", str(self.port), "--workers", str(self.WORKERS)]
