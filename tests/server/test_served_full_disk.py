"""Terminals on a server whose cache folder lies on a full disk get their protocol's replies,
whole, and no traceback in the log: an unknown serial its refusal (an upload "OK"), with one
line, a known terminal "ERROR" where its request could not be done. The disk is a file
system of the test's own (tmpfs), which only root may mount: elsewhere the test is skipped."""
import pytest

pytest.importorskip("uvicorn")

from server_harness import Served, attlog, exchange, request_bytes, status_of, upload_target  # noqa: E402
from test_full_disk import fill, small_disk  # noqa: E402,F401

KNOWN = "FULLDISK01"
UNKNOWN = "NOSUCHSN01"

# (method, target, body, the whole reply)
REQUESTS = [
    ("POST", upload_target(UNKNOWN), attlog(1), b"OK\n"),
    ("GET", "/quillo/ping?SN=%s" % UNKNOWN, b"", b"UNKNOWN Device"),
    ("GET", "/quillo/getrequest?SN=%s" % UNKNOWN, b"", b"UNKNOWN Device"),
    ("GET", "/quillo/getrequest?SN=%s" % KNOWN, b"", b"ERROR"),
]


class OneThread(Served):
    """One worker of one thread, so that the request before the disk fills opens the cache
    the later ones use (opening it writes to it)."""

    WORKERS = 1


def test_terminals_on_a_full_cache_disk_get_whole_replies(tmp_path, small_disk):  # noqa: F811
    cache = small_disk("cache-disk", 16) / "cache"
    served = OneThread(tmp_path, [KNOWN], QUILLO_CACHE_DIR=str(cache), QUILLO_THREADS="1")
    try:
        assert exchange(served.port, request_bytes("GET", "/quillo/ping?SN=%s" % KNOWN), 30).endswith(b"OK")
        fill(cache.parent)
        said = len(served.log_text().splitlines())
        for method, target, body, reply in REQUESTS:
            answer = exchange(served.port, request_bytes(method, target, body), 30)
            head, _, got = answer.partition(b"\r\n\r\n")
            assert (status_of(answer), got) == (b"200", reply), answer
            assert b"content-length: %d\r\n" % len(reply) in head.lower() + b"\r\n"
        lines = served.log_text().splitlines()[said:]
        assert "Traceback" not in "\n".join(lines)
        assert len([line for line in lines if line.startswith("('[*]Refusal of an unknown serial not remembered:', "
                                                                "'%s', OperationalError('database or disk is full'))"
                                                                % UNKNOWN)]) == 3, lines
    finally:
        served.stop()
