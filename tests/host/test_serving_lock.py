"""The lock that says who serves the database, as a serving process holds it
(mysite.upkeep.database_lock): taken on MariaDB through PyMySQL where mysqlclient is
installed too."""
import os
import subprocess
import sys

import pytest
from django.db import connection

mariadb_only = pytest.mark.skipif(connection.vendor != "mysql", reason="MariaDB's named locks: on the MariaDB run")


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
