"""The real server with one worker, on each HTTP protocol and event loop it offers
(httptools and uvloop as scripts/run-server starts it, h11 and asyncio's loop): a client
whose request is refused while it is still sending its body reads the reply, not a reset,
and the refused connection is read no longer than its bounds; a request head past its
limits is refused as soon as they are passed. A worker whose uvicorn lacks what that
lingering uses closes refused connections at once, the replies still written. The body cap
and the room for bodies are the defaults (32 MiB, 64 MiB)."""
import contextlib
import os
import select
import socket
import threading
import time
from pathlib import Path

import pytest

pytest.importorskip("uvicorn")

from mysite.serving.connection_guard import LINGER_BYTES, LINGER_SECONDS  # noqa: E402
from mysite.serving.protocol_probe import KEEPS_CYCLE, STOPS_WHEN_CLOSING  # noqa: E402
from mysite.serving.request_head import HEAD_BYTES, HEAD_LINE_BYTES  # noqa: E402
from server_harness import (  # noqa: E402
    Served, ServedOnH11, attlog, body_of, punches, request_bytes, status_of, upload_target,
)

IDLE = 4          # QUILLO_BODY_IDLE_TIMEOUT, also the longest wait for room
LARGEST = 32 * 2**20
SN = "REFUSED1"
CHUNKED = "CHUNKED1"
KEPT = "KEPTALIVE1"
TARGET = upload_target(SN)
CHUNKED_HEAD = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" % TARGET).encode()
HEALTH = b"GET /quillo/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"


class OneWorker(Served):
    WORKERS = 1


class OneWorkerOnH11(ServedOnH11):
    WORKERS = 1


@pytest.fixture(scope="module", params=[OneWorker, OneWorkerOnH11], ids=["httptools", "h11"])
def served(request, tmp_path_factory):
    server = request.param(tmp_path_factory.mktemp("served"), [SN, CHUNKED, KEPT], QUILLO_BODY_IDLE_TIMEOUT=str(IDLE))
    yield server
    server.stop()


def connect(served):
    return socket.create_connection(("127.0.0.1", served.port), timeout=30)


def read_to_end(s):
    """All the server sends until its end of file; a reset raises."""
    chunks = []
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def announced_over_the_cap(served, s):
    s.sendall(request_bytes("POST", TARGET, b"x" * (40 * 2**20)))


def chunked_over_the_cap(served, s):
    s.sendall(CHUNKED_HEAD)
    piece = b"x" * 2**20
    for _ in range(40):
        s.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))


@contextlib.contextmanager
def room_held(served):
    """The worker's room for bodies held whole meanwhile: two bodies of the largest size,
    all but their last bytes, hold the 64 MiB; a byte a second keeps them from the idle
    limit."""
    holders = [connect(served) for _ in range(2)]
    for h in holders:
        h.sendall(request_bytes("POST", TARGET, b"x" * (LARGEST - 100), length=LARGEST))
    stop = threading.Event()

    def trickle():
        while not stop.wait(1):
            for h in holders:
                h.sendall(b"x")

    trickler = threading.Thread(target=trickle, daemon=True)
    trickler.start()
    try:
        yield
    finally:
        stop.set()
        trickler.join()
        for h in holders:
            h.close()


def without_room(served, s):
    with room_held(served):
        s.sendall(request_bytes("POST", TARGET, b"x" * LARGEST))


def bad_length(served, s):
    # Refused by the HTTP parser, from the head.
    s.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: abc\r\n\r\n" % TARGET.encode()
              + b"x" * (8 * 2**20))


def bad_chunk(served, s):
    # Refused by the HTTP parser in the middle of a body: 4 MiB of good chunks, then a
    # chunk size that is not one, and 8 MiB more.
    s.sendall(CHUNKED_HEAD)
    piece = b"x" * 2**20
    for _ in range(4):
        s.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
    s.sendall(b"zz\r\n" + b"x" * (8 * 2**20))


def stalled_then_sending(served, s):
    s.sendall(request_bytes("POST", TARGET, b"x" * 1000, length=LARGEST))
    assert select.select([s], [], [], IDLE + 5)[0]   # the reply has come
    s.sendall(b"x" * 2**20)


@pytest.mark.parametrize("send, status", [
    (announced_over_the_cap, b"413"),   # refused from the head, 40 MiB on its way
    (chunked_over_the_cap, b"413"),     # refused past 32 MiB of 40
    (without_room, b"503"),             # refused after waiting for room, its 32 MiB unread
    (stalled_then_sending, b"408"),     # idle too long, then sends on
    (bad_length, b"400"),               # 8 MiB after a head that cannot be parsed
    (bad_chunk, b"400"),                # 8 MiB after a bad chunk, 4 MiB into a body
])
def test_a_client_refused_while_sending_its_body_sends_it_all_and_reads_the_reply(served, send, status):
    with connect(served) as s:
        send(served, s)
        reply = read_to_end(s)
    assert status_of(reply) == status and b"\r\nconnection: close\r\n" in reply.lower()
    assert served.rows(SN) == []


def refused_then_sending(served, pause, piece):
    """Sends ``piece`` after ``piece`` once its request is refused, ``pause`` seconds apart,
    until the server closes the connection. Returns the seconds from the reply to the close
    and the bytes sent in all."""
    with connect(served) as s:
        s.sendall(request_bytes("POST", TARGET, length=40 * 2**20))
        assert status_of(s.recv(65536)) == b"413"
        replied = time.monotonic()
        sent = 0
        try:
            while time.monotonic() - replied < 5 * LINGER_SECONDS:
                s.sendall(piece)
                sent += len(piece)
                time.sleep(pause)
        except OSError:
            return time.monotonic() - replied, sent
    raise AssertionError("still open")


def test_a_refused_connection_is_read_for_a_bounded_time_and_number_of_bytes(served):
    # A slow sender is read until the time bound.
    held, _ = refused_then_sending(served, 0.2, b"x" * 100)
    assert LINGER_SECONDS - 1 < held < LINGER_SECONDS + 2
    # A fast one until the byte bound, give or take what the sockets' buffers hold.
    held, sent = refused_then_sending(served, 0, b"x" * 2**20)
    assert LINGER_BYTES <= sent <= LINGER_BYTES + 32 * 2**20 and held < LINGER_SECONDS


def test_clients_sending_on_after_a_bad_chunk_are_closed_within_the_lingering_bound(served):
    # Ten at once, each sending its head and a bad chunk together (its request reaches the
    # application only after the "400"), then a byte a second.
    held = []

    def send_on():
        with connect(served) as s:
            s.sendall(CHUNKED_HEAD + b"zz\r\n")
            if status_of(s.recv(65536)) != b"400":
                return
            replied = time.monotonic()
            try:
                while time.monotonic() - replied < 5 * LINGER_SECONDS:
                    s.sendall(b"x")
                    time.sleep(1)
            except OSError:
                held.append(time.monotonic() - replied)

    clients = [threading.Thread(target=send_on) for _ in range(10)]
    for client in clients:
        client.start()
    for client in clients:
        client.join()
    # Closed once the lingering's time is over: the second byte sent after that fails.
    assert len(held) == 10 and max(held) < 2 * LINGER_SECONDS, held
    assert served.rows(SN) == []


def many_headers(count):
    """A head of ``count`` distinct small headers (15 bytes each), without its end."""
    return HEALTH + b"".join(b"X-%07d: ab\r\n" % i for i in range(count))


@pytest.mark.parametrize("head, status", [
    (many_headers(HEAD_BYTES // 15), b"431"),
    (HEALTH + b"Cookie: " + b"a" * HEAD_LINE_BYTES, b"431"),
    (b"GET /" + b"a" * HEAD_LINE_BYTES, b"414"),
], ids=["head", "header line", "request line"])
def test_a_head_past_a_limit_is_refused_before_it_ends(served, head, status):
    with connect(served) as s:
        s.sendall(head)
        # The reply comes though the head has not ended.
        reply = s.recv(65536)
        assert status_of(reply) == status
        assert reply.endswith(b"\r\ncontent-type: text/plain\r\ncontent-length: 0\r\nconnection: close\r\n\r\n")
        # Then the connection lingers as after the other refusals: what the client still
        # sends is read, and it sees the server's end, not a reset.
        s.sendall(b"a" * 2**20)
        s.shutdown(socket.SHUT_WR)
        assert read_to_end(s) == b""
    assert "request head from 127.0.0.1: " in served.log_text()


def endless_trailer(s, pause):
    """A chunked body's last chunk and a trailer line of 1 MiB that has not ended; the head
    and a chunk first, ``pause`` seconds before the rest when not 0."""
    first, rest = CHUNKED_HEAD + b"5\r\nhello\r\n", b"0\r\nX-Trailer: " + b"a" * 2**20
    if not pause:
        s.sendall(first + rest)
        return
    s.sendall(first)
    time.sleep(pause)
    s.sendall(rest)


@pytest.mark.parametrize("pause", [0, 0.5], ids=["with its head", "its request taken"])
def test_a_trailer_past_a_limit_is_refused_before_it_ends(served, pause):
    with connect(served) as s:
        endless_trailer(s, pause)
        # Answered though the trailer has not ended, within the 1 MiB sent.
        reply = s.recv(65536)
        assert status_of(reply) == b"431"
        assert reply.endswith(b"\r\ncontent-type: text/plain\r\ncontent-length: 0\r\nconnection: close\r\n\r\n")
        # It lingers as after the other refusals.
        s.sendall(b"a" * 2**20)
        s.shutdown(socket.SHUT_WR)
        assert read_to_end(s) == b""
    assert "request trailer from 127.0.0.1: a trailer line past %d bytes; answered 431" % HEAD_LINE_BYTES \
        in served.log_text()
    assert served.rows(SN) == []


def test_a_head_past_a_limit_behind_a_request_waiting_for_room_closes_its_connection_unanswered(served):
    with room_held(served), connect(served) as s:
        # A request whose body waits for room, its body, and the head of the next request
        # with a line of 1 MiB that has not ended.
        waiting = request_bytes("POST", TARGET, attlog(3), close=False)
        try:
            s.sendall(waiting + HEALTH + b"X-Long: " + b"a" * 2**20)
            reply = read_to_end(s)
        except ConnectionError:
            reply = b""
    # Closed unanswered, as the waiting request's reply cannot come first, without waiting
    # for it ("503" once its wait is over).
    assert reply == b""
    assert ("request head from 127.0.0.1: a header line past %d bytes, behind a request being answered; "
            "connection closed" % HEAD_LINE_BYTES) in served.log_text()
    assert served.rows(SN) == []


def worker_rss(served):
    (pid,) = served.workers()
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024


def test_completed_heads_of_32_mb_are_refused_and_the_workers_memory_stays(served):
    many = many_headers(2_000_000) + b"\r\n"
    one = HEALTH + b"X-Long: " + b"a" * (32 * 2**20) + b"\r\n\r\n"
    before = worker_rss(served)
    for head in [many] * 4 + [one] * 4:
        with connect(served) as s:
            s.sendall(head)
            s.shutdown(socket.SHUT_WR)
            assert status_of(read_to_end(s)) == b"431"
    assert worker_rss(served) - before < 64 * 2**20


def read_reply(s):
    """One reply of a kept-alive connection (its length announced)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        assert chunk, "closed"
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(head.lower().split(b"\r\ncontent-length: ")[1].split(b"\r\n")[0])
    while len(body) < length:
        body += s.recv(65536)
    return head + b"\r\n\r\n" + body


def test_heads_within_the_limits_and_bodies_past_them_are_answered_on_one_connection(served):
    cookie = b"Cookie: c=" + b"a" * (12 * 1024) + b"\r\n"
    upload = attlog(3000)
    line = b"x" * (4 * HEAD_LINE_BYTES)
    with connect(served) as s:
        for request, answer in [
            (HEALTH + cookie + b"\r\n", b"OK"),                    # a 12 KB cookie
            (HEALTH + cookie * 4 + b"\r\n", b"OK"),                # a head of 48 KiB
            # Bodies are no heads: one past a head's size, one line past a head's line.
            (request_bytes("POST", upload_target(KEPT), upload, close=False), b"OK:3000\n"),
            (request_bytes("POST", "/quillo/cdata?SN=%s&table=OPERLOG" % KEPT, line, close=False), None),
            (HEALTH + cookie + b"\r\n", b"OK"),
        ]:
            s.sendall(request)
            reply = read_reply(s)
            assert status_of(reply) == b"200" and (answer is None or body_of(reply) == answer), reply[:200]
    assert sorted(served.rows(KEPT)) == sorted(punches(3000))


def test_a_good_chunked_body_is_stored(served):
    body = attlog(300)
    with connect(served) as s:
        s.sendall(CHUNKED_HEAD.replace(SN.encode(), CHUNKED.encode()))
        for at in range(0, len(body), 1000):
            s.sendall(b"%x\r\n%s\r\n" % (len(body[at:at + 1000]), body[at:at + 1000]))
            time.sleep(0.01)
        s.sendall(b"0\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        reply = read_to_end(s)
    assert status_of(reply) == b"200" and body_of(reply) == b"OK:300\n"
    assert sorted(served.rows(CHUNKED)) == sorted(punches(300))


SITECUSTOMIZE = """
import sys
sys.path.insert(0, %r)
import uvicorn_faults
from uvicorn.protocols.http.httptools_impl import HttpToolsProtocol
uvicorn_faults.apply(HttpToolsProtocol, %r)
"""


@pytest.mark.parametrize("fault, lacks", [
    # It no longer leaves a closing connection alone once its reply is complete.
    ("goes_on_when_closing", STOPS_WHEN_CLOSING),
    # It keeps its request in progress under another name: the guard reads none of it.
    ("renames_its_cycle", KEEPS_CYCLE),
])
def test_a_worker_whose_uvicorn_lacks_what_the_lingering_uses_closes_refused_connections_at_once(
        tmp_path, fault, lacks):
    # The worker's start names what its uvicorn lacks, and refused requests' connections
    # close at once.
    patched = tmp_path / "patched"
    patched.mkdir()
    (patched / "sitecustomize.py").write_text(SITECUSTOMIZE % (str(Path(__file__).resolve().parent), fault))
    import mysite

    host = str(Path(mysite.__file__).resolve().parent.parent)
    served = OneWorker(tmp_path, [SN, CHUNKED], QUILLO_BODY_IDLE_TIMEOUT=str(IDLE),
                       PYTHONPATH=os.pathsep.join([str(patched), host]))
    try:
        (line,) = [line for line in served.log_text().splitlines() if "lacks what the lingering close" in line]
        assert "the httptools protocol of uvicorn" in line and "(%s)" % lacks in line
        # Refusals are still answered: too large, idle, not parsed.
        for data, status in [
            (request_bytes("POST", TARGET, length=40 * 2**20), b"413"),
            (request_bytes("POST", TARGET, b"x" * 10, length=100), b"408"),
            (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: abc\r\n\r\n" % TARGET.encode(), b"400"),
        ]:
            with connect(served) as s:
                s.sendall(data)
                reply = read_to_end(s)
            assert status_of(reply) == status and b"\r\nconnection: close\r\n" in reply.lower()
        # Closed at once after the reply: a client sending on sees the connection gone.
        held, _ = refused_then_sending(served, 0.2, b"x" * 100)
        assert held < LINGER_SECONDS - 2
        # A head past its limits is refused all the same.
        with connect(served) as s:
            s.sendall(HEALTH + b"Cookie: " + b"a" * HEAD_LINE_BYTES)
            s.shutdown(socket.SHUT_WR)
            assert status_of(read_to_end(s)) == b"431"
        # Requests that are not refused are served as ever.
        assert body_of(served.poll(CHUNKED)) == b"OK"
        assert body_of(served.upload(CHUNKED, attlog(3))) == b"OK:3\n"
        assert served.rows(SN) == [] and len(served.rows(CHUNKED)) == 3
    finally:
        served.stop()
