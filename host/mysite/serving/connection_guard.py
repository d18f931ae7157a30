"""The connection guard: each connection of a served worker (mysite.serving.worker) through
uvicorn's own protocol object for it, with the limits on connections that uvicorn does not
keep itself:

- A request head must be complete within QUILLO_HEAD_TIMEOUT seconds (10) of the
  connection's start or of the end of its previous reply; otherwise the connection is
  closed. A client that opens connections and sends nothing, or part of a head, does not
  keep them for ever.
- A request head may hold at most HEAD_BYTES (64 KiB) in all and HEAD_LINE_BYTES (16 KiB)
  a line (mysite.serving.request_head), and so may the trailer after a chunked body:
  mysite.serving.request_stream follows each request's head, body and trailer as they
  come, so that every byte a connection sends before a body or after it is counted,
  whichever request it comes behind. One past either limit is answered "431" ("414" for its request line) as soon as
  the limit is passed, before uvicorn's parser holds more of it, and its connection
  lingers as after the refusals below. A head that comes behind a request not answered yet
  (pipelined: one whose body waits for room, say) has its connection closed at once
  instead, as its reply cannot be written before that request's; so does a trailer where
  the guard cannot end its request's wait for the rest of its body (ConnectionGuard.lingers).
- A worker holds at most QUILLO_MAX_CONNECTIONS open connections; by default, and at
  most, its descriptor limit less a reserve for its database, cache and log files, so
  that accepting a connection never fails for want of a descriptor. A connection past the
  limit is closed as soon as it is accepted, and the refusals are logged once a minute.

A client that closes its sending side (a half-close) once its request is whole still gets
the reply, after which the connection is closed; one that does so before its request is
whole, or between requests, has its connection closed (the application sees the client
gone, and nothing of a cut request reaches a view).

A request refused before its body is read whole, by the application ("400", "408", "413",
"503"), by uvicorn's parser ("400" to what it cannot parse, a bad Content-Length or a bad
chunk in the middle of a body among them) or for the size of its head, all with
"Connection: close", does not have its connection closed at once: closed with bytes
unread, it would be reset, and a client still sending its body would see the reset instead
of the reply. Once the reply is written, the server closes its sending side, then reads
and drops what the client still sends (none of it reaches uvicorn's parser) until the
client's end of file, for at most LINGER_SECONDS (5) and LINGER_BYTES (64 MiB), and then
closes the connection.

That lingering leans on how uvicorn's protocol classes behave where uvicorn documents
nothing (mysite.serving.protocol_probe names each thing). Each worker tries its protocol
class on a connection of its own when it takes its first one; where something is missing,
it logs one line naming it and leaves the close of refused connections to uvicorn (at once,
the reply written first); its connections then read nothing of uvicorn's protocol object,
so that a client's half-close is uvicorn's too (the connection closed at once). The limits
on heads do not depend on uvicorn's internals, and hold either way. pyproject.toml bounds
uvicorn to the versions this was tried on.

The application tells the guard of its requests (request_started, request_refused,
request_ended: mysite.serving.buffered_wsgi).

This module is imported by every worker before Django is set up, so it imports nothing of
Django.
"""
import asyncio
import enum
import logging
import os
import resource
import time
from email.utils import formatdate

from mysite.serving.numbers import env_number
from mysite.serving.protocol_probe import lingering_close_lacks
from mysite.serving.request_head import HeadTooLarge
from mysite.serving.request_stream import RequestStream

# The name its log lines have carried since the worker's guard and entry were one module.
logger = logging.getLogger("mysite.httpserver")

# Descriptors a worker keeps for itself beyond its connections: database and cache
# connections of its threads (SQLite keeps three files open per connection, the default
# cache one connection per shard and thread), log and served files.
RESERVED_DESCRIPTORS = 256
REFUSAL_NOTE_SECONDS = 60
# How long, and how many bytes, a refused request's connection is read after its reply:
# enough for a client on the local network to finish sending a body somewhat over the
# largest one (32 MiB by default) and read the reply; 64 MiB is also about what a
# 100 Mbit/s line carries in those 5 s.
LINGER_SECONDS = 5.0
LINGER_BYTES = 64 * 2**20


def connection_limit():
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    room = 65536 if soft == resource.RLIM_INFINITY else max(16, soft - RESERVED_DESCRIPTORS)
    return min(env_number("QUILLO_MAX_CONNECTIONS", room), room)


HEAD_SECONDS = env_number("QUILLO_HEAD_TIMEOUT", 10.0)
MAX_CONNECTIONS = connection_limit()

# The open connections of this worker, by (client, server) address as the application
# sees them in a request's scope.
_open = {}
_refusals = {"count": 0, "noted": float("-inf")}


def _address(info):
    return (str(info[0]), int(info[1])) if isinstance(info, tuple) else None


def _note_refusal():
    _refusals["count"] += 1
    now = time.monotonic()
    if now - _refusals["noted"] >= REFUSAL_NOTE_SECONDS:
        logger.warning("worker %d holds its limit of %d open connections: %d new connection(s) "
                       "refused since the last note", os.getpid(), MAX_CONNECTIONS, _refusals["count"])
        _refusals.update(count=0, noted=now)



class Phase(enum.Enum):
    """The phases of a guarded connection (ConnectionGuard.phase): what comes from the
    client in each, the events that move it on, and the bound the guard keeps on it.

    phase          what comes            moved on by                                  bound
    SERVING        followed by the       a head's or a trailer's limit passed ->      HEAD_SECONDS from the start or the
                   request stream (its   LINGERING, its "431" or "414" written        last reply, until the application
                   heads and trailers    (CLOSING at once, unanswered, behind a       takes a request; HEAD_BYTES a head
                   counted against the   request not answered yet, or for a trailer   or trailer, HEAD_LINE_BYTES a line;
                   head's limits), then  where the guard does not linger)             a body's are the application's
                   to uvicorn            the application's refusal -> REFUSED
                                         uvicorn's "400" to what it cannot parse
                                         -> REFUSED, and its close after it
                                         -> LINGERING
                                         uvicorn's close, the head's time over, or
                                         the client's end -> CLOSING (where the guard
                                         lingers, the client's end after a request
                                         that came whole leaves the phase: the request
                                         is answered, and uvicorn's close after it
                                         -> CLOSING)
    REFUSED        dropped, counted      the reply written -> LINGERING (CLOSING      none: the reply follows the
                                         when past LINGER_BYTES already)              refusal
                                         the client's end -> REFUSED_ENDED
    REFUSED_ENDED  nothing more          the reply written -> CLOSING                 as REFUSED
    LINGERING      dropped, counted      the client's end, LINGER_SECONDS over,       LINGER_SECONDS from the reply,
                                         LINGER_BYTES passed, uvicorn's close         LINGER_BYTES from the refusal; a
                                         -> CLOSING                                   reply not taken by then dropped
    CLOSING        nothing more          the connection lost -> CLOSED                the transport's own
    CLOSED

    "The client's end" is its half-close (eof_received). "The reply written" is uvicorn's
    close after it (close_connection), or the guard's own "431"/"414". uvicorn's close
    -> CLOSING in every phase but the refused ones, and in those too once the transport is
    closing. Where the guard does not linger (ConnectionGuard.lingers), uvicorn closes its
    transport itself, unseen by the phase: ConnectionGuard.closing() asks the transport
    too."""

    SERVING = "serving"
    REFUSED = "refused"
    REFUSED_ENDED = "refused, the client's end come"
    LINGERING = "lingering"
    CLOSING = "closing"
    CLOSED = "closed"


# A refusal's reply is still to be written.
REFUSALS = (Phase.REFUSED, Phase.REFUSED_ENDED)
# uvicorn sees its transport closing: it does nothing more on the connection.
ENDING = (Phase.LINGERING, Phase.CLOSING, Phase.CLOSED)


def head_refusal(status):
    """The reply to a head or trailer past a limit (mysite.serving.request_head)."""
    reason = {414: b"URI Too Long", 431: b"Request Header Fields Too Large"}[status]
    return (b"HTTP/1.1 %d %s\r\ndate: %s\r\ncontent-type: text/plain\r\ncontent-length: 0\r\n"
            b"connection: close\r\n\r\n" % (status, reason, formatdate(usegmt=True).encode()))


class ConnectionGuard(asyncio.Protocol):
    """One connection: the limits above around uvicorn's own protocol object for it
    (named by ``protocol``), which does all the HTTP work, and the lingering close after
    a refusal.

    Its phase (``phase``, see Phase for each phase, what moves it on and its bound) is
    moved by one method per event: the transport's (connection_made, data_received,
    eof_received, connection_lost), uvicorn's close (close_connection), the application's
    (start_request, refuse, end_request) and the timer's (shut), through the moves they
    share (to_refused, reply_written, to_closing). Beside the phase, ``requests`` counts
    the requests whose head has gone to uvicorn whole and whose reply has not been sent: a
    head may come (pipelined) while one is not answered.

    The lingering close leans on how uvicorn's protocol class behaves (see
    lingering_close_lacks); each worker tries that class when it takes its first
    connection, and where something is missing, refused requests' connections are closed
    at once, by uvicorn itself, as they were before the lingering existed (``lingers``).
    The guard then passes what comes and uvicorn's closes through and reads nothing of
    uvicorn's protocol object; only the head's limits and time, which rest on what the
    application tells it (request_started...), and the lingering after its own refusal of
    a head remain."""

    protocol = None
    _inner_class = None
    lingers = False

    def __init__(self, **kwargs):
        cls = type(self)
        if cls._inner_class is None:
            cls.prepare()
        self.inner = cls._inner_class(**kwargs)
        self.transport = None
        self.key = None
        self.phase = Phase.SERVING
        self.timer = None               # the head's time limit, or the end of the lingering
        self.stream = RequestStream()   # where what comes stands: heads, bodies, trailers (SERVING)
        self.dropped = 0                # bytes dropped since the refusal (REFUSED, LINGERING)
        self.requests = 0               # requests whose head has gone to uvicorn, not answered yet
        self.parsing = False            # uvicorn is parsing what came
        self.cycle = None               # uvicorn's request in progress, as last seen
        self.earlier = None             # the one before it, when it had no reply yet then (pipelined)

    @classmethod
    def prepare(cls):
        """Finds uvicorn's protocol class and whether the lingering close can be used on it."""
        from uvicorn import __version__
        from uvicorn.config import HTTP_PROTOCOLS
        from uvicorn.importer import import_from_string

        inner = import_from_string(HTTP_PROTOCOLS[cls.protocol])
        lacks = lingering_close_lacks(inner)
        if lacks:
            logger.warning("worker %d: the %s protocol of uvicorn %s lacks what the lingering close of refused "
                           "requests uses (%s): their connections are closed at once", os.getpid(), cls.protocol,
                           __version__, "; ".join(lacks))
        cls.lingers = not lacks
        cls._inner_class = inner

    # The transport's events.

    def connection_made(self, transport):
        if len(_open) >= MAX_CONNECTIONS:
            self.phase = Phase.CLOSING
            transport.abort()
            _note_refusal()
            return
        self.transport = transport
        self.key = (_address(transport.get_extra_info("peername")),
                    _address(transport.get_extra_info("sockname")))
        _open[self.key] = self
        self.await_head()
        self.inner.connection_made(InnerTransport(self, transport) if self.lingers else transport)

    def data_received(self, data):
        phase = self.phase
        if phase is Phase.SERVING:
            try:
                self.requests += self.stream.feed(data)
            except HeadTooLarge as refusal:
                self.refuse_head(refusal, len(data))
                return
        else:
            self.dropped += len(data)
            if phase is Phase.LINGERING and self.dropped > LINGER_BYTES:
                self.shut()
            return
        if not self.lingers:
            self.inner.data_received(data)
            return
        self.parsing = True
        try:
            self.inner.data_received(data)
        finally:
            self.parsing = False
            self.see_cycle()

    def see_cycle(self):
        """Notes uvicorn's request in progress, and the one before it while that one's
        reply is still to come (a request sent before the previous reply)."""
        cycle = self.inner.cycle
        if cycle is not self.cycle:
            if self.cycle is not None and not self.cycle.response_complete:
                self.earlier = self.cycle
            self.cycle = cycle

    def eof_received(self):
        """The client's end (its half-close). True keeps the transport open for writing;
        otherwise asyncio closes it."""
        phase = self.phase
        if phase in REFUSALS:
            # Kept open for the reply still to be written; the connection closes after it.
            self.phase = Phase.REFUSED_ENDED
            return True
        if phase is not Phase.SERVING:
            self.phase = Phase.CLOSING
            return False
        if self.lingers:
            cycle = self.inner.cycle
            if cycle is not None and not cycle.more_body and not cycle.response_complete and not cycle.disconnected:
                # The request in progress came whole: it is answered, and the connection
                # closed after the reply.
                cycle.keep_alive = False
                return True
        keep_open = self.inner.eof_received()
        if not keep_open:
            self.phase = Phase.CLOSING
        return keep_open

    def connection_lost(self, exc):
        self.phase = Phase.CLOSED
        if self.transport is None:
            return  # refused at accept: uvicorn never had it
        self.stop_timer()
        if _open.get(self.key) is self:
            del _open[self.key]
        self.inner.connection_lost(exc)

    def pause_writing(self):
        self.inner.pause_writing()

    def resume_writing(self):
        self.inner.resume_writing()

    # The application's events (request_started...).

    def start_request(self):
        """The application has taken a request: its head came whole, and the head's time
        limit stops. Not once refused: a bad chunk that came with the head is answered
        before the application takes the request, and the lingering's time limit stays."""
        if self.phase is Phase.SERVING:
            self.stop_timer()

    def refuse(self):
        """The request in progress is refused: what comes is dropped from now on, and
        uvicorn's close after the reply lingers."""
        if self.phase is Phase.SERVING:
            self.to_refused(0)

    def end_request(self):
        """The application's reply is sent: the next head is awaited."""
        if self.requests:
            self.requests -= 1
        if not self.closing():
            self.await_head()

    # uvicorn's close of the connection, and what it sees of it.

    def close_connection(self):
        """uvicorn's close of the connection: at once, except after a refused request's
        reply (the application's, or uvicorn's own to what it cannot parse), where the
        connection lingers first. A second close (uvicorn shutting down) does not wait."""
        if self.parsing and self.phase is Phase.SERVING:
            # uvicorn answers what it cannot parse with "400" and closes, while it parses:
            # a refusal too, between requests or in the middle of a request's body (a bad
            # chunk), but not while an earlier request's reply is still to come (nothing
            # can be written after the lingering's end of file).
            self.see_cycle()
            cycle = self.inner.cycle
            if self.earlier is not None and not self.earlier.response_complete:
                pass
            elif cycle is None or cycle.response_complete:
                self.refuse()
            elif cycle.more_body and not cycle.response_started:
                # The "400" answers the request whose body was coming: its application
                # sees the client gone, as it would at once on a plain close.
                self.refuse()
                cycle.disconnected = True
                cycle.message_event.set()
        if self.phase in REFUSALS and not self.transport.is_closing():
            self.reply_written()
        else:
            self.to_closing()

    def closing(self):
        """Whether the connection is closed or being closed, lingering included."""
        return self.phase in ENDING or self.transport.is_closing()

    # The guard's own refusal, the timer and the moves they share.

    def refuse_head(self, refusal, dropped):
        """The head or trailer coming is past a limit: nothing more of it, nor of the piece
        it came in, reaches uvicorn; its reply is written and the connection lingers. Behind
        a request not answered yet, the connection is closed at once, unanswered; so is it
        for a trailer whose request's application the guard cannot tell that the client is
        gone (where it does not linger)."""
        client = self.key[0][0] if self.key[0] else "?"
        what = "trailer" if refusal.trailer else "head"
        # The requests whose heads came before it and that are not answered, but the one
        # whose trailer it is.
        if self.requests + refusal.heads - refusal.trailer:
            logger.warning("request %s from %s: %s, behind a request being answered; connection closed",
                           what, client, refusal)
            self.to_closing(abort=True)
            return
        if refusal.trailer and not refusal.heads:
            # Its request has reached uvicorn, its application waiting for the rest of the
            # body: that sees the client gone, and the guard answers in its place.
            cycle = self.inner.cycle if self.lingers else None
            if cycle is None or cycle.response_started:
                logger.warning("request trailer from %s: %s; connection closed", client, refusal)
                self.to_closing(abort=True)
                return
            cycle.disconnected = True
            cycle.message_event.set()
        logger.warning("request %s from %s: %s; answered %d", what, client, refusal, refusal.status)
        self.to_refused(dropped)
        self.transport.write(head_refusal(refusal.status))
        self.reply_written()

    def shut(self):
        """The timer's event, or the lingering's bytes past their bound: the connection
        closes now, its head or its lingering overdue."""
        self.stop_timer()
        transport = self.transport
        if not transport.is_closing():
            # A reply the client has not taken by now is not waited for.
            self.to_closing(abort=bool(transport.get_write_buffer_size()))

    def to_refused(self, dropped):
        """-> REFUSED: what comes is dropped, ``dropped`` bytes of it so far."""
        self.phase = Phase.REFUSED
        self.dropped = dropped

    def reply_written(self):
        """The refused request's reply is written: -> LINGERING, the sending side closed
        and what comes read and dropped within the lingering's bounds; -> CLOSING at once
        when the client's end has come or the bytes dropped are past their bound."""
        transport = self.transport
        if self.phase is Phase.REFUSED_ENDED or self.dropped > LINGER_BYTES:
            self.to_closing()
            return
        self.phase = Phase.LINGERING
        transport.write_eof()        # sent once the reply is
        transport.resume_reading()   # uvicorn may have paused it
        self.shut_in(LINGER_SECONDS)

    def to_closing(self, abort=False):
        """-> CLOSING: the transport closed, what it holds sent first (aborted: dropped).
        Once the connection is lost (uvicorn closes it once more then), it stays CLOSED."""
        if self.phase is not Phase.CLOSED:
            self.phase = Phase.CLOSING
        if abort:
            self.transport.abort()
        else:
            self.transport.close()

    def await_head(self):
        self.shut_in(HEAD_SECONDS)

    def shut_in(self, seconds):
        self.stop_timer()
        self.timer = asyncio.get_running_loop().call_later(seconds, self.shut)

    def stop_timer(self):
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None


class InnerTransport:
    """The connection's transport as uvicorn's protocol object sees it: the same, except
    that closing it goes through the guard (ConnectionGuard.close_connection)."""

    def __init__(self, guard, transport):
        self._guard = guard
        self._transport = transport
        self.write = transport.write

    def __getattr__(self, name):
        return getattr(self._transport, name)

    def close(self):
        self._guard.close_connection()

    def is_closing(self):
        return self._guard.closing()


# What the lingering close needs of uvicorn's protocol class (uvicorn documents none of it):


class HttptoolsGuard(ConnectionGuard):
    protocol = "httptools"


class H11Guard(ConnectionGuard):
    protocol = "h11"


GUARDS = {"httptools": HttptoolsGuard, "h11": H11Guard}


def request_started(scope):
    """Called by the application when a request's head is complete: its connection's
    head timer stops. Returns the connection's guard (None outside these workers)."""
    guard = _open.get((scope.get("client"), scope.get("server")))
    if guard is not None:
        guard.start_request()
    return guard


def request_refused(guard):
    """Called by the application before it sends a refusal (a reply with "Connection:
    close" to a request whose body it does not read): the rest of what the client sends is
    dropped, and the connection lingers after the reply (where the worker's uvicorn allows
    it: ConnectionGuard.lingers)."""
    if guard is not None and guard.lingers:
        guard.refuse()


def request_ended(guard):
    """Called by the application when its reply is sent: the next head is awaited."""
    if guard is not None:
        guard.end_request()

