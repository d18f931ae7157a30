"""A start stopped (a kill, Ctrl-C) while it migrates the database, on a new database and on
the update from the earlier release (its migration 0008 applied to a database that serves):
the stop is one line saying what was left and how to go on, with a status above 128, and
the next start serves with every migration applied and every row kept. MariaDB commits
each change of a table as it makes it: there the start marks the database and saves what it
holds first, and the next start finishes (between two migrations, or once the one under
way was recorded as applied) or puts back (within one), saying which in one line; the copy
put back leaves every terminal untold, as a restore does, so that what another server of
the database stored after the copy was saved is sent again. SQLite and PostgreSQL roll the migration under way back,
its django_migrations row with it. The engine is the test run's (DB_ENGINE)."""
import json
import subprocess
import sys

import pytest

pytest.importorskip("uvicorn")

from installation import (ENGINE, ROOT, Installation, database_mark, django_code, made_backup,  # noqa: E402
                          mariadb_admin, stored, terminal_ids, terminal_rows)
from server_harness import SETUP, attlog, free_port, punches  # noqa: E402

SN = "MIGR0001"
# The migrations the database lacks, each with its count of tables made (CreateModel).
PLAN = ("import json\n"
        "from django.db import connection\n"
        "from django.db.migrations.executor import MigrationExecutor\n"
        "from django.db.migrations.operations import CreateModel\n"
        "executor = MigrationExecutor(connection)\n"
        "plan = executor.migration_plan(executor.loader.graph.leaf_nodes())\n"
        "print(json.dumps([(str(m), sum(isinstance(o, CreateModel) for o in m.operations)) for m, _ in plan]))")
PERSONS = "from mysite.personnel.models import Employee\nprint(Employee.objects.count())"


def plan_of(installation, database):
    return [tuple(step) for step in json.loads(django_code(installation, database, PLAN))]


def at_the_earlier_release(installation, database):
    """The database as the earlier release served it: migrated but for this release's 0008,
    a terminal placed and 50 persons."""
    installation.var.mkdir()
    env = dict(installation.env(database), DJANGO_SETTINGS_MODULE="mysite.settings", DJANGO_SECRET_KEY="update")
    for command in (["-m", "django", "migrate", "--noinput"], ["-c", SETUP, SN],
                    ["-m", "django", "migrate", "--noinput", "quillo", "0007_pin_label"]):
        subprocess.run([sys.executable, *command], cwd=installation.var, env=env, check=True, timeout=300,
                       capture_output=True)


def first(plan, name):
    return [step for step, _ in plan].index(name)


# (what was migrating, where it was stopped: the kill point of the plan the database lacks,
# the migration the stop cut: None where it stopped between two).
RECORDED = ("as quillo.0001 is recorded, its tables made",
            lambda plan: "django.db.migrations.recorder:MigrationRecorder.record_applied:%d"
            % (first(plan, "quillo.0001_initial") + 1), "quillo.0001_initial")
WITHIN = ("within quillo.0001's tables",
          lambda plan: "django.db.migrations.operations.models:CreateModel.database_forwards:%d"
          % (sum(count for _, count in plan[:first(plan, "quillo.0001_initial")]) + 3), "quillo.0001_initial")
BETWEEN = ("between quillo.0001 and the next migration",
           lambda plan: "django.db.migrations.executor:MigrationExecutor.apply_migration:%d"
           % (first(plan, "quillo.0001_initial") + 2), None)
UPDATE_RECORDED = ("as the update's 0008 is recorded, its table made",
                   lambda plan: "django.db.migrations.recorder:MigrationRecorder.record_applied:1",
                   "quillo.0008_database_identity")
UPDATE_DATA = ("in the update's 0008 writing its row",
               lambda plan: "django.db.migrations.operations.special:RunPython.database_forwards:1",
               "quillo.0008_database_identity")
# Once 0008 is recorded as applied, before the mark moves on (the migrate command tells the
# start that 0008 began, then that it ended): between two migrations, as the database says.
UPDATE_APPLIED = ("once the update's 0008 is recorded, its mark not moved on",
                  lambda plan: "mysite.upkeep.start_migrations:Migrating.step:2", None)
CASES = [(False, case, "KILL") for case in (RECORDED, WITHIN, BETWEEN)] + [(False, RECORDED, "INT")] + [
    (True, case, signal) for case in (UPDATE_RECORDED, UPDATE_DATA) for signal in ("KILL", "TERM")] + [
    (True, UPDATE_APPLIED, "KILL")]


def where_of(database):
    return 'the MariaDB database "%s" on %s:%s' % (database.name, database.env["DB_HOST"], database.env["DB_PORT"])


@pytest.mark.parametrize("update, case, signal", CASES, ids=[
    "%s, %s, %s" % ("update" if update else "new database", case[0], signal) for update, case, signal in CASES])
def test_a_start_stopped_while_migrating_is_one_line_and_the_next_start_serves(tmp_path, database, update, case,
                                                                              signal):
    what, point, cut = case
    installation = Installation(tmp_path)
    if update:
        at_the_earlier_release(installation, database)
        terminals = terminal_ids(installation, database)
    else:
        installation.var.mkdir()
    plan = plan_of(installation, database)
    stopped = subprocess.run(["bash", str(ROOT / "scripts" / "start")], capture_output=True, text=True, timeout=300,
                             env=installation.script_env(database, kill_at="%s:%s" % (point(plan), signal)))
    kept = sorted(installation.var.glob("replaced-*"))
    mariadb = ENGINE == "mariadb"
    if signal == "KILL":
        assert stopped.returncode == 137, stopped.stderr
    else:
        number = {"INT": 2, "TERM": 15}[signal]
        assert stopped.returncode == 128 + number and "Traceback" not in stopped.stdout + stopped.stderr
        if not mariadb:
            left = ("migration %s was under way and was rolled back whole, those before it are kept, and the next "
                    "start (bash scripts/start) applies the rest" % cut)
        elif update:
            left = ("migration %s was cut halfway and left %s incomplete: the next start (bash scripts/start) puts "
                    "back %s, the copy saved before it migrated, and migrates that"
                    % (cut, where_of(database), kept[0]))
        else:
            left = ("migration %s was cut halfway and left %s incomplete: the next start (bash scripts/start) makes "
                    "the server's tables anew" % (cut, where_of(database)))
        assert stopped.stderr.splitlines()[-1] == "start: stopped (%s) while migrating the database: %s" % (
            "Ctrl-C" if signal == "INT" else "SIG" + signal, left)
    # A copy of the database is saved only where a MariaDB database held the server's rows.
    assert len(kept) == (1 if mariadb and update else 0)
    if mariadb and update and cut:
        refused = installation.script(database, "backup", str(tmp_path / "backups"))
        assert (refused.returncode, refused.stdout) == (1, "")
        assert refused.stderr == (
            "backup: a start was stopped within migration %s, which it left cut halfway in the database %s: start "
            "the server again (bash scripts/start), which puts back %s, the copy saved before it migrated, and "
            "migrates that, or go back with bash scripts/restore %s; no backup was written\n"
            % (cut, database.name, kept[0], kept[0]))

    installation.start(database)
    said = installation.said()
    installation.stop()
    assert "Traceback" not in said
    finished = [line for line in said.splitlines() if line.startswith("start: a start was stopped")]
    if not mariadb:
        assert finished == []
    elif not cut:
        assert finished == ["start: a start was stopped while migrating %s, between two migrations: this one applies "
                            "the rest" % where_of(database)]
    elif update:
        assert finished == ["start: a start was stopped within migration %s, which it left cut halfway in %s: %s, "
                            "the copy saved before it migrated, was put back, and this start migrates it"
                            % (cut, where_of(database), kept[0])]
    else:
        assert finished == ["start: a start was stopped within migration %s, which it left cut halfway in %s: the "
                            "database had none of the server's tables before: this start makes them anew"
                            % (cut, where_of(database))]
    assert plan_of(installation, database) == []
    if update:
        assert terminal_ids(installation, database) == terminals
        assert django_code(installation, database, PERSONS).strip() == "50"
    # The mark and the saved copy are gone once every migration is in.
    assert list(installation.var.glob("replaced-*")) == []
    if mariadb:
        assert not mariadb_admin("SHOW TABLES LIKE 'quillo_restore_pending'", database.name)


@pytest.mark.skipif(ENGINE != "mariadb", reason="MariaDB's marks: on the MariaDB run")
@pytest.mark.parametrize("stop", [None, "django.db.migrations.recorder:MigrationRecorder.record_applied:1"],
                         ids=["not stopped", "stopped as 0008 is recorded"])
def test_the_operators_own_table_stays_in_the_database_or_in_the_file_the_start_names(tmp_path, database, stop):
    from test_restore_crafted import as_server_user

    installation = Installation(tmp_path)
    at_the_earlier_release(installation, database)
    as_server_user(database, "CREATE TABLE notes (id integer, body text)")
    as_server_user(database, "INSERT INTO notes VALUES (7, 'keep me')")
    if stop is not None:
        stopped = subprocess.run(["bash", str(ROOT / "scripts" / "start")], capture_output=True, text=True,
                                 timeout=300, env=installation.script_env(database, kill_at=stop))
        assert stopped.returncode == 137, stopped.stderr
    others = sorted(installation.var.glob("replaced-*-others.sql"))
    installation.start(database)
    said = installation.said()
    installation.stop()
    assert plan_of(installation, database) == []
    if stop is None:
        # Nothing was dropped: the table is where it was, and no file is left.
        assert mariadb_admin("SELECT * FROM notes", database.name) == ((7, "keep me"),)
        assert list(installation.var.glob("replaced-*")) == []
    else:
        # The saved copy went back without it: it stays in the file the start names.
        finished, = [line for line in said.splitlines() if line.startswith("start: a start was stopped")]
        assert finished.endswith("; what the database held besides the server's tables was saved in %s" % others[0])
        assert "notes" not in database.tables(installation)
        assert list(installation.var.glob("replaced-*")) == others
        assert b"INSERT INTO `notes` VALUES\n(7,'keep me');" in others[0].read_bytes()


@pytest.mark.skipif(ENGINE != "mariadb", reason="MariaDB's marks: on the MariaDB run")
def test_a_start_whose_saved_copy_is_gone_names_a_restore_that_leads_to_a_serving_start(tmp_path, database):
    installation = Installation(tmp_path)
    at_the_earlier_release(installation, database)
    terminals = terminal_ids(installation, database)
    backup = made_backup(installation, database, tmp_path / "backups")
    stopped = subprocess.run(["bash", str(ROOT / "scripts" / "start")], capture_output=True, text=True, timeout=300,
                             env=installation.script_env(
                                 database, kill_at="django.db.migrations.recorder:MigrationRecorder.record_applied:1"))
    assert stopped.returncode == 137, stopped.stderr
    kept, = installation.var.glob("replaced-*")
    kept.unlink()
    refused = subprocess.run(["bash", str(ROOT / "scripts" / "start")], capture_output=True, text=True, timeout=300,
                             env=installation.env(database, QUILLO_PORT=str(free_port())))
    assert refused.returncode == 1 and "Traceback" not in refused.stdout + refused.stderr
    assert refused.stderr.splitlines()[-1] == (
        "start: a start was stopped within migration quillo.0008_database_identity, which it left cut halfway in %s, "
        "and the copy saved before it migrated, %s, is not there any more: put it back there and start again, or "
        "restore a backup with bash scripts/restore FILE" % (where_of(database), kept))
    restored = installation.script(database, "restore", str(backup))
    assert restored.returncode == 0, restored.stderr
    installation.start(database)
    installation.stop()
    assert plan_of(installation, database) == []
    assert terminal_ids(installation, database) == terminals


@pytest.mark.skipif(ENGINE != "mariadb", reason="MariaDB's marks: on the MariaDB run")
@pytest.mark.parametrize("stop", ["mysite.upkeep.database_tools:run:1", "mysite.upkeep.database_tools:run:2"],
                         ids=["as the copy is written", "once the copy is written, as the operator's table is"])
def test_a_start_killed_as_it_saves_the_database_leaves_no_copy_that_nothing_names(tmp_path, database, stop):
    from test_restore_crafted import as_server_user

    installation = Installation(tmp_path)
    at_the_earlier_release(installation, database)
    terminals = terminal_ids(installation, database)
    as_server_user(database, "CREATE TABLE notes (id integer)")
    stopped = subprocess.run(["bash", str(ROOT / "scripts" / "start")], capture_output=True, text=True, timeout=300,
                             env=installation.script_env(database, kill_at=stop))
    assert stopped.returncode == 137, stopped.stderr
    installation.start(database)
    installation.stop()
    assert plan_of(installation, database) == [] and terminal_ids(installation, database) == terminals
    # Every copy the starts saved went once every migration was in: none is left unnamed.
    assert list(installation.var.glob("replaced-*")) == []


@pytest.mark.skipif(ENGINE != "mariadb", reason="MariaDB's marks: on the MariaDB run")
def test_a_put_back_copy_leaves_every_terminal_untold_for_what_another_server_stored_after_it(tmp_path, database):
    from test_restore_marks import at_migration

    # This folder's start migrates while a server of another folder serves the database.
    here, other = Installation(tmp_path / "here"), Installation(tmp_path / "other")
    for installation in (here, other):
        installation.var.parent.mkdir()
    here.prepare(database, SN)
    other.var.mkdir()
    other.start(database)
    try:
        other.handshake(SN)
        assert other.upload(SN, attlog(20)) == b"OK:20\n"
        at_migration(here, database, ["personnel", "0004_pin_unique_on_mariadb"])
        killed = here.script(database, "start",
                             kill_at="django.db.migrations.recorder:MigrationRecorder.record_applied:1")
        assert killed.returncode == 137, killed.stderr
        kept, = here.var.glob("replaced-*")
        mark = database_mark(here, database)
        # Stored after the copy was saved, and answered "OK".
        assert other.upload(SN, attlog(10, start=20)) == b"OK:10\n"
    finally:
        other.stop()
    # A stop while the copy goes back says what the next start does.
    stopped = here.script(database, "start", kill_at="mysite.upkeep.mariadb_engine:load:1:TERM")
    assert stopped.returncode == 143 and stopped.stderr.splitlines()[-1] == (
        "start: stopped (SIGTERM) while migrating the database: migration personnel.0005_pin_label was cut halfway "
        "and left %s incomplete: the next start (bash scripts/start) puts back %s, the copy saved before it "
        "migrated, and migrates that" % (where_of(database), kept)), stopped.stderr
    # Put back, the copy's rows are as a restore leaves a backup's: a new cache mark (before the
    # cache's step, which gives one where it drops the cache), every terminal untold.
    killed = here.script(database, "start", kill_at="mysite.upkeep.cache_origin:main:1")
    assert killed.returncode == 137, killed.stderr
    assert database_mark(here, database) != mark and terminal_rows(here, database)[SN][1] == 0
    here.start(database)
    try:
        # Its first request an upload, then its handshake: it sends again every punch after the copy.
        assert here.upload(SN, attlog(1, start=30)) == b"OK:1\n"
        assert here.resend(SN, 31) >= 11
    finally:
        here.stop()
    assert sorted(stored(here, database)[SN]) == sorted(punches(31))
