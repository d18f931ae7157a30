"""A server stopped as an operator or the service manager stops it leaves every committed
row in the SQLite database file itself: a copy of that file alone holds them all."""
import os
import shutil
import signal
import sqlite3

import pytest

pytest.importorskip("uvicorn")

from server_harness import Served, attlog, body_of  # noqa: E402

pytestmark = pytest.mark.skipif(os.environ.get("DB_ENGINE", "sqlite") not in ("sqlite", "mariadb"),
                                reason="the served database is SQLite on SQLite and MariaDB runs only")

SN = "STOP0001"
UPLOADS, LINES = 6, 500


@pytest.mark.parametrize("signum, whole_group", [
    (signal.SIGINT, True),     # Ctrl-C in the server's shell reaches every process of it
    (signal.SIGTERM, True),    # as the service manager stops a service
    (signal.SIGTERM, False),   # kill of the server's own process
])
def test_a_stopped_server_leaves_every_row_in_the_database_file(tmp_path, signum, whole_group):
    served = Served(tmp_path, [SN])
    try:
        for n in range(UPLOADS):
            assert body_of(served.upload(SN, attlog(LINES, start=n * LINES))) == b"OK:%d\n" % LINES
        if whole_group:
            os.killpg(served.proc.pid, signum)
        else:
            served.proc.send_signal(signum)
        assert served.proc.wait(timeout=30) == 0
    finally:
        served.stop()

    copy = tmp_path / "copy.sqlite3"
    shutil.copyfile(served.db, copy)
    with sqlite3.connect(copy) as db:
        assert db.execute("select count(*) from quillo_transaction").fetchone() == (UPLOADS * LINES,)
    assert not os.path.exists(str(served.db) + "-wal") or os.path.getsize(str(served.db) + "-wal") == 0
