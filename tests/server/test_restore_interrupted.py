"""A restore stopped at any moment (its process killed alone, Ctrl-C) leaves the database it
replaces or the whole backup, never a part; a start after it serves no stale cache, and a
further restore brings the backup in. After the start and the terminals' resend per Stamp,
every acknowledged punch is stored exactly once.

Each test: a placed terminal uploads 100 punches, a backup is taken, it uploads 100 more;
the server is stopped and the restore of that backup is stopped somewhere."""
import os
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

pytest.importorskip("uvicorn")

from installation import (ENGINE, ROOT, Database, Installation, mariadb_admin, pg_admin,  # noqa: E402
                          served_with_backup, stored)
from server_harness import free_port, punches  # noqa: E402

SN = "STOP0001"


@pytest.fixture
def served(tmp_path, database):
    """An installation whose terminal holds 200 punches, 100 of them after ``backup``; the
    server stopped."""
    installation = served_with_backup(tmp_path, database, SN, count=100, after=100)
    yield installation
    installation.stop()


def every_punch_once(installation, database):
    rows = stored(installation, database)[SN]
    assert sorted(rows) == sorted(punches(200)) and len(rows) == 200


def keys_of(database, installation):
    """The punches table's indexes and constraints, by name."""
    if database.engine == "postgres":
        return {name for name, in pg_admin("SELECT indexname FROM pg_indexes WHERE tablename = 'quillo_transaction'",
                                           database.name)}
    if database.engine == "mariadb":
        return {row[2] for row in mariadb_admin("SHOW INDEX FROM quillo_transaction", database.name)}
    with sqlite3.connect(installation.var / "db.sqlite3") as db:
        return {name for name, in db.execute("SELECT name FROM sqlite_master WHERE tbl_name = 'quillo_transaction' "
                                             "AND type = 'index'")}


def fake_tool(folder, name, body):
    """An executable NAME in ``folder`` (put first in a script's PATH) that runs ``body``
    (Python) with REAL, the real tool's path."""
    import shutil

    folder.mkdir(exist_ok=True)
    path = folder / name
    path.write_text("#!%s\nimport os, signal, subprocess, sys, time\nREAL = %r\n%s" % (
        sys.executable, shutil.which(name), body))
    path.chmod(0o755)
    return folder


# pg_restore that, as it gives the rows of the restore's copy a second time (its load, after
# its check), gives them as far as the end of the punches' rows, halfway through the data of
# the tables, then kills the restore's own process alone (as a plain kill or the OOM killer
# would): its transaction is left open, the connection then lost.
CUT_STREAM = """
if "--data-only" in sys.argv and ".restore-source-" in sys.argv[-1]:
    count = os.path.join(os.path.dirname(os.path.abspath(__file__)), "runs")
    runs = int(open(count).read()) if os.path.exists(count) else 0
    open(count, "w").write(str(runs + 1))
    if runs == 1:
        out = subprocess.run([REAL, *sys.argv[1:]], check=True, capture_output=True).stdout
        start = out.index(b"COPY public.quillo_transaction ")
        cut = out.index(b"\\\\.\\n", start) + 3
        sys.stdout.buffer.write(out[:cut])
        sys.stdout.buffer.flush()
        time.sleep(1)
        os.kill(os.getppid(), signal.SIGKILL)
        time.sleep(1)
        sys.exit(0)
os.execv(REAL, [REAL, *sys.argv[1:]])
"""


@pytest.mark.skipif(ENGINE != "postgres", reason="PostgreSQL's restore is one transaction: on the PostgreSQL run")
def test_a_postgresql_restore_killed_halfway_through_the_data_leaves_the_old_database_whole(tmp_path, served,
                                                                                             database):
    keys = keys_of(database, served)
    assert "quillo_transaction_natural_key" in keys
    killed = served.script(database, "restore", str(served.backup),
                           path=fake_tool(tmp_path / "tools", "pg_restore", CUT_STREAM))
    assert killed.returncode == -signal.SIGKILL
    time.sleep(2)   # the server has seen the connection go
    assert keys_of(database, served) == keys
    every_punch_once(served, database)
    served.start(database)
    served.resend(SN, 200)
    every_punch_once(served, database)


def test_a_restore_killed_before_its_cache_step_leaves_no_stale_stamp(served, database):
    killed = served.script(database, "restore", str(served.backup), kill_at="mysite.upkeep.cache_origin:forget_entries")
    assert killed.returncode == -signal.SIGKILL
    assert len(stored(served, database)[SN]) == 100
    served.start(database)
    # The same database, given a new mark by the restore: not another database.
    assert "start: the cache was filled from this database before a restore or a copy put back by hand gave it " \
        "a new mark (then " in served.said() and "another database" not in served.said()
    # The cached stamp of the replaced database would ask for nothing.
    assert served.resend(SN, 200) >= 100
    every_punch_once(served, database)


INTERRUPTED = {
    "sqlite": ("mysite.upkeep.sqlite_engine:_fold_log", "nothing was changed", 200),
    "postgres": ("mysite.upkeep.postgres_engine:PostgreSQL.build",
                 "the database was not changed; a copy of it was saved in {kept}", 200),
    "mariadb": ("mysite.upkeep.mariadb_engine:load",
                "the database is incomplete, and the server does not start on it until a restore finishes: finish it "
                "with bash scripts/restore {backup}, or go back with bash scripts/restore {kept}", None),
}


def test_ctrl_c_is_one_line_naming_what_was_kept_and_the_way_back(served, database):
    point, line, rows = INTERRUPTED[ENGINE]
    stopped = served.script(database, "restore", str(served.backup), kill_at=point + ":1:INT")
    kept = sorted(served.var.glob("replaced-*"))
    assert stopped.returncode == 130 and stopped.stdout == ""
    assert stopped.stderr == "restore: stopped (Ctrl-C): %s\n" % line.format(
        backup=served.backup, kept=kept[0] if kept else "")
    if rows is not None:
        assert len(stored(served, database)[SN]) == rows
    else:
        # MariaDB: the tables are gone; a start refuses in one line until a restore finishes.
        refused = subprocess.run(["bash", str(ROOT / "scripts" / "start")], env=served.env(database),
                                 capture_output=True, text=True, timeout=120)
        assert refused.returncode == 1 and refused.stderr == (
            'start: a restore of %s into the MariaDB database "%s" on %s:%s did not finish and left it incomplete: '
            "finish it with bash scripts/restore %s, or go back with bash scripts/restore %s\n" % (
                served.backup, database.name, database.env["DB_HOST"], database.env["DB_PORT"], served.backup,
                kept[0]))
        finished = served.script(database, "restore", str(served.backup))
        assert finished.returncode == 0, finished.stderr
        # The dump of the database before the stopped restore is the one kept, not the
        # incomplete one.
        assert sorted(served.var.glob("replaced-*")) == kept and str(kept[0]) in finished.stdout
        assert "quillo_restore_pending" not in database.tables(served)
    served.start(database)
    served.resend(SN, 200)
    every_punch_once(served, database)


@pytest.mark.skipif(ENGINE == "sqlite", reason="a database server's restore: on the PostgreSQL and MariaDB runs")
def test_ctrl_c_after_a_restore_into_a_database_without_the_servers_tables_names_no_copy(tmp_path, served):
    # A new data folder and database, never migrated: the restore saves no copy of it, and
    # a stop once the backup is in names none.
    empty = Database(ENGINE)
    (tmp_path / "new").mkdir()
    fresh = Installation(tmp_path / "new")
    fresh.var.mkdir()
    try:
        stopped = fresh.script(empty, "restore", str(served.backup), kill_at="mysite.upkeep.cache_origin:check:1:INT")
        assert stopped.returncode == 130 and stopped.stdout == ""
        assert stopped.stderr == ("restore: stopped (Ctrl-C): %s was restored; the database held none of the "
                                  "server's tables before; the next start empties the cache\n" % served.backup)
        assert list(fresh.var.glob("replaced-*")) == []
        assert len(stored(fresh, empty)[SN]) == 100
    finally:
        empty.drop()


@pytest.mark.skipif(ENGINE != "mariadb", reason="MariaDB's restore marks: on the MariaDB run")
def test_ctrl_c_right_after_the_mark_names_the_mark(served, database):
    # The stop comes as the mark is made: its line is the mark's, never "not changed".
    stopped = served.script(database, "restore", str(served.backup),
                            kill_at="mysite.upkeep.marks:incomplete_line:1:INT")
    kept, = served.var.glob("replaced-*")
    assert stopped.returncode == 130 and stopped.stdout == ""
    assert stopped.stderr == (
        "restore: stopped (Ctrl-C): the database is incomplete, and the server does not start on it until a restore "
        "finishes: finish it with bash scripts/restore %s, or go back with bash scripts/restore %s\n"
        % (served.backup, kept))
    assert "quillo_restore_pending" in database.tables(served)


OWN_TABLE = {
    "postgres": "SET ROLE {user}; CREATE TABLE public.notes (id integer, body text); "
                "INSERT INTO public.notes VALUES (7, 'keep me')",
    "mariadb": "CREATE TABLE notes (id integer, body text); INSERT INTO notes VALUES (7, 'keep me')",
}


def with_own_table(database):
    """The operator's own table, with a row, made in the database as the server's user."""
    if database.engine == "postgres":
        pg_admin(OWN_TABLE["postgres"].format(user=database.env["DB_USER"]), database.name)
    else:
        from test_restore_crafted import as_server_user

        for statement in OWN_TABLE["mariadb"].split("; "):
            as_server_user(database, statement)


@pytest.mark.skipif(ENGINE == "sqlite", reason="a database server's restore: on the PostgreSQL and MariaDB runs")
def test_ctrl_c_once_the_backup_is_in_names_the_way_back_beside_the_copy_it_is_about(served, database):
    with_own_table(database)
    stopped = served.script(database, "restore", str(served.backup), kill_at="mysite.upkeep.cache_origin:check:1:INT")
    kept, = [path for path in served.var.glob("replaced-*") if "-others." not in path.name]
    others, = served.var.glob("replaced-*-others.*")
    assert stopped.returncode == 130 and stopped.stdout == ""
    assert stopped.stderr == (
        "restore: stopped (Ctrl-C): %s was restored; the replaced database was saved in %s (scripts/restore takes it "
        "back); what it held besides them (table notes) was saved in %s; the next start empties the cache\n"
        % (served.backup, kept, others))


@pytest.mark.skipif(ENGINE != "mariadb", reason="MariaDB's restore marks: on the MariaDB run")
def test_a_stopped_restore_names_the_operators_own_table_in_every_later_line_and_keeps_it(tmp_path, served, database):
    with_own_table(database)
    killed = served.script(database, "restore", str(served.backup), kill_at="mysite.upkeep.mariadb_engine:load")
    assert killed.returncode == -signal.SIGKILL
    assert "notes" not in database.tables(served)
    kept, = [path for path in served.var.glob("replaced-*") if "-others." not in path.name]
    others, = served.var.glob("replaced-*-others.sql")
    where = "%s:%s" % (database.env["DB_HOST"], database.env["DB_PORT"])
    ways = ("finish it with bash scripts/restore %s, or go back with bash scripts/restore %s; what the database held "
            "besides the server's tables was saved in %s" % (served.backup, kept, others))
    start = subprocess.run(["bash", str(ROOT / "scripts" / "start")], capture_output=True, text=True, timeout=120,
                           env=served.env(database, QUILLO_PORT=str(free_port())))
    assert (start.returncode, start.stderr) == (1, 'start: a restore of %s into the MariaDB database "%s" on %s did '
                                                   "not finish and left it incomplete: %s\n" % (
                                                       served.backup, database.name, where, ways))
    backup = served.script(database, "backup", str(tmp_path / "more"))
    assert (backup.returncode, backup.stderr) == (1, "backup: a restore of %s into the database %s did not finish and "
                                                     "left it incomplete: %s; no backup was written\n" % (
                                                         served.backup, database.name, ways))
    finished = served.script(database, "restore", str(served.backup))
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout.endswith(" restored; the replaced database was saved in %s; what it held besides them was "
                                    "saved in %s; the cache was emptied: start the server\n" % (kept, others))
    # The operator's table is kept in the file every line names, with its row, and the file
    # stays after the restore that finished.
    assert "notes" not in database.tables(served)
    assert b"INSERT INTO `notes` VALUES\n(7,'keep me');" in others.read_bytes()
    served.start(database)
    served.resend(SN, 200)
    every_punch_once(served, database)


def identity_of(database):
    rows = mariadb_admin("SELECT identity FROM quillo_database_identity", database.name)
    assert len(rows) == 1
    return rows[0][0]


@pytest.mark.skipif(ENGINE != "mariadb", reason="MariaDB's restore marks: on the MariaDB run")
@pytest.mark.parametrize("way", ["finished", "taken back", "a failing restore put back"])
def test_a_stopped_restore_finished_or_taken_back_keeps_the_databases_identity(tmp_path, served, database, way):
    identity = identity_of(database)
    killed = served.script(database, "restore", str(served.backup), kill_at="mysite.upkeep.mariadb_engine:load")
    assert killed.returncode == -signal.SIGKILL
    assert mariadb_admin("SELECT identity FROM quillo_database_identity", database.name) == ()
    kept, = served.var.glob("replaced-*")
    if way == "a failing restore put back":
        text = served.backup.read_bytes()
        at = text.index(b"\n", text.index(b"INSERT INTO `quillo_transaction` VALUES\n")) + 1
        row = text[at:text.index(b"\n", at)].rstrip(b",")
        crafted = tmp_path / "crafted.sql"
        crafted.write_bytes(text[:at] + row + b",\n" + text[at:])
        done = served.script(database, "restore", str(crafted))
        assert done.returncode == 1 and "; the saved database %s was put back" % kept in done.stderr, done.stderr
        assert len(stored(served, database)[SN]) == 200
    else:
        done = served.script(database, "restore", str(served.backup if way == "finished" else kept))
        assert done.returncode == 0, done.stderr
    assert identity_of(database) == identity


# ---------------------------------------------------------------------------- SQLite
def sqlite_state(var):
    """The punches of db.sqlite3 when it is whole; None when the path is empty and a stopped
    restore's mark makes the start refuse."""
    db = var / "db.sqlite3"
    if not db.exists():
        assert (var / "db.sqlite3.restore-pending").exists(), "the database's path is empty"
        return None
    conn = sqlite3.connect("file:%s?mode=rw" % db, uri=True)
    try:
        assert conn.execute("PRAGMA quick_check").fetchone() == ("ok",)
        return conn.execute("SELECT count(*) FROM quillo_transaction").fetchone()[0]
    finally:
        conn.close()


@pytest.mark.skipif(ENGINE != "sqlite", reason="the SQLite file: on the SQLite run")
@pytest.mark.parametrize("point", [
    # Before the restore's two links and renames of files: the replaced database linked
    # aside, then the copy in its place (a database whose log is folded has nothing else to
    # move).
    "os:rename|replace|link:1", "os:rename|replace|link:2",
    "mysite.upkeep.sqlite_engine:_fold_log", "mysite.upkeep.marks:set_mark"])
def test_an_sqlite_restore_killed_at_each_step_leaves_a_whole_database(served, database, point):
    killed = served.script(database, "restore", str(served.backup), kill_at=point)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    assert sqlite_state(served.var) in (100, 200)
    restored = served.script(database, "restore", str(served.backup))
    assert restored.returncode == 0, restored.stderr
    assert sqlite_state(served.var) == 100
    assert not list(served.var.glob("db.sqlite3.restoring*"))   # what the stopped one left
    # A link of the live database that a kill left aside is no replaced database: it went.
    assert len(list(served.var.glob("db.sqlite3.replaced-*"))) == 1
    served.start(database)
    served.resend(SN, 200)
    every_punch_once(served, database)


@pytest.mark.skipif(ENGINE != "sqlite", reason="the SQLite file: on the SQLite run")
def test_sqlite_restores_killed_at_random_moments_never_leave_an_empty_or_broken_database(served, database):
    command = ["bash", str(ROOT / "scripts" / "restore"), str(served.backup)]
    env = served.script_env(database)
    began = time.monotonic()
    subprocess.run(command, env=env, check=True, capture_output=True, timeout=120)
    took = time.monotonic() - began
    for round in range(10):
        restore = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=round % 2 == 0)
        time.sleep(took * round / 10)
        (os.killpg if round % 2 == 0 else os.kill)(restore.pid, signal.SIGKILL)
        restore.wait()
        assert sqlite_state(served.var) == 100
    restored = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    assert restored.returncode == 0, restored.stderr
    served.start(database)
    served.resend(SN, 200)
    every_punch_once(served, database)


@pytest.mark.skipif(ENGINE != "sqlite", reason="the SQLite file: on the SQLite run")
def test_a_database_missing_beside_its_log_is_restored_without_the_old_log(served, database):
    # A crash left db.sqlite3-wal and -shm, then the database itself was moved by hand.
    db = served.var / "db.sqlite3"
    conn = sqlite3.connect(db)
    conn.execute("PRAGMA wal_autocheckpoint=0")
    conn.execute("DELETE FROM quillo_transaction")
    conn.commit()
    os.link(db.with_name("db.sqlite3-wal"), served.var.parent / "kept-wal")
    os.link(db.with_name("db.sqlite3-shm"), served.var.parent / "kept-shm")
    conn.close()
    db.rename(served.var.parent / "moved.sqlite3")
    os.rename(served.var.parent / "kept-wal", db.with_name("db.sqlite3-wal"))
    os.rename(served.var.parent / "kept-shm", db.with_name("db.sqlite3-shm"))

    # Stopped while the path is empty, the restore leaves a mark the start refuses past.
    killed = served.script(database, "restore", str(served.backup), kill_at="os:replace")
    assert killed.returncode == -signal.SIGKILL and not db.exists()
    refused = subprocess.run(["bash", str(ROOT / "scripts" / "start")], env=served.env(database),
                             capture_output=True, text=True, timeout=120)
    assert (refused.returncode, refused.stderr) == (1, (
        "start: a restore of {backup} into the SQLite database {db} did not finish and left it incomplete: finish it "
        "with bash scripts/restore {backup}\n").format(backup=served.backup, db=db))
    assert not db.exists()

    restored = served.script(database, "restore", str(served.backup))
    assert restored.returncode == 0, restored.stderr
    assert not db.with_name("db.sqlite3-wal").exists() and sqlite_state(served.var) == 100
    served.start(database)
    served.resend(SN, 200)
    every_punch_once(served, database)


@pytest.mark.skipif(ENGINE != "sqlite", reason="the SQLite file: on the SQLite run")
@pytest.mark.parametrize("point, said", [
    # Just after the new database took the database's name, before the restore says so.
    ("mysite.upkeep.sqlite_engine:_fsync_folder:1:INT", "Ctrl-C"),
    # As the restore's mark is lifted (a path that held a database had none).
    ("mysite.upkeep.marks:FileMarks.write:2:TERM", "SIGTERM")])
def test_a_stop_just_after_the_rename_says_the_backup_is_in_and_names_the_replaced_copy(served, database, point,
                                                                                        said):
    stopped = served.script(database, "restore", str(served.backup), kill_at=point)
    aside, = served.var.glob("db.sqlite3.replaced-*")
    assert (stopped.returncode, stopped.stdout) == (128 + (signal.SIGINT if said == "Ctrl-C" else signal.SIGTERM), "")
    assert stopped.stderr == (
        "restore: stopped (%s): %s was restored; the replaced database was moved to %s (scripts/restore takes it "
        "back); the next start empties the cache\n" % (said, served.backup, aside))
    assert sqlite_state(served.var) == 100
    with sqlite3.connect("file:%s?mode=ro" % aside, uri=True) as kept:
        assert kept.execute("SELECT count(*) FROM quillo_transaction").fetchone() == (200,)
    kept.close()
    served.start(database)
    served.resend(SN, 200)
    every_punch_once(served, database)


@pytest.mark.skipif(ENGINE != "sqlite", reason="the SQLite file: on the SQLite run")
@pytest.mark.parametrize("point, line", [
    # While the new database is made: before anything of the live one changed.
    ("mysite.upkeep.sqlite_engine:make_database:1:INT", "stopped (Ctrl-C): nothing was changed"),
    ("mysite.upkeep.sqlite_engine:_fold_log:1:TERM", "stopped (SIGTERM): nothing was changed")])
def test_a_stop_that_lands_in_a_finalizer_stops_the_restore_at_its_next_step(served, database, point, line):
    # Python reports an exception raised in a finalizer and goes on: the stop is said once,
    # at the restore's next step, with no traceback.
    stopped = served.script(database, "restore", str(served.backup), kill_at=point + ":finalizer")
    assert (stopped.returncode, stopped.stdout, stopped.stderr) == (
        128 + (signal.SIGINT if "Ctrl-C" in line else signal.SIGTERM), "", "restore: %s\n" % line)
    # Beside the database, its lock alone.
    assert sqlite_state(served.var) == 200 and [p.name for p in served.var.glob("db.sqlite3.*")] == [
        "db.sqlite3.server.lock"]


@pytest.mark.skipif(ENGINE != "sqlite", reason="the SQLite file: on the SQLite run")
@pytest.mark.parametrize("then", ["backup", "start"])
def test_what_a_killed_restore_left_goes_with_the_next_backup_or_start(tmp_path, served, database, then):
    # Killed just after the link of the live database made aside: the link, the new database
    # beside it and the restore's copy of the backup are left.
    killed = served.script(database, "restore", str(served.backup), kill_at="os:replace")
    assert killed.returncode == -signal.SIGKILL
    live = (served.var / "db.sqlite3").stat()
    link, = served.var.glob("db.sqlite3.replaced-*")
    assert os.path.samestat(link.stat(), live)
    assert list(served.var.glob("db.sqlite3.restoring-*")) and list(served.var.glob(".restore-source-*"))
    if then == "backup":
        made = served.script(database, "backup", str(tmp_path / "more"))
        assert made.returncode == 0, made.stderr
    else:
        served.start(database)
        served.stop()
    # What SQLite keeps beside a database it reads (its log and index) is no restore's.
    assert sorted(p.name for p in served.var.glob("*db.sqlite3*") if not p.name.endswith(("-wal", "-shm"))) == [
        "db.sqlite3", "db.sqlite3.server.lock"]
    assert not list(served.var.glob(".restore-source-*"))
    assert sqlite_state(served.var) == 200
