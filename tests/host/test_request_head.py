"""The size of a request head as it comes (mysite.serving.request_head): where a head ends, and
which limit a head past them passes, whatever pieces it comes in."""
import pytest

from mysite.serving.request_head import HEAD_BYTES, HEAD_LINE_BYTES, HeadMeter, HeadTooLarge

GET = b"GET /quillo/getrequest?SN=A1 HTTP/1.1\r\n"


def header(size):
    """A header line of ``size`` bytes, its CR LF included."""
    return b"Cookie: " + b"a" * (size - 10) + b"\r\n"


def measure(data, piece):
    """Feeds ``data`` to a new meter ``piece`` bytes at a time: the head's length once its
    end has come, None while it has not, or the status of the limit it passed."""
    meter = HeadMeter()
    for at in range(0, len(data), piece):
        try:
            end = meter.feed(data[at:at + piece])
        except HeadTooLarge as refusal:
            return refusal.status
        if end is not None:
            return at + end
    return None


FILLED = GET + header(HEAD_LINE_BYTES) * 3 + header(HEAD_BYTES - len(GET) - 3 * HEAD_LINE_BYTES - 2)


@pytest.mark.parametrize("data, measured", [
    (GET + b"Host: a\r\n\r\nbody", len(GET) + 11),
    (GET + b"Host: a\n\nbody", len(GET) + 9),               # line feeds alone
    (b"\r\n\n" + GET + b"\r\nbody", len(GET) + 5),          # empty lines before it do not end it
    (GET + b"X: a\rb\r\n\r\r\n\r\n", len(GET) + 13),        # nor does a line of a lone CR and more
    (GET + b"Host: a\r\n", None),                           # not ended yet
    (GET + header(12 * 1024) + b"\r\n", len(GET) + 12 * 1024 + 2),    # a 12 KB cookie
    (GET + header(HEAD_LINE_BYTES) + b"\r\n", len(GET) + HEAD_LINE_BYTES + 2),
    (GET + header(HEAD_LINE_BYTES + 1) + b"\r\n", 431),
    (GET + header(HEAD_LINE_BYTES + 3)[:-2], 431),         # refused before the line ends
    (b"GET /" + b"a" * HEAD_LINE_BYTES, 414),              # the request line
    (FILLED + b"\r\n", HEAD_BYTES),
    (FILLED + b"X\r\n\r\n", 431),
    (GET + b"X: y\r\n" * (HEAD_BYTES // 6), 431),          # short lines past the whole
    (b"\r\n" * HEAD_BYTES, 431),                           # empty lines count
])
@pytest.mark.parametrize("piece", [1, 2, 7, 4096, 2**20])
def test_a_head_is_measured_to_its_end_or_to_the_limit_it_passes(data, measured, piece):
    assert measure(data, piece) == measured


def test_a_meter_started_again_measures_the_next_head_alone():
    # Two heads of 48 KiB on one connection: neither passes the limit.
    head = GET + header(HEAD_LINE_BYTES) * 3 + b"\r\n"
    meter = HeadMeter()
    for _ in range(2):
        assert meter.feed(head + b"body") == len(head)
        meter.start()
