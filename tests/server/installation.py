"""A data folder served by scripts/start, with a database of the test's own, and the operator's
scripts (backup, restore) run beside it as the README has the operator run them; what the
terminals stored, and a terminal that sends again what its handshake's Stamp asks for.

The engine is the test run's (DB_ENGINE): each test gets a database of its own (dropped at
the end). KILL_POINTS is a folder whose sitecustomize stops a script's Python process at a
chosen function (tests/server/kill_points)."""
import collections
import json
import os
import re
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

from server_harness import PG, SETUP, attlog, body_of, exchange, free_port, request_bytes, start_env

ROOT = Path(__file__).resolve().parents[2]
ENGINE = os.environ.get("DB_ENGINE", "sqlite")
MARIADB = dict(host=os.environ.get("DB_HOST", "127.0.0.1"), port=int(os.environ.get("DB_PORT", "3306")),
               user=os.environ.get("DB_USER", "root"), password=os.environ.get("DB_PASSWORD", ""))
KILL_POINTS = Path(__file__).resolve().parent / "kill_points"


def pg_admin(sql, dbname="postgres"):
    import psycopg

    with psycopg.connect(dbname=dbname, autocommit=True, connect_timeout=3, **PG) as conn:
        cursor = conn.execute(sql)
        return cursor.fetchall() if cursor.description else None


def mariadb_admin(sql, database=None):
    import pymysql

    conn = pymysql.connect(connect_timeout=3, database=database, **MARIADB)
    try:
        cursor = conn.cursor()
        cursor.execute(sql)
        return cursor.fetchall()
    finally:
        conn.close()


# One group of the commands a line names to remove what a restore refuses: psql, perhaps
# started with PGOPTIONS, as the server's role or as the role (or a superuser) it names.
_PSQL_GROUP = r"(?:PGOPTIONS='([^']*)' )?psql(?:, as (?:role (\S+)|(a superuser)))?: "


def run_as_named(database, line, passwords=()):
    """Runs the commands that ``line`` names in its "(psql: ...)" as written, each group with
    psql as the role it names (the server's role where it names none; the test run's
    PostgreSQL user for "a superuser"); ``passwords`` ({role: password}) gives those of other
    roles. Returns the roles they ran as."""
    removal = re.search(r"\((%s.*)\)(?:, then [a-z ]+)?$" % _PSQL_GROUP, line).group(1)
    ran = []
    for group in re.split(r"; (?=(?:PGOPTIONS='[^']*' )?psql(?:, as [^:]+)?: )", removal):
        options, role, superuser, sql = re.fullmatch(r"%s(.*)" % _PSQL_GROUP, group).groups()
        user = PG["user"] if superuser else role or database.env["DB_USER"]
        password = (PG["password"] if superuser else dict(passwords).get(user) if role
                    else database.env["DB_PASSWORD"])
        env = dict(os.environ, PGPASSWORD=password or "", PGOPTIONS=options or "")
        done = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", database.env["DB_HOST"], "-p",
                               database.env["DB_PORT"], "-U", user, "-d", database.name, "-c", sql], env=env,
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, (group, done.stderr)
        ran.append("a superuser" if superuser else user)
    return ran


class Database:
    """A database of its own for the test, of the engine given (made empty, dropped at the
    end), and the environment that names it."""

    def __init__(self, engine):
        self.engine = engine
        self.name = "quillo_restore_%s" % uuid.uuid4().hex[:8]
        if engine == "postgres":
            # The database's owner is a role of its own, as the README has the operator make
            # one: what a test sets for the role stays with this database.
            password = uuid.uuid4().hex
            try:
                pg_admin("CREATE ROLE %s LOGIN PASSWORD '%s'" % (self.name, password))
            except Exception:  # noqa: BLE001
                pytest.skip("no PostgreSQL server")
            pg_admin("CREATE DATABASE %s OWNER %s" % (self.name, self.name))
            self.env = dict(DB_ENGINE="postgres", DB_NAME=self.name, DB_USER=self.name,
                            DB_PASSWORD=password, DB_HOST=PG["host"], DB_PORT=str(PG["port"]))
        elif engine == "mariadb":
            # A user of its own, with rights on this database only, as the README has the
            # operator make one: the sessions of the test run's own user are not its.
            password = uuid.uuid4().hex
            mariadb_admin("CREATE DATABASE %s CHARACTER SET utf8mb4" % self.name)
            mariadb_admin("CREATE USER '%s'@'%%' IDENTIFIED BY '%s'" % (self.name, password))
            mariadb_admin("GRANT ALL PRIVILEGES ON %s.* TO '%s'@'%%'" % (self.name, self.name))
            self.env = dict(DB_ENGINE="mariadb", DB_NAME=self.name, DB_USER=self.name,
                            DB_PASSWORD=password, DB_HOST=MARIADB["host"], DB_PORT=str(MARIADB["port"]))
        else:
            self.env = dict(DB_ENGINE="sqlite")

    def tables(self, installation):
        """The names of the database's tables."""
        if self.engine == "postgres":
            rows = pg_admin("SELECT tablename FROM pg_tables WHERE schemaname = 'public'", self.name)
        elif self.engine == "mariadb":
            rows = mariadb_admin("SHOW TABLES", self.name)
        else:
            import sqlite3

            with sqlite3.connect(installation.var / "db.sqlite3") as db:
                rows = db.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall()
        return {name for name, in rows}

    def extra_objects(self, installation):
        """What the database holds besides tables and their keys, as "KIND NAME": triggers,
        views and routines, events (MariaDB), schemas other than public and search paths set
        for its role or itself (PostgreSQL)."""
        if self.engine == "postgres":
            rows = pg_admin(
                "SELECT 'trigger ' || tgname FROM pg_trigger WHERE NOT tgisinternal "
                "UNION ALL SELECT 'function ' || p.proname FROM pg_proc p JOIN pg_namespace n "
                "ON n.oid = p.pronamespace WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') "
                "UNION ALL SELECT 'view ' || viewname FROM pg_views "
                "WHERE schemaname NOT IN ('pg_catalog', 'information_schema') "
                "UNION ALL SELECT 'schema ' || nspname FROM pg_namespace "
                "WHERE nspname NOT IN ('public', 'information_schema') AND nspname NOT LIKE 'pg\\_%%'", self.name)
            rows += pg_admin(
                "SELECT 'setting ' || array_to_string(s.setconfig, ',') FROM pg_db_role_setting s "
                "LEFT JOIN pg_database d ON d.oid = s.setdatabase LEFT JOIN pg_roles r ON r.oid = s.setrole "
                "WHERE d.datname = '%s' OR r.rolname = '%s'" % (self.name, self.name))
        elif self.engine == "mariadb":
            rows = mariadb_admin(
                "SELECT CONCAT('trigger ', TRIGGER_NAME) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = '{0}' "
                "UNION ALL SELECT CONCAT('view ', TABLE_NAME) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = '{0}' "
                "UNION ALL SELECT CONCAT(LOWER(ROUTINE_TYPE), ' ', ROUTINE_NAME) FROM information_schema.ROUTINES "
                "WHERE ROUTINE_SCHEMA = '{0}' UNION ALL SELECT CONCAT('event ', EVENT_NAME) "
                "FROM information_schema.EVENTS WHERE EVENT_SCHEMA = '{0}'".format(self.name))
        else:
            import sqlite3

            with sqlite3.connect(installation.var / "db.sqlite3") as db:
                rows = db.execute("SELECT type || ' ' || name FROM sqlite_master "
                                  "WHERE type IN ('trigger', 'view')").fetchall()
        return {name for name, in rows}

    def drop(self):
        if self.engine == "postgres":
            pg_admin("DROP DATABASE IF EXISTS %s WITH (FORCE)" % self.name)
            pg_admin("DROP ROLE IF EXISTS %s" % self.name)
        elif self.engine == "mariadb":
            mariadb_admin("DROP DATABASE IF EXISTS %s" % self.name)
            mariadb_admin("DROP USER IF EXISTS '%s'@'%%'" % self.name)


class Installation:
    """A data folder served by scripts/start (one worker), as the README has the operator do."""

    def __init__(self, tmp, **env):
        self.var = tmp / "var"
        self.log_path = tmp / "start.log"
        self.base = start_env(self.var, **env)
        self.proc = None
        self.log = None

    def env(self, database, **extra):
        return dict(self.base, **database.env, **extra)

    def prepare(self, database, *terminals):
        """The database migrated, an area with ``terminals`` placed in it, PERSONS persons."""
        self.var.mkdir(exist_ok=True)
        env = dict(self.env(database), DJANGO_SETTINGS_MODULE="mysite.settings", DJANGO_SECRET_KEY="setup-only")
        for command in (["-m", "django", "migrate", "--noinput"], ["-c", SETUP, *terminals]):
            subprocess.run([sys.executable, *command], cwd=self.var, env=env, check=True, timeout=300,
                           stdout=subprocess.DEVNULL)

    def launch(self, database, **extra):
        """scripts/start, without waiting: the process."""
        self.port = free_port()
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(["bash", str(ROOT / "scripts" / "start")],
                                     env=self.env(database, QUILLO_PORT=str(self.port), **extra),
                                     stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        return self.proc

    def start(self, database, **extra):
        self.launch(database, **extra)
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
        self.proc = None
        if self.log is not None:
            self.log.close()
            self.log = None

    def said(self):
        """What the starts printed so far."""
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def script_env(self, database, kill_at=None, path=None, passed=None, **extra):
        env = self.env(database, **extra)
        if kill_at is not None or passed is not None:
            env.update(QUILLO_TEST_KILL_AT=kill_at or "", QUILLO_TEST_PASS=passed or "",
                       PYTHONPATH="%s:%s" % (KILL_POINTS, env["PYTHONPATH"]))
        if path is not None:
            env["PATH"] = "%s:%s" % (path, env["PATH"])
        return env

    def script(self, database, name, *args, kill_at=None, path=None, passed=None, **extra):
        """Runs scripts/NAME to its end. ``kill_at`` stops its Python at a function, ``passed``
        leaves a function out (tests/server/kill_points); ``path`` is put first in its PATH."""
        return subprocess.run(["bash", str(ROOT / "scripts" / name), *args],
                              env=self.script_env(database, kill_at, path, passed, **extra),
                              capture_output=True, text=True, timeout=300)

    def get(self, target):
        return exchange(self.port, request_bytes("GET", target), 30)

    def handshake(self, sn):
        return body_of(self.get("/quillo/cdata?SN=%s&options=all&pushver=2.4.1" % sn))

    def upload(self, sn, body):
        return body_of(exchange(self.port, request_bytes("POST", "/quillo/cdata?SN=%s&table=ATTLOG" % sn, body), 60))

    def resend(self, sn, count):
        """The terminal's handshake, then every one of its ``count`` punches (attlog(count))
        newer than the Stamp the handshake gives, sent again as the terminal does. Returns how
        many it sent."""
        from mysite.core.nqtools import OldEncodeTime

        reply = self.handshake(sn)
        stamp = int(re.search(rb"\nStamp=(\d+)\n", reply).group(1))
        lines = [line for line in attlog(count).decode().splitlines() if OldEncodeTime(line.split("\t")[1]) > stamp]
        if lines:
            assert self.upload(sn, ("\n".join(lines) + "\n").encode()) == b"OK:%d\n" % len(lines)
        return len(lines)


def ctrl_c_python(folder, first):
    """A Python for QUILLO_PYTHON, made in ``folder``: the test run's, which sends Ctrl-C to
    the script's process group (as a terminal does) where it is started with ``first`` (-c:
    the scripts' check that it imports the project; -m: a step), before Python runs."""
    python = folder / "python"
    python.write_text('#!/bin/bash\n[ "$1" != %s ] || kill -INT 0\nexec %s "$@"\n' % (first, sys.executable))
    python.chmod(0o755)
    return str(python)


def django_code(installation, database, code, *args, **extra):
    """What the Python ``code`` printed, run with Django set up in the data folder of
    ``installation`` on ``database`` (``extra`` adds to its environment), as an operator's
    shell of the server would run it; ``args`` are its sys.argv[1:]."""
    env = dict(installation.env(database, **extra), DJANGO_SETTINGS_MODULE="mysite.settings",
               DJANGO_SECRET_KEY="read")
    return subprocess.run([sys.executable, "-c", "import django; django.setup()\n" + code, *args],
                          cwd=installation.var, env=env, check=True, capture_output=True, text=True).stdout


def stored(installation, database):
    """{terminal serial: [(PIN, time), ...]} of every stored punch, repeats included."""
    out = django_code(installation, database,
                      "import json\n"
                      "from mysite.quillo.models import Transaction\n"
                      "print(json.dumps([(t.terminal.sn if t.terminal else None, t.emp_code, str(t.punch_time)[:19])"
                      " for t in Transaction.objects.select_related('terminal')]))")
    rows = collections.defaultdict(list)
    for sn, pin, when in json.loads(out):
        rows[sn].append((pin, when))
    return rows


def database_mark(installation, database):
    """The cache mark the database carries ("None" where it has none)."""
    return django_code(installation, database, "from django.db import connection\n"
                                               "from mysite.upkeep.marks import read_mark\n"
                                               "print(read_mark(connection))").strip()


def terminal_rows(installation, database):
    """{terminal serial: (its stamps, whether they are untold)} of every terminal row."""
    out = django_code(installation, database,
                      "import json\n"
                      "from mysite.quillo.models import Terminal\n"
                      "print(json.dumps({t.sn: (t.log_stamp, t.stamps_untold) for t in Terminal.objects.all()}))")
    return {sn: tuple(row) for sn, row in json.loads(out).items()}


def terminal_ids(installation, database):
    """{terminal serial: its row's id}."""
    out = django_code(installation, database,
                      "import json\n"
                      "from mysite.quillo.models import Terminal\n"
                      "print(json.dumps(dict(Terminal.objects.values_list('sn', 'id'))))")
    return json.loads(out)


def backup_path(made):
    """The backup scripts/backup wrote (the last line it printed)."""
    assert made.returncode == 0, made.stderr
    return Path(made.stdout.splitlines()[-1])


def made_backup(installation, database, folder):
    return backup_path(installation.script(database, "backup", str(folder)))


def record_of(installation):
    return json.loads((installation.var / "serving.json").read_text())


# The terminal of the served fixture (conftest).
SERVED_SN = "SERV0001"


def served_with_backup(tmp_path, database, sn, count=20, after=0, **env):
    """An installation with ``env`` whose terminal ``sn`` stored ``count`` punches, all of them
    in the backup ``installation.backup``, and ``after`` more after it; the server stopped."""
    installation = Installation(tmp_path, **env)
    installation.prepare(database, sn)
    installation.start(database)
    installation.handshake(sn)
    assert installation.upload(sn, attlog(count)) == b"OK:%d\n" % count
    installation.backup = made_backup(installation, database, tmp_path / "backups")
    if after:
        assert installation.upload(sn, attlog(after, start=count)) == b"OK:%d\n" % after
    installation.stop()
    return installation
