"""The served worker's connection guard (mysite.serving.connection_guard.ConnectionGuard) driven event by
event over a stand-in transport and a stand-in for uvicorn's protocol object: what it does
to the connection in each phase. The served refusal tests walk the same phases over real
sockets; these walk the roads they do not (a client's end before its refusal's reply, bytes
past the bound before it, a head refused behind a request being answered) and pin the
order of what is done, where a head or a trailer comes past its limits."""
import asyncio

import pytest

from mysite.serving.connection_guard import HEAD_SECONDS, LINGER_BYTES, LINGER_SECONDS, ConnectionGuard
from mysite.serving.request_head import HEAD_LINE_BYTES

HEAD = b"POST /quillo/cdata HTTP/1.1\r\nHost: a\r\nContent-Length: 9000000\r\n\r\n"
WHOLE = b"POST /quillo/cdata HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody"
CHUNKED = b"POST /quillo/cdata HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n"
LONG_TRAILER = b"0\r\nX-Trailer: " + b"a" * HEAD_LINE_BYTES


class Clock(asyncio.SelectorEventLoop):
    """An event loop that notes each timer set on it, and fires the one still set."""

    def __init__(self, trace):
        super().__init__()
        self.trace = trace
        self.handles = []

    def call_later(self, delay, callback, *args, **kwargs):
        self.trace.append(("timer", delay))
        handle = super().call_later(delay, callback, *args, **kwargs)
        self.handles.append((handle, callback))
        return handle

    def fire(self):
        (handle, callback), = [(h, c) for h, c in self.handles if not h.cancelled()]
        handle.cancel()
        callback()


class Transport:
    """A connection's transport, noting what is done with it."""

    def __init__(self, trace):
        self.trace = trace
        self.closed = False
        self.unsent = 0

    def get_extra_info(self, name, default=None):
        return {"peername": ("127.0.0.1", 40000), "sockname": ("127.0.0.1", 8000)}.get(name, default)

    def write(self, data):
        self.trace.append(("write", int(data[9:12])))

    def write_eof(self):
        self.trace.append(("write_eof",))

    def resume_reading(self):
        self.trace.append(("resume_reading",))

    def close(self):
        if not self.closed:
            self.trace.append(("close",))
        self.closed = True

    def abort(self):
        self.trace.append(("abort",))
        self.closed = True

    def is_closing(self):
        return self.closed

    def get_write_buffer_size(self):
        return self.unsent


class Cycle:
    """uvicorn's request in progress, its application waiting for the rest of the body."""

    def __init__(self, trace):
        self.more_body = True
        self.response_started = self.response_complete = self.disconnected = False
        self.message_event = self
        self.trace = trace

    def set(self):
        self.trace.append(("the application sees", "the client gone" if self.disconnected else "more"))


class Uvicorn:
    """uvicorn's protocol object as the guard sees it: it notes what reaches it, and closes
    its transport when the connection is lost, as uvicorn does."""
    trace = None
    cycle = None

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.trace.append(("uvicorn", len(data)))

    def eof_received(self):
        return None

    def connection_lost(self, exc):
        self.transport.close()


class Guard(ConnectionGuard):
    _inner_class = Uvicorn
    lingers = True


def past_the_bound(guard):
    guard.data_received(bytes(LINGER_BYTES + 1))


def unsent_reply(guard):
    guard.transport.unsent = 100


def waits_for_its_body(guard):
    guard.inner.cycle = Cycle(guard.transport.trace)


def not_lingering(guard):
    guard.lingers = False


EVENTS = {
    "head": lambda guard: guard.data_received(HEAD),
    "a request whole": lambda guard: guard.data_received(WHOLE),
    "a chunked request's head and chunk": lambda guard: guard.data_received(CHUNKED),
    "a trailer line too long": lambda guard: guard.data_received(LONG_TRAILER),
    "a chunked request with a trailer line too long": lambda guard: guard.data_received(CHUNKED + LONG_TRAILER),
    "a request line too long": lambda guard: guard.data_received(b"GET /" + b"a" * HEAD_LINE_BYTES),
    "1 KiB": lambda guard: guard.data_received(b"x" * 1024),
    "64 MiB and a byte": past_the_bound,
    # The application's events (mysite.asgi): the request taken, refused, answered.
    "taken": ConnectionGuard.start_request,
    "refused": ConnectionGuard.refuse,
    "answered": ConnectionGuard.end_request,
    # uvicorn closes after a reply (the refusal's: "the reply written").
    "uvicorn closes": ConnectionGuard.close_connection,
    "client's end": lambda guard: guard.transport.trace.append(("kept open", bool(guard.eof_received()))),
    "timer": lambda guard: asyncio.get_running_loop().fire(),
    "reply unsent": unsent_reply,
    "uvicorn's request waits for its body": waits_for_its_body,
    "not lingering": not_lingering,
}

ANSWERED = [("timer", HEAD_SECONDS), ("uvicorn", len(HEAD))]
WHOLE_ANSWERED = [("timer", HEAD_SECONDS), ("uvicorn", len(WHOLE))]
CHUNKED_ANSWERED = [("timer", HEAD_SECONDS), ("uvicorn", len(CHUNKED))]
LINGERS = [("write_eof",), ("resume_reading",), ("timer", LINGER_SECONDS)]


@pytest.mark.parametrize("events, done", [
    # Refused: what comes is dropped; the reply written, it lingers (the application's
    # answer after it does not start the head's time), until the client's end.
    (["head", "taken", "refused", "1 KiB", "uvicorn closes", "answered", "1 KiB", "client's end"],
     ANSWERED + LINGERS + [("kept open", False)]),
    # The client's end before the reply: kept open for it, closed after it.
    (["head", "taken", "refused", "client's end", "uvicorn closes"],
     ANSWERED + [("kept open", True), ("close",)]),
    # Past the byte bound before the reply (counted from the refusal): closed after it.
    (["head", "taken", "refused", "64 MiB and a byte", "uvicorn closes"], ANSWERED + [("close",)]),
    # Lingering ends at its byte bound, at its time (a reply not taken by then dropped),
    # or at uvicorn's second close (shutting down).
    (["head", "taken", "refused", "uvicorn closes", "64 MiB and a byte"], ANSWERED + LINGERS + [("close",)]),
    (["head", "taken", "refused", "uvicorn closes", "reply unsent", "timer"], ANSWERED + LINGERS + [("abort",)]),
    (["head", "taken", "refused", "uvicorn closes", "uvicorn closes"], ANSWERED + LINGERS + [("close",)]),
    # A head past a limit: answered by the guard, then it lingers.
    (["a request line too long", "1 KiB", "client's end"],
     [("timer", HEAD_SECONDS), ("write", 414)] + LINGERS + [("kept open", False)]),
    # Behind a request not answered yet (its body come whole, its reply to come), whether
    # or not its application has taken it: closed at once, unanswered, as its reply cannot
    # come first.
    (["a request whole", "taken", "a request line too long"], WHOLE_ANSWERED + [("abort",)]),
    (["a request whole", "a request line too long"], WHOLE_ANSWERED + [("abort",)]),
    # ... but once it is answered, the head is answered as the first one would be.
    (["a request whole", "taken", "answered", "a request line too long"],
     WHOLE_ANSWERED + [("timer", HEAD_SECONDS), ("write", 414)] + LINGERS),
    # A trailer past a limit: its request's application sees the client gone, the guard
    # answers it, and the connection lingers.
    (["a chunked request's head and chunk", "uvicorn's request waits for its body", "taken",
      "a trailer line too long"],
     CHUNKED_ANSWERED + [("the application sees", "the client gone"), ("write", 431)] + LINGERS),
    # The same in one piece with its head: uvicorn never had the request.
    (["a chunked request with a trailer line too long"], [("timer", HEAD_SECONDS), ("write", 431)] + LINGERS),
    # Where the guard does not linger, it cannot tell the application: closed at once.
    (["not lingering", "a chunked request's head and chunk", "uvicorn's request waits for its body", "taken",
      "a trailer line too long"], CHUNKED_ANSWERED + [("abort",)]),
    # Behind another request not answered yet: closed at once.
    (["a request whole", "a chunked request with a trailer line too long"], WHOLE_ANSWERED + [("abort",)]),
    # A request answered: the next head awaited; one overdue is closed.
    (["head", "taken", "answered", "timer"], ANSWERED + [("timer", HEAD_SECONDS), ("close",)]),
    # The client's end between requests: closed (by asyncio).
    (["client's end"], [("timer", HEAD_SECONDS), ("kept open", False)]),
], ids=lambda value: " / ".join(value) if isinstance(value[0], str) else "")
def test_each_event_moves_the_connection_on(events, done):
    trace = []
    Uvicorn.trace = trace

    async def run():
        guard = Guard()
        guard.connection_made(Transport(trace))
        try:
            for event in events:
                EVENTS[event](guard)
            return list(trace)
        finally:
            guard.connection_lost(None)

    loop = Clock(trace)
    try:
        assert loop.run_until_complete(run()) == done
    finally:
        loop.close()
