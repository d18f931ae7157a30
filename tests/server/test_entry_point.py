"""The served entry point (mysite.asgi) in process, over a stand-in WSGI application: what
reaches the application, what never does, replies sent in pieces, and when requests run on
the worker's threads."""
import asyncio
import io
import threading
import time
from unittest import mock

import pytest

from mysite.serving.buffered_wsgi import PIECE, BufferedWSGI

CAP = 100


class Recorder:
    """A WSGI application that records what it was given and answers ``reply``."""

    def __init__(self, reply=(b"OK",), work=None):
        self.calls = []
        self.reply = reply
        self.work = work

    def __call__(self, environ, start_response):
        self.calls.append(dict(environ, body=environ["wsgi.input"].read()))
        if self.work:
            self.work(environ)
        start_response("200 OK", [("Content-Type", "text/plain")])
        return self.reply(environ) if callable(self.reply) else self.reply


def scope(headers=(), **fields):
    return dict({"type": "http", "http_version": "1.1", "method": "POST", "scheme": "http",
                 "path": "/quillo/cdata", "raw_path": b"/quillo/cdata", "root_path": "",
                 "query_string": b"SN=A1", "server": ("127.0.0.1", 8000), "client": ("10.0.0.7", 50123),
                 "headers": list(headers)}, **fields)


async def serve(app, request, messages, gone=None, pace=0, reads=None):
    """Runs one request; ``messages`` are what the client sends, one each ``pace`` seconds
    from the start (a receive given up does not put the next one off), after which it
    sends nothing more (or, when ``gone`` is an event, takes each piece of the
    reply in 10 ms and goes away once the event is set). Each time the application asks for
    the body, the request's query string is added to ``reads`` when given. Returns what was
    sent back."""
    sent = []
    pending = list(messages)
    began = asyncio.get_running_loop().time()

    async def receive():
        if reads is not None:
            reads.append(request["query_string"])
        if pending:
            due = began + pace * (len(messages) - len(pending) + 1)
            await asyncio.sleep(max(0.0, due - asyncio.get_running_loop().time()))
            return pending.pop(0)
        if gone is not None:
            while not gone.is_set():
                await asyncio.sleep(0.01)
            return {"type": "http.disconnect"}
        await asyncio.sleep(3600)

    async def send(message):
        sent.append(message)
        if gone is not None:
            await asyncio.sleep(0.01)

    await app(request, receive, send)
    return sent


def run(app, request, messages, **client):
    return asyncio.run(serve(app, request, messages, **client))


def body(data, more=False):
    return {"type": "http.request", "body": data, "more_body": more}


def entry(wsgi, threads=2, idle=0.3, memory=4 * CAP, min_rate=100, grace=5, window=60, turns=None):
    return BufferedWSGI(wsgi, threads=threads, body_cap=CAP, idle_seconds=idle, body_memory=memory,
                        min_rate=min_rate, rate_grace=grace, rate_window=window, turns=turns)


def length(size):
    return [(b"content-length", b"%d" % size)]


def test_the_application_gets_the_request_as_a_wsgi_server_hands_it_on():
    wsgi = Recorder()
    request = scope(
        raw_path=b"/quillo/a%20b%C3%A9", path="/quillo/a b\xe9",
        headers=[(b"host", b"server.example"), (b"content-type", b"text/plain"), (b"content-length", b"4"),
                 (b"x-forwarded-for", b"1.2.3.4"), (b"x_forwarded_for", b"6.6.6.6"),
                 (b"accept", b"a"), (b"accept", b"b")])
    sent = run(entry(wsgi), request, [body(b"12", more=True), body(b"34")])
    (environ,) = wsgi.calls
    assert environ["PATH_INFO"] == "/quillo/a b\xc3\xa9"     # the path's bytes, as latin-1
    assert {k: environ[k] for k in ("REQUEST_METHOD", "QUERY_STRING", "CONTENT_TYPE", "CONTENT_LENGTH",
                                    "HTTP_HOST", "HTTP_ACCEPT", "HTTP_X_FORWARDED_FOR", "REMOTE_ADDR",
                                    "SERVER_NAME", "SERVER_PORT", "body")} == {
        "REQUEST_METHOD": "POST", "QUERY_STRING": "SN=A1", "CONTENT_TYPE": "text/plain", "CONTENT_LENGTH": "4",
        "HTTP_HOST": "server.example", "HTTP_ACCEPT": "a,b",
        "HTTP_X_FORWARDED_FOR": "1.2.3.4",   # the "_" spelling of the header is left out
        "REMOTE_ADDR": "10.0.0.7", "SERVER_NAME": "127.0.0.1", "SERVER_PORT": "8000", "body": b"1234"}
    assert sent == [{"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]},
                    {"type": "http.response.body", "body": b"OK"}]


def test_a_body_without_a_length_is_read_whole_and_its_length_handed_on():
    wsgi = Recorder()
    run(entry(wsgi), scope(headers=[(b"transfer-encoding", b"chunked")]), [body(b"ab", more=True), body(b"cd")])
    assert (wsgi.calls[0]["CONTENT_LENGTH"], wsgi.calls[0]["body"]) == ("4", b"abcd")


def test_a_client_gone_before_its_body_is_complete_reaches_nothing():
    wsgi = Recorder()
    sent = run(entry(wsgi), scope(headers=[(b"content-length", b"10")]),
               [body(b"12", more=True), {"type": "http.disconnect"}])
    assert wsgi.calls == [] and sent == []


def closing_status(sent):
    start = sent[0]
    assert (b"connection", b"close") in start["headers"]
    return start["status"]


def test_a_body_idle_for_the_time_limit_is_answered_408():
    wsgi = Recorder()
    started = time.monotonic()
    sent = run(entry(wsgi, idle=0.3), scope(headers=[(b"content-length", b"10")]), [body(b"12", more=True)])
    assert wsgi.calls == [] and closing_status(sent) == 408
    assert time.monotonic() - started < 2


@pytest.mark.parametrize("headers, messages", [
    # Announced: refused from the head, before any of the body is asked for.
    ([(b"content-length", b"%d" % (CAP + 1))], []),
    # Not announced: refused as soon as more than the cap has come.
    ([(b"transfer-encoding", b"chunked")], [body(b"x" * 60, more=True), body(b"x" * 60, more=True)]),
])
def test_a_body_over_the_cap_is_answered_413(headers, messages):
    wsgi = Recorder()
    sent = run(entry(wsgi), scope(headers=headers), messages)
    assert wsgi.calls == [] and closing_status(sent) == 413


@pytest.mark.parametrize("piece, status", [
    (4, 200),    # 40 bytes/s: read whole over two windows and handled
    (1, 408),    # 10 bytes/s: refused once what the window owes passes what came
])
def test_a_body_slower_than_the_minimum_rate_is_answered_408_after_the_grace_time(piece, status):
    wsgi = Recorder()
    # Past the 0.2 s of grace, the last second (the shortest window) must bring 20 bytes
    # for each of its seconds past the grace.
    app = entry(wsgi, idle=5, min_rate=20, grace=0.2, window=1)
    started = time.monotonic()
    sent = run(app, scope(headers=length(CAP)),
               [body(b"x" * piece, more=True) for _ in range(CAP // piece - 1)] + [body(b"x" * piece)], pace=0.1)
    assert sent[0]["status"] == status and len(wsgi.calls) == (status == 200)
    if status == 408:
        # At about 0.35 s (20 bytes/s owed from 0.2 s, 10 coming), well before the idle limit.
        assert (b"connection", b"close") in sent[0]["headers"] and 0.2 < time.monotonic() - started < 1


def room_holder(first_may_end):
    """A WSGI application whose request "first" is handled until ``first_may_end`` is set."""
    def work(environ):
        if environ["QUERY_STRING"] == "first":
            assert first_may_end.wait(5)
    return Recorder(work=work)


def test_a_body_waits_unread_for_room_and_goes_on_when_the_request_holding_it_ends():
    first_may_end = threading.Event()
    wsgi = room_holder(first_may_end)
    app = entry(wsgi, memory=CAP)   # room for one body of CAP bytes
    reads = []

    async def scenario():
        first = asyncio.ensure_future(serve(app, scope(query_string=b"first", headers=length(80)), [body(b"x" * 80)]))
        while not wsgi.calls:
            await asyncio.sleep(0.001)
        second = asyncio.ensure_future(serve(app, scope(query_string=b"second", headers=length(50)),
                                             [body(b"y" * 50)], reads=reads))
        # A request without a body does not wait for room.
        poll = await serve(app, scope(method="GET", query_string=b"poll"), [])
        await asyncio.sleep(0.05)
        unread = list(reads)
        first_may_end.set()
        return [await first, poll, await second], unread

    replies, unread = asyncio.run(scenario())
    assert unread == []   # the first body holds the room while its request is handled
    assert [reply[0]["status"] for reply in replies] == [200, 200, 200]
    assert [(c["QUERY_STRING"], c["body"]) for c in wsgi.calls] == [("first", b"x" * 80), ("poll", b""),
                                                                   ("second", b"y" * 50)]
    assert app.budget.held == 0


@pytest.mark.parametrize("headers, waits", [
    (length(50), True),                               # announced: waits its time, unread, then 503
    ([(b"transfer-encoding", b"chunked")], False),    # not announced: 503 once a piece finds no room
])
def test_a_body_without_room_is_answered_503_with_retry_after(headers, waits):
    first_may_end = threading.Event()
    wsgi = room_holder(first_may_end)
    app = entry(wsgi, idle=0.3, memory=CAP)
    reads = []

    async def scenario():
        first = asyncio.ensure_future(serve(app, scope(query_string=b"first", headers=length(80)), [body(b"x" * 80)]))
        while not wsgi.calls:
            await asyncio.sleep(0.001)
        started = time.monotonic()
        refused = await serve(app, scope(query_string=b"second", headers=headers), [body(b"y" * 30, more=True)],
                              reads=reads)
        waited = time.monotonic() - started
        first_may_end.set()
        await first
        return refused, waited

    refused, waited = asyncio.run(scenario())
    assert closing_status(refused) == 503 and (b"retry-after", b"1") in refused[0]["headers"]
    assert [c["QUERY_STRING"] for c in wsgi.calls] == ["first"]
    assert (waited >= 0.3) == waits
    assert reads == ([] if waits else [b"second"])
    assert app.budget.held == 0


class TrackedFile(io.BytesIO):
    def __init__(self, data):
        super().__init__(data)
        self.read_to = 0
        self.closed_by_server = False

    def read(self, size=-1):
        data = super().read(size)
        self.read_to = self.tell()
        return data

    def close(self):
        self.closed_by_server = True
        super().close()


def file_reply(data):
    tracked = TrackedFile(data)
    return tracked, Recorder(reply=lambda environ: environ["wsgi.file_wrapper"](tracked, 4096))


def test_a_file_reply_is_sent_in_pieces_and_closed():
    data = bytes(range(256)) * (3 * PIECE // 256) + b"tail"
    tracked, wsgi = file_reply(data)
    sent = run(entry(wsgi), scope(method="GET"), [])
    pieces = [m["body"] for m in sent[1:]]
    assert b"".join(pieces) == data
    assert len(pieces) >= 4 and max(map(len, pieces)) <= PIECE
    assert tracked.closed_by_server


def test_a_file_reply_is_no_longer_read_once_the_client_has_gone():
    data = b"x" * (20 * PIECE)
    tracked, wsgi = file_reply(data)
    gone = threading.Event()
    app = entry(wsgi)

    async def client():
        task = asyncio.ensure_future(serve(app, scope(method="GET"), [body(b"")], gone=gone))
        while tracked.read_to < 2 * PIECE:
            await asyncio.sleep(0.001)
        gone.set()
        return await task

    asyncio.run(client())
    assert tracked.read_to < len(data) and tracked.closed_by_server


def test_requests_run_one_at_a_time_and_a_long_one_does_not_hold_the_next():
    running, most = [0], [0]
    lock = threading.Lock()
    second_done = threading.Event()

    def work(environ):
        with lock:
            running[0] += 1
            most[0] = max(most[0], running[0])
        if environ["QUERY_STRING"] == "long":
            environ["waited"] = second_done.wait(5)
        else:
            time.sleep(0.002)
        with lock:
            running[0] -= 1
        if environ["QUERY_STRING"] == "after":
            second_done.set()

    wsgi = Recorder(work=work, reply=lambda environ: [str(environ.get("waited", "")).encode()])
    app = entry(wsgi)

    async def together(queries):
        return await asyncio.gather(*(serve(app, scope(method="GET", query_string=q), []) for q in queries))

    asyncio.run(together([b"short"] * 20))
    assert most[0] == 1                  # short requests never ran side by side
    replies = asyncio.run(together([b"long", b"after"]))
    assert replies[0][1]["body"] == b"True"   # the long one saw the next one done


def test_a_streamed_reply_is_read_on_the_thread_that_made_it():
    # Its iterator may hold that thread's database cursor; a file is read on any thread.
    made_on = []

    def reply(environ):
        if environ["QUERY_STRING"] == "other":
            time.sleep(0.2)
            return [b"other"]

        def pieces():
            for _ in range(4):
                made_on.append(threading.current_thread())
                yield b"x" * PIECE
        return pieces()

    app = entry(Recorder(reply=reply))

    async def both():
        streamed = asyncio.ensure_future(serve(app, scope(method="GET"), [body(b"")], gone=threading.Event()))
        while not made_on:
            await asyncio.sleep(0.001)
        # Another request takes the thread while the reply is being sent.
        await serve(app, scope(method="GET", query_string=b"other"), [])
        return await streamed

    sent = asyncio.run(both())
    assert b"".join(m["body"] for m in sent[1:]) == b"x" * 4 * PIECE
    assert len(made_on) == 4 and len(set(made_on)) == 1


def login(address, query=b""):
    return scope(path="/admin/login/", raw_path=b"/admin/login/", query_string=query, client=(address, 40000),
                 headers=[(b"content-type", b"application/x-www-form-urlencoded"), *length(14)])


def test_logins_wait_for_their_turn_holding_no_thread():
    """The admin login's turns (mysite.login_checks) on one thread: the checks run one at a
    time, a poll sent while logins wait runs as soon as the thread is free, and a second
    login of an address that holds a place is answered without a check."""
    from mysite import login_checks
    from mysite.serving.turn_queue import TurnQueue

    calls, running, most = [], [0], [0]
    lock = threading.Lock()

    def work(environ):
        turn = environ.get(login_checks.TURN)
        calls.append((environ["PATH_INFO"], environ["QUERY_STRING"], turn))
        if turn == login_checks.TURN_CHECK:
            with lock:
                running[0] += 1
                most[0] = max(most[0], running[0])
            time.sleep(0.2)
            with lock:
                running[0] -= 1

    app = entry(Recorder(work=work), threads=1, turns=login_checks.served_turn)
    form = [body(b"username=admin")]

    async def storm():
        logins = [asyncio.ensure_future(serve(app, login("203.0.113.%d" % n, b"n=%d" % n), form)) for n in range(5)]
        await asyncio.sleep(0.02)
        again = await serve(app, login("203.0.113.1", b"again"), form)
        poll = await serve(app, scope(method="GET", query_string=b"poll"), [])
        await asyncio.gather(*logins)
        return again, poll

    with mock.patch.object(login_checks, "password_checks", TurnQueue(1)):
        again, poll = asyncio.run(storm())
    assert most[0] == 1
    checked = [query for path, query, turn in calls if turn == login_checks.TURN_CHECK]
    assert sorted(checked) == ["n=%d" % n for n in range(5)]
    assert ("/admin/login/", "again", login_checks.TURN_REFUSED) in calls
    # the poll did not wait for the logins that waited for their turns while it came
    assert [query for _, query, _ in calls][-1] != "poll"
    assert again[0]["status"] == poll[0]["status"] == 200


def test_a_turn_is_given_back_when_the_application_fails():
    given_back = []

    def turns(environ, body, run):
        async def wait():
            return lambda: given_back.append(environ["QUERY_STRING"])
        return wait() if environ["REQUEST_METHOD"] == "POST" else None

    def fail(environ):
        raise RuntimeError("database gone")

    app = entry(Recorder(work=fail), turns=turns)
    with pytest.raises(RuntimeError):
        run(app, scope(query_string=b"form"), [body(b"")])
    with pytest.raises(RuntimeError):
        run(app, scope(method="GET", query_string=b"page"), [])
    assert given_back == ["form"]
