"""A restore refuses, in one line and changing nothing, while anything else uses the database
(a server's workers left running, another session) and for a file that is not a whole backup
of this server; what a crafted MariaDB dump asks of the client is not done even past the
check. A database tool's failure is said in that tool's own line."""
import os
import signal
import time
from pathlib import Path

import pytest

pytest.importorskip("uvicorn")

from installation import (ENGINE, MARIADB, PG, Installation, made_backup, mariadb_admin,  # noqa: E402
                          stored)
from server_harness import attlog, body_of, exchange, request_bytes  # noqa: E402
from test_restore_interrupted import fake_tool  # noqa: E402

SN = "REFU0001"


def stopped_with_backup(tmp_path, database):
    """An installation whose terminal stored 20 punches, all in a backup; the server stopped."""
    installation = Installation(tmp_path)
    installation.prepare(database, SN)
    installation.start(database)
    installation.handshake(SN)
    installation.upload(SN, attlog(20))
    backup = made_backup(installation, database, tmp_path / "backups")
    installation.stop()
    return installation, backup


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


def other_client(database):
    """A client connected to the test's database (an operator's psql, another instance)."""
    if database.engine == "postgres":
        import psycopg

        return psycopg.connect(dbname=database.name, autocommit=True, application_name="psql", **PG)
    import pymysql

    return pymysql.connect(database=database.name, **MARIADB)


@pytest.mark.skipif(ENGINE == "sqlite", reason="sessions of a database server")
def test_a_restore_is_refused_while_another_session_uses_the_database(tmp_path, database):
    installation, backup = stopped_with_backup(tmp_path, database)
    client = other_client(database)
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


# --------------------------------------------------------------------------- MariaDB
def crafted(backup, line, where):
    """A copy of the backup with ``line`` put in: before its first table's rows, or last
    (before the completion line, once every table is made)."""
    text = backup.read_bytes()
    at = text.index(b"LOCK TABLES ") if where == "first" else text.rindex(b"-- Dump completed")
    path = backup.with_name("crafted-%d.sql" % len(list(backup.parent.glob("crafted-*"))))
    path.write_bytes(text[:at] + line + b"\n" + text[at:])
    return path


@pytest.mark.skipif(ENGINE != "mariadb", reason="MariaDB dumps: on the MariaDB run")
def test_a_cut_or_crafted_mariadb_dump_changes_nothing_and_runs_nothing(tmp_path, database):
    installation, backup = stopped_with_backup(tmp_path, database)
    text = backup.read_bytes()
    tables = database.tables(installation)
    secret = (installation.var / "secret_key").read_text().strip()
    marker = tmp_path / "ran"
    # A dump cut after a whole statement, and statements no dump of this server holds.
    cut = backup.with_name("cut.sql")
    cut.write_bytes(text[:text.rindex(b"UNLOCK TABLES;") + len(b"UNLOCK TABLES;\n")])
    load = b"LOAD DATA LOCAL INFILE '%s' INTO TABLE quillo_commsetting (name);" % str(
        installation.var / "secret_key").encode()
    cases = [
        (cut, "it does not end with mariadb-dump's line \"-- Dump completed\": it was cut short"),
        (crafted(backup, b"\\! touch %s" % str(marker).encode(), "first"), "line "),
        (crafted(backup, b"system touch %s" % str(marker).encode(), "first"), "line "),
        (crafted(backup, load, "first"), "line "),
        (crafted(backup, b"(9,'x'),\\! touch %s" % str(marker).encode(), "first"), "line "),
    ]
    for path, why in cases:
        refused = installation.script(database, "restore", str(path))
        assert refused.returncode == 1 and refused.stderr.startswith(
            "restore: %s is not a whole backup of this server's database (%s" % (path, why)), refused.stderr
        assert database.tables(installation) == tables and len(stored(installation, database)[SN]) == 20
        path.unlink()
    assert not list(installation.var.glob("replaced-*"))

    # Past the check, the client runs in sandbox mode without local files: a statement it
    # refuses stops the restore, which leaves the database incomplete and says so.
    for line in (b"\\! touch %s" % str(marker).encode(), b"system touch %s" % str(marker).encode(), load):
        path = crafted(backup, line, "last")
        failed = installation.script(database, "restore", str(path), passed="mysite.upkeep.restore:check_mariadb_dump")
        assert failed.returncode == 1 and failed.stderr.startswith("restore: mariadb failed: "), failed.stderr
        assert "the database is incomplete, and the server does not start on it until a restore finishes" \
            in failed.stderr
        assert not marker.exists()
        # Every table was made before the crafted line; the secret was read into none.
        names = mariadb_admin("SELECT name FROM quillo_commsetting", database.name)
        assert secret not in str(names) and "quillo_restore_pending" in database.tables(installation)
        kept = sorted(installation.var.glob("replaced-*"))[0]
        back = installation.script(database, "restore", str(kept))
        assert back.returncode == 0, back.stderr
        assert database.tables(installation) == tables and len(stored(installation, database)[SN]) == 20
        path.unlink()


# ------------------------------------------------------------------------ PostgreSQL
# psql that stops at its third line; pg_restore whose stream is as long as a large dump's,
# still being written when psql stops.
FAILING_PSQL = """
if "-f" in sys.argv:
    sys.stdin.buffer.read(100)
    print("psql:<stdin>:3: ERROR:  permission denied for schema public", file=sys.stderr)
    sys.exit(3)
os.execv(REAL, [REAL, *sys.argv[1:]])
"""
LONG_STREAM = """
if sys.argv[1:3] == ["--no-owner", "--no-privileges"]:
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)   # as the real tool, ended by a closed pipe
    out = subprocess.run([REAL, *sys.argv[1:]], check=True, capture_output=True).stdout
    sys.stdout.buffer.write(out + b"-- (the rest of a large dump)\\n" * 400000)
    sys.exit(0)
os.execv(REAL, [REAL, *sys.argv[1:]])
"""


@pytest.mark.skipif(ENGINE != "postgres", reason="PostgreSQL's tools: on the PostgreSQL run")
def test_a_psql_failure_is_said_in_psqls_own_line(tmp_path, database):
    installation, backup = stopped_with_backup(tmp_path, database)
    fake_tool(tmp_path / "tools", "pg_restore", LONG_STREAM)
    failed = installation.script(database, "restore", str(backup),
                                 path=fake_tool(tmp_path / "tools", "psql", FAILING_PSQL))
    kept, = installation.var.glob("replaced-*")
    assert (failed.returncode, failed.stderr) == (1, (
        "restore: psql failed: psql:<stdin>:3: ERROR:  permission denied for schema public; the replaced database "
        "was saved in %s (scripts/restore takes it back)\n" % kept))
    assert len(stored(installation, database)[SN]) == 20
