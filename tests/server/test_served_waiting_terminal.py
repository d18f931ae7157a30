"""A terminal's punches answered "OK" while it waited to be authorised are sent again once it is
served, on the real server, whatever became of the cache meanwhile: the server restarted, the
cache folder removed, a Redis restarted without its data, a flood of made-up serials filling a
disk cache of 4 MiB. What its stamps need lives in its row; its first request once authorised
is an upload."""
import datetime
import http.client
import shutil
import subprocess
import threading
import time

import pytest

pytest.importorskip("uvicorn")

from server_harness import BASE, Served, attlog, body_of, exchange, free_port, punches, redis_command  # noqa: E402
from server_harness import request_bytes, upload_target  # noqa: E402

SN = "WAITING001"
MADE_UP = 25000


class Redis:
    """A throw-away redis-server that can be restarted without its data."""

    def __init__(self, tmp_path):
        self.port, self.tmp = free_port(), tmp_path
        if not redis_command(self.port):
            pytest.skip("no redis-server")
        self.start()

    def start(self):
        import redis

        self.proc = subprocess.Popen(redis_command(self.port), cwd=self.tmp, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                redis.Redis(port=self.port).ping()
                return
            except redis.ConnectionError:
                assert time.monotonic() < deadline, "redis-server did not start"
                time.sleep(0.1)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def restarted(served, redis):
    served.restart()


def cache_folder_removed(served, redis):
    served.restart(while_stopped=lambda: shutil.rmtree(served.var / "cache"))


def redis_restarted_empty(served, redis):
    redis.stop()
    redis.start()


def made_up_serials(served, redis):
    """MADE_UP uploads, each of a serial the server does not know, from eight clients."""
    def send(first, last):
        conn = http.client.HTTPConnection("127.0.0.1", served.port, timeout=60)
        for i in range(first, last):
            conn.request("POST", upload_target("MADEUP%07d" % i), body=attlog(1), headers={"Content-Type": "text/plain"})
            reply = conn.getresponse()
            assert reply.read() == b"OK\n"
            if reply.getheader("Connection") == "close":
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", served.port, timeout=60)
        conn.close()

    clients = [threading.Thread(target=send, args=(k * MADE_UP // 8, (k + 1) * MADE_UP // 8)) for k in range(8)]
    for client in clients:
        client.start()
    for client in clients:
        client.join()


# (what happens while the terminal waits, the cache the server runs on)
EVENTS = [
    pytest.param(restarted, "disk", id="restart"),
    pytest.param(cache_folder_removed, "disk", id="cache-folder-removed"),
    pytest.param(redis_restarted_empty, "redis", id="redis-restarted-empty"),
    pytest.param(made_up_serials, "disk-4MiB", id="made-up-serials-at-4MiB"),
]


def stamp(i):
    """The stamp of attlog's punch ``i``, as the terminal compares it."""
    t = BASE + datetime.timedelta(seconds=i)
    return ((t.year - 2000) * 372 + (t.month - 1) * 31 + t.day - 1) * 86400 + t.hour * 3600 + t.minute * 60 + t.second


@pytest.mark.parametrize("event, cache", EVENTS)
def test_punches_answered_ok_while_waiting_are_sent_again(tmp_path, event, cache):
    redis, env = None, {}
    if cache == "redis":
        redis = Redis(tmp_path)
        env = dict(CACHE_BACKEND="redis", REDIS_URL="redis://127.0.0.1:%d/0" % redis.port)
    elif cache == "disk-4MiB":
        env = dict(QUILLO_CACHE_SIZE_LIMIT=str(4 * 2**20))
    served = Served(tmp_path, [], **env)
    try:
        def ask(method, target, body=b""):
            return body_of(exchange(served.port, request_bytes(method, target, body), 30))

        handshake = "/quillo/cdata?SN=%s&options=all&pushver=2.4.1" % SN
        assert ask("GET", handshake) == b"Not Authorized"
        # Five punches taken while it waits: answered "OK", not stored.
        assert ask("POST", upload_target(SN), attlog(5)) == b"OK\n"
        event(served, redis)
        served.execute("update quillo_terminal set area_id = (select id from personnel_area where area_name = %s) "
                       "where sn = %s", ("Served hall", SN))
        # Its first request once authorised is an upload of the punch it took since.
        assert ask("POST", upload_target(SN), attlog(1, start=5)) == b"OK:1\n"
        told = int(ask("GET", handshake).split(b"\nStamp=")[1].split(b"\n")[0])
        # It sends again what is newer than the stamp it was told.
        due = [i for i in range(6) if stamp(i) > told]
        assert due and ask("POST", upload_target(SN), attlog(len(due), start=due[0])) == b"OK:%d\n" % len(due)
        assert sorted(served.rows(SN)) == sorted(punches(6))
    finally:
        served.stop()
        if redis:
            redis.stop()
