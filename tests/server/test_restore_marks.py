"""What a restore leaves in the database's marks and in its terminals' rows, on the run's engine
(DB_ENGINE): a restore that fails leaves every mark and row as it found it, so that the next
start keeps the cache; one that puts a backup in leaves every terminal untold (its next
served handshake tells it the restored stamps before an upload moves them), whether the
backup was made before the rows said so (the migration that made the column sets it) or
after. On MariaDB, whose rebuild commits each table as it goes: a restore killed at any
moment of its rebuild, its saved copy deleted, then a restore that fails, never lets a start
serve a database with fewer rows than the backup or the original without a line first."""
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

pytest.importorskip("uvicorn")

from installation import (ENGINE, Installation, database_mark, django_code, made_backup, mariadb_admin,  # noqa: E402
                          served_with_backup, stored, terminal_rows)
from server_harness import attlog, body_of, punches  # noqa: E402
from test_restore_crafted import written  # noqa: E402
from test_restore_rebuilds_the_schema import ID_TWICE, said_in_one_line, server_query, with_a_punch_twice  # noqa: E402
from test_restore_refusals import with_a_user_twice  # noqa: E402

SN = "MARK0001"
# The start's line of a cache it empties because the database's mark changed.
CACHE_DROPPED = "start: the cache was filled from this database before"


@pytest.fixture
def served(tmp_path, database):
    installation = served_with_backup(tmp_path, database, SN)
    yield installation
    installation.stop()


def read_held_open(database_file):
    """SQLite connections that keep a read of ``database_file`` open on a state its log has
    moved past (a report left inside a transaction, beside a writer): the log cannot be
    folded in."""
    reader = sqlite3.connect(database_file, isolation_level=None)
    reader.execute("BEGIN")
    reader.execute("SELECT count(*) FROM quillo_transaction").fetchone()
    writer = sqlite3.connect(database_file, isolation_level=None)
    writer.execute("PRAGMA user_version = 7")
    return reader, writer


FAILURES = {
    "a value of a unique key twice": None,
    # SQLite's restore fails once it has read the live database, as it folds its log in.
    "another program reads the database": "sqlite",
}


@pytest.mark.parametrize("failure", FAILURES)
def test_a_restore_that_fails_leaves_every_mark_and_row_it_found(tmp_path, served, database, failure):
    if FAILURES[failure] not in (None, ENGINE):
        pytest.skip("on the %s run" % FAILURES[failure])
    backup = (with_a_user_twice(served, database, tmp_path / "twice")[0] if failure == "a value of a unique key twice"
              else served.backup)
    mark, rows = database_mark(served, database), terminal_rows(served, database)
    held = read_held_open(served.var / "db.sqlite3") if failure == "another program reads the database" else ()
    try:
        failed = served.script(database, "restore", str(backup))
    finally:
        for connection in held:
            connection.close()
    assert failed.returncode == 1 and failed.stderr.count("\n") == 1, failed.stderr
    assert (database_mark(served, database), terminal_rows(served, database)) == (mark, rows)
    assert len(stored(served, database)[SN]) == 20
    # The cache still holds what the database holds: the start keeps it.
    served.start(database)
    assert CACHE_DROPPED not in served.said()


def at_migration(installation, database, target):
    env = dict(installation.env(database), DJANGO_SETTINGS_MODULE="mysite.settings", DJANGO_SECRET_KEY="setup-only")
    subprocess.run([sys.executable, "-m", "django", "migrate", "--noinput", *target], cwd=installation.var, env=env,
                   check=True, timeout=300, capture_output=True)


@pytest.mark.parametrize("made", ["at this release", "before terminal rows said whether their stamps were told"])
def test_a_restore_leaves_every_terminal_untold(tmp_path, database, made):
    installation = Installation(tmp_path)
    installation.prepare(database, SN, "MARK0002")
    if made != "at this release":
        at_migration(installation, database, ["quillo", "0008_database_identity"])
    backup = made_backup(installation, database, tmp_path / "backups")
    at_migration(installation, database, [])
    django_code(installation, database, "from mysite.quillo.models import Terminal\n"
                                        "Terminal.objects.update(stamps_untold=None)")
    restored = installation.script(database, "restore", str(backup))
    assert restored.returncode == 0, restored.stderr
    if made == "at this release":
        assert {sn: untold for sn, (_, untold) in terminal_rows(installation, database).items()} == {
            SN: 0, "MARK0002": 0}
    # A backup of the earlier state is migrated by the start, which tells none of them.
    installation.start(database)
    installation.stop()
    assert {sn: untold for sn, (_, untold) in terminal_rows(installation, database).items()} == {
        SN: 0, "MARK0002": 0}


def test_after_a_restore_a_terminal_whose_first_request_is_an_upload_sends_again_all_after_the_backup(
        tmp_path, database):
    # 20 punches in the backup, 10 more answered "OK" after it, which the restore takes back.
    installation = served_with_backup(tmp_path, database, SN, after=10)
    restored = installation.script(database, "restore", str(installation.backup))
    assert restored.returncode == 0, restored.stderr
    installation.start(database)
    try:
        # Its first request: an upload of the punch it took since; its stamps stay.
        assert installation.upload(SN, attlog(1, start=30)) == b"OK:1\n"
        # Its handshake tells the restored stamps (those its row had when the backup was
        # made): it sends again at least every punch after the backup.
        assert installation.resend(SN, 31) >= 11
        # Told, its stamps move on: the next handshake asks for nothing again.
        assert installation.resend(SN, 31) == 0
    finally:
        installation.stop()
    assert sorted(stored(installation, database)[SN]) == sorted(punches(31))


def test_a_waiting_terminal_keeps_what_it_was_answered_ok_for_through_a_restore_that_failed(tmp_path, database):
    installation = Installation(tmp_path)
    installation.prepare(database, SN)
    failing, _ = with_a_user_twice(installation, database, tmp_path / "twice")
    installation.start(database)
    try:
        # A new terminal waits in "Unassigned": its five punches are answered "OK", not stored.
        assert installation.handshake("WAIT0001") == b"Not Authorized"
        assert installation.upload("WAIT0001", attlog(5)) == b"OK\n"
    finally:
        installation.stop()
    failed = installation.script(database, "restore", str(failing))
    assert failed.returncode == 1, failed.stderr
    django_code(installation, database, "from mysite.personnel.models import Area\n"
                                        "from mysite.quillo.models import Terminal\n"
                                        "Terminal.objects.filter(sn='WAIT0001').update(\n"
                                        "    area=Area.objects.get(terminal__sn=%r))" % SN)
    installation.start(database)
    try:
        # Authorised, its first request is an upload of the punch it took since.
        assert installation.upload("WAIT0001", attlog(1, start=5)) == b"OK:1\n"
        assert installation.resend("WAIT0001", 6) >= 5
        assert installation.resend("WAIT0001", 6) == 0
    finally:
        installation.stop()
    assert sorted(stored(installation, database)["WAIT0001"]) == sorted(punches(6))


def start_or_refusal(installation, database):
    """(True, "") once scripts/start serves, or (False, its last line) where it refused."""
    proc = installation.launch(database)
    deadline = time.monotonic() + 180
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            installation.stop()
            return False, installation.said().splitlines()[-1]
        try:
            if body_of(installation.get("/quillo/health")) == b"OK":
                return True, ""
        except OSError:
            pass
        time.sleep(0.2)
    raise AssertionError("neither served nor refused: %s" % installation.said())


# Moments of a MariaDB restore's rebuild, and whether the database is then whole (nothing of
# it dropped yet) for a start to serve.
REBUILD = [
    ("before anything is dropped", "mysite.upkeep.mariadb_engine:drop_all", True),
    ("once everything was dropped", "mysite.upkeep.schema_state:build", False),
    ("within the migrations", "django.db.migrations.executor:MigrationExecutor.apply_migration:12", False),
    ("as the rows are loaded", "mysite.upkeep.mariadb_engine:load", False),
]


@pytest.mark.skipif(ENGINE != "mariadb", reason="MariaDB's rebuild: on the MariaDB run")
@pytest.mark.parametrize("moment, point, whole", REBUILD, ids=[moment for moment, _, _ in REBUILD])
def test_a_rebuild_killed_its_copy_deleted_and_a_failing_restore_never_serve_fewer_rows_unsaid(
        tmp_path, served, database, moment, point, whole):
    # Rows the backup does not hold: only the database has them.
    server_query(served, database, "from django.contrib.auth.models import User\n"
                                   "User.objects.create_user('admin'); User.objects.create_user('bob')")
    users = mariadb_admin("SELECT * FROM auth_user ORDER BY id", database.name)
    killed = served.script(database, "restore", str(served.backup), kill_at=point)
    assert killed.returncode == -signal.SIGKILL
    for copy in served.var.glob("replaced-*"):
        copy.unlink()
    crafted = written(tmp_path / "crafted.sql", with_a_punch_twice(served.backup.read_bytes()))
    line = said_in_one_line(served.script(database, "restore", str(crafted)))
    assert line.startswith(ID_TWICE.format(crafted=crafted) + "; ")
    # Nothing of the server's is filed as what the database held besides its tables.
    assert "besides" not in line and not list(served.var.glob("replaced-*-others*"))
    serves, said = start_or_refusal(served, database)
    if whole:
        assert serves and mariadb_admin("SELECT * FROM auth_user ORDER BY id", database.name) == users
    else:
        # The line names the backup that finishes the rebuild, which the start needs.
        assert not serves and said == (
            'start: a restore of %s into the MariaDB database "%s" on %s:%s did not finish and left it incomplete: '
            "finish it with bash scripts/restore %s" % (served.backup, database.name, database.env["DB_HOST"],
                                                        database.env["DB_PORT"], served.backup))
        finished = served.script(database, "restore", str(served.backup))
        assert finished.returncode == 0, finished.stderr
        served.start(database)
    assert len(stored(served, database)[SN]) == 20
