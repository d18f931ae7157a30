"""A server stopped as an operator or the service manager stops it leaves every committed
row in the SQLite database file itself: a copy of that file alone holds them all, also when
an update has installed the next release's package files while it served."""
import os
import shutil
import signal
import sqlite3
from pathlib import Path

import pytest

pytest.importorskip("uvicorn")

from server_harness import Served, attlog, body_of  # noqa: E402

pytestmark = pytest.mark.skipif(os.environ.get("DB_ENGINE", "sqlite") not in ("sqlite", "mariadb"),
                                reason="the served database is SQLite on SQLite and MariaDB runs only")

SN = "STOP0001"
UPLOADS, LINES = 6, 500


def only_the_database_file_holds_every_row(served):
    copy = served.var.parent / "copy.sqlite3"
    shutil.copyfile(served.db, copy)
    with sqlite3.connect(copy) as db:
        assert db.execute("select count(*) from quillo_transaction").fetchone() == (UPLOADS * LINES,)
    assert not os.path.exists(str(served.db) + "-wal") or os.path.getsize(str(served.db) + "-wal") == 0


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
    only_the_database_file_holds_every_row(served)


class ServedAlone(Served):
    """The server with one worker: uvicorn then serves in the server's own process."""

    WORKERS = 1


def release_copy(folder):
    """A copy of the mysite package under test in ``folder``, as a release's files: its
    Python files copied, its built modules and other files linked."""
    import mysite

    def place(source, target):
        if source.endswith(".py"):
            shutil.copy2(source, target)
        else:
            os.symlink(os.path.realpath(source), target)

    shutil.copytree(Path(mysite.__file__).resolve().parent, folder / "mysite", copy_function=place,
                    ignore=shutil.ignore_patterns("__pycache__"))
    return folder


@pytest.mark.parametrize("server, signum", [
    (Served, signal.SIGTERM),
    (ServedAlone, signal.SIGTERM),
    (ServedAlone, signal.SIGINT),
])
def test_a_server_whose_package_files_an_install_replaced_still_stops_whole(tmp_path, server, signum):
    # An update installs the next release while this one serves (README, "Running as a
    # service"): the package files this server was started from are gone by its stop, which
    # must still end well and leave every row in the database file.
    release = release_copy(tmp_path / "release")
    served = server(tmp_path, [SN], PYTHONPATH=str(release))
    try:
        for n in range(UPLOADS):
            assert body_of(served.upload(SN, attlog(LINES, start=n * LINES))) == b"OK:%d\n" % LINES
        shutil.rmtree(release / "mysite")
        os.killpg(served.proc.pid, signum)
        assert served.proc.wait(timeout=30) == 0
        log = served.log_text()
    finally:
        served.stop()
    assert "Traceback" not in log, log
    only_the_database_file_holds_every_row(served)
