"""Who serves a database is a lock the database keeps: a restore from any other folder (a copy
of the data folder, a second folder naming the same database) refuses while a server of the
database serves, whatever became of the server's own connections, or while a start migrates
it, and the served database keeps every punch it acknowledged; a Celery worker and each
process of its pool hold it too, a MariaDB start puts its saved copy back only once nothing
serves the database, and a start removes the mark of a restore stopped before it changed
anything only once it holds the lock (a restore that took it first keeps its mark). A server
whose lock the database took away takes it again before it serves its next request; while a
restore holds it, terminals are answered "ERROR"; after a restore it did not see, its cache's
entries of the replaced database are dropped before it serves anything."""
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

pytest.importorskip("uvicorn")

from installation import (ENGINE, ROOT, Installation, made_backup, mariadb_admin, pg_admin,  # noqa: E402
                          served_with_backup, stored)
from server_harness import attlog, body_of, exchange, punches, request_bytes, status_of  # noqa: E402
from test_restore_crafted import stopped  # noqa: E402

SN = "LOCK0001"
servers_only = pytest.mark.skipif(ENGINE == "sqlite", reason="sessions of a database server")


def lock_sessions(database):
    """The sessions of the database server that hold the database's lock."""
    if database.engine == "postgres":
        return {pid for pid, in pg_admin("SELECT l.pid FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
                                         "WHERE l.locktype = 'advisory' AND l.granted AND d.datname = '%s'"
                                         % database.name)}
    from mysite.upkeep.mariadb_engine import MariaDBLock

    names = MariaDBLock.names(database.name)
    used, = mariadb_admin("SELECT %s" % ", ".join("IS_USED_LOCK('%s')" % name for name in names))
    return {session for session in used if session is not None}


def server_sessions(database):
    """The sessions of the server's user on the database server."""
    if database.engine == "postgres":
        return {pid for pid, in pg_admin("SELECT pid FROM pg_stat_activity WHERE datname = '%s' AND pid <> "
                                         "pg_backend_pid()" % database.name)}
    return {session for session, in mariadb_admin("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '%s'"
                                                  % database.name)}


def end_sessions(database, sessions):
    """The database server ends ``sessions``, as a restart or an operator's kill does."""
    for session in sessions:
        if database.engine == "postgres":
            pg_admin("SELECT pg_terminate_backend(%d)" % session)
        else:
            mariadb_admin("KILL %d" % session)
    deadline = time.monotonic() + 30
    while server_sessions(database) & set(sessions):
        assert time.monotonic() < deadline
        time.sleep(0.1)


def copied(installation, tmp_path):
    """A copy of the data folder of ``installation`` (cp -a), taken while its server runs."""
    (tmp_path / "copy").mkdir()
    copy = Installation(tmp_path / "copy")
    shutil.copytree(installation.var, copy.var, symlinks=True)
    return copy


def refused_as_served(refused, named):
    assert (refused.returncode, refused.stdout) == (1, ""), refused.stderr
    assert refused.stderr.startswith("restore: a server of the database %s is running (held by " % named)
    assert refused.stderr.endswith("): stop every server of it first (Ctrl-C, or systemctl stop), then restore\n")
    assert refused.stderr.count("\n") == 1


@servers_only
@pytest.mark.parametrize("connections", ["ended", "idle"])
def test_a_restore_in_a_copy_of_the_data_folder_refuses_while_the_original_serves(tmp_path, database, connections):
    # Idle: each connection closed at the end of its request, as an aged one is.
    env = {"DB_CONN_MAX_AGE": "0"} if connections == "idle" else {}
    prod = served_with_backup(tmp_path, database, SN, **env)   # 20 punches, all in prod.backup
    try:
        prod.start(database)
        assert prod.upload(SN, attlog(10, start=20)) == b"OK:10\n"
        copy = copied(prod, tmp_path)
        if connections == "ended":
            end_sessions(database, server_sessions(database) - lock_sessions(database))
        assert server_sessions(database) == lock_sessions(database) != set()

        refused = copy.script(database, "restore", str(prod.backup))
        refused_as_served(refused, database.name)
        if database.engine == "postgres":
            assert "process %d (python -m mysite.serving.worker)" % prod.proc.pid in refused.stderr
        assert prod.upload(SN, attlog(5, start=30)) == b"OK:5\n"
        assert set(stored(prod, database)[SN]) == punches(35) and len(stored(prod, database)[SN]) == 35
    finally:
        prod.stop()


@servers_only
def test_a_restore_in_a_copy_of_the_data_folder_refuses_while_a_backup_of_the_database_runs(tmp_path, database):
    prod = served_with_backup(tmp_path, database, SN)   # its server stopped
    backup = subprocess.Popen(["bash", str(ROOT / "scripts" / "backup"), str(tmp_path / "more")],
                              env=prod.script_env(database, kill_at="mysite.upkeep.backup_files:write_whole:1:STOP"),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        stopped(backup)
        refused = copied(prod, tmp_path).script(database, "restore", str(prod.backup))
        if database.engine == "postgres":
            assert (refused.returncode, refused.stderr) == (1, (
                "restore: a backup of the database %s is running (process %d (python -m mysite.upkeep.backup_command)):"
                " restore once it has ended\n" % (database.name, backup.pid)))
        else:
            # Without performance_schema, MariaDB names the session alone, whatever holds it.
            refused_as_served(refused, database.name)
    finally:
        backup.send_signal(signal.SIGCONT)
        backup.communicate(timeout=300)
    assert backup.returncode == 0 and len(stored(prod, database)[SN]) == 20


# A process of an earlier release that holds the data folder's lock shared, as its Celery
# worker did, while the folder's start runs.
HOLD_SHARED = ("import fcntl, sys, time; lock = open(sys.argv[1], 'a'); fcntl.flock(lock, fcntl.LOCK_SH); "
               "print('held', flush=True); time.sleep(600)")


@pytest.mark.skipif(ENGINE != "sqlite", reason="an SQLite file named by two folders: on the SQLite run")
@pytest.mark.parametrize("started", ["beside a backup", "in a folder of an earlier release"])
def test_a_restore_through_a_second_folder_refuses_while_the_first_serves_their_sqlite_database(
        tmp_path, database, started):
    shared = tmp_path / "data" / "db.sqlite3"
    shared.parent.mkdir()
    first = Installation(tmp_path, DB_NAME=str(shared))
    (tmp_path / "second").mkdir()
    second = Installation(tmp_path / "second", DB_NAME=str(shared))
    first.prepare(database, SN)
    beside = None
    if started == "beside a backup":
        stop_at = "mysite.upkeep.backup_files:write_whole:1:STOP"
        beside = subprocess.Popen(["bash", str(ROOT / "scripts" / "backup"), str(tmp_path / "backups")],
                                  env=first.script_env(database, kill_at=stop_at), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        stopped(beside)
    elif started == "in a folder of an earlier release":
        (first.var / "server.lock").touch()
        beside = subprocess.Popen([sys.executable, "-c", HOLD_SHARED, str(first.var / "server.lock")],
                                  stdout=subprocess.PIPE, text=True)
        assert beside.stdout.readline() == "held\n"
    try:
        first.start(database)
        if started == "beside a backup":
            beside.send_signal(signal.SIGCONT)
            assert beside.wait(timeout=120) == 0
        assert first.handshake(SN) and first.upload(SN, attlog(20)) == b"OK:20\n"
        backup = made_backup(first, database, tmp_path / "backups")
        assert first.upload(SN, attlog(10, start=20)) == b"OK:10\n"
        second.var.mkdir()
        refused = second.script(database, "restore", str(backup))
        refused_as_served(refused, shared)
        assert "(held by process %d (python -m mysite.serving.worker))" % first.proc.pid in refused.stderr
        assert not (first.var / "server.lock").is_symlink()
        # The next punches go into the database the server serves, not into a file put aside.
        assert first.upload(SN, attlog(5, start=30)) == b"OK:5\n"
        assert set(stored(first, database)[SN]) == punches(35)
        assert sorted(p.name for p in shared.parent.iterdir()) == [
            "db.sqlite3", "db.sqlite3-shm", "db.sqlite3-wal", "db.sqlite3.server.lock"]
    finally:
        if beside is not None and beside.poll() is None:
            beside.kill()
            beside.communicate()
        first.stop()


@pytest.mark.skipif(ENGINE != "sqlite", reason="an SQLite file outside the data folder: on the SQLite run")
@pytest.mark.parametrize("served", [False, True])
def test_a_restore_through_a_folder_whose_lock_an_earlier_release_made_a_link_to_its_sqlite_database_lock(
        tmp_path, database, served):
    # The earlier release made the folder's lock a link to the lock beside an SQLite database
    # outside the folder, the very file the database's lock is now; its server held it
    # through the link.
    shared = tmp_path / "data" / "db.sqlite3"
    shared.parent.mkdir()
    installation = Installation(tmp_path, DB_NAME=str(shared))
    installation.prepare(database, SN)
    backup = made_backup(installation, database, tmp_path / "backups")
    (installation.var / "server.lock").unlink()
    (installation.var / "server.lock").symlink_to(str(shared) + ".server.lock")
    server = subprocess.Popen([sys.executable, "-c", HOLD_SHARED, str(installation.var / "server.lock")],
                              stdout=subprocess.PIPE, text=True) if served else None
    try:
        assert server is None or server.stdout.readline() == "held\n"
        restored = installation.script(database, "restore", str(backup))
        if served:
            refused_as_served(restored, shared)
            assert "(held by process %d (python -c " % server.pid in restored.stderr
        else:
            assert restored.returncode == 0, restored.stderr
        assert not (installation.var / "server.lock").is_symlink()
    finally:
        if server is not None:
            server.kill()
            server.communicate()


@servers_only
def test_a_server_whose_lock_session_was_ended_takes_it_again_at_its_next_request(tmp_path, database):
    prod = served_with_backup(tmp_path, database, SN)
    try:
        prod.start(database)
        held = lock_sessions(database)
        assert len(held) == 1
        end_sessions(database, held)
        assert lock_sessions(database) == set()
        assert prod.upload(SN, attlog(10, start=20)) == b"OK:10\n"
        again = lock_sessions(database)
        assert len(again) == 1 and again != held
        refused_as_served(copied(prod, tmp_path).script(database, "restore", str(prod.backup)), database.name)
        assert len(stored(prod, database)[SN]) == 30
    finally:
        prod.stop()


@servers_only
def test_a_server_serves_nothing_while_a_restore_holds_the_lock_and_drops_its_cache_after(tmp_path, database):
    prod = served_with_backup(tmp_path, database, SN)   # 20 punches, all in prod.backup
    try:
        prod.start(database)
        assert prod.handshake(SN) and prod.upload(SN, attlog(10, start=20)) == b"OK:10\n"
        # The database restarts: every session of the server ends, its lock's too, and a restore
        # from a copy of the data folder begins before the server's next request.
        end_sessions(database, server_sessions(database))
        restore = subprocess.Popen(["bash", str(ROOT / "scripts" / "restore"), str(prod.backup)],
                                   env=copied(prod, tmp_path).script_env(
                                       database, kill_at="mysite.upkeep.schema_state:build:1:STOP"),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            stopped(restore)
            assert prod.handshake(SN) == b"ERROR"
            assert prod.upload(SN, attlog(5, start=30)) == b"ERROR"
            health = exchange(prod.port, request_bytes("GET", "/quillo/health"), 30)
            assert (status_of(health), body_of(health)) == (b"503", b"ERROR")
        finally:
            restore.send_signal(signal.SIGCONT)
            out, err = restore.communicate(timeout=300)
        assert restore.returncode == 0, err
        # Tried again at most once a second, the lock is taken again once the restore has ended.
        deadline = time.monotonic() + 30
        while status_of(exchange(prod.port, request_bytes("GET", "/quillo/health"), 30)) != b"200":
            assert time.monotonic() < deadline
            time.sleep(0.2)
        # The terminal is told the restored database's newest stamp, not the one its cache kept,
        # and sends again every punch made since the backup: none is lost.
        assert prod.resend(SN, 35) >= 15
        assert set(stored(prod, database)[SN]) == punches(35) and len(stored(prod, database)[SN]) == 35
        assert "cannot be taken again" in prod.said() and "is held again" in prod.said()
    finally:
        prod.stop()


def test_a_celery_worker_and_each_process_of_its_pool_hold_the_lock(tmp_path, database):
    pool = 2
    prod = served_with_backup(tmp_path, database, SN)   # its server stopped
    log = tmp_path / "worker.log"
    with open(log, "wb") as out:
        worker = subprocess.Popen(
            [sys.executable, "-m", "celery", "-A", "mysite.celery_app", "worker", "--pool", "prefork",
             "--concurrency", str(pool), "--loglevel", "INFO"], cwd=prod.var, stdout=out, stderr=subprocess.STDOUT,
            env=dict(prod.env(database), DJANGO_SETTINGS_MODULE="mysite.settings", DJANGO_SECRET_KEY="worker",
                     CELERY_BROKER_URL="memory://"), start_new_session=True)
    try:
        deadline = time.monotonic() + 120
        while " ready." not in log.read_text(errors="replace"):
            assert worker.poll() is None and time.monotonic() < deadline, log.read_text(errors="replace")
            time.sleep(0.2)
        if database.engine == "sqlite":
            from mysite.upkeep.data_folder import holders

            assert len(holders(prod.var, "db.sqlite3.server.lock", holding=True)) == 1 + pool
        else:
            assert len(lock_sessions(database)) == 1 + pool
            refused = copied(prod, tmp_path).script(database, "restore", str(prod.backup))
            refused_as_served(refused, database.name)
            if database.engine == "postgres":
                assert refused.stderr.count("(python -m celery)") == 1 + pool
    finally:
        os.killpg(worker.pid, signal.SIGTERM)
        worker.wait(timeout=60)
    assert len(stored(prod, database)[SN]) == 20


# A stand-in for a server of the database from another folder or machine: a process that holds
# the database's lock shared.
HOLD_AS_SERVER = ("import django, time; django.setup(); from mysite.upkeep.database_lock import hold; "
                  "hold('/nonexistent', 'server', 'serve'); print('held', flush=True); time.sleep(600)")


@pytest.mark.skipif(ENGINE != "mariadb", reason="a MariaDB start's put-back: on the MariaDB run")
def test_a_mariadb_start_puts_its_saved_copy_back_only_once_no_server_serves_the_database(tmp_path, database):
    from test_start_stopped_while_migrating import UPDATE_RECORDED, at_the_earlier_release, plan_of, where_of

    installation = Installation(tmp_path)
    at_the_earlier_release(installation, database)
    _, point, cut = UPDATE_RECORDED
    killed = installation.script(database, "start", kill_at="%s:KILL" % point(plan_of(installation, database)))
    assert killed.returncode == 137, killed.stderr
    kept, = installation.var.glob("replaced-*")
    server = subprocess.Popen([sys.executable, "-c", HOLD_AS_SERVER], stdout=subprocess.PIPE, text=True,
                              env=dict(installation.env(database), DJANGO_SETTINGS_MODULE="mysite.settings",
                                       DJANGO_SECRET_KEY="serve"))
    try:
        assert server.stdout.readline() == "held\n"
        refused = installation.script(database, "start")
        assert refused.returncode == 1 and "Traceback" not in refused.stderr
        assert refused.stderr.splitlines()[-1].startswith(
            "start: a server of the database %s is running (held by session " % database.name)
        assert refused.stderr.endswith("): stop every server of it first (Ctrl-C, or systemctl stop), then start "
                                       "again\n")
        assert kept.exists() and mariadb_admin("SELECT migration FROM quillo_restore_pending", database.name)
    finally:
        server.kill()
        server.communicate()
    installation.start(database)
    try:
        assert "start: a start was stopped within migration %s, which it left cut halfway in %s: %s, the copy saved " \
               "before it migrated, was put back, and this start migrates it" % (cut, where_of(database), kept) \
               in installation.said()
        assert len(lock_sessions(database)) == 1
    finally:
        installation.stop()


def test_a_restore_from_a_second_folder_refuses_while_a_start_migrates_the_database(tmp_path, database):
    from test_start_stopped_while_migrating import at_the_earlier_release

    shared = tmp_path / "data" / "db.sqlite3"
    named = {"DB_NAME": str(shared)} if ENGINE == "sqlite" else {}
    for folder in (shared.parent, tmp_path / "second"):
        folder.mkdir()
    first, second = Installation(tmp_path, **named), Installation(tmp_path / "second", **named)
    at_the_earlier_release(first, database)
    backup = made_backup(first, database, tmp_path / "backups")
    # The start stops itself, with its script, within the update's migration.
    start = subprocess.Popen(["bash", str(ROOT / "scripts" / "start")], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, start_new_session=True, env=first.script_env(
                                 database, kill_at="django.db.migrations.recorder:MigrationRecorder.record_applied:1"
                                 ":STOP:group"))
    try:
        stopped(start)
        second.var.mkdir()
        refused = second.script(database, "restore", str(backup))
    finally:
        os.killpg(start.pid, signal.SIGKILL)
        start.communicate()
    refused_as_served(refused, shared if ENGINE == "sqlite" else database.name)


@pytest.mark.skipif(ENGINE != "mariadb", reason="a restore's mark made before anything changed: on the MariaDB run")
def test_a_start_keeps_the_mark_of_a_restore_that_took_the_lock_after_its_first_check(tmp_path, database):
    prod = served_with_backup(tmp_path, database, SN)   # its server stopped
    start = subprocess.Popen(["bash", str(ROOT / "scripts" / "start")], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True, env=prod.script_env(
                                 database, kill_at="mysite.upkeep.start_checks:check_database:1:STOP:group"))
    restore = None
    try:
        stopped(start)
        # The restore takes the lock and marks the database, then stops itself as it saves it.
        restore = subprocess.Popen(["bash", str(ROOT / "scripts" / "restore"), str(prod.backup)],
                                   env=prod.script_env(database, kill_at="mysite.upkeep.engine_base:DatabaseServer.save"
                                                       ":1:STOP"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        stopped(restore)
        os.killpg(start.pid, signal.SIGCONT)
        _, err = start.communicate(timeout=300)
        assert start.returncode == 1 and err.startswith("start: a restore into %s is in progress" % prod.var), err
        assert err.count("\n") == 1
        assert mariadb_admin("SELECT intact FROM quillo_restore_pending", database.name) == (("yes",),)
    finally:
        if start.poll() is None:
            os.killpg(start.pid, signal.SIGKILL)
            start.communicate()
        if restore is not None:
            restore.send_signal(signal.SIGCONT)
            restore.communicate(timeout=300)
    assert restore.returncode == 0 and len(stored(prod, database)[SN]) == 20
