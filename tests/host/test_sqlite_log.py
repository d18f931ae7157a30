"""The embedded database's write-ahead log: cut back while serving once it has grown past
its size, and folded into the database file once the server has stopped."""
import json
import os
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

from mysite import sqlite_log

KEEP = 256 * 1024


def open_database(path, **pragmas):
    connection = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    connection.execute("PRAGMA journal_mode=WAL")
    for name, value in pragmas.items():
        connection.execute("PRAGMA %s=%s" % (name, value))
    return connection


def wal_size(path):
    try:
        return os.path.getsize(path + "-wal")
    except OSError:
        return 0


def test_the_keeper_starts_a_log_again_that_readers_kept_growing(tmp_path, monkeypatch):
    path = str(tmp_path / "db.sqlite3")
    writer = open_database(path, journal_size_limit=KEEP)
    writer.execute("create table punch (id integer primary key, text)")
    # A reader in the middle of a read at every moment keeps the writers' own checkpoints
    # from starting the log again.
    reader = open_database(path)
    reader.execute("begin")
    reader.execute("select count(*) from punch").fetchone()
    for n in range(200):
        writer.execute("insert into punch (text) values (?)", ("x" * 4000,))
    assert wal_size(path) > 2 * KEEP

    monkeypatch.setattr(sqlite_log, "CHECK_SECONDS", 0.05)
    keeper = sqlite_log.LogKeeper(path, 5, KEEP)
    keeper.start()
    try:
        time.sleep(0.3)
        reader.execute("commit")   # the keeper's checkpoint waits for the reader of the moment
        deadline = time.monotonic() + 10
        while wal_size(path) > KEEP and time.monotonic() < deadline:
            writer.execute("insert into punch (text) values ('y')")
            time.sleep(0.05)
        assert wal_size(path) <= KEEP
    finally:
        keeper.stopping.set()
        keeper.join()


def test_importing_the_entry_point_starts_no_thread_and_serving_starts_the_keeper(tmp_path):
    script = (
        "import json, threading\n"
        "import mysite.asgi\n"
        "imported = [t.name for t in threading.enumerate()]\n"
        "app = mysite.asgi.serving_application()\n"
        "print(json.dumps([imported, [t.name for t in threading.enumerate()], app is mysite.asgi.application]))\n"
    )
    env = {k: v for k, v in os.environ.items() if not k.startswith(("DB_", "CACHE_", "REDIS_", "PYTEST_"))}
    env.update(DJANGO_SETTINGS_MODULE="mysite.settings", QUILLO_VAR_DIR=str(tmp_path), DB_ENGINE="sqlite",
               DJANGO_SECRET_KEY="keeper-test-key", PYTHONPATH=str(Path(sqlite_log.__file__).resolve().parents[1]))
    done = subprocess.run([sys.executable, "-c", script], env=env, cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    imported, serving, same = json.loads(done.stdout.splitlines()[-1])
    assert imported == ["MainThread"]
    assert serving == ["MainThread", "sqlite-log-keeper"]
    assert same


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
