"""Ctrl-C at any moment of a first start (its checks, its turn, Django's setup, the migrations and
the database calls within them, the cache's origin, the static files, the script's own steps)
is one line and the status 130, never a traceback; the next start serves. Ctrl-C reaches the
script and every process it runs (the terminal's process group): the kill points send it so.
The engine is the test run's (DB_ENGINE)."""
import re
import subprocess

import pytest

pytest.importorskip("uvicorn")

from installation import ENGINE, ROOT, Installation, ctrl_c_python  # noqa: E402

NOT_STARTED = re.escape("the server was not started")
MIGRATED = re.escape("the database is migrated; the server was not started")
# A call of the database's driver within the first migrations: a stop that lands while it
# reads the database's answer. Each step counts its own calls: the checks' come to about 310
# packets on MariaDB (the lock of who serves the database tries its names in one query), a
# first start's migrations to about 1,200.
DRIVER = {"sqlite": "django.db.backends.sqlite3.base:SQLiteCursorWrapper.execute:40",
          "postgres": "psycopg:Cursor.execute:40",
          "mariadb": "pymysql.connections:Connection._read_packet:600"}
# (the moment, where it is stopped (a kill point; "shell": a tool the script runs; "python -c",
# "python -m": as the server's Python starts, before it runs a line), what the line says after
# "start: stopped (Ctrl-C)", as a pattern).
MOMENTS = [
    ("Django's setup in the checks", "django:setup:1", " while checking the settings: " + NOT_STARTED),
    ("the checks of the folders", "mysite.upkeep.start_checks:check_folders:1",
     " while checking the settings: " + NOT_STARTED),
    ("the script's own steps", "shell", ": " + NOT_STARTED),
    ("as the check of the server's Python begins", "python -c", ": " + NOT_STARTED),
    ("as the checks' Python begins", "python -m", " while checking the settings: " + NOT_STARTED),
    ("the start's turn", "mysite.upkeep.start_turn:wait_turn:1", " while waiting for its turn: " + NOT_STARTED),
    ("as the migrations begin", "mysite.upkeep.start_migrations:main:1",
     re.escape(" while migrating the database: the database was not changed")),
    ("in a database call of a migration", DRIVER[ENGINE],
     r" while migrating the database: (migration \S+ was (under way and was rolled back whole|cut halfway)|every "
     r"migration applied is kept).*"),
    ("between two migrations", "django.db.migrations.executor:MigrationExecutor.apply_migration:3",
     re.escape(" while migrating the database: every migration applied is kept, and the next start (bash "
               "scripts/start) applies the rest")),
    ("as the cache's step begins", "mysite.upkeep.cache_origin:main:1", " while checking the cache: " + MIGRATED),
    ("the cache's check", "mysite.upkeep.cache_origin:check:1", " while checking the cache: " + MIGRATED),
    ("collecting the static files", "django.contrib.staticfiles.storage:StaticFilesStorage.path:3",
     " while collecting the static files: " + MIGRATED),
]
# What the migrate command prints as it goes.
MIGRATE_LINES = re.compile(r"Operations to perform:|  Apply all migrations: .*|Running migrations:|"
                           r"  Applying \S+\.\.\.( OK)?|  No migrations to apply\.")
# A tool of the script's own steps that sends Ctrl-C to the script's process group as it runs,
# then does its work (a Ctrl-C that lands while the script itself, not Python, runs).
CTRL_C_TOOL = """#!/bin/bash
trap '' INT
kill -INT 0
exec {real} "$@"
"""


@pytest.mark.parametrize("moment, point, said", MOMENTS, ids=[moment for moment, _, _ in MOMENTS])
def test_ctrl_c_at_any_moment_of_a_first_start_is_one_line(tmp_path, database, moment, point, said):
    installation = Installation(tmp_path)
    path, extra = None, {}
    if point == "shell":
        path = tmp_path / "tools"
        path.mkdir()
        real = subprocess.run(["bash", "-c", "command -v realpath"], capture_output=True, text=True).stdout.strip()
        (path / "realpath").write_text(CTRL_C_TOOL.format(real=real))
        (path / "realpath").chmod(0o755)
        point = None
    elif point.startswith("python"):
        extra["QUILLO_PYTHON"] = ctrl_c_python(tmp_path, point.split()[1])
        point = None
    stopped = subprocess.Popen(["bash", str(ROOT / "scripts" / "start")], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, start_new_session=True,
                               env=installation.script_env(database, kill_at=point and point + ":INT:group",
                                                           path=path, **extra))
    out, _ = stopped.communicate(timeout=300)
    lines = out.splitlines()
    assert stopped.returncode == 130, out
    assert re.fullmatch(re.escape("start: stopped (Ctrl-C)") + said, lines[-1]), out
    assert all(MIGRATE_LINES.fullmatch(line) for line in lines[:-1]), out
    installation.start(database)
    installation.stop()
    assert "Traceback" not in installation.said()
