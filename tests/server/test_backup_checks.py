"""Every backup scripts/backup writes is one that scripts/restore takes: what is not the
server's is left out and named when the backup is taken, and a backup refuses while a restore
is unfinished or the database is not the one given. The operator's scripts say in one line
what happened whatever stops them or goes wrong around them."""
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import types
from pathlib import Path

import pytest

pytest.importorskip("uvicorn")

from installation import (ENGINE, ROOT, SERVED_SN as SN, ctrl_c_python, database_mark, mariadb_admin,  # noqa: E402
                          pg_admin, record_of, served_with_backup, stored)
from server_harness import free_port  # noqa: E402
from test_restore_crafted import (RESERVED_INDEX, SUPERUSER_AT_LOGIN, UNDO_PASSWORD,  # noqa: E402
                                  planted, sqlite_schema, stopped)

TRIGGER = {
    "sqlite": "CREATE TRIGGER keep_password AFTER UPDATE OF password ON auth_user BEGIN UPDATE auth_user SET "
              "password = old.password WHERE id = new.id; END",
    "postgres": "CREATE FUNCTION public.keep() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN NEW.password := "
                "OLD.password; RETURN NEW; END$$; CREATE TRIGGER keep_password BEFORE UPDATE ON public.auth_user "
                "FOR EACH ROW EXECUTE FUNCTION public.keep()",
    "mariadb": "CREATE TRIGGER keep_password BEFORE UPDATE ON auth_user FOR EACH ROW SET NEW.password = "
               "OLD.password",
}
LEFT_OUT = {
    "sqlite": ["left out of the backup (not the server's own): trigger keep_password on table auth_user, view report"],
    # pg_dump takes a table's triggers with it: the backup holds it, and a restore leaves it out.
    "postgres": ["left out of the backup (not the server's own): view report, function keep()",
                 "held in the backup, but not the server's own and left out by a restore: trigger keep_password on "
                 "table auth_user"],
    "mariadb": ["left out of the backup (not the server's own): trigger keep_password on table auth_user, view report"],
}


def run_sql(database, installation, sql):
    """SQL run in the server's database as its own user would (a report's author, say)."""
    if database.engine == "postgres":
        pg_admin("SET ROLE %s; %s" % (database.env["DB_USER"], sql), database.name)
    elif database.engine == "mariadb":
        mariadb_admin(sql, database.name)
    else:
        with sqlite3.connect(installation.var / "db.sqlite3") as db:
            db.executescript(sql)
        db.close()


def backups_in(folder):
    return sorted(p for p in folder.iterdir() if not p.name.startswith(".")) if folder.exists() else []


def test_what_is_not_the_servers_is_left_out_of_a_backup_and_named(tmp_path, served, database):
    run_sql(database, served, TRIGGER[database.engine])
    run_sql(database, served, "CREATE VIEW report AS SELECT id FROM auth_user")
    made = served.script(database, "backup", str(tmp_path / "more"))
    assert made.returncode == 0, made.stderr
    *notes, path = made.stdout.splitlines()
    assert notes == ["backup: %s" % note for note in LEFT_OUT[database.engine]]
    # The backup written is one the restore takes, and what it puts in is the server's alone.
    restored = served.script(database, "restore", path)
    assert restored.returncode == 0, restored.stderr
    assert database.extra_objects(served) == set()
    assert len(stored(served, database)[SN]) == 20


@pytest.mark.skipif(ENGINE != "sqlite", reason="an SQLite table defined otherwise: on the SQLite run")
def test_an_sqlite_backup_holds_the_tables_as_the_migrations_make_them(tmp_path, served, database):
    db = served.var / "db.sqlite3"
    with sqlite3.connect(db) as conn:
        made = conn.execute("SELECT sql FROM sqlite_master WHERE name = 'auth_user'").fetchone()[0]
        # A CHECK that pins a password, and a unique index on a column of the server's.
        conn.executescript("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, "
                           "'\"password\" varchar(128) NOT NULL', '\"password\" varchar(128) NOT NULL CHECK "
                           "(\"id\" <> 1 OR \"password\" = ''pinned'')') WHERE name = 'auth_user'; "
                           "PRAGMA writable_schema = OFF")
        conn.executescript(RESERVED_INDEX)
    conn.close()
    done = served.script(database, "backup", str(tmp_path / "more"))
    assert done.returncode == 0, done.stderr
    written = Path(done.stdout.splitlines()[-1])
    with sqlite3.connect(written) as conn:
        assert conn.execute("SELECT sql FROM sqlite_master WHERE name = 'auth_user'").fetchone()[0] == made
        assert conn.execute("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_pinned'").fetchone() == (0,)
    conn.close()


@pytest.mark.skipif(ENGINE != "sqlite", reason="an SQLite schema: on the SQLite run")
@pytest.mark.parametrize("made, named", [
    (TRIGGER["sqlite"], "trigger keep_password on table auth_user"),
    # Rows of the schema SQLite loads as they say, which a check by name or by kind skips.
    (planted("trigger", "sqlite_keep", UNDO_PASSWORD), "trigger sqlite_keep on table auth_user"),
    (planted("trigger", "sqlite_staff", SUPERUSER_AT_LOGIN), "trigger sqlite_staff on table auth_user"),
    (planted("TRIGGER", "keep", UNDO_PASSWORD), "trigger keep on table auth_user"),
    (RESERVED_INDEX, None),
], ids=["a trigger", "a trigger named sqlite_", "a superuser at login named sqlite_", "a TRIGGER", "an index named "
        "sqlite_"])
def test_a_live_sqlite_database_is_backed_up_with_the_migrations_objects_alone(tmp_path, served, database, made,
                                                                                named):
    migrated = sqlite_schema(served.var / "db.sqlite3")
    run_sql(database, served, made)
    assert sqlite_schema(served.var / "db.sqlite3") != migrated
    done = served.script(database, "backup", str(tmp_path / "more"))
    assert done.returncode == 0, done.stderr
    *notes, path = done.stdout.splitlines()
    assert notes == (["backup: left out of the backup (not the server's own): %s" % named] if named else [])
    # The file's schema is exactly what the migrations make, and it holds the rows.
    assert sqlite_schema(path) == migrated
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT count(*) FROM quillo_transaction").fetchone() == (20,)
    db.close()


@pytest.mark.skipif(ENGINE != "sqlite", reason="values SQLite takes: on the SQLite run")
def test_a_live_sqlite_database_holding_a_value_no_restore_takes_is_not_backed_up(tmp_path, served, database):
    # SQLite takes a month 13 in a date-and-time column; the server cannot read it, and a
    # restore of a backup holding it refuses: the backup says so, naming it.
    run_sql(database, served, "UPDATE quillo_transaction SET punch_time = '2024-13-06 08:00:00' WHERE id = 1")
    refused = served.script(database, "backup", str(tmp_path / "more"))
    assert (refused.returncode, refused.stdout, refused.stderr) == (1, "", (
        "backup: the database %s could not be copied: its table quillo_transaction holds a row that the server's "
        "table does not take: column `punch_time` holds '2024-13-06 08:00:00', not a date and time\n"
        % (served.var / "db.sqlite3")))
    assert backups_in(tmp_path / "more") == []


@pytest.mark.skipif(ENGINE != "mariadb", reason="MariaDB's pending restore: on the MariaDB run")
def test_a_backup_refuses_while_a_mariadb_restore_is_unfinished(tmp_path, served, database):
    killed = served.script(database, "restore", str(served.backup), kill_at="mysite.upkeep.mariadb_engine:load")
    assert killed.returncode == -signal.SIGKILL
    kept, = served.var.glob("replaced-*")
    refused = served.script(database, "backup", str(tmp_path / "more"))
    assert (refused.returncode, refused.stdout, refused.stderr) == (1, "", (
        "backup: a restore of {backup} into the database {name} did not finish and left it incomplete: finish it "
        "with bash scripts/restore {backup}, or go back with bash scripts/restore {kept}; no backup was "
        "written\n").format(backup=served.backup, name=database.name, kept=kept))
    assert backups_in(tmp_path / "more") == []
    finished = served.script(database, "restore", str(served.backup))
    assert finished.returncode == 0, finished.stderr
    assert served.script(database, "backup", str(tmp_path / "more")).returncode == 0


@pytest.mark.skipif(ENGINE != "postgres", reason="a folder switched to PostgreSQL: on the PostgreSQL run")
def test_before_a_start_records_the_settings_a_backup_takes_the_database_it_is_given(tmp_path, served, database):
    # The folder served SQLite before it served PostgreSQL; the release that recorded the
    # settings is not started yet (its update steps back up first).
    (served.var / "db.sqlite3").write_bytes(b"SQLite format 3\0" + b"\0" * 4080)
    (served.var / "serving.json").unlink()
    folder = tmp_path / "more"
    refused = served.script(types.SimpleNamespace(env={}), "backup", str(folder))
    assert (refused.returncode, refused.stdout, refused.stderr) == (1, "", (
        "backup: %s holds no record of the settings its server starts with (serving.json, written by each start "
        "of this release): give the database settings the server is started with, DB_ENGINE (sqlite, postgres or "
        "mariadb) and for a database server DB_NAME, DB_USER, DB_PASSWORD, DB_HOST and DB_PORT\n" % served.var))
    assert backups_in(folder) == []
    made = served.script(database, "backup", str(folder))
    assert made.returncode == 0, made.stderr
    assert Path(made.stdout.splitlines()[-1]).read_bytes().startswith(b"PGDMP")


def test_settings_given_otherwise_than_recorded_are_named_with_the_way_out(tmp_path, served, database):
    other = dict(database.env, DB_ENGINE="sqlite", DB_NAME=str(tmp_path / "other.sqlite3")) \
        if database.engine != "sqlite" else dict(DB_ENGINE="sqlite", DB_NAME=str(tmp_path / "other.sqlite3"))
    # The record names a database in the data folder by its path there; the line names it whole.
    record = {name: str(served.var / value) if name == "DB_NAME" and database.engine == "sqlite" else value
              for name, value in record_of(served)["settings"].items()}
    refused = served.script(types.SimpleNamespace(env=other), "backup", str(tmp_path / "more"))
    assert refused.returncode == 1 and refused.stdout == ""
    line = refused.stderr
    assert line.startswith("backup: the server of %s serves with " % served.var) and line.count("\n") == 1
    for name in ("DB_ENGINE", "DB_NAME") if database.engine != "sqlite" else ("DB_NAME",):
        assert "%s=%s" % (name, record[name]) in line and "%s=%s" % (name, other[name]) in line
    assert line.endswith("; where the server is to use these, start it once with them, which records them\n")


# ----------------------------------------------------------------------------- lines
def test_a_start_during_a_restore_names_the_restores_process(tmp_path, served, database):
    # Stopped where it holds the data folder's lock and has begun to change the database.
    point = "mysite.upkeep.sqlite_engine:_fold_log" if database.engine == "sqlite" else "mysite.upkeep.schema_state:build"
    proc = subprocess.Popen(["bash", str(ROOT / "scripts" / "restore"), str(served.backup)],
                            env=served.script_env(database, kill_at=point + ":1:STOP"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        stopped(proc)
        # A port of its own: the start's checks look at the port first.
        refused = subprocess.run(["bash", str(ROOT / "scripts" / "start")],
                                 env=served.env(database, QUILLO_PORT=str(free_port())),
                                 capture_output=True, text=True, timeout=120)
        # The restore as the database names it: its process, or on MariaDB its session.
        named = (r"session \d+ from 127\.0\.0\.1:\d+" if database.engine == "mariadb"
                 else r"process %d \(python -m mysite\.upkeep\.backup_command\)" % proc.pid)
        assert refused.returncode == 1
        assert re.fullmatch(r"start: a restore into the database %s is in progress \(%s\): start the server once it "
                            r"has ended\n" % (re.escape(str(database.env.get("DB_NAME", served.var / "db.sqlite3"))),
                                              named), refused.stderr), refused.stderr
    finally:
        proc.send_signal(signal.SIGCONT)
        proc.communicate(timeout=300)
    assert proc.returncode == 0


def test_a_restore_refused_by_a_running_backup_says_a_backup_runs(tmp_path, served, database):
    proc = subprocess.Popen(["bash", str(ROOT / "scripts" / "backup"), str(tmp_path / "more")],
                            env=served.script_env(database, kill_at="mysite.upkeep.backup_files:write_whole:1:STOP"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        stopped(proc)
        refused = served.script(database, "restore", str(served.backup))
        assert (refused.returncode, refused.stderr) == (1, (
            "restore: a backup of %s is running (process %d (python -m mysite.upkeep.backup_command)): restore once "
            "it has ended\n" % (served.var, proc.pid)))
    finally:
        proc.send_signal(signal.SIGCONT)
        proc.communicate(timeout=300)
    assert proc.returncode == 0


# Where a restore is stopped while it reads its own copy of the backup, before it takes the
# data folder's lock: once the copy is made, and once it was read whole.
READING_ITS_COPY = ["mysite.upkeep.backup_files:kind_of", "mysite.upkeep.database_lock:alone"]


@pytest.mark.parametrize("point", READING_ITS_COPY, ids=["copy made", "copy read"])
def test_a_backup_beside_a_restore_that_reads_its_copy_removes_nothing_it_uses(tmp_path, database, point):
    served = served_with_backup(tmp_path, database, SN, after=10)
    proc = subprocess.Popen(["bash", str(ROOT / "scripts" / "restore"), str(served.backup)],
                            env=served.script_env(database, kill_at=point + ":1:STOP"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        stopped(proc)
        copy, = served.var.glob(".restore-source-*")
        made = served.script(database, "backup", str(tmp_path / "more"))
        assert made.returncode == 0, made.stderr
        assert copy.exists()
    finally:
        proc.send_signal(signal.SIGCONT)
        out, err = proc.communicate(timeout=300)
    assert proc.returncode == 0, err
    assert out.startswith("restore: %s restored; " % served.backup)
    assert len(stored(served, database)[SN]) == 20
    assert not list(served.var.glob(".restore-source-*"))


def test_a_signal_at_the_cache_step_ends_the_restore_with_a_status_that_says_so(served, database):
    stopped_at = served.script(database, "restore", str(served.backup),
                               kill_at="mysite.upkeep.cache_origin:forget_entries:1:TERM")
    assert stopped_at.returncode == 128 + signal.SIGTERM and stopped_at.stdout == ""
    assert re.fullmatch(r"restore: stopped \(SIGTERM\): %s was restored; .*; the next start empties the cache\n"
                        % re.escape(str(served.backup)), stopped_at.stderr)


def mark_rows_in(backup, engine):
    """How many rows of the database's cache mark the backup file holds."""
    if engine == "sqlite":
        with sqlite3.connect(backup) as db:
            return db.execute("SELECT count(*) FROM quillo_database_mark").fetchone()[0]
    if engine == "mariadb":
        return backup.read_bytes().count(b"INSERT INTO `quillo_database_mark`")
    listing = subprocess.run(["pg_restore", "--list", str(backup)], capture_output=True, text=True, check=True).stdout
    return listing.count("TABLE DATA public quillo_database_mark ")


def test_a_backup_stopped_once_its_file_has_its_name_says_the_file_is_there(tmp_path, served, database):
    mark = database_mark(served, database)
    # Stopped once the backup has its name, before it says so.
    stopped_at = served.script(database, "backup", str(tmp_path / "more"), kill_at="builtins:print:1:INT")
    written, = backups_in(tmp_path / "more")
    assert stopped_at.returncode == 130 and stopped_at.stdout == ""
    assert stopped_at.stderr == "backup: stopped (Ctrl-C): the backup %s was written\n" % written
    # The backup carries no cache mark (a copy put back by hand is told apart by it); the
    # live database keeps its own.
    assert mark_rows_in(written, database.engine) == 0 and database_mark(served, database) == mark
    restored = served.script(database, "restore", str(written))
    assert restored.returncode == 0, restored.stderr


@pytest.mark.parametrize("script, line", [("backup", "backup: stopped (Ctrl-C): no backup was written\n"),
                                          ("restore", "restore: stopped (Ctrl-C): nothing was changed\n")])
def test_ctrl_c_as_the_python_of_a_backup_or_restore_starts_is_its_line(tmp_path, served, database, script, line):
    mark = database_mark(served, database)
    # Sent to the script's process group, as a terminal's, as the Python starts: before it runs.
    stopped_at = subprocess.run(["bash", str(ROOT / "scripts" / script),
                                 str(tmp_path / "more" if script == "backup" else served.backup)],
                                env=served.script_env(database, QUILLO_PYTHON=ctrl_c_python(tmp_path, "-m")),
                                capture_output=True, text=True, timeout=300, start_new_session=True)
    assert (stopped_at.returncode, stopped_at.stdout, stopped_at.stderr) == (130, "", line)
    assert backups_in(tmp_path / "more") == [] and database_mark(served, database) == mark


@pytest.mark.skipif(ENGINE != "sqlite", reason="the SQLite restore's link: on the SQLite run")
def test_ctrl_c_after_the_link_aside_leaves_no_link_and_changes_nothing(served, database):
    mark = database_mark(served, database)
    stopped_at = served.script(database, "restore", str(served.backup), kill_at="os:replace:1:INT")
    assert (stopped_at.returncode, stopped_at.stderr) == (130, "restore: stopped (Ctrl-C): nothing was changed\n")
    assert not list(served.var.glob("db.sqlite3.replaced-*")) and not list(served.var.glob("db.sqlite3.restoring*"))
    assert len(stored(served, database)[SN]) == 20
    assert database_mark(served, database) == mark


def test_a_fifo_named_like_a_partial_backup_neither_hangs_nor_is_touched(tmp_path, served, database):
    folder = tmp_path / "more"
    folder.mkdir()
    os.mkfifo(folder / ".x.partial")
    (folder / ".y.partial").symlink_to(served.backup)
    made = served.script(database, "backup", str(folder))
    assert made.returncode == 0, made.stderr
    assert (folder / ".x.partial").is_fifo() and (folder / ".y.partial").is_symlink() and served.backup.exists()


@pytest.mark.skipif(ENGINE != "sqlite", reason="an SQLite backup's journal: on the SQLite run")
def test_what_a_killed_backup_left_goes_with_the_next_backup(tmp_path, served, database):
    folder = tmp_path / "more"
    killed = served.script(database, "backup", str(folder), kill_at="mysite.upkeep.sqlite_engine:_copy_rows")
    assert killed.returncode == -signal.SIGKILL
    partial, = folder.glob(".*.partial")
    # Killed inside a transaction, SQLite leaves its journal beside the partial file.
    subprocess.run([sys.executable, "-c", "import os, sqlite3, sys\n"
                    "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                    "db.execute('BEGIN'); db.execute('CREATE TABLE interrupted (x)'); os._exit(0)", str(partial)],
                   check=True)
    assert os.path.exists(str(partial) + "-journal")
    made = served.script(database, "backup", str(folder))
    assert made.returncode == 0, made.stderr
    assert sorted(p.name for p in folder.iterdir()) == [Path(made.stdout.splitlines()[-1]).name]


@pytest.fixture
def unprivileged(monkeypatch):
    """The operator's scripts as a user without root's right to read and write anything (the
    owner of the data folder, as root here, without that right)."""
    if shutil.which("setpriv") is None:
        pytest.skip("no setpriv")
    return ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--inh-caps=-all", "bash"]


def test_a_file_or_folder_the_user_cannot_use_is_one_line_naming_it(tmp_path, served, database, unprivileged):
    unreadable = tmp_path / "unreadable.bin"
    unreadable.write_bytes(served.backup.read_bytes())
    unreadable.chmod(0)
    closed = tmp_path / "closed"
    closed.mkdir(mode=0o500)
    for script, given, line in [
            ("restore", unreadable, "restore: %s cannot be read (Permission denied): give a backup this user can "
                                    "read\n" % unreadable),
            ("backup", closed, "backup: the folder %s cannot be written by this user (Permission denied): give a "
                               "folder it can write\n" % closed)]:
        done = subprocess.run([*unprivileged, str(ROOT / "scripts" / script), str(given)],
                              env=served.script_env(database), capture_output=True, text=True, timeout=300)
        assert (done.returncode, done.stdout, done.stderr) == (1, "", line)
    assert len(stored(served, database)[SN]) == 20


# What an operator runs without the password the server is given (the command and its line's
# first word): one line naming the setting to give.
WITHOUT_PASSWORD = [
    (lambda installation, tmp_path: ["bash", str(ROOT / "scripts" / "backup"), str(tmp_path / "more")], "backup"),
    # The README's way to make the admin's login, with the login in the environment.
    (lambda installation, tmp_path: [sys.executable, "-m", "django", "createsuperuser", "--noinput"], "CommandError"),
]


@pytest.mark.skipif(ENGINE != "mariadb", reason="a user with a password: on the MariaDB run")
@pytest.mark.parametrize("command, first", WITHOUT_PASSWORD, ids=[first for _, first in WITHOUT_PASSWORD])
def test_a_script_without_the_password_names_the_setting(tmp_path, served, database, command, first):
    refused = subprocess.run(command(served, tmp_path), cwd=served.var, capture_output=True, text=True, timeout=300,
                             env=dict(served.env(database), DB_PASSWORD="", DJANGO_SETTINGS_MODULE="mysite.settings",
                                      DJANGO_SECRET_KEY_FILE=str(served.var / "secret_key"),
                                      DJANGO_SUPERUSER_USERNAME="admin", DJANGO_SUPERUSER_EMAIL="admin@example.com",
                                      DJANGO_SUPERUSER_PASSWORD="a-long-password-9"))
    assert (refused.returncode, refused.stdout) == (1, "")
    assert re.fullmatch(
        r"%s: cannot use the MariaDB database \"%s\" on %s:%s as user \"%s\" \(Access denied for user '%s'@'[^']*' "
        r"\(using password: NO\)\): give DB_PASSWORD the password of that user, or check DB_USER\n" % (
            first, database.name, re.escape(database.env["DB_HOST"]), database.env["DB_PORT"], database.name,
            database.name), refused.stderr), refused.stderr
    assert backups_in(tmp_path / "more") == []
