"""The real server with one worker: a client whose request is refused while it is still
sending its body reads the reply, not a reset, and the refused connection is read no longer
than its bounds. The body cap and the room for bodies are the defaults (32 MiB, 64 MiB)."""
import select
import socket
import threading
import time

import pytest

pytest.importorskip("uvicorn")

from mysite.httpserver import LINGER_BYTES, LINGER_SECONDS  # noqa: E402
from server_harness import Served, request_bytes, status_of, upload_target  # noqa: E402

IDLE = 4          # QUILLO_BODY_IDLE_TIMEOUT, also the longest wait for room
LARGEST = 32 * 2**20
SN = "REFUSED1"
TARGET = upload_target(SN)


class OneWorker(Served):
    WORKERS = 1


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    server = OneWorker(tmp_path_factory.mktemp("served"), [SN], QUILLO_BODY_IDLE_TIMEOUT=str(IDLE))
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
    s.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" % TARGET).encode())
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
