"""A restore refuses, in one line and changing nothing, while anything else uses the database
(a server's workers left running, another session, the server's user on another database).
Rows the database refuses are said in its own line, and change nothing. (Crafted files:
test_restore_crafted.)"""
import os
import signal
import time
from pathlib import Path

import pytest

pytest.importorskip("uvicorn")

from installation import ENGINE, Installation, made_backup, served_with_backup, stored  # noqa: E402
from server_harness import attlog, body_of, exchange, request_bytes  # noqa: E402
from test_restore_interrupted import fake_tool  # noqa: E402

SN = "REFU0001"


def stopped_with_backup(tmp_path, database):
    installation = served_with_backup(tmp_path, database, SN)
    return installation, installation.backup


def children(pid):
    return [int(child) for task in Path("/proc/%d/task" % pid).glob("*/children")
            for child in task.read_text().split()]


def test_a_restore_is_refused_while_workers_serve_after_their_main_process_was_killed(tmp_path, database):
    installation = Installation(tmp_path, QUILLO_WORKERS="2")
    installation.prepare(database, SN)
    installation.start(database)
    backup = made_backup(installation, database, tmp_path / "backups")
    workers = [pid for pid in children(installation.proc.pid)
               if b"resource_tracker" not in Path("/proc/%d/cmdline" % pid).read_bytes()]
    assert len(workers) == 2
    os.kill(installation.proc.pid, signal.SIGKILL)
    installation.proc.wait()
    try:
        # The workers go on serving what the data folder holds.
        assert body_of(exchange(installation.port, request_bytes("GET", "/quillo/health"), 30)) == b"OK"
        assert installation.upload(SN, attlog(10)) == b"OK:10\n"
        refused = installation.script(database, "restore", str(backup))
        assert refused.returncode == 1 and refused.stdout == ""
        assert refused.stderr.startswith("restore: the server of %s is running (held by process " % installation.var)
        for pid in workers:
            assert " %d (python" % pid in refused.stderr
        assert refused.stderr.endswith("): stop it first (Ctrl-C, or systemctl stop), then restore\n")
        assert len(stored(installation, database)[SN]) == 10
    finally:
        for pid in workers:
            os.kill(pid, signal.SIGKILL)
    time.sleep(0.5)
    restored = installation.script(database, "restore", str(backup))
    assert restored.returncode == 0, restored.stderr
    assert len(stored(installation, database)[SN]) == 0


def other_client(database, named=True):
    """A client connected to the test's database (an operator's psql, another instance); on
    MariaDB one of the server's user, connected without a database unless ``named``."""
    env = database.env
    if database.engine == "postgres":
        import psycopg

        return psycopg.connect(dbname=database.name, autocommit=True, application_name="psql", user=env["DB_USER"],
                               password=env["DB_PASSWORD"], host=env["DB_HOST"], port=int(env["DB_PORT"]))
    import pymysql

    return pymysql.connect(database=database.name if named else None, user=env["DB_USER"],
                           password=env["DB_PASSWORD"], host=env["DB_HOST"], port=int(env["DB_PORT"]))


@pytest.mark.skipif(ENGINE == "sqlite", reason="sessions of a database server")
@pytest.mark.parametrize("named", [True, False], ids=["on the database", "of the user, without a database"])
def test_a_restore_is_refused_while_another_session_uses_the_database(tmp_path, database, named):
    if database.engine == "postgres" and not named:
        pytest.skip("a PostgreSQL session is always of one database")
    installation, backup = stopped_with_backup(tmp_path, database)
    client = other_client(database, named)
    try:
        before = sorted(p.name for p in installation.var.iterdir())
        refused = installation.script(database, "restore", str(backup))
        assert refused.returncode == 1 and refused.stdout == ""
        assert refused.stderr.startswith("restore: the database %s is in use by 1 other session (" % database.name)
        assert refused.stderr.endswith("): stop every server instance and worker that uses it, and close other "
                                       "clients, then restore\n")
        if database.engine == "postgres":
            assert "psql from 127.0.0.1" in refused.stderr
        assert sorted(p.name for p in installation.var.iterdir()) == before
    finally:
        client.close()
    restored = installation.script(database, "restore", str(backup))
    assert restored.returncode == 0, restored.stderr
    assert len(stored(installation, database)[SN]) == 20


# ------------------------------------------------------------------------ PostgreSQL
# pg_restore that, as it gives the rows of the restore's copy a second time (its load, after
# its check), gives the punches' table a row its columns cannot hold.
BAD_ROW = """
if "--data-only" in sys.argv and ".restore-source-" in sys.argv[-1]:
    out = subprocess.run([REAL, *sys.argv[1:]], check=True, capture_output=True).stdout
    count = os.path.join(os.path.dirname(os.path.abspath(__file__)), "runs")
    runs = int(open(count).read()) if os.path.exists(count) else 0
    open(count, "w").write(str(runs + 1))
    if runs == 1:
        at = out.index(b"COPY public.quillo_transaction ")
        at = out.index(b"\\n", at) + 1
        out = out[:at] + b"not-a-number\\tx\\n" + out[at:]
    sys.stdout.buffer.write(out)
    sys.exit(0)
os.execv(REAL, [REAL, *sys.argv[1:]])
"""


@pytest.mark.skipif(ENGINE != "postgres", reason="PostgreSQL's tools: on the PostgreSQL run")
def test_rows_the_database_refuses_are_said_in_its_own_line_and_change_nothing(tmp_path, database):
    installation, backup = stopped_with_backup(tmp_path, database)
    failed = installation.script(database, "restore", str(backup),
                                 path=fake_tool(tmp_path / "tools", "pg_restore", BAD_ROW))
    kept, = installation.var.glob("replaced-*")
    assert failed.returncode == 1 and failed.stdout == ""
    assert failed.stderr.startswith("restore: the database refused the backup: ")
    assert "quillo_transaction" in failed.stderr and failed.stderr.count("\n") == 1
    assert failed.stderr.endswith("; the database was not changed; a copy of it was saved in %s\n" % kept)
    assert len(stored(installation, database)[SN]) == 20


# ------------------------------------------------------------------- a value twice
USERS = "from django.contrib.auth.models import User\nprint(sorted(User.objects.values_list('username', flat=True)))"


def with_a_user_twice(installation, database, folder):
    """A backup whose auth_user holds the user admin and a second user the database takes for
    the same (Admin, as MariaDB's collation compares texts; admin on the other engines), made
    of a live database holding admin and bob; the live database is left as it was. Returns
    the backup and the value repeated."""
    import sqlite3

    from installation import django_code, pg_admin

    django_code(installation, database, "from django.contrib.auth.models import User\n"
                                        "User.objects.create_user('admin'); User.objects.create_user('bob')")
    if database.engine == "postgres":
        # The unique key taken off while the backup is taken, and put back.
        pg_admin("ALTER TABLE auth_user DROP CONSTRAINT auth_user_username_key", database.name)
        pg_admin("UPDATE auth_user SET username = 'admin' WHERE username = 'bob'", database.name)
        backup = made_backup(installation, database, folder)
        pg_admin("UPDATE auth_user SET username = 'bob' WHERE id = (SELECT max(id) FROM auth_user)", database.name)
        pg_admin("ALTER TABLE auth_user ADD CONSTRAINT auth_user_username_key UNIQUE (username)", database.name)
        return backup, "admin"
    backup = made_backup(installation, database, folder)
    if database.engine == "mariadb":
        text = backup.read_bytes()
        assert text.count(b"'bob'") == 1
        backup.write_bytes(text.replace(b"'bob'", b"'Admin'"))
        return backup, "Admin"
    with sqlite3.connect(backup) as db:
        made, = db.execute("SELECT sql FROM sqlite_master WHERE name = 'auth_user'").fetchone()
        db.execute("ALTER TABLE auth_user RENAME TO users_before")
        db.execute(made.replace(" UNIQUE", ""))
        db.execute("INSERT INTO auth_user SELECT * FROM users_before")
        db.execute("DROP TABLE users_before")
        db.execute("UPDATE auth_user SET username = 'admin' WHERE username = 'bob'")
    return backup, "admin"


def test_a_value_of_a_unique_key_twice_is_named_with_its_table(tmp_path, database):
    installation, _ = stopped_with_backup(tmp_path, database)
    backup, value = with_a_user_twice(installation, database, tmp_path / "twice")
    failed = installation.script(database, "restore", str(backup))
    assert failed.returncode == 1 and failed.stdout == "" and failed.stderr.count("\n") == 1, failed.stderr
    kept = [path for path in installation.var.glob("replaced-*")]
    if database.engine == "mariadb":
        assert failed.stderr == (
            "restore: %s is not a whole backup of this server's database (its table auth_user holds the value 'Admin' "
            "of its unique key username twice (the database's collation takes texts that differ in case or accents "
            "only as one)); the saved database %s was put back\n"
            % (backup, kept[0]))
    elif database.engine == "sqlite":
        assert failed.stderr == ("restore: %s is not a whole backup of this server's database (its table auth_user "
                                 "holds the value 'admin' of its unique key username twice)\n" % backup)
    else:
        # PostgreSQL's own words name both.
        assert "Key (username)=(admin) already exists" in failed.stderr and "COPY auth_user" in failed.stderr
    from installation import django_code

    assert django_code(installation, database, USERS).strip() == "['admin', 'bob']"
    assert len(stored(installation, database)[SN]) == 20
