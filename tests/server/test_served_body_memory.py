"""The real server with one worker: what it holds of the bodies it reads. Large bodies that
stall wait, unread, for room (the worker's memory is read from /proc), a body that finds no
room in time is answered "503", and a body slower than the minimum rate "408", also when it
was sent fast before it slowed down, while steady links a little above the rate are stored
through short pauses; polls are answered meanwhile. The rate's settings are the defaults
scaled down (2 s of grace, 1000 bytes/s over 6 s, where the defaults are 20 s and 500
bytes/s over 60 s). The body cap and the room for bodies are the defaults (32 MiB, 64 MiB)."""
import select
import socket
import threading
import time

import pytest

pytest.importorskip("uvicorn")

from server_harness import (  # noqa: E402
    Served, attlog, body_of, punches, read_all, request_bytes, status_of, upload_target,
)

IDLE = 10        # QUILLO_BODY_IDLE_TIMEOUT, also the longest wait for room
GRACE = 2        # QUILLO_BODY_RATE_GRACE
MIN_RATE = 1000  # QUILLO_BODY_MIN_RATE
WINDOW = 6       # QUILLO_BODY_RATE_WINDOW
LARGEST = 32 * 2**20
POLLED = "POLL0001"
LINKS = ["LINK0001", "LINK0002", "LINK0003"]
TERMINALS = [POLLED, "MEM0001", "WAIT0001", "SLOW0001", "FAST0001"] + LINKS


class OneWorker(Served):
    WORKERS = 1


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    server = OneWorker(tmp_path_factory.mktemp("served"), TERMINALS, QUILLO_BODY_IDLE_TIMEOUT=str(IDLE),
                       QUILLO_BODY_RATE_GRACE=str(GRACE), QUILLO_BODY_MIN_RATE=str(MIN_RATE),
                       QUILLO_BODY_RATE_WINDOW=str(WINDOW))
    yield server
    server.stop()


def resident_bytes(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def answered_poll(served):
    assert body_of(served.poll(POLLED, timeout=5)) == b"OK"


def stalled_body(served, sn, sent, unsent=100):
    """A connection that sends the head and all of a body of the largest size but its last
    ``unsent`` bytes; it is added to ``sent`` once the server has taken all of that."""
    s = socket.create_connection(("127.0.0.1", served.port), timeout=60)

    def send():
        try:
            s.sendall(request_bytes("POST", upload_target(sn), b"x" * (LARGEST - unsent), length=LARGEST))
            sent.append(s)
        except OSError:
            pass

    threading.Thread(target=send, daemon=True).start()
    return s


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline
        time.sleep(0.05)


def test_stalled_large_bodies_hold_at_most_the_room_for_bodies_and_polls_are_answered(served):
    (pid,) = served.workers()
    for _ in range(20):
        answered_poll(served)
    before = resident_bytes(pid)
    sent = []
    clients = [stalled_body(served, "MEM0001", sent) for _ in range(6)]
    # Two fit in the 64 MiB; the four others wait, their bodies unread.
    wait_for(lambda: len(sent) >= 2, IDLE / 2)
    time.sleep(0.5)
    assert len(sent) == 2
    for _ in range(5):
        answered_poll(served)
    grown = resident_bytes(pid) - before
    assert grown <= 96 * 2**20, grown / 2**20
    for s in clients:
        s.close()
    # Once the clients have gone, their room is given back: an upload goes through.
    assert body_of(served.upload("MEM0001", attlog(2), timeout=IDLE)) == b"OK:2\n"


def test_a_body_that_finds_no_room_in_time_is_answered_503_with_retry_after(served):
    sent = []
    holders = [stalled_body(served, "WAIT0001", sent, unsent=64 * 1024) for _ in range(2)]
    wait_for(lambda: len(sent) == 2, IDLE)
    stop = threading.Event()

    def trickle():
        # Half as much again as the minimum rate keeps the two holding the room.
        while not stop.wait(0.5):
            for s in holders:
                s.sendall(b"x" * (3 * MIN_RATE // 4))

    trickler = threading.Thread(target=trickle, daemon=True)
    trickler.start()
    try:
        with socket.create_connection(("127.0.0.1", served.port), timeout=IDLE + 10) as s:
            started = time.monotonic()
            s.sendall(request_bytes("POST", upload_target("WAIT0001"), attlog(2)))
            answered_poll(served)
            reply = read_all(s)
            waited = time.monotonic() - started
    finally:
        stop.set()
        trickler.join()
        for h in holders:
            h.close()
    head = reply.partition(b"\r\n\r\n")[0].lower()
    assert status_of(reply) == b"503" and b"\r\nretry-after: %d\r\n" % IDLE in head + b"\r\n"
    assert b"\r\ncontent-length: 0\r\n" in head and b"\r\nconnection: close" in head
    assert IDLE - 1 < waited < IDLE + 5
    assert served.rows("WAIT0001") == []
    assert "no room for a body of" in served.log_text()


def test_a_body_slower_than_the_minimum_rate_is_answered_408_after_the_grace_time(served):
    body = attlog(2)
    with socket.create_connection(("127.0.0.1", served.port), timeout=IDLE + 10) as s:
        started = time.monotonic()
        s.sendall(request_bytes("POST", upload_target("SLOW0001"), length=len(body)))
        # Five bytes every half second: never idle, but far slower than the minimum rate.
        for at in range(0, len(body) - 5, 5):
            if select.select([s], [], [], 0.5)[0]:
                break   # answered
            s.sendall(body[at:at + 5])
        reply = read_all(s)
        took = time.monotonic() - started
    assert status_of(reply) == b"408"
    assert GRACE <= took < GRACE + 3   # well before the idle limit
    answered_poll(served)
    assert served.rows("SLOW0001") == []
    assert "slower than %d bytes/s" % MIN_RATE in served.log_text()


def test_bodies_sent_fast_then_trickled_are_answered_408_and_an_upload_waiting_for_their_room_is_stored(served):
    sent = []
    started = time.monotonic()
    holders = [stalled_body(served, "FAST0001", sent, unsent=1024) for _ in range(2)]
    wait_for(lambda: len(sent) == 2, IDLE)
    stop = threading.Event()

    def trickle():
        # A byte every few seconds: never idle for the time limit, far below the minimum rate.
        while not stop.wait(3):
            for s in holders:
                try:
                    s.sendall(b"x")
                except OSError:
                    pass

    trickler = threading.Thread(target=trickle, daemon=True)
    trickler.start()
    try:
        # It waits for the room the two hold, and has it once they are refused.
        reply = served.upload("FAST0001", attlog(2), timeout=60)
        refused = [status_of(read_all(s)) for s in holders]
        took = time.monotonic() - started
    finally:
        stop.set()
        trickler.join()
        for s in holders:
            s.close()
    # Refused once the fast start has left the window.
    assert refused == [b"408", b"408"] and WINDOW < took < WINDOW + IDLE
    assert body_of(reply) == b"OK:2\n" and sorted(served.rows("FAST0001")) == sorted(punches(2))
    assert "in the last %d s, slower than %d bytes/s" % (WINDOW, MIN_RATE) in served.log_text()


def send_on_a_link(s, body, rate, pause_at, pause):
    """Sends ``body`` at ``rate`` bytes a second, in tenths of a second kept to the clock,
    silent for ``pause`` seconds from ``pause_at`` seconds after the start."""
    started = time.monotonic()
    piece = rate // 10
    for n, at in enumerate(range(0, len(body), piece)):
        due = n / 10
        if due >= pause_at:
            due += pause
        time.sleep(max(0.0, started + due - time.monotonic()))
        s.sendall(body[at:at + piece])


def test_steady_links_a_little_above_the_rate_are_stored_through_short_pauses(served):
    # The defaults' cases at this scale: 600 bytes/s with a 5 s pause, 1000 bytes/s with
    # 12 s, a long body at a steady 600 bytes/s.
    links = [  # terminal, lines, bytes a second, pause from, pause
        (LINKS[0], 400, 1200, GRACE + 0.5, 0.5),
        (LINKS[1], 600, 2000, GRACE + 0.5, 1.2),
        (LINKS[2], 700, 1200, None, 0),
    ]
    replies = {}

    def upload(sn, lines, rate, pause_at, pause):
        body = attlog(lines)
        with socket.create_connection(("127.0.0.1", served.port), timeout=IDLE + 10) as s:
            s.sendall(request_bytes("POST", upload_target(sn), length=len(body)))
            send_on_a_link(s, body, rate, float("inf") if pause_at is None else pause_at, pause)
            replies[sn] = read_all(s)

    senders = [threading.Thread(target=upload, args=link) for link in links]
    for t in senders:
        t.start()
    answered_poll(served)
    for t in senders:
        t.join()
    for sn, lines, *_ in links:
        assert body_of(replies[sn]) == b"OK:%d\n" % lines
        assert sorted(served.rows(sn)) == sorted(punches(lines))
