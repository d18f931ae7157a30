"""scripts/start as an operator runs it: what it refuses before it writes anything (one line
naming the value, no traceback, the data folder untouched), and the private data folder of a
fresh start and of a restart that finds a loose folder and no key."""
import getpass
import http.client
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

from server_harness import redis_command, start_env

ROOT = Path(__file__).resolve().parents[2]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def snapshot(folder):
    """Every entry below ``folder`` with its mode, size and modification time."""
    if not folder.exists():
        return None
    return {str(p.relative_to(folder)): (p.lstat().st_mode, p.lstat().st_size, p.lstat().st_mtime_ns)
            for p in [folder, *folder.rglob("*")]}


@pytest.fixture
def used_var(tmp_path):
    """A data folder as an earlier start left it, readable by everybody: a database and its
    key (their content does not matter before the checks pass)."""
    var = tmp_path / "var"
    var.mkdir(mode=0o755)
    (var / "db.sqlite3").write_bytes(b"SQLite format 3\0")
    (var / "secret_key").write_text("an-old-key\n")
    for path in (var, var / "db.sqlite3", var / "secret_key"):
        path.chmod(0o755 if path.is_dir() else 0o644)
    return var


def read_only_mount(var):
    """The command prefix that runs scripts/start with ``var`` read-only: a read-only bind
    mount of a mount namespace of its own for root (who writes anywhere else), a folder
    without write permission for anybody else. None when neither can be had."""
    if os.geteuid() != 0:
        var.chmod(0o555)
        return []
    unshare = shutil.which("unshare")
    probe = unshare and subprocess.run([unshare, "-m", "mount", "--bind", "-o", "ro", str(var), str(var)],
                                       capture_output=True)
    if not probe or probe.returncode != 0:
        return None
    return [unshare, "-m", "sh", "-c", 'mount --bind -o ro "$0" "$0" && exec "$@"', str(var)]


# (what the operator gives, the one line scripts/start answers). "{...}" is filled in: a
# port another program listens on, one where nothing listens, files of the test.
REFUSALS = [
    ({"QUILLO_PORT": "99999"}, "QUILLO_PORT=99999 is not a port: give a number from 1 to 65535"),
    ({"QUILLO_PORT": "http"}, "QUILLO_PORT=http is not a port: give a number from 1 to 65535"),
    ({"QUILLO_PORT": "{busy}"},
     "port {busy} on 127.0.0.1 is in use by another program: stop it, or give a free port in QUILLO_PORT"),
    ({"QUILLO_HOST": "no-such-host.invalid"},
     "QUILLO_HOST=no-such-host.invalid is not a name or address this machine can resolve: give one of its "
     "addresses, or 0.0.0.0 for all of them"),
    ({"DJANGO_SECRET_KEY_FILE": "{tmp}/gone"},
     "DJANGO_SECRET_KEY_FILE={tmp}/gone does not exist: name the key file of this installation, or unset it "
     "so that scripts/start keeps a key in the data folder"),
    ({"DJANGO_SECRET_KEY_FILE": "{tmp}/blank"},
     "DJANGO_SECRET_KEY_FILE={tmp}/blank is empty: put the installation's key in it, or unset it so that "
     "scripts/start keeps a key in the data folder"),
    ({"DJANGO_DEBUG": "lots"}, "DJANGO_DEBUG must be an integer, got 'lots'"),
    # The numbers the server reads as it starts serving, before the database is migrated.
    ({"QUILLO_WORKERS": "zero"},
     "QUILLO_WORKERS=zero is not a number of worker processes: give a whole number, 1 or more"),
    ({"QUILLO_THREADS": "0"}, "QUILLO_THREADS=0 is not a number of threads per worker: give a whole number, 1 or more"),
    ({"QUILLO_BODY_MIN_RATE": "fast"},
     "QUILLO_BODY_MIN_RATE=fast is not a number of bytes per second: give a number, 1 or more"),
    ({"QUILLO_HEAD_TIMEOUT": "nan"}, "QUILLO_HEAD_TIMEOUT=nan is not a number of seconds: give a number, 0.1 or more"),
    ({"DJANGO_MAX_BODY": "32M"}, "DJANGO_MAX_BODY=32M is not a number of bytes: give a whole number, 1 or more"),
    # Settings that cannot be read name the variable to change.
    ({"QUILLO_VAR_DIR": "{tmp}/blank"},
     "the data folder QUILLO_VAR_DIR={tmp}/blank cannot be made: {tmp}/blank is not a folder (File exists): move it "
     "away, or give another data folder in QUILLO_VAR_DIR"),
    ({"QUILLO_VAR_DIR": "{tmp}/blank/var"},
     "the data folder QUILLO_VAR_DIR={tmp}/blank/var cannot be made: {tmp}/blank is not a folder (Not a directory): "
     "move it away, or give another data folder in QUILLO_VAR_DIR"),
    ({"DB_NAME": "{tmp}/blank/db.sqlite3"},
     "the folder of DB_NAME={tmp}/blank/db.sqlite3 cannot be made: {tmp}/blank is not a folder (File exists): move it "
     "away, or give another database file in DB_NAME"),
    ({"DB_ENGINE": "postgres", "DB_PASSWORD_FILE": "{tmp}/gone"},
     "DB_PASSWORD_FILE={tmp}/gone cannot be read (No such file or directory): name a file that user {user} can "
     "read, or unset it"),
    ({"TZ": "Mars/Base"}, "TZ=Mars/Base is not a time zone this machine knows: give one of the names under "
                          "/usr/share/zoneinfo, such as Europe/Berlin, or unset it for UTC"),
    ({"QUILLO_LOG_LEVEL": "loud"},
     "QUILLO_LOG_LEVEL=loud is not a log level: give DEBUG, INFO, WARNING, ERROR or CRITICAL"),
    ({"DB_ENGINE": "postgres", "DB_NAME": "quillo", "DB_USER": "quillo", "DB_PORT": "{closed}"},
     'cannot use the PostgreSQL database "quillo" on 127.0.0.1:{closed} as user "quillo" (connection to server '
     'at "127.0.0.1", port {closed} failed: Connection refused Is the server running on that host and accepting '
     'TCP/IP connections?): check DB_HOST, DB_PORT, DB_USER and DB_PASSWORD, and that the server runs'),
    ({"DB_ENGINE": "postgres", "DB_NAME": "{db}", "DB_USER": "postgres"},
     'the PostgreSQL database "{db}" does not exist on 127.0.0.1:5432: create it first, with its user (README, '
     '"A database server"): createdb --owner=postgres {db} (as the postgres user)'),
    ({"DB_ENGINE": "mariadb", "DB_NAME": "{db}", "DB_USER": "root"},
     'the MariaDB database "{db}" does not exist on 127.0.0.1:3306: create it first, with its user (README, '
     '"A database server"): mariadb -e "CREATE DATABASE {db} CHARACTER SET utf8mb4" (as the database root)'),
    ("read-only", "{var} is on a read-only file system and the server writes there: mount it writable, or give "
                  "another data folder in QUILLO_VAR_DIR"),
    ({"QUILLO_PYTHON": "{tmp}/gone"},
     "{tmp}/gone does not exist: build the server into .venv with bash scripts/serve, or give QUILLO_PYTHON the "
     "Python of an environment it is installed in"),
    ({"QUILLO_PYTHON": "{tmp}/blank"},
     "{tmp}/blank cannot be run by user {user} (Permission denied): make .venv as this user, or from a Python "
     "every user can read (README, \"Running as a service\")"),
    ({"QUILLO_PYTHON": "{bare}", "PYTHONPATH": ""},
     "{bare} cannot import the server (No module named 'django'): build it into .venv with bash scripts/serve, "
     "or give QUILLO_PYTHON the Python of an environment it is installed in"),
]


@pytest.fixture(scope="session")
def bare_python(tmp_path_factory):
    """The Python of a virtual environment with nothing installed."""
    folder = tmp_path_factory.mktemp("bare") / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(folder)], check=True, timeout=120)
    return folder / "bin" / "python"


@pytest.mark.parametrize("given, line", REFUSALS)
def test_refusal_is_one_line_before_anything_is_written(tmp_path, used_var, bare_python, given, line):
    busy = socket.create_server(("127.0.0.1", 0))
    closed = free_port()
    (tmp_path / "blank").write_text("\n")
    names = dict(busy=busy.getsockname()[1], closed=closed, tmp=tmp_path, var=used_var,
                 db="%s_never_made" % os.environ.get("DB_NAME", "quillo"), user=getpass.getuser(), bare=bare_python)
    prefix = []
    if given == "read-only":
        given, prefix = {}, read_only_mount(used_var)
        if prefix is None:
            pytest.skip("no read-only folder can be had here (root without mount namespaces)")
    server = {"postgres": 5432, "mariadb": 3306}.get(given.get("DB_ENGINE"))
    if server and given.get("DB_NAME") == "{db}" and not answers(server):
        pytest.skip("no local %s server" % given["DB_ENGINE"])
    env = start_env(used_var, **dict({"QUILLO_PORT": str(free_port())},
                                     **{k: v.format(**names) for k, v in given.items()}))
    before = snapshot(used_var)
    with busy:
        done = subprocess.run(prefix + ["bash", str(ROOT / "scripts" / "start")], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (1, "", "start: %s\n" % line.format(**names))
    assert snapshot(used_var) == before


def test_a_serving_number_is_refused_before_the_data_folder_is_made(tmp_path):
    var = tmp_path / "var"
    done = subprocess.run(["bash", str(ROOT / "scripts" / "start")], cwd=tmp_path, capture_output=True, text=True,
                          env=start_env(var, QUILLO_PORT=str(free_port()), QUILLO_WORKERS="two"), timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (
        1, "", "start: QUILLO_WORKERS=two is not a number of worker processes: give a whole number, 1 or more\n")
    assert not var.exists()


def get(port, path):
    """(status, Location) of a GET to the server on ``port``; (None, None) while it does not answer."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", path)
        reply = connection.getresponse()
        return reply.status, reply.getheader("Location")
    except OSError:
        return None, None
    finally:
        connection.close()


class Started:
    """scripts/start in the background, started with a umask that leaves files readable by
    everybody, until its health check answers."""

    def __init__(self, tmp_path, var, **env):
        self.port = free_port()
        self.log_path = tmp_path / ("start-%d.log" % self.port)
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(["bash", str(ROOT / "scripts" / "start")], cwd=tmp_path,
                                         env=start_env(var, QUILLO_PORT=str(self.port), **env), umask=0o022,
                                         stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 120
        while self.get("/quillo/health")[0] != 200:
            assert self.proc.poll() is None, self.log_path.read_text()
            assert time.monotonic() < deadline, "server not ready"
            time.sleep(0.2)

    def get(self, path):
        return get(self.port, path)

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        return self.log_path.read_text()


def loose_entries(var):
    """Entries of the data folder that its owner's group or others may use."""
    return sorted(str(p.relative_to(var)) for p in [var, *var.rglob("*")]
                  if not p.is_symlink() and p.lstat().st_mode & 0o077)


def test_data_folder_is_private_on_a_fresh_start_and_after_a_lost_key(tmp_path, bare_python):
    var = tmp_path / "var"
    # PYTHON names the interpreter .venv is made from, which the server does not run.
    server = Started(tmp_path, var, PYTHON=str(bare_python))
    try:
        assert [server.get(path) for path in ("/", "/admin")] == [(302, "/admin/")] * 2
    finally:
        first_log = server.stop()
    for name in ("db.sqlite3", "secret_key", "cache", "static"):
        assert (var / name).exists(), first_log
    assert stat.S_IMODE(var.stat().st_mode) == 0o700
    assert {name: stat.S_IMODE((var / name).stat().st_mode) for name in ("db.sqlite3", "secret_key")} == {
        "db.sqlite3": 0o600, "secret_key": 0o600}
    assert loose_entries(var) == []
    assert "start: " not in first_log and "Traceback" not in first_log

    # The folder opened up by hand and the key lost: the next start closes the folder again
    # and says that a new key was made.
    for path in [var, *var.rglob("*")]:
        path.chmod(0o755 if path.is_dir() else 0o644)
    (var / "secret_key").unlink()
    Started(tmp_path, var).stop()
    log = sorted(tmp_path.glob("start-*.log"), key=lambda p: p.stat().st_mtime)[-1].read_text()
    assert log.splitlines()[0] == (
        "start: the secret key %s was missing beside an existing database: a new key was made, so every "
        "operator must log in again (keep the key with the database's backups)" % (var / "secret_key"))
    assert (var / "secret_key").read_text().strip()
    assert loose_entries(var) == []


def test_the_lock_of_an_sqlite_database_named_through_a_link_is_made_private(tmp_path):
    # The database's lock lies beside the file the link leads to, where an earlier start
    # left it readable by everybody.
    data = tmp_path / "data"
    data.mkdir()
    lock = data / "db.sqlite3.server.lock"
    for path in (data / "db.sqlite3", lock):
        path.touch()
        path.chmod(0o644)
    (tmp_path / "named.sqlite3").symlink_to(data / "db.sqlite3")
    env = start_env(tmp_path / "var", DB_ENGINE="sqlite", DB_NAME=str(tmp_path / "named.sqlite3"),
                    DJANGO_SETTINGS_MODULE="mysite.settings", DJANGO_SECRET_KEY="checks")
    done = subprocess.run([sys.executable, "-m", "mysite.upkeep", "start_checks"], env=env, capture_output=True,
                          text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    assert stat.S_IMODE(lock.stat().st_mode) == 0o600


@pytest.fixture
def mariadb_user_of_one_database():
    """A MariaDB user with rights on one database alone, as the README makes it: (its
    database, its name, its password). Made by the local server's root."""
    pymysql = pytest.importorskip("pymysql")
    if not answers(3306):
        pytest.skip("no local MariaDB server")
    root = pymysql.connect(host="127.0.0.1", port=3306, user=os.environ.get("MARIADB_USER", "root"),
                           password=os.environ.get("MARIADB_PASSWORD", ""), autocommit=True)
    name, password = "quillo_start_%d" % os.getpid(), "start-check-password"
    with root.cursor() as cursor:
        cursor.execute("CREATE DATABASE IF NOT EXISTS %s" % name)
        cursor.execute("CREATE USER IF NOT EXISTS %s@'127.0.0.1' IDENTIFIED BY %s", (name, password))
        cursor.execute("GRANT ALL PRIVILEGES ON %s.* TO %%s@'127.0.0.1'" % name, (name,))
    try:
        yield name, name, password
    finally:
        with root.cursor() as cursor:
            cursor.execute("DROP USER IF EXISTS %s@'127.0.0.1'", (name,))
            cursor.execute("DROP DATABASE IF EXISTS %s" % name)
        root.close()


def test_a_misspelt_mariadb_database_of_a_user_with_rights_on_one_is_named_with_both_causes(
        tmp_path, used_var, mariadb_user_of_one_database):
    database, user, password = mariadb_user_of_one_database
    env = start_env(used_var, QUILLO_PORT=str(free_port()), DB_ENGINE="mariadb", DB_NAME=database + "x",
                    DB_USER=user, DB_PASSWORD=password, DB_HOST="127.0.0.1")
    done = subprocess.run(["bash", str(ROOT / "scripts" / "start")], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (
        'start: the MariaDB database "{db}x" on 127.0.0.1:3306 may not exist, or user "{user}" has no rights on it '
        '(MariaDB refuses both alike): check DB_NAME, or create it and give the user its rights (README, "A '
        'database server"): mariadb -e "CREATE DATABASE IF NOT EXISTS {db}x CHARACTER SET utf8mb4; GRANT ALL '
        'PRIVILEGES ON {db}x.* TO \'{user}\'@\'127.0.0.1\'" (as the database root)\n'.format(db=database, user=user))


def body_of_get(port, path):
    """(status, body) of a GET to the server on ``port``."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", path)
        reply = connection.getresponse()
        return reply.status, reply.read()
    finally:
        connection.close()


def test_a_redis_that_does_not_answer_is_said_and_the_server_starts_all_the_same(tmp_path):
    port, redis_port = free_port(), free_port()
    command = redis_command(redis_port)
    if command is None:
        pytest.skip("no redis-server")
    url = "redis://:hidden-password@127.0.0.1:%d/0" % redis_port
    log_path = tmp_path / "start.log"
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(["bash", str(ROOT / "scripts" / "start")], cwd=tmp_path, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True,
                                env=start_env(tmp_path / "var", QUILLO_PORT=str(port), CACHE_BACKEND="redis",
                                              REDIS_URL=url))
    redis_server = None
    shown = "redis://:***@127.0.0.1:%d/0" % redis_port
    refused = "Error 111 connecting to 127.0.0.1:%d. Connection refused." % redis_port
    # (the connection's error may be its refusal or its loss)
    outage = re.compile(r' WARNING mysite\.base\.cache_outage: the cache at %s does not answer \(.+\): terminals '
                        r'are answered "ERROR" until it does\n' % re.escape(shown))
    back = re.compile(r" INFO mysite\.base\.cache_outage: the cache at %s answers again: terminals are served\n"
                      % re.escape(shown))

    def said(line):
        return len(line.findall(log_path.read_text()))

    def unanswered_for_a_while():
        # Terminals ping every few seconds, and a balancer asks for the health check: each
        # request is answered "ERROR", and the log says the outage once (the server runs one
        # worker), not a traceback each.
        lines = len(log_path.read_text().splitlines())
        for _ in range(20):
            assert body_of_get(port, "/quillo/ping?SN=PINGSN0001") == (200, b"ERROR")
            assert body_of_get(port, "/quillo/health") == (503, b"ERROR")
        assert len(log_path.read_text().splitlines()) - lines <= 1, log_path.read_text()

    def served_again():
        deadline = time.monotonic() + 60
        while get(port, "/quillo/health")[0] != 200:
            assert proc.poll() is None and time.monotonic() < deadline, log_path.read_text()
            time.sleep(0.2)
        assert body_of_get(port, "/quillo/ping?SN=PINGSN0001") == (200, b"UNKNOWN Device")

    try:
        line = ('start: the cache at %s does not answer (%s): terminals are answered "ERROR" until it does; the '
                'server starts all the same' % (shown, refused))
        deadline = time.monotonic() + 40
        while line not in log_path.read_text():
            assert proc.poll() is None and time.monotonic() < deadline, log_path.read_text()
            time.sleep(0.2)
        while get(port, "/quillo/health")[0] is None:
            assert proc.poll() is None and time.monotonic() < deadline, log_path.read_text()
            time.sleep(0.2)
        unanswered_for_a_while()
        # The server serves once Redis answers, without a restart, and says so once.
        redis_server = subprocess.Popen(command + ["--requirepass", "hidden-password"], stdout=subprocess.DEVNULL)
        served_again()
        assert (said(outage), said(back)) == (1, 1)
        # Redis stopped and started again: a second outage, said once as well.
        redis_server.terminate()
        redis_server.wait()
        unanswered_for_a_while()
        redis_server = subprocess.Popen(command + ["--requirepass", "hidden-password"], stdout=subprocess.DEVNULL)
        served_again()
        assert (said(outage), said(back)) == (2, 2)
        assert "Traceback" not in log_path.read_text()
        assert "hidden-password" not in log_path.read_text()
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=30)
        if redis_server is not None:
            redis_server.terminate()
            redis_server.wait()


class Launched:
    """scripts/start in the background, its output and its error output in the files ``log``.out
    and ``log``.err."""

    def __init__(self, log, var, port, **env):
        self.port = port
        self.out, self.err = log.with_suffix(".out"), log.with_suffix(".err")
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.proc = subprocess.Popen(["bash", str(ROOT / "scripts" / "start")], cwd=log.parent, stdout=out,
                                         stderr=err, env=start_env(var, QUILLO_PORT=str(port), **env),
                                         start_new_session=True)

    def serves(self):
        return self.proc.poll() is None and get(self.port, "/quillo/health")[0] == 200

    def said(self):
        """(exit status or None while it runs, output, error output)."""
        return self.proc.poll(), self.out.read_text(), self.err.read_text()

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=60)


# (two starts of one new data folder launched at one moment: the ports they are given, the
# workers of each). The first to take its turn migrates and serves; the other waits until it
# serves, then serves on a port of its own, or stops at the port taken, naming the server
# that holds it as the folder's own.
AT_ONE_MOMENT = [("one port", [0, 0], "2"), ("two ports", [0, 1], "1")]


@pytest.mark.parametrize("ports, workers", [case[1:] for case in AT_ONE_MOMENT], ids=[c[0] for c in AT_ONE_MOMENT])
def test_two_starts_of_a_new_data_folder_at_one_moment_take_turns(tmp_path, database, ports, workers):
    var = tmp_path / "var"
    free = []
    while len(free) < 2:
        free += [port for port in [free_port()] if port not in free]
    starts = [Launched(tmp_path / ("start-%d" % number), var, free[index], QUILLO_WORKERS=workers, **database.env)
              for number, index in enumerate(ports)]
    try:
        deadline = time.monotonic() + 300
        while not all(start.serves() or start.proc.poll() is not None for start in starts):
            assert time.monotonic() < deadline, [start.said() for start in starts]
            time.sleep(0.2)
        said = [start.said() for start in starts]
        assert "Traceback" not in repr(said), said
        served = [start for start in starts if start.serves()]
        assert len(served) == len(set(ports)), said
        for start, other in zip(starts, starts[::-1]):
            code, out, err = start.said()
            lines = [line for line in err.splitlines() if line.startswith("start: ")]
            if start not in served:
                assert lines, said
                assert (code, out) == (1, "") and re.fullmatch(
                    r"start: port %d on 127\.0\.0\.1 is in use by the server of this data folder %s \(process %d "
                    r"\(python -m mysite\.serving\.worker\)(, .*)?\): it runs already; stop it first \(Ctrl-C, or "
                    r"systemctl stop\) to start it again, or give another port in QUILLO_PORT"
                    % (start.port, re.escape(str(var)), other.proc.pid), lines[-1]), said
                assert err.splitlines() == lines, said
                lines.pop()
            # At most the line that it waits for the other start, naming its process.
            waited = [re.fullmatch(r"start: another start of %s is preparing it \(process (.*)\): this one waits "
                                   r"until that one serves, at most 5 minutes" % re.escape(str(var)), line)
                      for line in lines]
            assert len(waited) <= 1 and all(found and re.match(r"(.*, )?%d \(" % other.proc.pid, found.group(1))
                                            for found in waited), said
    finally:
        for start in starts:
            start.stop()


# ------------------------------------------------------- a start refused for its port
def test_a_second_start_on_the_port_of_the_folders_own_server_names_that_server(tmp_path):
    var = tmp_path / "var"
    first = Started(tmp_path, var)
    try:
        again = subprocess.run(["bash", str(ROOT / "scripts" / "start")], cwd=tmp_path, capture_output=True,
                               text=True, env=start_env(var, QUILLO_PORT=str(first.port)), timeout=60)
    finally:
        first.stop()
    # One worker: the server that scripts/start became serves in its own process.
    assert (again.returncode, again.stdout) == (1, "")
    assert re.fullmatch(r"start: port %d on 127\.0\.0\.1 is in use by the server of this data folder %s \(process "
                        r"%d \(python -m mysite\.serving\.worker\)\): it runs already; stop it first \(Ctrl-C, or "
                        r"systemctl stop\) to start it again, or give another port in QUILLO_PORT\n"
                        % (first.port, re.escape(str(var)), first.proc.pid), again.stderr), again.stderr


# A stand-in for a running restore: a process that holds the database's lock alone, and says
# the session it holds it on.
HOLD_ALONE = ("import django, time; django.setup(); from mysite.upkeep.database_lock import lock_of; "
              "lock = lock_of('restore'); print(lock.take(True), lock.session, flush=True); time.sleep(120)")


def restore_running(var, database):
    """A process that holds the database's lock alone, as a running restore does, from another
    folder: the line names it as the database says it (its process, or its session on MariaDB)."""
    holder = subprocess.Popen([sys.executable, "-c", HOLD_ALONE], stdout=subprocess.PIPE, text=True,
                              env=dict(start_env(var.parent / "elsewhere", **database.env), DB_NAME=database.env.get(
                                  "DB_NAME", str(var / "db.sqlite3")), DJANGO_SETTINGS_MODULE="mysite.settings",
                                  DJANGO_SECRET_KEY="held"))
    took, session = holder.stdout.readline().split()
    assert took == "True"
    if database.engine == "mariadb":
        from installation import mariadb_admin

        (where,), = mariadb_admin("SELECT HOST FROM information_schema.PROCESSLIST WHERE ID = %s" % session)
        named = "session %s from %s" % (session, where)
    else:
        named = "process %d (%s -c %s)" % (holder.pid, os.path.basename(sys.executable), HOLD_ALONE)
    return holder, ("a restore into the database %s is in progress (%s): start the server once it has ended"
                    % (database.env.get("DB_NAME", var / "db.sqlite3"), named))


def unfinished_sqlite_restore(var, database):
    """The mark a restore stopped while the SQLite database's path was empty leaves."""
    backup = var.parent / "sqlite-db-20240506-080000.sqlite3"
    (var / "db.sqlite3.restore-pending").write_text(json.dumps({"file": str(backup), "kept": ""}))
    (var / "db.sqlite3").unlink()
    return None, ("a restore of %s into the SQLite database %s did not finish and left it incomplete: finish it "
                  "with bash scripts/restore %s" % (backup, var / "db.sqlite3", backup))


def unfinished_mariadb_restore(var, database):
    """The mark a MariaDB restore stopped halfway leaves in the database."""
    from installation import mariadb_admin

    backup, kept = var.parent / "mariadb-db.sql", var / ("replaced-%s-20240506-080000.sql" % database.name)
    kept.write_text("-- the saved copy of the database\n")
    mariadb_admin("CREATE TABLE quillo_restore_pending (file TEXT NOT NULL, kept TEXT NOT NULL) SELECT '%s' AS file, "
                  "'%s' AS kept" % (backup, kept), database.name)
    return None, ('a restore of %s into the MariaDB database "%s" on 127.0.0.1:3306 did not finish and left it '
                  'incomplete: finish it with bash scripts/restore %s, or go back with bash scripts/restore %s'
                  % (backup, database.name, backup, kept))


# (what else stops a start of the data folder, the engine it is had on): a start refused for
# its port says it too, so that freeing the port is not the operator's only step.
BESIDE_THE_PORT = [(restore_running, None), (unfinished_sqlite_restore, "sqlite"),
                   (unfinished_mariadb_restore, "mariadb")]


@pytest.mark.parametrize("made, engine", BESIDE_THE_PORT, ids=[made.__name__ for made, _ in BESIDE_THE_PORT])
def test_a_start_refused_for_its_port_says_the_restore_that_would_stop_it_too(tmp_path, used_var, database, made,
                                                                                 engine):
    if engine not in (None, database.engine):
        pytest.skip("a restore of %s: on the %s run" % (engine, engine))
    holder, line = made(used_var, database)
    busy = socket.create_server(("127.0.0.1", 0))
    port = busy.getsockname()[1]
    try:
        with busy:
            refused = subprocess.run(["bash", str(ROOT / "scripts" / "start")], cwd=tmp_path, capture_output=True,
                                     text=True, env=start_env(used_var, QUILLO_PORT=str(port), **database.env),
                                     timeout=60)
    finally:
        if holder is not None:
            holder.kill()
            holder.communicate()
    assert (refused.returncode, refused.stdout, refused.stderr) == (1, "", (
        "start: port %d on 127.0.0.1 is in use by another program: stop it, or give a free port in QUILLO_PORT\n"
        "start: %s\n" % (port, line)))
