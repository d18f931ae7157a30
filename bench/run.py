"""Runs the benchmark workloads and prints each one's time next to its reference.

Every workload module in this folder (bench_*.py) defines `workloads()`, returning a list
of (name, run, reference_name, reference) where `run` and `reference` are callables that
do the same work once; each is timed over the same number of repetitions in this run and
reported with the ratio run/reference. Usage:

    .venv/bin/python bench/run.py [name-substring ...]

Each workload runs on two stacks, each in a process of its own:

- "sqlite": the embedded defaults (SQLite in WAL mode, the default shared cache);
- "postgres": PostgreSQL + Redis, when both answer (DB_HOST/DB_PORT/DB_USER/DB_PASSWORD,
  default postgres@127.0.0.1:5432; BENCH_REDIS_URL, default redis://127.0.0.1:6379/13,
  a database number of its own because the benchmarks clear the cache).

Everything a run writes goes under one temporary folder (the data folder, the SQLite
database, the cache, logs, files), removed at the end; on PostgreSQL it uses a temporary
database of its own, dropped at the end. `--stack sqlite` or `--stack postgres` runs one.
"""

import importlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

from timing import time_pair

HERE = pathlib.Path(__file__).resolve().parent
REDIS_URL = os.environ.get("BENCH_REDIS_URL", "redis://127.0.0.1:6379/13")


def _setup_django():
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "mysite.settings")
    # A throw-away key: the settings refuse to start without one outside debug and tests.
    os.environ.setdefault("DJANGO_SECRET_KEY", "bench-only")
    import setup_support

    setup_support.use_host_sources()
    import django

    django.setup()


def _pg_params():
    return {"host": os.environ.get("DB_HOST", "127.0.0.1"), "port": os.environ.get("DB_PORT", "5432"),
            "user": os.environ.get("DB_USER", "postgres"), "password": os.environ.get("DB_PASSWORD", "")}


def _pg_admin(sql):
    import psycopg

    with psycopg.connect(dbname="postgres", autocommit=True, connect_timeout=3, **_pg_params()) as conn:
        conn.execute(sql)


def _redis_answers():
    try:
        import redis

        return redis.Redis.from_url(REDIS_URL, socket_connect_timeout=2).ping()
    except Exception:  # noqa: BLE001 - no Redis here
        return False


def _run_stack(stack, filters, root):
    env = dict(os.environ)
    var = pathlib.Path(root) / stack
    var.mkdir()
    env.update(QUILLO_VAR_DIR=str(var), DJANGO_SECRET_KEY="bench-only", QUILLO_BENCH_STACK=stack,
               TMPDIR=str(var))
    env.pop("QUILLO_TESTING", None)
    dbname = None
    if stack == "sqlite":
        env.update(DB_ENGINE="sqlite", DB_NAME=str(var / "db.sqlite3"), CACHE_BACKEND="disk")
        env.pop("QUILLO_CACHE_DIR", None)
    else:
        dbname = "quillo_bench_%d" % os.getpid()
        try:
            _pg_admin('CREATE DATABASE "%s"' % dbname)
        except Exception as exc:  # noqa: BLE001 - no PostgreSQL here
            print("== postgres + redis: PostgreSQL not reachable (%s); skipped" % exc.__class__.__name__)
            return 0
        if not _redis_answers():
            _pg_admin('DROP DATABASE "%s"' % dbname)
            print("== postgres + redis: Redis not reachable at %s; skipped" % REDIS_URL)
            return 0
        pg = _pg_params()
        env.update(DB_ENGINE="postgres", DB_NAME=dbname, DB_HOST=pg["host"], DB_PORT=pg["port"],
                   DB_USER=pg["user"], DB_PASSWORD=pg["password"], CACHE_BACKEND="redis", REDIS_URL=REDIS_URL)
    print("== %s" % ("SQLite + default cache" if stack == "sqlite" else "PostgreSQL + Redis"), flush=True)
    try:
        return subprocess.call([sys.executable, __file__, "--in-stack"] + filters, env=env)
    finally:
        if dbname:
            try:
                _pg_admin('DROP DATABASE "%s" WITH (FORCE)' % dbname)
            except Exception as exc:  # noqa: BLE001
                print("could not drop %s: %s" % (dbname, exc))


def run_workloads(filters):
    sys.path.insert(0, str(HERE))
    _setup_django()
    from django.core.management import call_command

    call_command("migrate", verbosity=0, interactive=False)
    print(f"{'workload':52} {'time':>12} {'reference':44} {'ref time':>12} {'ratio':>8}", flush=True)
    for path in sorted(HERE.glob("bench_*.py")):
        # A filter names a module ("upload", "channel") or a part of workload names.
        whole = not filters or any(f in path.stem for f in filters)
        module = importlib.import_module(path.stem)
        for name, run, ref_name, ref, *opts in module.workloads():
            if not whole and not any(f in name for f in filters):
                continue
            t_run, t_ref = time_pair(run, ref, *opts)
            print(f"{name:52} {t_run * 1e3:10.3f}ms {ref_name:44} {t_ref * 1e3:10.3f}ms {t_run / t_ref:8.2f}",
                  flush=True)
        for line in (getattr(module, "extra_report", lambda: [])() if whole else []):
            print(line, flush=True)
    return 0


def main(argv):
    args = argv[1:]
    if args[:1] == ["--in-stack"]:
        return run_workloads(args[1:])
    stacks = ["sqlite", "postgres"]
    if args[:1] == ["--stack"]:
        stacks, args = [args[1]], args[2:]
    root = tempfile.mkdtemp(prefix="quillo-bench-")
    status = 0
    try:
        for stack in stacks:
            status |= _run_stack(stack, args, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
