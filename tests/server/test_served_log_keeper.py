"""The real server beside another program that holds a read transaction open on its SQLite
database while the write-ahead log is past its size: uploads are answered as fast as
without that program, and the log is emptied once its read ends; and workers whose main
process was killed alone keep the log themselves."""
import os
import signal
import sqlite3
import threading
import time

import pytest

pytest.importorskip("uvicorn")

from server_harness import Served, attlog, body_of  # noqa: E402

pytestmark = pytest.mark.skipif(os.environ.get("DB_ENGINE", "sqlite") not in ("sqlite", "mariadb"),
                                reason="the served database is SQLite on SQLite and MariaDB runs only")

SN = "KEEP0001"
HELD = 15            # seconds the other program reads
KEEP = 16 * 2**20    # SQLITE_WAL_KEEP_BYTES


def test_an_upload_beside_a_held_read_is_answered_at_once(tmp_path):
    served = Served(tmp_path, [SN])
    try:
        assert body_of(served.upload(SN, attlog(10))) == b"OK:10\n"
        db = str(served.db)
        log = db + "-wal"
        # As an operator's "BEGIN; SELECT ..." in an sqlite3 shell, left open.
        reader = sqlite3.connect(db, isolation_level=None, check_same_thread=False)
        reader.execute("begin")
        reader.execute("select count(*) from quillo_transaction").fetchone()
        held = threading.Timer(HELD, reader.execute, ["commit"])
        held.start()
        try:
            # Another program's writes take the log past its size while the read holds it.
            with sqlite3.connect(db, isolation_level=None, timeout=30) as filler:
                filler.execute("create table filler (data blob)")
                while os.path.getsize(log) <= KEEP + 2**20:
                    filler.execute("insert into filler values (?)", (b"x" * 64000,))
            time.sleep(1.5)   # the workers' keepers have found the log past its size

            started = time.monotonic()
            reply = served.upload(SN, attlog(3000, start=10), timeout=60)
            assert body_of(reply) == b"OK:3000\n"
            assert time.monotonic() - started < 10
        finally:
            held.join()
        reader.close()

        # Once the read has ended, a keeper empties the log, with no write to start it again.
        deadline = time.monotonic() + 10
        while os.path.getsize(log) > KEEP and time.monotonic() < deadline:
            time.sleep(0.1)
        assert os.path.getsize(log) <= KEEP
        assert len(served.rows(SN)) == 3010
    finally:
        served.stop()


def test_workers_whose_main_process_was_killed_keep_the_log(tmp_path):
    served = Served(tmp_path, [SN])
    try:
        os.kill(served.proc.pid, signal.SIGKILL)   # the main process alone: its workers go on
        served.proc.wait(10)
        assert body_of(served.upload(SN, attlog(10))) == b"OK:10\n"
        db = str(served.db)
        log = db + "-wal"
        # Another program's writes past a read it holds (a keeper would empty the log at
        # once otherwise), then the read ends.
        reader = sqlite3.connect(db, isolation_level=None)
        reader.execute("begin")
        reader.execute("select count(*) from quillo_transaction").fetchone()
        with sqlite3.connect(db, isolation_level=None, timeout=30) as filler:
            filler.execute("create table filler (data blob)")
            for _ in range(1000):
                if os.path.getsize(log) > KEEP + 2**20:
                    break
                filler.execute("insert into filler values (?)", (b"x" * 64000,))
        assert os.path.getsize(log) > KEEP
        reader.execute("commit")
        reader.close()
        deadline = time.monotonic() + 10
        while os.path.getsize(log) > KEEP and time.monotonic() < deadline:
            time.sleep(0.1)
        assert os.path.getsize(log) <= KEEP
        assert body_of(served.poll(SN)) == b"OK"
    finally:
        served.stop()
