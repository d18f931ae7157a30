"""How long scripts/restore takes, beside the restore an operator would make by hand.

For each engine that answers (SQLite always; PostgreSQL and MariaDB as the test run finds
them, DB_ENGINE naming one), a data folder whose database holds PUNCHES punches of one
terminal is backed up with scripts/backup; then, in alternating rounds, the backup is put
back by scripts/restore (its private copy, the schema from the server's migrations, the rows
read and put in, the catalog checked, the cache emptied) and by hand with the database's own
tool, which runs the file as it is: `cp` of the SQLite file, `pg_restore --clean
--if-exists` of the dump, `mariadb` reading the dump in. Printed: the best time of each and
their ratio. Not a workload of bench/run.py (it makes databases and runs the operator's
scripts); run alone:

    .venv/bin/python bench/restore_speed.py [punches]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "server"))
sys.path.insert(0, str(ROOT / "host"))

from installation import Database, Installation, made_backup, stored  # noqa: E402

PUNCHES = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
ROUNDS = 3
SN = "BNCH0001"

FILL = """
import datetime, sys, django
django.setup()
from mysite.quillo.models import Terminal, Transaction
terminal = Terminal.objects.get(sn="%s")
base = datetime.datetime(2024, 1, 1)
rows = [Transaction(terminal=terminal, terminal_sn=terminal.sn, terminal_alias=terminal.alias,
                    emp_code=str(1001 + i %% 50), punch_time=base + datetime.timedelta(seconds=i), punch_state="0",
                    verify_type=1, work_code="0", upload_time=base)
        for i in range(int(sys.argv[1]))]
Transaction.objects.bulk_create(rows, batch_size=5000)
""" % SN


def by_hand(database, installation, backup):
    """The restore by hand with the engine's own tool."""
    env = dict(os.environ)
    if database.engine == "sqlite":
        shutil.copyfile(backup, installation.var / "db.sqlite3")
        return
    given = database.env
    if database.engine == "postgres":
        env["PGPASSWORD"] = given["DB_PASSWORD"]
        command = ["pg_restore", "--clean", "--if-exists", "--no-owner", "-h", given["DB_HOST"], "-p",
                   given["DB_PORT"], "-U", given["DB_USER"], "-d", database.name, str(backup)]
        subprocess.run(command, env=env, check=True, capture_output=True)
    else:
        env["MYSQL_PWD"] = given["DB_PASSWORD"]
        with open(backup, "rb") as dump:
            subprocess.run(["mariadb", "-h", given["DB_HOST"], "-P", given["DB_PORT"], "-u", given["DB_USER"],
                            database.name], stdin=dump, env=env, check=True, capture_output=True)


def bench(engine):
    with tempfile.TemporaryDirectory(prefix="quillo-restore-bench-") as tmp:
        database = Database(engine)
        try:
            installation = Installation(Path(tmp))
            installation.prepare(database, SN)
            env = dict(installation.env(database), DJANGO_SETTINGS_MODULE="mysite.settings", DJANGO_SECRET_KEY="b")
            subprocess.run([sys.executable, "-c", FILL, str(PUNCHES)], cwd=installation.var, env=env, check=True)
            installation.start(database)
            installation.stop()
            backup = made_backup(installation, database, Path(tmp) / "backups")
            best = {"scripts/restore": float("inf"), "by hand": float("inf")}
            for _ in range(ROUNDS):
                began = time.perf_counter()
                done = installation.script(database, "restore", str(backup))
                assert done.returncode == 0, done.stderr
                best["scripts/restore"] = min(best["scripts/restore"], time.perf_counter() - began)
                for kept in installation.var.glob("*replaced-*"):
                    kept.unlink()
                began = time.perf_counter()
                by_hand(database, installation, backup)
                best["by hand"] = min(best["by hand"], time.perf_counter() - began)
            assert len(stored(installation, database)[SN]) == PUNCHES
            return backup.stat().st_size, best
        finally:
            database.drop()


def main():
    engines = ["sqlite"] + [name for name in ("postgres", "mariadb") if os.environ.get("DB_ENGINE", name) == name]
    print("%d punches; best of %d rounds" % (PUNCHES, ROUNDS))
    print("%-9s %10s %16s %10s %7s" % ("engine", "file MiB", "scripts/restore", "by hand", "ratio"))
    for engine in engines:
        try:
            size, best = bench(engine)
        except Exception as exc:  # noqa: BLE001 - an engine that does not answer is skipped
            print("%-9s skipped (%s)" % (engine, str(exc).splitlines()[0][:80]))
            continue
        print("%-9s %10.1f %15.2fs %9.2fs %7.1f" % (engine, size / 2**20, best["scripts/restore"], best["by hand"],
                                                     best["scripts/restore"] / best["by hand"]))


if __name__ == "__main__":
    main()
