"""The real server keeps its cache and database connections across requests: a thousand
polls open a handful of connections, not one each. The cache is a Redis of the test's own
(skipped without redis-server); the database is the test run's (SQLite, or PostgreSQL on a
PostgreSQL run, where its connections are counted too)."""
import subprocess
import threading
import time

import pytest

pytest.importorskip("uvicorn")
redis = pytest.importorskip("redis")

from server_harness import PG, Served, body_of, free_port, redis_command  # noqa: E402

POLLED = "POLL0001"
POLLS = 1000
THREADS = 4


@pytest.fixture
def redis_port(tmp_path):
    port = free_port()
    command = redis_command(port)
    if not command:
        pytest.skip("no redis-server")
    proc = subprocess.Popen(command, cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    client = redis.Redis(port=port)
    deadline = time.monotonic() + 10
    while True:
        try:
            client.ping()
            break
        except redis.ConnectionError:
            assert time.monotonic() < deadline, "redis-server did not start"
            time.sleep(0.1)
    yield port
    proc.terminate()
    proc.wait(10)


def test_a_thousand_polls_open_a_handful_of_connections(tmp_path, redis_port):
    served = Served(tmp_path, [POLLED], CACHE_BACKEND="redis", REDIS_URL="redis://127.0.0.1:%d/0" % redis_port,
                    QUILLO_THREADS=str(THREADS))
    try:
        client = redis.Redis(port=redis_port)
        before = client.info("stats")["total_connections_received"]

        def polls(count):
            for _ in range(count):
                assert body_of(served.poll(POLLED)) == b"OK"

        clients = [threading.Thread(target=polls, args=(POLLS // 4,)) for _ in range(4)]
        for t in clients:
            t.start()
        for t in clients:
            t.join()
        opened = client.info("stats")["total_connections_received"] - before
        most = served.WORKERS * THREADS      # one per thread of each worker at most
        assert opened <= most, opened
        if served.pg_name:
            import psycopg

            with psycopg.connect(dbname="postgres", **PG) as db:
                (count,), = db.execute("select count(*) from pg_stat_activity where datname = %s", (served.pg_name,))
            assert count <= most, count
    finally:
        served.stop()
