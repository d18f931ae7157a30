"""A restore stopped at each of its steps, on each engine: what it leaves, and whether every
acknowledged punch is stored once after a further restore and the terminal's resend.

For each engine that answers (DB_ENGINE names one; else SQLite, PostgreSQL and MariaDB),
a placed terminal uploads 100 punches, a backup is taken, it uploads 100 more, and the
server is stopped. Then, for each step and signal of the table below, a restore of that
backup is stopped there (tests/server/kill_points); what the start that follows says is
noted; a further restore runs, the server starts, the terminal sends again what its
handshake's Stamp asks for, and the punches are counted. Printed: one line per case, the
start's line last (its data folder written FOLDER, its database DB). Steps given on the
command line (as the table names them, "mariadb_engine:load") are the only ones run. Not a
workload of bench/run.py (it runs the operator's scripts for minutes); run alone:

    .venv/bin/python bench/restore_kills.py [step...]
"""
import collections
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "server"))
sys.path.insert(0, str(ROOT / "host"))

from installation import Database, Installation, made_backup, stored  # noqa: E402
from server_harness import attlog, free_port, punches  # noqa: E402

SN = "KILL0001"
STEPS = ["mysite.upkeep.backup_files:private_copy", "mysite.upkeep.database_lock:alone",
         "mysite.upkeep.restore:_remove_leftovers", "mysite.upkeep.schema_state:build", "mysite.upkeep.marks:set_mark",
         "mysite.upkeep.cache_origin:forget_entries"]
ENGINE_STEPS = {
    "sqlite": ["mysite.upkeep.sqlite_engine:make_database", "mysite.upkeep.sqlite_engine:_fold_log", "os:link",
               "os:replace"],
    "postgres": ["mysite.upkeep.engine_base:DatabaseServer.write_dump", "mysite.upkeep.postgres_engine:replace_schema",
                 "mysite.upkeep.postgres_engine:load", "mysite.upkeep.postgres_engine:verify"],
    "mariadb": ["mysite.upkeep.engine_base:DatabaseServer.write_dump", "mysite.upkeep.marks:TableMarks.write",
                "mysite.upkeep.mariadb_engine:drop_all", "mysite.upkeep.mariadb_engine:load",
                "mysite.upkeep.mariadb_engine:verify"],
}
SIGNALS = ["KILL", "INT", "TERM"]


def cases(engine, chosen):
    for step in STEPS + ENGINE_STEPS[engine]:
        if chosen and step.replace("mysite.upkeep.", "") not in chosen:
            continue
        for signal_name in SIGNALS:
            yield step, signal_name


def run_case(engine, step, signal_name, folder):
    database = Database(engine)
    try:
        installation = Installation(folder)
        installation.prepare(database, SN)
        installation.start(database)
        installation.handshake(SN)
        assert installation.upload(SN, attlog(100)) == b"OK:100\n"
        backup = made_backup(installation, database, folder / "backups")
        assert installation.upload(SN, attlog(100, start=100)) == b"OK:100\n"
        installation.stop()
        stopped = installation.script(database, "restore", str(backup), kill_at="%s:1:%s" % (step, signal_name))
        # What the start's checks say of what the stopped restore left.
        checks = subprocess.run([sys.executable, "-m", "mysite.upkeep.start_checks"], cwd=installation.var,
                                env=dict(installation.script_env(database), QUILLO_PORT=str(free_port()),
                                         DJANGO_SECRET_KEY_FILE=str(installation.var / "secret_key")),
                                capture_output=True, text=True, timeout=120)
        said = checks.stderr.strip()[len("start: "):] if checks.returncode else "-"
        said = said.replace(str(folder), "FOLDER").replace(database.name, "DB")
        again = installation.script(database, "restore", str(backup))
        installation.start(database)
        installation.resend(SN, 200)
        rows = stored(installation, database)[SN]
        installation.stop()
        whole = sorted(rows) == sorted(punches(200)) and max(collections.Counter(rows).values()) == 1
        return stopped.returncode, said, again.returncode, len(rows), whole
    finally:
        database.drop()


def main(chosen):
    engines = [os.environ["DB_ENGINE"]] if os.environ.get("DB_ENGINE") else ["sqlite", "postgres", "mariadb"]
    print("%-9s %-38s %-5s %6s %6s %7s %-9s %s" % ("engine", "stopped at", "sig", "status", "again", "punches",
                                                    "each once", "start after"))
    for engine in engines:
        for step, signal_name in cases(engine, chosen):
            folder = Path(tempfile.mkdtemp(prefix="quillo-kills-"))
            try:
                status, said, again, count, whole = run_case(engine, step, signal_name, folder)
            finally:
                shutil.rmtree(folder, ignore_errors=True)
            print("%-9s %-38s %-5s %6d %6d %7d %-9s %s" % (engine, step.replace("mysite.upkeep.", ""), signal_name,
                                                            status, again, count, whole, said), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
