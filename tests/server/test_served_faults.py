"""The real server that scripts/serve starts (scripts/run-server), on loopback, against its own SQLite database: cut bodies store nothing, stalled clients do not
hold the workers that answer polls and are closed, a worker killed in the middle of a large
upload loses nothing, and the re-post of that upload stores nothing twice."""
import datetime
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

pytest.importorskip("uvicorn")

ROOT = Path(__file__).resolve().parents[2]
SN = "SERVE0001"
PERSONS = 50
LINES = 25000
BASE = datetime.datetime(2024, 5, 6, 0, 0, 0)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def attlog(count, start=0):
    lines = []
    for i in range(start, start + count):
        pin = 1001 + i % PERSONS
        when = BASE + datetime.timedelta(seconds=i)
        lines.append("%d\t%s\t0\t1\t0\t0\t0" % (pin, when.strftime("%Y-%m-%d %H:%M:%S")))
    return ("\n".join(lines) + "\n").encode()


def request_bytes(method, target, body=b"", length=None):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n" % (method, target)
    if method == "POST":
        head += "Content-Length: %d\r\n" % (len(body) if length is None else length)
    head += "Connection: close\r\n\r\n"
    return head.encode() + body


def exchange(port, data, timeout, half_close=False):
    """Sends ``data`` and reads the whole reply (b"" when the server closed without one)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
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


def body_of(reply):
    return reply.partition(b"\r\n\r\n")[2]


def status_of(reply):
    return reply.split(b" ", 2)[1] if reply.startswith(b"HTTP/") else b""


class Served:
    def __init__(self, tmp):
        import mysite

        self.var = tmp / "var"
        self.var.mkdir()
        self.port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DB_", "CACHE_", "REDIS_"))}
        env.update(
            DJANGO_SETTINGS_MODULE="mysite.settings", QUILLO_VAR_DIR=str(self.var),
            DB_ENGINE="sqlite", CACHE_BACKEND="file", DJANGO_SECRET_KEY="served-test-key",
            DJANGO_ALLOWED_HOSTS="*", QUILLO_BODY_IDLE_TIMEOUT="3", PYTHON=sys.executable,
            QUILLO_HOST="127.0.0.1", QUILLO_PORT=str(self.port), QUILLO_WORKERS="2",
            PYTHONPATH=str(Path(mysite.__file__).resolve().parent.parent),
        )
        env.pop("PYTEST_CURRENT_TEST", None)
        self.env = env
        self.db = self.var / "db.sqlite3"
        self.run([sys.executable, "-m", "django", "migrate", "--noinput"])
        self.run([sys.executable, "-c", SETUP])
        self.log = open(tmp / "server.log", "wb")
        self.proc = subprocess.Popen(
            ["bash", str(ROOT / "scripts" / "run-server")],
            cwd=self.var, env=env, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.wait_ready()

    def run(self, cmd):
        subprocess.run(cmd, cwd=self.var, env=self.env, check=True, timeout=120,
                       stdout=subprocess.DEVNULL)

    def workers(self):
        """The worker processes of the server (its children other than the resource tracker)."""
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
            if len(self.workers()) == 2:
                try:
                    if b"200" in status_of(exchange(self.port, request_bytes("GET", "/quillo/health"), 5)):
                        return
                except OSError:
                    pass
            time.sleep(0.2)
        raise AssertionError("server not ready")

    def poll(self, timeout=10):
        return exchange(self.port, request_bytes("GET", "/quillo/getrequest?SN=" + SN), timeout)

    def upload(self, body, timeout=300):
        return exchange(self.port, request_bytes("POST", "/quillo/cdata?SN=%s&table=ATTLOG" % SN, body), timeout)

    def rows(self):
        with sqlite3.connect(self.db, timeout=30) as db:
            return db.execute("select emp_code, punch_time from quillo_transaction").fetchall()

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=20)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.log.close()


SETUP = """
import django
django.setup()
from mysite.personnel.models import Area, Employee
from mysite.quillo.models import Terminal
area = Area.objects.create(area_name="Served hall", is_default=False)
Terminal.objects.create(sn=%r, alias=%r, area=area, state=1, product_type=9)
for pin in range(1001, 1001 + %d):
    Employee.objects.create(emp_code=str(pin))
""" % (SN, SN, PERSONS)


@pytest.fixture
def served(tmp_path):
    server = Served(tmp_path)
    yield server
    server.stop()


def test_served_server_survives_cut_slow_and_killed_uploads(served):
    # A cut body: head and half of a two-line upload, then the client closes its side.
    two = attlog(2)
    reply = exchange(served.port, request_bytes("POST", "/quillo/cdata?SN=%s&table=ATTLOG" % SN,
                                                two[:len(two) // 2], length=len(two)), 10, half_close=True)
    assert b"OK:" not in reply
    assert served.rows() == []

    # Stalled clients: more of them than there are workers send part of a body and stop.
    stalled = []
    for _ in range(6):
        s = socket.create_connection(("127.0.0.1", served.port), timeout=30)
        s.sendall(request_bytes("POST", "/quillo/cdata?SN=%s&table=ATTLOG" % SN, two[:10], length=len(two)))
        stalled.append(s)
    for _ in range(4):
        assert body_of(served.poll(timeout=10)) == b"OK"
    # ... and are answered "408" and closed once their body has not moved for a while.
    for s in stalled:
        reply = b""
        try:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        except ConnectionResetError:
            pass
        s.close()
        assert status_of(reply) in (b"408", b"")
    assert served.rows() == []

    # Every worker killed while a large upload is being stored; the terminal posts it again.
    body = attlog(LINES)
    result = {}
    sender = threading.Thread(target=lambda: result.update(reply=_try_upload(served, body)))
    sender.start()
    deadline = time.monotonic() + 120
    while not served.rows() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert served.rows(), "the upload never started storing"
    for pid in served.workers():
        os.kill(pid, signal.SIGKILL)
    sender.join(60)
    assert b"OK:" not in result.get("reply", b"")
    partial = served.rows()
    assert 0 < len(partial) < LINES
    served.wait_ready()

    reply = served.upload(body)
    assert body_of(reply) == b"OK:%d\n" % LINES
    rows = served.rows()
    assert len(rows) == len(set(rows)) == LINES          # nothing lost, nothing twice
    expected = {(str(1001 + i % PERSONS), (BASE + datetime.timedelta(seconds=i)).strftime("%Y-%m-%d %H:%M:%S"))
                for i in range(LINES)}
    assert set(rows) == expected                          # nothing ghost

    # The same batch again stores nothing new.
    assert body_of(served.upload(body)) == b"OK:%d\n" % LINES
    assert len(served.rows()) == LINES


def _try_upload(served, body):
    try:
        return served.upload(body, timeout=120)
    except OSError:
        return b""
