"""The real server with one worker, on each HTTP protocol and event loop it offers
(httptools and uvloop as scripts/run-server starts it, h11 and asyncio's loop): a client
whose request is refused while it is still sending its body reads the reply, not a reset,
and the refused connection is read no longer than its bounds. A worker whose uvicorn lacks
what that lingering uses closes refused connections at once, the replies still written.
The body cap and the room for bodies are the defaults (32 MiB, 64 MiB)."""
import os
import select
import socket
import threading
import time
from pathlib import Path

import pytest

pytest.importorskip("uvicorn")

from mysite.httpserver import KEEPS_CYCLE, LINGER_BYTES, LINGER_SECONDS, STOPS_WHEN_CLOSING  # noqa: E402
from server_harness import (  # noqa: E402
    Served, ServedOnH11, attlog, body_of, punches, request_bytes, status_of, upload_target,
)

IDLE = 4          # QUILLO_BODY_IDLE_TIMEOUT, also the longest wait for room
LARGEST = 32 * 2**20
SN = "REFUSED1"
CHUNKED = "CHUNKED1"
TARGET = upload_target(SN)
CHUNKED_HEAD = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" % TARGET).encode()


class OneWorker(Served):
    WORKERS = 1


class OneWorkerOnH11(ServedOnH11):
    WORKERS = 1


@pytest.fixture(scope="module", params=[OneWorker, OneWorkerOnH11], ids=["httptools", "h11"])
def served(request, tmp_path_factory):
    server = request.param(tmp_path_factory.mktemp("served"), [SN, CHUNKED], QUILLO_BODY_IDLE_TIMEOUT=str(IDLE))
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


def without_room(served, s):
    # Two bodies of the largest size, all but their last bytes, hold the 64 MiB; a byte a
    # second keeps them from the idle limit.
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
        s.sendall(request_bytes("POST", TARGET, b"x" * LARGEST))
    finally:
        stop.set()
        trickler.join()
        for h in holders:
            h.close()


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
        # Requests that are not refused are served as ever.
        assert body_of(served.poll(CHUNKED)) == b"OK"
        assert body_of(served.upload(CHUNKED, attlog(3))) == b"OK:3\n"
        assert served.rows(SN) == [] and len(served.rows(CHUNKED)) == 3
    finally:
        served.stop()
