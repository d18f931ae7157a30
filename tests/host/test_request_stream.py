"""A connection's requests as their bytes come (mysite.serving.request_stream): every head and
every chunked body's trailer is measured against the head's limits, wherever it comes, and
no body is; the stream reads a body's extent as uvicorn's parsers (httptools, h11) do."""
import pytest

from mysite.serving.request_head import HEAD_BYTES, HEAD_LINE_BYTES, HeadTooLarge
from mysite.serving.request_stream import CHUNKED, UNREADABLE, RequestStream, body_framing

POST = b"POST /quillo/cdata?SN=A1 HTTP/1.1\r\nHost: a\r\n"
NEXT = b"GET /quillo/getrequest?SN=A1 HTTP/1.1\r\nHost: a\r\n\r\n"
LONG_LINE = b"X-Long: " + b"a" * HEAD_LINE_BYTES
# A head that passes its line limit before it ends.
LONG_HEAD = b"GET /quillo/getrequest?SN=A1 HTTP/1.1\r\n" + LONG_LINE


def chunked(*lines):
    return POST + b"Transfer-Encoding: chunked\r\n\r\n" + b"".join(lines)


@pytest.mark.parametrize("head, framing", [
    (NEXT, 0),
    (POST + b"Content-Length: 12\r\n\r\n", 12),
    (POST + b"content-length: \t12 \r\n\r\n", 12),
    (POST + b"Content-Length: 12, 12\r\nContent-Length: 12\r\n\r\n", 12),    # h11 reads one length
    (POST + b"Content-Length: 12\r\nContent-Length: 13\r\n\r\n", UNREADABLE),
    (POST + b"Content-Length: +12\r\n\r\n", UNREADABLE),
    (POST + b"Content-Length:\r\n\r\n", UNREADABLE),
    (POST + b"X-Content-Length: 12\r\nX-Note: content-length\r\n\r\n", 0),
    (POST + b"Transfer-Encoding: chunked\r\n\r\n", CHUNKED),
    (POST + b"Transfer-Encoding: CHUNKED\r\nContent-Length: 12\r\n\r\n", CHUNKED),   # chunked wins
    (POST + b"Transfer-Encoding: gzip\r\nTransfer-Encoding: , chunked \r\n\r\n", CHUNKED),
    (POST + b"Transfer-Encoding: chunked, gzip\r\n\r\n", UNREADABLE),
    (POST + b"Transfer-Encoding: \r\nContent-Length: 12\r\n\r\n", UNREADABLE),
    (POST + b"Transfer-Encoding:\r\n chunked\r\n\r\n", CHUNKED),                     # a folded line
    (b"\r\n\n" + POST + b"Content-Length: 12\n\n", 12),
])
def test_a_body_is_read_from_its_head(head, framing):
    assert body_framing(head) == framing


# Requests in the forms one of uvicorn's parsers or both accept, each followed by nothing.
REQUESTS = {
    "no body": NEXT,
    "length": POST + b"Content-Length: 5\r\n\r\nhello",
    "length with spaces": POST + b"Content-Length:  5 \t\r\n\r\nhello",
    "length twice": POST + b"Content-Length: 5, 5\r\nContent-Length: 5\r\n\r\nhello",
    "length 0": POST + b"Content-Length: 0\r\n\r\n",
    "a long body": POST + b"Content-Length: 100000\r\n\r\n" + b"x" * 100_000,
    "a body of lines": POST + b"Content-Length: 100000\r\n\r\n" + b"\r\n" * 50_000,
    "chunks": chunked(b"5\r\nhello\r\n", b"3;ext=1;b\r\n, w\r\n", b"0\r\n\r\n"),
    "chunks and a trailer": chunked(b"5\r\nhello\r\n", b"0;x=y\r\nX-Sum: 1\r\nX-Two: 2\r\n\r\n"),
    "a long chunk": chunked(b"186a0\r\n" + b"\n" * 100_000 + b"\r\n", b"0\r\n\r\n"),
    "coding in capitals": POST + b"Transfer-Encoding: CHUNKED\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "chunked after gzip": POST + b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "chunked after an empty coding": POST + b"Transfer-Encoding: ,chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "chunked and a length": POST + b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n1\r\nh\r\n0\r\n\r\n",
    "chunked on a folded line": POST + b"Transfer-Encoding:\r\n chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "a length on a folded line": POST + b"Content-Length:\r\n 5\r\n\r\nhello",
    "a chunk size of many digits": chunked(b"0000000000000000000000005\r\nhello\r\n", b"0\r\n\r\n"),
    "a chunk size and a space": chunked(b"5 \r\nhello\r\n", b"0 \r\n\r\n"),
    "a trailer of line feeds": chunked(b"5\r\nhello\r\n", b"0\r\nX-Sum: 1\n\n"),
    "HTTP/1.0 and chunks": b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "empty lines first": b"\r\n\r\n" + POST + b"Content-Length: 5\r\n\r\nhello",
    "line feeds alone": POST.replace(b"\r\n", b"\n") + b"Content-Length: 5\n\nhello",
}


REFUSED = "refused"


def httptools_end(data):
    """Where httptools ends the request that ``data`` starts with: REFUSED where it refuses
    it, None while it reads on."""
    httptools = pytest.importorskip("httptools")
    ended = []

    class Callbacks:
        def on_message_complete(self):
            ended.append(True)

    parser = httptools.HttpRequestParser(Callbacks())
    for at in range(len(data)):
        try:
            parser.feed_data(data[at:at + 1])
        except httptools.HttpParserError:
            return REFUSED
        if ended:
            return at + 1
    return None


def h11_end(data):
    """Where h11 (as the worker sets it up) ends the request that ``data`` starts with:
    REFUSED where it refuses it, None while it reads on."""
    h11 = pytest.importorskip("h11")
    conn = h11.Connection(h11.SERVER, max_incomplete_event_size=HEAD_BYTES)
    conn.receive_data(data)
    try:
        while True:
            event = conn.next_event()
            if event is h11.NEED_DATA:
                return None
            if isinstance(event, h11.EndOfMessage):
                return len(data) - len(conn.trailing_data[0])
    except h11.RemoteProtocolError:
        return REFUSED


def follow(pieces):
    """The heads that ended in ``pieces`` fed one by one to a new stream, or the status of
    the limit passed (and whether in a trailer)."""
    stream, heads = RequestStream(), 0
    for piece in pieces:
        try:
            heads += stream.feed(piece)
        except HeadTooLarge as refusal:
            return refusal.status, refusal.trailer
    return heads


def in_pieces(data, size):
    return [data[at:at + size] for at in range(0, len(data), size)]


@pytest.mark.parametrize("name", sorted(REQUESTS))
@pytest.mark.parametrize("size", [1, 3, 4096, 2**20])
def test_what_either_parser_reads_after_a_request_is_a_head(name, size):
    data = REQUESTS[name]
    ends = {end for end in (httptools_end(data), h11_end(data)) if end is not REFUSED}
    assert ends == {len(data)}, "read whole by one parser at least, and by each that reads it"
    # Its own bytes are one head and a body; what comes after it is counted as a head.
    assert follow(in_pieces(data, size)) == 1
    assert follow(in_pieces(data + NEXT, size)) == 2
    assert follow(in_pieces(data + LONG_HEAD, size)) == (431, False)


@pytest.mark.parametrize("data, followed", [
    # A head past a limit behind a body, in one piece with it or not.
    (REQUESTS["length"] + b"GET /" + b"a" * HEAD_LINE_BYTES, (414, False)),
    (REQUESTS["chunks"] + NEXT + LONG_HEAD, (431, False)),
    (REQUESTS["length"] + b"GET / HTTP/1.1\r\n" + b"X: y\r\n" * (HEAD_BYTES // 6), (431, False)),
    # A trailer past a limit: a line of it, or all of it.
    (chunked(b"5\r\nhello\r\n", b"0\r\n", LONG_LINE), (431, True)),
    (chunked(b"0\r\n", b"X: y\r\n" * (HEAD_BYTES // 6 + 1)), (431, True)),
    (chunked(b"0\r\n", b"X: y\r\n" * (HEAD_BYTES // 6 - 10), b"\r\n", NEXT), 2),
    # A chunk's extension is the parsers' to skip, as the chunk's bytes are.
    (chunked(b"5;" + b"x" * HEAD_BYTES + b"\r\nhello\r\n", b"0\r\n\r\n", NEXT), 2),
])
@pytest.mark.parametrize("size", [1, 4096, 2**20])
def test_heads_and_trailers_are_measured_wherever_they_come(data, followed, size):
    assert follow(in_pieces(data, size)) == followed


@pytest.mark.parametrize("refused", [
    chunked(b"zz\r\n"),                                # a chunk size that is none
    chunked(b"5\r\nhello!!\r\n"),                      # a chunk longer than its size
    chunked(b"f" * 21 + b"\r\n"),                      # a chunk size past 80 bits
    POST + b"Content-Length: 1x\r\n\r\n",              # a length that is none
    POST + b"Content-Length: 1\r\nContent-Length: 2\r\n\r\n",
    POST + b"Transfer-Encoding: gzip\r\n\r\n",         # a body of a coding the parsers do not read
])
def test_past_what_the_parsers_refuse_the_piece_is_theirs_and_the_next_a_head(refused):
    assert httptools_end(refused + b"x") is REFUSED and h11_end(refused + b"x") is REFUSED
    # The parsers answer "400" as they read that piece: nothing in it is counted; what
    # comes after it is.
    assert follow([refused + b"x" * HEAD_BYTES]) == 1
    assert follow([refused, b"x" * HEAD_LINE_BYTES + b"x"]) == (414, False)
