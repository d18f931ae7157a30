"""The real server that scripts/serve starts, one behaviour per test: half-closed requests,
cut, slow, stalled and oversized bodies, a long upload beside polls, a killed worker, stalled request heads and a
full worker. The server runs on the database of the test run (its own SQLite file, or its
own PostgreSQL database on a PostgreSQL run), with short limits set through the
environment."""
import os
import signal
import socket
import threading
import time

import pytest

pytest.importorskip("uvicorn")

from server_harness import (  # noqa: E402
    Served, attlog, body_of, closed_within, exchange, punches, read_all, request_bytes, status_of, upload_target,
)

IDLE = 3          # QUILLO_BODY_IDLE_TIMEOUT
HEAD = 3          # QUILLO_HEAD_TIMEOUT
CAP = 4 * 2**20   # DJANGO_MAX_BODY
PER_WORKER = 40   # QUILLO_MAX_CONNECTIONS
POLLED = "POLL0001"
TERMINALS = [POLLED, "HALF0001", "HALF0002", "CUT0001", "SLOW0001", "STALL0001", "BIG0001", "LONG0001", "KILL0001"]


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    server = Served(tmp_path_factory.mktemp("served"), TERMINALS, QUILLO_BODY_IDLE_TIMEOUT=str(IDLE),
                    QUILLO_HEAD_TIMEOUT=str(HEAD), DJANGO_MAX_BODY=str(CAP), QUILLO_MAX_CONNECTIONS=str(PER_WORKER))
    yield server
    server.stop()


def answered_polls(served, count):
    """Polls on new connections, each answered "OK" within a few seconds."""
    for _ in range(count):
        assert body_of(served.poll(POLLED, timeout=5)) == b"OK"


@pytest.mark.parametrize("close, sn", [(True, "HALF0001"), (False, "HALF0002")])
def test_a_request_sent_whole_then_half_closed_is_answered_once_and_the_connection_closed(served, close, sn):
    # With or without "Connection: close": exchange() reads until the server closes.
    poll = exchange(served.port, request_bytes("GET", "/quillo/getrequest?SN=" + POLLED, close=close), 10,
                    half_close=True)
    assert status_of(poll) == b"200" and body_of(poll) == b"OK"
    reply = exchange(served.port, request_bytes("POST", upload_target(sn), attlog(2), close=close), 10,
                     half_close=True)
    assert body_of(reply) == b"OK:2\n"
    assert sorted(served.rows(sn)) == sorted(punches(2))


def test_a_cut_body_stores_nothing(served):
    two = attlog(2)
    reply = exchange(served.port, request_bytes("POST", upload_target("CUT0001"), two[:len(two) // 2],
                                                length=len(two)), 10, half_close=True)
    assert b"OK:" not in reply
    assert served.rows("CUT0001") == []
    # The whole upload, posted again, is stored.
    assert body_of(served.upload("CUT0001", two)) == b"OK:2\n"
    assert len(served.rows("CUT0001")) == 2


def test_slow_clients_do_not_stop_polls(served):
    # More slow senders than the server has threads: each sends its body a piece at a time,
    # never idle for the body time limit.
    clients, bodies = [], []
    for n in range(12):
        body = attlog(2, start=2 * n)
        s = socket.create_connection(("127.0.0.1", served.port), timeout=30)
        s.sendall(request_bytes("POST", upload_target("SLOW0001"), body[:5], length=len(body)))
        clients.append(s)
        bodies.append(body)
    started = time.monotonic()
    answered_polls(served, 5)
    assert time.monotonic() - started < IDLE   # answered while the bodies still come
    for step in range(5, 40, 7):
        time.sleep(0.4)
        for s, body in zip(clients, bodies):
            s.sendall(body[step:step + 7])
    for s, body in zip(clients, bodies):
        s.sendall(body[40:])
        assert body_of(read_all(s)) == b"OK:2\n"
        s.close()
    assert set(served.rows("SLOW0001")) == punches(24)


def test_stalled_bodies_do_not_stop_polls_and_are_answered_408(served):
    two = attlog(2)
    stalled = []
    for _ in range(12):
        s = socket.create_connection(("127.0.0.1", served.port), timeout=30)
        s.sendall(request_bytes("POST", upload_target("STALL0001"), two[:10], length=len(two)))
        stalled.append(s)
    started = time.monotonic()
    answered_polls(served, 5)
    assert time.monotonic() - started < IDLE
    for s in stalled:
        assert status_of(read_all(s)) == b"408"
        s.close()
    assert served.rows("STALL0001") == []


@pytest.mark.parametrize("framing", ["announced", "chunked"])
def test_an_oversized_body_is_answered_413_without_being_read(served, framing):
    target = upload_target("BIG0001")
    with socket.create_connection(("127.0.0.1", served.port), timeout=30) as s:
        started = time.monotonic()
        if framing == "announced":
            # Only the head: the refusal comes without waiting for the 96 MiB announced.
            s.sendall(request_bytes("POST", target, length=96 * 2**20))
        else:
            # No length announced: refused once more than the cap has come.
            s.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" % target).encode())
            piece = attlog(2000)[:65536]
            for _ in range(CAP // len(piece) + 1):
                s.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
        reply = read_all(s)
        assert status_of(reply) == b"413"
        assert time.monotonic() - started < IDLE
    assert served.rows("BIG0001") == []


def test_a_long_upload_completes_while_polls_on_other_connections_are_answered(served):
    lines = 25000
    result = {}

    def upload():
        started = time.monotonic()
        result["reply"] = served.upload("LONG0001", attlog(lines))
        result["seconds"] = time.monotonic() - started

    uploader = threading.Thread(target=upload)
    uploader.start()
    times = []
    while uploader.is_alive():
        started = time.monotonic()
        assert body_of(served.poll(POLLED, timeout=60)) == b"OK"
        times.append(time.monotonic() - started)
        time.sleep(0.05)
    uploader.join()
    assert body_of(result["reply"]) == b"OK:%d\n" % lines
    assert len(served.rows("LONG0001")) == lines
    # Polls went on through the upload, none of them held for a good part of it.
    assert len(times) >= 10
    assert max(times) < result["seconds"] / 4


def test_the_re_post_of_an_upload_cut_by_killed_workers_stores_each_punch_once(served):
    lines = 10000
    body = attlog(lines)
    result = {}

    def upload():
        try:
            result["reply"] = served.upload("KILL0001", body, timeout=120)
        except OSError:
            result["reply"] = b""

    sender = threading.Thread(target=upload)
    sender.start()
    deadline = time.monotonic() + 120
    while not served.rows("KILL0001") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert served.rows("KILL0001"), "the upload never started storing"
    for pid in served.workers():
        os.kill(pid, signal.SIGKILL)
    sender.join(60)
    assert b"OK:" not in result.get("reply", b"")
    assert 0 < len(served.rows("KILL0001")) < lines
    served.wait_ready()

    assert body_of(served.upload("KILL0001", body)) == b"OK:%d\n" % lines
    rows = served.rows("KILL0001")
    assert len(rows) == lines and set(rows) == punches(lines)   # nothing lost, twice or made up
    # The same batch again stores nothing new.
    assert body_of(served.upload("KILL0001", body)) == b"OK:%d\n" % lines
    assert len(served.rows("KILL0001")) == lines


@pytest.mark.parametrize("sent", [
    [],                                                       # nothing at all
    [b"GET /quillo/getrequest?SN=POLL0001 HTTP/1.1\r\nHost"],  # part of a head
    # a kept-alive connection: one whole request, then part of the next head
    [request_bytes("GET", "/quillo/getrequest?SN=POLL0001", close=False), b"GET /quillo/getre"],
])
def test_a_stalled_request_head_is_closed(served, sent):
    with socket.create_connection(("127.0.0.1", served.port), timeout=30) as s:
        for data in sent:
            s.sendall(data)
            time.sleep(0.5)
        started = time.monotonic()
        answered_polls(served, 2)
        assert closed_within(s, HEAD + 5)
        assert time.monotonic() - started > HEAD - 1.5   # closed for its head, not at once


def test_a_full_worker_refuses_new_connections_quietly(served):
    opened = [socket.create_connection(("127.0.0.1", served.port), timeout=30)
              for _ in range(3 * PER_WORKER * served.WORKERS // 2)]
    time.sleep(1)
    refused = [s for s in opened if closed_within(s, 0)]
    # Each worker keeps at most its limit and closes the connections past it at once.
    assert len(opened) - len(refused) <= PER_WORKER * served.WORKERS
    assert len(refused) >= len(opened) - PER_WORKER * served.WORKERS
    # The kept ones are closed once their head is overdue; then polls are served again.
    assert all(closed_within(s, HEAD + 5) for s in opened)
    answered_polls(served, 3)
    for s in opened:
        s.close()
    # One line per worker for all the refusals, not one each.
    assert served.log_text().count("new connection(s) refused") <= served.WORKERS
