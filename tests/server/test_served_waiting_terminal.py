"""A terminal's punches answered "OK" while it waited to be authorised are sent again once it
is served, on the real server: the stamps it had are held in the server's cache (the disk cache
of the data folder, shared by the two workers and kept by a restart), and its first served
handshake tells them though an upload came first."""
import pytest

pytest.importorskip("uvicorn")

from server_harness import Served, attlog, body_of, exchange, punches, request_bytes, upload_target  # noqa: E402

SN = "WAITING001"


def test_punches_answered_ok_while_waiting_are_sent_again_after_a_restart(tmp_path):
    served = Served(tmp_path, [])
    try:
        def ask(method, target, body=b""):
            return body_of(exchange(served.port, request_bytes(method, target, body), 30))

        handshake = "/quillo/cdata?SN=%s&options=all&pushver=2.4.1" % SN
        assert ask("GET", handshake) == b"Not Authorized"
        # Two punches taken while it waits: answered "OK", not stored.
        assert ask("POST", upload_target(SN), attlog(2)) == b"OK\n"
        served.restart()
        served.execute("update quillo_terminal set area_id = (select id from personnel_area where area_name = %s) "
                       "where sn = %s", ("Served hall", SN))
        # Its first request once authorised is an upload of the punch it took since.
        assert ask("POST", upload_target(SN), attlog(1, start=2)) == b"OK:1\n"
        assert b"\nStamp=0\n" in ask("GET", handshake)
        assert ask("POST", upload_target(SN), attlog(3)) == b"OK:3\n"
        assert sorted(served.rows(SN)) == sorted(punches(3))
    finally:
        served.stop()
