"""Bytes a client sends outside its bodies, on the real server with one worker: how much of
them the worker reads before it stops the connection, what it holds meanwhile, and what a
terminal polling beside them waits.

- trailers: 8 connections each send a chunked body's last chunk and then a trailer of one
  header line that never ends, as fast as the worker reads;
- pipelined: a body holds the worker's whole room for bodies (DJANGO_MAX_BODY and
  QUILLO_BODY_MEMORY of 1 MiB, the holder sending 1 KB a second), and 2 connections each
  send a request whose body waits for room, its body, and behind it the head of a next
  request with one header line that never ends.

Each sender sends a piece of 64 KiB, then looks for the worker's reply for PAUSE seconds,
and stops at the worker's reply or close, after STALL seconds in which the worker reads
nothing, or at CAP bytes. Printed per case: the most bytes a connection sent by then (what
the worker read, give or take a piece and what the sockets hold), how each ended (the
reply's status, "closed", "stalled" or "cap"), the worker's resident memory before, at its
peak and 2 s after the last sender, and the seconds of the polls (p50, slowest). Not a
workload of bench/run.py (it serves); run alone:

    .venv/bin/python bench/head_floods.py [httptools|h11]
"""
import select
import socket
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "server"))

from server_harness import Served, ServedOnH11, request_bytes, status_of, upload_target  # noqa: E402

CAP = 256 * 2**20
STALL = 5.0
PIECE = b"a" * 65536
# Between two pieces the sender looks for the worker's reply this long, so that what it has
# sent by the reply is about what the worker read (up to 32 MiB/s a connection).
PAUSE = 0.002
POLLER = "FLOODPOLL1"
TARGET = upload_target("FLOODUP1")


class OneWorker(Served):
    WORKERS = 1


class OneWorkerOnH11(ServedOnH11):
    WORKERS = 1


def rss(served):
    (pid,) = served.workers()
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


def flood(port, prefix, outcomes):
    """Sends ``prefix`` and then PIECE after PIECE until the worker answers or closes;
    appends (bytes sent by then, how it ended). What the worker reads and drops after a
    refusal (its lingering close) is not counted."""
    sent = 0
    with socket.create_connection(("127.0.0.1", port), timeout=STALL) as s:
        try:
            s.sendall(prefix)
            while sent < CAP and not select.select([s], [], [], PAUSE)[0]:
                sent += s.send(PIECE)
            ended = "cap" if sent >= CAP else "closed"
        except socket.timeout:
            ended = "stalled"
        except OSError:
            ended = "closed"
        try:
            s.settimeout(1)
            reply = s.recv(65536)
            if reply:
                ended = status_of(reply).decode() or ended
        except OSError:
            pass
    outcomes.append((sent, ended))


def poll(port, stop, times):
    head = request_bytes("GET", "/quillo/getrequest?SN=" + POLLER)
    while not stop.is_set():
        began = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                s.sendall(head)
                while s.recv(65536):
                    pass
        except OSError:
            pass
        times.append(time.monotonic() - began)
        stop.wait(0.05)


def hold_the_room(port, stop):
    """A body of 1 MiB announced, sent at 1 KB a second: it holds the worker's whole room."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(request_bytes("POST", TARGET, length=2**20))
        while not stop.wait(1):
            s.sendall(b"x" * 1000)


def run_case(served, name, senders, holder=False):
    stop = threading.Event()
    times, samples, outcomes = [], [], []
    background = [threading.Thread(target=poll, args=(served.port, stop, times))]
    if holder:
        background.append(threading.Thread(target=hold_the_room, args=(served.port, stop)))
    for thread in background:
        thread.start()
    time.sleep(1)
    before = rss(served)
    sampling = threading.Event()

    def sample():
        while not sampling.wait(0.1):
            samples.append(rss(served))

    sampler = threading.Thread(target=sample)
    sampler.start()
    floods = [threading.Thread(target=flood, args=(served.port, prefix, outcomes)) for prefix in senders]
    for thread in floods:
        thread.start()
    for thread in floods:
        thread.join()
    time.sleep(2)
    sampling.set()
    sampler.join()
    after = rss(served)
    stop.set()
    for thread in background:
        thread.join()
    mib = 2**20
    print("%-10s most sent %7.2f MiB | ended %s | RSS MiB before %.0f peak %.0f after %.0f | "
          "polls %d p50 %.0f ms max %.0f ms" % (
              name, max(sent for sent, _ in outcomes) / mib, sorted(ended for _, ended in outcomes),
              before / mib, max(samples + [before]) / mib, after / mib,
              len(times), statistics.median(times) * 1000, max(times) * 1000))


def main():
    kind = sys.argv[1] if len(sys.argv) > 1 else "httptools"
    server = {"httptools": OneWorker, "h11": OneWorkerOnH11}[kind]
    chunked = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" % TARGET).encode()
    trailer = chunked + b"0\r\nX-Trailer: "
    behind = (request_bytes("POST", TARGET, b"x" * 10, close=False)
              + b"GET /quillo/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: ")
    with tempfile.TemporaryDirectory(prefix="quillo-head-floods-") as tmp:
        served = server(Path(tmp), [POLLER, "FLOODUP1"], DJANGO_MAX_BODY=str(2**20), QUILLO_BODY_MEMORY=str(2**20))
        try:
            print("uvicorn on %s, one worker" % kind)
            run_case(served, "trailers", [trailer] * 8)
            run_case(served, "pipelined", [behind] * 2, holder=True)
        finally:
            served.stop()


if __name__ == "__main__":
    main()
