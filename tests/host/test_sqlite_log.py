"""The embedded database's write-ahead log: emptied while serving once it has grown past
its size, without holding writers back for a reader, and folded into the database file once
the server has stopped."""
import json
import logging
import os
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from mysite.serving import wal_keeper as sqlite_log

KEEP = 256 * 1024
CHECK = 0.05


def open_database(path, **pragmas):
    """A connection as the server's: a busy timeout of 5 s, the write-ahead log."""
    connection = sqlite3.connect(path, isolation_level=None, check_same_thread=False, timeout=5)
    connection.execute("PRAGMA journal_mode=WAL")
    for name, value in pragmas.items():
        connection.execute("PRAGMA %s=%s" % (name, value))
    return connection


def wal_size(path):
    try:
        return os.path.getsize(path + "-wal")
    except OSError:
        return 0


def write(writer, text):
    """One row written as a request writes (a transaction of its own); returns its seconds."""
    started = time.monotonic()
    writer.execute("begin immediate")
    writer.execute("insert into punch (text) values (?)", (text,))
    writer.execute("commit")
    return time.monotonic() - started


def hold_read(path):
    """Another connection in the middle of a read, holding the snapshot of the moment, as
    an sqlite3 shell after "BEGIN; SELECT ..." does."""
    reader = open_database(path)
    reader.execute("begin")
    reader.execute("select count(*) from punch").fetchone()
    return reader


def grow_log(writer, path, rows=200):
    """Rows written past a held read: the log grows past twice its size."""
    for _ in range(rows):
        writer.execute("insert into punch (text) values (?)", ("x" * 4000,))
    assert wal_size(path) > 2 * KEEP


def wait_until(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.02)
    return condition()


@pytest.fixture
def database(tmp_path):
    """(path, writer) of a database with a table "punch"."""
    path = str(tmp_path / "db.sqlite3")
    writer = open_database(path, journal_size_limit=KEEP)
    writer.execute("create table punch (id integer primary key, text)")
    yield path, writer
    writer.close()


@pytest.fixture
def start_keeper(monkeypatch):
    """Starts a LogKeeper of a path (checking every CHECK seconds); all are stopped at the end."""
    monkeypatch.setattr(sqlite_log, "CHECK_SECONDS", CHECK)
    keepers = []

    def start(path):
        keeper = sqlite_log.LogKeeper(path, KEEP)
        keeper.start()
        keepers.append(keeper)
        return keeper

    yield start
    for keeper in keepers:
        keeper.stopping.set()
    for keeper in keepers:
        keeper.join(10)
        assert not keeper.is_alive()


@pytest.mark.parametrize("read_first", [True, False], ids=["older snapshot", "latest snapshot"])
def test_writes_beside_a_held_read_are_not_held_back_and_the_log_is_emptied_once_it_ends(
        database, start_keeper, tmp_path, read_first, monkeypatch):
    path, writer = database
    waits = []   # the truncations that may hold writers back, by the time they began
    truncate = sqlite_log._truncate

    def counted(connection, wait_ms):
        if wait_ms:
            waits.append(time.monotonic())
        return truncate(connection, wait_ms)

    monkeypatch.setattr(sqlite_log, "_truncate", counted)
    # A read of an older snapshot keeps the keepers from copying the log whole; one of the
    # latest, from emptying it once copied.
    if read_first:
        reader = hold_read(path)
        grow_log(writer, path)
    else:
        grow_log(writer, path)
        reader = hold_read(path)
    start_keeper(path)
    time.sleep(5 * CHECK)   # the keepers have found the log past its size

    # Writers never wait for the keeper's checkpoints, which the reader refuses for as long
    # as it reads: the keeper sees the copy stay where the read holds it, and no truncation
    # of its waits for readers.
    started = time.monotonic()
    slowest = 0.0
    while time.monotonic() - started < 20 * CHECK:
        slowest = max(slowest, write(writer, "beside the read"))
        time.sleep(0.01)
    assert slowest < 2
    assert wal_size(path) > KEEP
    assert not [began for began in waits if began >= started]

    # Once the reader has ended, the log is copied into the database and emptied, without
    # a write to start it again.
    reader.execute("commit")
    assert wait_until(lambda: wal_size(path) <= KEEP)
    rows = writer.execute("select count(*) from punch").fetchone()[0]
    copy = str(tmp_path / "copy.sqlite3")
    with open(path, "rb") as source, open(copy, "wb") as target:
        target.write(source.read())
    with sqlite3.connect(copy) as db:
        assert db.execute("select count(*) from punch").fetchone() == (rows,)


def test_the_log_stays_small_under_steady_writes_and_short_reads(database, start_keeper):
    """Terminals polling: a short read at almost every moment, each of the latest snapshot
    of its moment, beside writes without a pause. A truncation that waits for nobody
    seldom finds a moment without a reader; the log must stay near its size all the same,
    and no write waits long for the keepers."""
    path, writer = database
    start_keeper(path)
    stop = threading.Event()

    def read():
        reader = open_database(path)
        while not stop.is_set():
            reader.execute("begin")
            reader.execute("select count(*) from punch").fetchone()
            time.sleep(0.004)
            reader.execute("commit")
        reader.close()

    readers = [threading.Thread(target=read) for _ in range(4)]
    for reader in readers:
        reader.start()
    largest = slowest = 0.0
    try:
        started = time.monotonic()
        while time.monotonic() - started < 60 * CHECK:
            slowest = max(slowest, write(writer, "x" * 4000))
            largest = max(largest, wal_size(path))
            time.sleep(0.001)   # a request's work between its writes
    finally:
        stop.set()
        for reader in readers:
            reader.join()
    assert largest < 16 * KEEP   # a keeper that waits for nobody: about 64 times it here
    assert slowest < 1


def test_an_idle_log_past_its_size_is_checkpointed_once(database, start_keeper, monkeypatch):
    path, writer = database
    reader = hold_read(path)
    grow_log(writer, path)
    reader.execute("commit")
    modes = []

    def counted(connection, mode):
        modes.append(mode)
        return checkpoint(connection, mode)

    checkpoint = sqlite_log._checkpoint
    monkeypatch.setattr(sqlite_log, "_checkpoint", counted)
    start_keeper(path)
    assert wait_until(lambda: wal_size(path) <= KEEP)
    done = len(modes)
    time.sleep(10 * CHECK)
    assert len(modes) == done
    assert modes.count("TRUNCATE") == 1


def test_a_log_kept_long_past_its_size_is_reported_once_an_episode(database, start_keeper, monkeypatch, caplog):
    monkeypatch.setattr(sqlite_log, "WARN_SECONDS", 10 * CHECK)
    caplog.set_level(logging.INFO, logger="mysite.sqlite_log")
    path, writer = database

    def lines(level):
        return [r.getMessage() for r in caplog.records if r.name == "mysite.sqlite_log" and r.levelno == level]

    start_keeper(path)
    for episode in (1, 2):
        reader = hold_read(path)
        grow_log(writer, path)
        assert wait_until(lambda: len(lines(logging.WARNING)) == episode)
        time.sleep(20 * CHECK)   # many checks more, no line more
        warnings = lines(logging.WARNING)
        assert len(warnings) == episode
        assert "another program probably holds a read transaction open" in warnings[-1]
        assert path + "-wal" in warnings[-1]

        reader.execute("commit")
        assert wait_until(lambda: wal_size(path) <= KEEP)
        assert wait_until(lambda: len(lines(logging.INFO)) == episode)
    assert lines(logging.INFO) == ["server %d: the write-ahead log %s-wal is cut back again" % (os.getpid(), path)] * 2


def run_host_script(tmp_path, script):
    """The last line a script printed, run on a data folder of its own with SQLite."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("DB_", "CACHE_", "REDIS_", "PYTEST_"))}
    env.update(DJANGO_SETTINGS_MODULE="mysite.settings", QUILLO_VAR_DIR=str(tmp_path), DB_ENGINE="sqlite",
               DJANGO_SECRET_KEY="keeper-test-key", PYTHONPATH=str(Path(sqlite_log.__file__).resolve().parents[2]))
    done = subprocess.run([sys.executable, "-c", script], env=env, cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


THREADS = "names = lambda: [t.name for t in threading.enumerate()]\n"


def test_the_server_keeps_the_log_in_its_main_process_and_one_keeper_a_process(tmp_path):
    # With one worker uvicorn serves in the main process: the factory adds no keeper there.
    script = (
        "import json, threading\n" + THREADS +
        "import mysite.asgi\n"
        "from mysite.serving import worker\n"
        "imported = names()\n"
        "serving = []\n"
        "def run(*args, **kwargs):\n"
        "    serving.append(names())\n"
        "    serving.append(mysite.asgi.serving_application() is mysite.asgi.application)\n"
        "    serving.append(names())\n"
        "worker.serve = run\n"
        "worker.main(['--http', 'h11', '--loop', 'asyncio', '--workers', '1'])\n"
        "print(json.dumps([imported, serving, names()]))\n"
    )
    imported, serving, ended = run_host_script(tmp_path, script)
    assert imported == ["MainThread"]
    assert serving == [["MainThread", "sqlite-log-keeper"], True, ["MainThread", "sqlite-log-keeper"]]
    assert ended == ["MainThread"]


def test_a_worker_keeps_the_log_once_its_main_process_is_gone(tmp_path):
    script = (
        "import json, os, threading\n" + THREADS +
        "import mysite.asgi\n"
        "from mysite.serving import wal_keeper\n"
        "mysite.asgi.serving_application()\n"
        "parent = os.getppid()\n"
        "print(json.dumps([names(), wal_keeper._keeper.acting(), parent > 1]))\n"
    )
    threads, acting, has_parent = run_host_script(tmp_path, script)
    assert threads == ["MainThread", "sqlite-log-keeper"]
    assert has_parent and not acting


def test_a_keeper_that_does_not_act_leaves_the_log_until_it_does(database, start_keeper):
    path, writer = database
    grow_log(writer, path)
    acting = threading.Event()
    keeper = sqlite_log.LogKeeper(path, KEEP, acting=acting.is_set)
    keeper.start()
    try:
        time.sleep(10 * CHECK)
        assert wal_size(path) > KEEP
        acting.set()
        assert wait_until(lambda: wal_size(path) <= KEEP)
    finally:
        keeper.stop()


def test_folding_puts_every_row_in_the_database_file(tmp_path, monkeypatch):
    path = str(tmp_path / "db.sqlite3")
    writer = open_database(path, wal_autocheckpoint=0)
    writer.execute("create table punch (id integer primary key)")
    writer.executemany("insert into punch values (?)", [(n,) for n in range(500)])
    monkeypatch.setattr(sqlite_log, "_sqlite_database", lambda: (path, 5))

    assert sqlite_log.fold_log_into_database()
    assert wal_size(path) == 0
    copy = str(tmp_path / "copy.sqlite3")
    with open(path, "rb") as source, open(copy, "wb") as target:
        target.write(source.read())
    with sqlite3.connect(copy) as db:
        assert db.execute("select count(*) from punch").fetchone() == (500,)
