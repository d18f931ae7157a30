"""The lock that says who serves the database, as a serving process holds it
(mysite.upkeep.database_lock): taken by every process of a pool starting at once; and taken
on MariaDB through PyMySQL where mysqlclient is installed too."""
import os
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from django.db import connection

from mysite.upkeep.mariadb_engine import MariaDBLock

mariadb_only = pytest.mark.skipif(connection.vendor != "mysql", reason="MariaDB's named locks: on the MariaDB run")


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
