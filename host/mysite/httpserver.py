"""The served worker processes (scripts/run-server): uvicorn workers over mysite.asgi, on
the HTTP protocol and event loop the script names, with two limits on connections that
uvicorn does not keep itself:

- A request head must be complete within QUILLO_HEAD_TIMEOUT seconds (10) of the
  connection's start or of the end of its previous reply; otherwise the connection is
  closed. A client that opens connections and sends nothing, or part of a head, does not
  keep them for ever.
- A worker holds at most QUILLO_MAX_CONNECTIONS open connections; by default, and at
  most, its descriptor limit less a reserve for its database, cache and log files, so
  that accepting a connection never fails for want of a descriptor. A connection past the
  limit is closed as soon as it is accepted, and the refusals are logged once a minute.

A client that closes its sending side (a half-close) once its request is whole still gets
the reply, after which the connection is closed; one that does so before its request is
whole, or between requests, has its connection closed (the application sees the client
gone, and nothing of a cut request reaches a view).

A request refused before its body is read whole, by the application ("400", "408", "413",
"503") or by uvicorn's parser ("400" to what it cannot parse, a bad Content-Length among
them), all with "Connection: close", does not have its connection closed at once: closed
with bytes unread, it would be reset, and a client still sending its body would see the
reset instead of the reply. Once the reply is written, the server closes its sending side,
then reads and drops what the client still sends (none of it reaches uvicorn's parser)
until the client's end of file, for at most LINGER_SECONDS (5) and LINGER_BYTES (64 MiB),
and then closes the connection.

    python -m mysite.httpserver --http httptools --loop uvloop [--host H] [--port P] [--workers N]
                                [--access-log]

This module is imported by every worker before Django is set up, so it imports nothing of
Django.
"""
import argparse
import asyncio
import logging
import os
import resource
import time

logger = logging.getLogger(__name__)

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


def env_number(name, default, kind=int, least=1):
    """The number in environment variable ``name`` (at least ``least``), else ``default``."""
    try:
        return max(least, kind(os.environ.get(name) or default))
    except ValueError:
        return default


def connection_limit():
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    room = 65536 if soft == resource.RLIM_INFINITY else max(16, soft - RESERVED_DESCRIPTORS)
    return min(env_number("QUILLO_MAX_CONNECTIONS", room), room)


HEAD_SECONDS = env_number("QUILLO_HEAD_TIMEOUT", 10.0, float, least=0.1)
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


class ConnectionGuard(asyncio.Protocol):
    """One connection: the limits above around uvicorn's own protocol object for it
    (named by ``protocol``), which does all the HTTP work, and the lingering close after
    a refusal."""

    protocol = None
    _inner_class = None

    def __init__(self, **kwargs):
        cls = type(self)
        if cls._inner_class is None:
            from uvicorn.config import HTTP_PROTOCOLS
            from uvicorn.importer import import_from_string

            cls._inner_class = import_from_string(HTTP_PROTOCOLS[cls.protocol])
        self.inner = cls._inner_class(**kwargs)
        self.transport = None
        self.key = None
        self.timer = None         # the head's time limit, or the end of the lingering
        self.refused = False      # the request in progress is refused: what comes is dropped
        self.dropped = 0          # bytes dropped since
        self.client_done = False  # the client has closed its sending side since
        self.lingering = False    # the refusal's reply is written: reading until the client ends
        self.parsing = False      # uvicorn is parsing what came

    def connection_made(self, transport):
        if len(_open) >= MAX_CONNECTIONS:
            transport.abort()
            _note_refusal()
            return
        self.transport = transport
        self.key = (_address(transport.get_extra_info("peername")),
                    _address(transport.get_extra_info("sockname")))
        _open[self.key] = self
        self.await_head()
        self.inner.connection_made(InnerTransport(self, transport))

    def connection_lost(self, exc):
        if self.transport is None:
            return  # refused
        self.stop_timer()
        if _open.get(self.key) is self:
            del _open[self.key]
        self.inner.connection_lost(exc)

    def data_received(self, data):
        if self.refused:
            self.dropped += len(data)
            if self.lingering and self.dropped > LINGER_BYTES:
                self.shut()
            return
        self.parsing = True
        try:
            self.inner.data_received(data)
        finally:
            self.parsing = False

    def eof_received(self):
        if self.refused:
            self.client_done = True
            # Kept open for a reply still to be written (the connection closes after it);
            # once it is written, closed.
            return not self.lingering
        cycle = self.inner.cycle
        if cycle is not None and not cycle.more_body and not cycle.response_complete and not cycle.disconnected:
            # The request in progress came whole: it is answered, and the connection
            # closed after the reply (True keeps the transport open for writing).
            cycle.keep_alive = False
            return True
        return self.inner.eof_received()

    def pause_writing(self):
        self.inner.pause_writing()

    def resume_writing(self):
        self.inner.resume_writing()

    def close_connection(self):
        """uvicorn's close of the connection: at once, except after a refused request's
        reply (the application's, or uvicorn's own to what it cannot parse), where the
        connection lingers first. A second close (uvicorn shutting down) does not wait."""
        cycle = self.inner.cycle
        if self.parsing and (cycle is None or cycle.response_complete):
            # uvicorn answers a request it cannot parse with "400" and closes, while it
            # parses: a refusal too, unless an earlier request's reply is still to come
            # (nothing can be written after the lingering's end of file).
            self.refused = True
        transport = self.transport
        if not self.refused or self.lingering or transport.is_closing():
            transport.close()
            return
        self.lingering = True
        if self.client_done or self.dropped > LINGER_BYTES:
            transport.close()
            return
        transport.write_eof()        # sent once the reply is
        transport.resume_reading()   # uvicorn may have paused it
        self.shut_in(LINGER_SECONDS)

    def closing(self):
        """Whether the connection is closed or being closed, lingering included."""
        return self.lingering or self.transport.is_closing()

    def await_head(self):
        self.shut_in(HEAD_SECONDS)

    def shut_in(self, seconds):
        self.stop_timer()
        self.timer = asyncio.get_running_loop().call_later(seconds, self.shut)

    def stop_timer(self):
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None

    def shut(self):
        """Closes the connection now, its head or its lingering overdue."""
        self.stop_timer()
        transport = self.transport
        if not transport.is_closing():
            # A reply the client has not taken by now is not waited for.
            if transport.get_write_buffer_size():
                transport.abort()
            else:
                transport.close()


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
        guard.stop_timer()
    return guard


def request_refused(guard):
    """Called by the application before it sends a refusal (a reply with "Connection:
    close" to a request whose body it does not read): the rest of what the client sends is
    dropped, and the connection lingers after the reply."""
    if guard is not None:
        guard.refused = True


def request_ended(guard):
    """Called by the application when its reply is sent: the next head is awaited."""
    if guard is not None and not guard.closing():
        guard.await_head()


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m mysite.httpserver", description=__doc__.split("\n\n")[0])
    parser.add_argument("--http", choices=sorted(GUARDS), required=True, help="uvicorn's HTTP protocol")
    parser.add_argument("--loop", choices=["uvloop", "asyncio"], required=True, help="uvicorn's event loop")
    parser.add_argument("--host", default="0.0.0.0")
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--access-log", action="store_true", help="a log line for every request")
    args = parser.parse_args(argv)

    import uvicorn

    uvicorn.run(
        "mysite.asgi:serving_application", factory=True,
        host=args.host, port=args.port, workers=args.workers,
        http="mysite.httpserver:" + GUARDS[args.http].__name__,
        loop=args.loop,
        # The client address is the host's own rule (get_real_ip with TRUSTED_PROXIES).
        proxy_headers=False,
        lifespan="off",
        ws="none",
        access_log=args.access_log,
    )
    # Every worker has ended: what the embedded database's log still holds goes into it.
    from mysite.sqlite_log import fold_log_into_database

    fold_log_into_database()


if __name__ == "__main__":
    main()
