"""The lock that says who serves the database, as a serving process holds it
(mysite.upkeep.database_lock): taken by every process of a pool starting at once, tried
again no sooner than a while after a try that failed, asked of each task a Celery worker
runs; and taken on MariaDB through PyMySQL where mysqlclient is installed too."""
import os
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from django.db import connection

from mysite.quillo.models import TransactionProofCmd
from mysite.quillo.tasks import transaction_correction_recheck
from mysite.upkeep import database_lock
from mysite.upkeep.mariadb_engine import MariaDBLock

mariadb_only = pytest.mark.skipif(connection.vendor != "mysql", reason="MariaDB's named locks: on the MariaDB run")


class EndedLock:
    """A serving lock whose session the database ended: taking it again gives ``taken``
    (False while a restore holds it alone) after ``seconds``, or raises ``taken``."""

    database = "quillo"

    def __init__(self, taken, seconds=0.0):
        self.taken, self.seconds, self.tries, self.held = taken, seconds, 0, False

    def lost(self):
        return not self.held

    def take(self, alone):
        self.tries += 1
        time.sleep(self.seconds)
        if isinstance(self.taken, Exception):
            raise self.taken
        self.held = self.taken
        return self.taken

    def holders(self):
        return [("", "process 1 (python -m mysite.upkeep.restore_command)")]

    def close(self):
        self.held = False


@pytest.mark.parametrize("taken", [False, OSError("timeout expired")])
def test_a_lock_not_taken_again_is_tried_again_a_while_after_the_try_ended(monkeypatch, taken):
    # A database that does not answer holds a try as long as its connection's timeout: the
    # next one waits a while after that, not after the try began.
    monkeypatch.setattr(database_lock, "RETRY_SECONDS", 0.2)
    lock = EndedLock(taken, seconds=0.3)
    held = database_lock.Held(lock)
    assert not held.serves() and not held.take_again()
    assert not held.take_again()
    assert lock.tries == 1
    time.sleep(0.25)
    assert not held.take_again() and lock.tries == 2


@pytest.mark.parametrize("restoring", [True, False])
def test_a_task_runs_only_where_its_process_holds_the_lock_or_takes_it_again(
        device, monkeypatch, caplog, restoring):
    # A Celery worker whose lock's session the database ended (a restart): before its next
    # task it takes the lock again, and while a restore holds it alone the task does not run.
    dev = device()
    monkeypatch.setattr(database_lock, "held", database_lock.Held(EndedLock(not restoring)))
    # The cache's check once the lock is taken again is not this test's: the test's own
    # connection stays open, in its transaction.
    monkeypatch.setattr(database_lock, "close_old_connections", lambda: None)
    monkeypatch.setattr(database_lock.cache_origin, "check", lambda: None)
    result = transaction_correction_recheck.delay(dev, {"AttlogCount": "0", "StartTime": "2024-01-01 00:00:00",
                                                         "EndTime": "2024-01-02 00:00:00"})
    assert TransactionProofCmd.objects.exists() is not restoring
    assert result.failed() is restoring
    assert ("cannot be taken again" in caplog.text) is restoring


@mariadb_only
def test_mariadb_takers_starting_at_once_each_take_a_name_of_their_own(db):
    class AtOnce(MariaDBLock):
        # Every taker reads which names are free before any takes one, as the processes of a
        # pool starting within a few milliseconds do.
        def query(self, sql, params=()):
            rows = super().query(sql, params)
            if "IS_FREE_LOCK" in sql:
                time.sleep(0.2)
            return rows

    locks = [AtOnce(connection, "worker") for _ in range(8)]
    start = threading.Barrier(len(locks))

    def take(lock):
        start.wait()
        return lock.take(False)

    try:
        with ThreadPoolExecutor(len(locks)) as pool:
            assert list(pool.map(take, locks)) == [True] * len(locks)
        names = MariaDBLock.names(connection.settings_dict["NAME"])
        used = locks[0].query("SELECT %s" % ", ".join(["IS_USED_LOCK(%s)"] * len(names)), names)[0]
        assert set(used[:len(locks)]) == {lock.session for lock in locks}
        assert set(used[len(locks):]) == {None}
    finally:
        for lock in locks:
            lock.close()


@mariadb_only
def test_the_mariadb_lock_is_taken_where_mysqlclient_is_installed_too(db, tmp_path):
    # mysqlclient's module name, importable: the server still connects through PyMySQL,
    # whose connection the lock reads.
    (tmp_path / "MySQLdb.py").write_text("version_info = (2, 2, 4, 'final', 0)\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path), DB_NAME=connection.settings_dict["NAME"],
               DJANGO_SETTINGS_MODULE="mysite.settings", DJANGO_SECRET_KEY="lock")
    env.pop("PYTEST_CURRENT_TEST", None)
    done = subprocess.run([sys.executable, "-c", "import django; django.setup()\n"
                           "from mysite.upkeep.database_lock import lock_of\n"
                           "print(lock_of('worker').take(False))"],
                          env=env, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "True\n"), done.stderr
