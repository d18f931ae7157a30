"""How a step ends. A stop that lands while the database's driver reads the answer to a
transaction's COMMIT is said as a stop: the driver drops its connection as the stop goes
through it, and the end of the transaction then fails on that closed connection ("(0, '')" on
MariaDB), which is the stop's doing, not a failure of the step. A stop once the step has ended
stops nothing of it. A failure is one line, a full disk's where the disk is nearly full and the
failure does not say why."""
import os
import signal
import socket
import subprocess
import sys
import textwrap

import pytest
from django.db import connection, transaction

from mysite.upkeep import backup_files, data_folder, stops
from mysite.upkeep.stops import Failed, Progress


@pytest.fixture
def process_signals(monkeypatch):
    """The stop signals and the stop kept, given back to the test run after the test."""
    handlers = {signum: signal.getsignal(signum) for signum in stops.SIGNALS}
    monkeypatch.setattr(sys, "unraisablehook", sys.unraisablehook)
    yield
    Progress.asked = None
    for signum, handler in handlers.items():
        signal.signal(signum, handler)
    connection.close()


@pytest.mark.skipif(connection.vendor != "mysql", reason="MariaDB's driver reads its answers in Python")
@pytest.mark.django_db(transaction=True)
def test_a_stop_within_a_database_call_is_said_as_a_stop(monkeypatch, capsys, process_signals):
    read = socket.SocketIO.readinto

    def ctrl_c_while_reading(self, buffer):
        os.kill(os.getpid(), signal.SIGINT)
        return read(self, buffer)

    def step():
        with transaction.atomic():
            with connection.cursor() as cursor:
                cursor.execute("SELECT 1")
            # The COMMIT's answer is read as the block ends.
            monkeypatch.setattr(socket.SocketIO, "readinto", ctrl_c_while_reading)

    assert stops.run("start", step, lambda: "nothing was changed", during="checking") == 130
    assert capsys.readouterr().err == "start: stopped (Ctrl-C) while checking: nothing was changed\n"


def test_a_stop_as_python_ends_after_the_step_leaves_the_step_s_status():
    # The signals' handlers are given back to their defaults as Python ends: a stop then must
    # not end the process, whose status above 128 would say that the step said the stop
    # (scripts/start says it once the step has ended).
    ended = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import os, signal, sys
        from mysite.upkeep import stops

        class AtTheEnd:
            def __del__(self):
                os.kill(os.getpid(), signal.SIGINT)

        at_the_end = AtTheEnd()   # collected as Python ends
        sys.exit(stops.run("start", lambda: None, lambda: "the server was not started"))
    """)], capture_output=True, text=True, timeout=60)
    assert (ended.returncode, ended.stderr) == (0, "")


def _failing_after(error):
    """A step that fails with ``error`` while it handles an OSError: the disk's words."""
    def step():
        try:
            os.open("/nonexistent/quillo", os.O_RDONLY)
        except OSError as exc:
            raise (error or exc) from None
    return step


@pytest.mark.parametrize("error, line", [
    (None, "backup: the disk of {folder} is full ([Errno 2] No such file or directory: '/nonexistent/quillo'): no "
           "backup was written; free space there, then run scripts/backup again"),
    (Failed("the backup folder cannot be read"), "backup: the backup folder cannot be read"),
    (data_folder.Failed("the data folder cannot be read"), "backup: the data folder cannot be read"),
])
def test_a_failure_of_one_line_keeps_it_on_a_nearly_full_disk(tmp_path, monkeypatch, capsys, process_signals,
                                                              error, line):
    monkeypatch.setattr(backup_files, "room_left", lambda folder: 0)
    assert stops.run("backup", _failing_after(error), lambda: "no backup was written",
                     folders=lambda: [tmp_path]) == 1
    assert capsys.readouterr().err == line.format(folder=tmp_path) + "\n"
