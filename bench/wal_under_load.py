"""The embedded database's write-ahead log under sustained writes, on the real server.

scripts/run-server with two workers on SQLite; four terminals upload 3,000-line ATTLOG
bodies back to back and eight more poll without a pause, for DURATION seconds. Printed:
the size of db.sqlite3-wal sampled every 0.1 s (p50, p90, largest), the punches stored per
second, and the seconds of the polls and uploads (p50, p99, slowest).

The reference beside it is the same load with a reader that never lets the log start again:
the size the log would reach if nothing kept it, and what a poll and an upload cost when
no checkpoint ever holds a writer (the keeper finds nothing it may empty there, and tries
no more than a passive copy). Not a workload of bench/run.py (it serves and loads for
minutes); run alone:

    .venv/bin/python bench/wal_under_load.py [seconds]
"""
import os
import sqlite3
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "server"))

from server_harness import Served, attlog, body_of, exchange, request_bytes, upload_target  # noqa: E402

UPLOADERS, POLLERS = 4, 8
LINES = 3000
DURATION = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0


def _quantile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))] if ordered else float("nan")


def _run(hold_reader):
    """One run: the figures of the log and of the requests."""
    with tempfile.TemporaryDirectory(prefix="quillo-wal-bench-") as tmp:
        uploaders = ["WALUP%04d" % n for n in range(UPLOADERS)]
        pollers = ["WALPOLL%04d" % n for n in range(POLLERS)]
        served = Served(Path(tmp), uploaders + pollers)
        log = str(served.db) + "-wal"
        stop = threading.Event()
        polls, uploads, sizes, errors = [], [], [], []
        stored = [0]

        def upload(n, sn):
            start = n * 50_000_000
            while not stop.is_set():
                body = attlog(LINES, start=start)
                start += LINES
                began = time.monotonic()
                try:
                    reply = exchange(served.port, request_bytes("POST", upload_target(sn), body), 120)
                except OSError as exc:
                    errors.append("upload: %s" % exc)
                    continue
                uploads.append(time.monotonic() - began)
                if body_of(reply) != b"OK:%d\n" % LINES:
                    errors.append("upload: %r" % reply[-80:])
                else:
                    stored[0] += LINES

        def poll(sn):
            while not stop.is_set():
                began = time.monotonic()
                try:
                    exchange(served.port, request_bytes("GET", "/quillo/getrequest?SN=" + sn), 30)
                except OSError as exc:
                    errors.append("poll: %s" % exc)
                    continue
                polls.append(time.monotonic() - began)

        def sample():
            while not stop.wait(0.1):
                try:
                    sizes.append(os.path.getsize(log))
                except OSError:
                    sizes.append(0)

        reader = None
        if hold_reader:
            # A read of the snapshot of the first moment, held for the whole run.
            reader = sqlite3.connect(str(served.db), isolation_level=None, check_same_thread=False)
            reader.execute("begin")
            reader.execute("select count(*) from quillo_transaction").fetchone()
        threads = [threading.Thread(target=upload, args=(n, sn)) for n, sn in enumerate(uploaders)]
        threads += [threading.Thread(target=poll, args=(sn,)) for sn in pollers]
        threads.append(threading.Thread(target=sample))
        began = time.monotonic()
        try:
            for thread in threads:
                thread.start()
            time.sleep(DURATION)
        finally:
            stop.set()
            for thread in threads:
                thread.join()
            elapsed = time.monotonic() - began
            if reader is not None:
                reader.execute("commit")
                reader.close()
            served.stop()
        return dict(sizes=sizes, polls=polls, uploads=uploads, rate=stored[0] / elapsed, errors=errors)


def _line(name, figures):
    mib = [s / 2**20 for s in figures["sizes"]]
    ms = {k: [t * 1000 for t in figures[k]] for k in ("polls", "uploads")}
    return ("%-22s -wal MiB p50 %6.1f p90 %6.1f max %6.1f | %6.0f punches/s | poll ms p50 %5.1f p99 %6.1f max %6.1f"
            " | upload ms p50 %6.0f p99 %6.0f max %6.0f | errors %d" % (
                name, statistics.median(mib), _quantile(mib, 0.9), max(mib), figures["rate"],
                statistics.median(ms["polls"]), _quantile(ms["polls"], 0.99), max(ms["polls"]),
                statistics.median(ms["uploads"]), _quantile(ms["uploads"], 0.99), max(ms["uploads"]),
                len(figures["errors"])))


def main():
    kept = _run(hold_reader=False)
    reference = _run(hold_reader=True)
    print(_line("kept by the keeper", kept))
    print(_line("reference: held read", reference))
    print("ratio poll p99 %.2f, upload p99 %.2f, largest log %.2f" % (
        _quantile(kept["polls"], 0.99) / _quantile(reference["polls"], 0.99),
        _quantile(kept["uploads"], 0.99) / _quantile(reference["uploads"], 0.99),
        max(kept["sizes"]) / max(reference["sizes"])))
    for error in (kept["errors"] + reference["errors"])[:5]:
        print("  " + error)


if __name__ == "__main__":
    main()
