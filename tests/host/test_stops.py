"""How a step ends. A stop that lands while the database's driver reads the answer to a
transaction's COMMIT is said as a stop: the driver drops its connection as the stop goes
through it, and the end of the transaction then fails on that closed connection ("(0, '')" on
MariaDB), which is the stop's doing, not a failure of the step. A stop once the step has ended
stops nothing of it."""
import os
import signal
import socket
import subprocess
import sys
import textwrap

import pytest
from django.db import connection, transaction

from mysite.upkeep import stops
from mysite.upkeep.stops import Progress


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
