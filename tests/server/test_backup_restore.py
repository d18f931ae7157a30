"""scripts/backup and scripts/restore as an operator runs them beside scripts/start, and a
data folder whose cache was filled from another database: no punch is lost or stored under
another terminal because the cache remembered the database it replaced."""
import collections
import json
import os
import re
import signal
import sqlite3
import stat
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

pytest.importorskip("uvicorn")

from server_harness import (PG, SETUP, attlog, body_of, exchange, free_port, punches, request_bytes,  # noqa: E402
                            start_env)

ROOT = Path(__file__).resolve().parents[2]
ENGINE = os.environ.get("DB_ENGINE", "sqlite")
MARIADB = dict(host=os.environ.get("DB_HOST", "127.0.0.1"), port=int(os.environ.get("DB_PORT", "3306")),
               user=os.environ.get("DB_USER", "root"), password=os.environ.get("DB_PASSWORD", ""))


def pg_admin(sql):
    import psycopg

    with psycopg.connect(dbname="postgres", autocommit=True, connect_timeout=3, **PG) as conn:
        conn.execute(sql)


def mariadb_admin(sql):
    import pymysql

    conn = pymysql.connect(connect_timeout=3, **MARIADB)
    try:
        conn.cursor().execute(sql)
    finally:
        conn.close()


class Database:
    """A database of its own for the test, of the engine given (made empty, dropped at the
    end), and the environment that names it."""

    def __init__(self, engine):
        self.engine = engine
        self.name = "quillo_restore_%s" % uuid.uuid4().hex[:8]
        if engine == "postgres":
            try:
                pg_admin("CREATE DATABASE %s" % self.name)
            except Exception:  # noqa: BLE001
                pytest.skip("no PostgreSQL server")
            self.env = dict(DB_ENGINE="postgres", DB_NAME=self.name, DB_USER=PG["user"],
                            DB_PASSWORD=PG["password"], DB_HOST=PG["host"], DB_PORT=str(PG["port"]))
        elif engine == "mariadb":
            mariadb_admin("CREATE DATABASE %s CHARACTER SET utf8mb4" % self.name)
            self.env = dict(DB_ENGINE="mariadb", DB_NAME=self.name, DB_USER=MARIADB["user"],
                            DB_PASSWORD=MARIADB["password"], DB_HOST=MARIADB["host"], DB_PORT=str(MARIADB["port"]))
        else:
            self.env = dict(DB_ENGINE="sqlite")

    def drop(self):
        if self.engine == "postgres":
            pg_admin("DROP DATABASE IF EXISTS %s WITH (FORCE)" % self.name)
        elif self.engine == "mariadb":
            mariadb_admin("DROP DATABASE IF EXISTS %s" % self.name)


class Installation:
    """A data folder served by scripts/start (one worker), as the README has the operator do."""

    def __init__(self, tmp):
        self.var = tmp / "var"
        self.log_path = tmp / "start.log"
        self.base = start_env(self.var)
        self.proc = None

    def env(self, database):
        return dict(self.base, **database.env)

    def prepare(self, database, *terminals):
        """The database migrated, an area with ``terminals`` placed in it, PERSONS persons."""
        self.var.mkdir(exist_ok=True)
        env = dict(self.env(database), DJANGO_SETTINGS_MODULE="mysite.settings", DJANGO_SECRET_KEY="setup-only")
        for command in (["-m", "django", "migrate", "--noinput"], ["-c", SETUP, *terminals]):
            subprocess.run([sys.executable, *command], cwd=self.var, env=env, check=True, timeout=300,
                           stdout=subprocess.DEVNULL)

    def start(self, database):
        self.port = free_port()
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(["bash", str(ROOT / "scripts" / "start")],
                                     env=dict(self.env(database), QUILLO_PORT=str(self.port)),
                                     stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            assert self.proc.poll() is None, self.log_path.read_text()
            try:
                if body_of(self.get("/quillo/health")) == b"OK":
                    return
            except OSError:
                pass
            time.sleep(0.2)
        raise AssertionError("server not ready")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=60)
        self.log.close()

    def script(self, database, name, *args):
        return subprocess.run(["bash", str(ROOT / "scripts" / name), *args], env=self.env(database),
                              capture_output=True, text=True, timeout=300)

    def get(self, target):
        return exchange(self.port, request_bytes("GET", target), 30)

    def handshake(self, sn):
        return body_of(self.get("/quillo/cdata?SN=%s&options=all&pushver=2.4.1" % sn))

    def upload(self, sn, body):
        return body_of(exchange(self.port, request_bytes("POST", "/quillo/cdata?SN=%s&table=ATTLOG" % sn, body), 60))


def stored(installation, database):
    """{terminal serial: [(PIN, time), ...]} of every stored punch, repeats included."""
    code = ("import django, json; django.setup()\n"
            "from mysite.quillo.models import Transaction\n"
            "print(json.dumps([(t.terminal.sn if t.terminal else None, t.emp_code, str(t.punch_time)[:19])"
            " for t in Transaction.objects.select_related('terminal')]))")
    env = dict(installation.env(database), DJANGO_SETTINGS_MODULE="mysite.settings", DJANGO_SECRET_KEY="read")
    out = subprocess.run([sys.executable, "-c", code], cwd=installation.var, env=env, check=True,
                         capture_output=True, text=True).stdout
    rows = collections.defaultdict(list)
    for sn, pin, when in json.loads(out):
        rows[sn].append((pin, when))
    return rows


@pytest.fixture
def installation(tmp_path):
    made = Installation(tmp_path)
    yield made
    if made.proc is not None:
        made.stop()


@pytest.fixture
def database():
    made = Database(ENGINE)
    yield made
    made.drop()


def test_a_restored_backup_asks_the_terminal_for_every_punch_it_lost(tmp_path, installation, database):
    from mysite.core.nqtools import OldEncodeTime

    sn = "BACK0001"
    installation.prepare(database, sn)
    installation.start(database)
    assert installation.handshake(sn).startswith(b"GET OPTION FROM: " + sn.encode())
    assert installation.upload(sn, attlog(100)) == b"OK:100\n"

    made = installation.script(database, "backup", str(tmp_path / "backups"))
    assert made.returncode == 0, made.stderr
    backup = Path(made.stdout.splitlines()[-1])
    assert backup.parent == tmp_path / "backups" and stat.S_IMODE(backup.stat().st_mode) == 0o600
    # After the backup, the terminal goes on; its stamp moves past these punches.
    assert installation.upload(sn, attlog(100, start=100)) == b"OK:100\n"

    refused = installation.script(database, "restore", str(backup))
    assert (refused.returncode, refused.stderr) == (1, "restore: the server of %s is running: stop it first "
                                                       "(Ctrl-C, or systemctl stop), then restore\n" % installation.var)
    assert len(stored(installation, database)[sn]) == 200

    installation.stop()
    restored = installation.script(database, "restore", str(backup))
    assert restored.returncode == 0, restored.stderr
    assert restored.stdout.splitlines()[-1].endswith("the cache was emptied: start the server")
    if ENGINE == "sqlite":
        # The replaced database, moved aside with its log, still holds every punch.
        aside, = [p for p in installation.var.iterdir() if re.fullmatch(r"db\.sqlite3\.replaced-[0-9-]+", p.name)]
        with sqlite3.connect(aside) as replaced:
            assert replaced.execute("SELECT count(*) FROM quillo_transaction").fetchone() == (200,)
    assert len(stored(installation, database)[sn]) < 200

    # The terminal sends again every punch newer than the stamp its handshake gives.
    installation.start(database)
    stamp = int(re.search(rb"\nStamp=(\d+)\n", installation.handshake(sn)).group(1))
    lines = [line for line in attlog(200).decode().splitlines() if OldEncodeTime(line.split("\t")[1]) > stamp]
    assert len(lines) >= 100   # at least what came after the backup
    assert installation.upload(sn, ("\n".join(lines) + "\n").encode()) == b"OK:%d\n" % len(lines)
    rows = stored(installation, database)[sn]
    assert sorted(rows) == sorted(punches(200)) and max(collections.Counter(rows).values()) == 1


@pytest.mark.skipif(ENGINE != "postgres", reason="switches from SQLite to PostgreSQL: on the PostgreSQL run")
def test_a_data_folder_switched_to_another_database_serves_no_stale_terminal(installation, database):
    sqlite = Database("sqlite")
    # The terminal is served from SQLite and cached; the new database has another terminal
    # under the same key (both number their rows from 1).
    installation.prepare(sqlite, "OLD00001")
    installation.start(sqlite)
    assert installation.handshake("OLD00001").startswith(b"GET OPTION FROM: OLD00001")
    assert body_of(installation.get("/quillo/getrequest?SN=OLD00001")) != b"UNKNOWN Device"
    installation.stop()
    installation.prepare(database, "NEW00001")

    installation.start(database)
    # The stale terminal's first request stores nothing; its handshake registers it.
    assert installation.upload("OLD00001", attlog(10)) == b"OK\n"
    assert stored(installation, database) == {}
    assert installation.handshake("OLD00001") == b"Not Authorized"
    said = installation.log_path.read_text()
    assert "start: the cache was filled from another database (sqlite %s" % (installation.var / "db.sqlite3") in said
    assert installation.upload("NEW00001", attlog(5)) == b"OK:5\n"
    assert sorted(stored(installation, database)["NEW00001"]) == sorted(punches(5))


@pytest.mark.parametrize("given, file, line", [
    ("a text file", b"hello\n",
     "restore: {file} is not a backup of this server (an SQLite database, a PostgreSQL custom dump or a MariaDB "
     "dump)"),
    ("a dump of another kind", b"PGDMP\x01\x0e\x00" if ENGINE != "postgres" else b"SQLite format 3\x00",
     "restore: {file} is {kind}, but the configured database is DB_ENGINE={engine}: restore it into a database "
     "of its own kind (DB_ENGINE={other})"),
    ("a data folder of another user", None,
     "restore: the data folder {var} belongs to user nobody: run scripts/restore as that user (runuser -u nobody "
     "-- ...)"),
])
def test_a_refused_restore_is_one_line_and_changes_nothing(tmp_path, installation, database, given, file, line):
    installation.prepare(database, "KEEP0001")
    backup = tmp_path / "given.bin"
    if file is None:
        made = installation.script(database, "backup", str(tmp_path / "backups"))
        backup = Path(made.stdout.splitlines()[-1])
        os.chown(installation.var, 65534, 65534)
    else:
        backup.write_bytes(file)
    before = sorted((p.name, p.stat().st_size, p.stat().st_mtime_ns) for p in installation.var.rglob("*"))
    refused = installation.script(database, "restore", str(backup))
    other = "postgres" if ENGINE != "postgres" else "sqlite"
    assert (refused.returncode, refused.stdout) == (1, "")
    assert refused.stderr == line.format(
        file=backup, var=installation.var, engine=ENGINE, other=other,
        kind="a PostgreSQL dump" if other == "postgres" else "an SQLite database") + "\n"
    assert sorted((p.name, p.stat().st_size, p.stat().st_mtime_ns) for p in installation.var.rglob("*")) == before
