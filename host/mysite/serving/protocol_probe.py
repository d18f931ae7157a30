"""What the lingering close of refused requests (mysite.serving.connection_guard) needs of
uvicorn's HTTP protocol classes, where uvicorn documents nothing, and the probe that tries a
class for each: lingering_close_lacks names what a class lacks. Each worker runs it on its
protocol class as it takes its first connection (a few milliseconds, on a loop and thread
of their own).

This module is imported by every worker before Django is set up, so it imports nothing of
Django.
"""
import asyncio
import logging
import threading

TAKES_WRAPPED = "it takes a transport that is not an asyncio.Transport (the guard's own)"
CLOSES_BY_CLOSE = "it closes a connection through transport.close() alone, after the reply"
STOPS_WHEN_CLOSING = "once a reply is complete on a closing transport it does nothing more (on_response_complete)"
ANSWERS_WHILE_PARSING = ('its "400" to what it cannot parse is written and closed within data_received')
KEEPS_CYCLE = ("its request in progress is inner.cycle, with more_body, response_started, response_complete, "
               "disconnected and message_event")
ENDS_BODY_ON_DISCONNECT = ('a "400" to a bad chunk leaves the body\'s request unanswered, which then sees '
                          'cycle.disconnected')

_PROBE_REQUEST = b"POST /probe HTTP/1.1\r\nHost: probe\r\nContent-Length: 4\r\n\r\nbody"
_PROBE_BAD_HEAD = b"POST /probe HTTP/1.1\r\nHost: probe\r\nContent-Length: x\r\n\r\n"
_PROBE_CHUNKED = b"POST /probe HTTP/1.1\r\nHost: probe\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n"
_PROBE_BAD_CHUNK = b"zz\r\n"
# Enough for the probe's application to run, many times over.
_PROBE_SECONDS = 2.0


def lingering_close_lacks(inner_class):
    """What the lingering close needs of uvicorn's HTTP protocol class ``inner_class`` and
    does not find, tried on connections of its own over a stand-in transport: a refusal
    answered and closed, a request head it cannot parse, a bad chunk in the middle of a
    body. Returns the names of what is missing (see TAKES_WRAPPED...), [] when nothing is.

    Runs on an event loop of its own in a thread of its own (a few milliseconds), so it
    may be called on the worker's event loop; it leaves no log line and no state behind."""
    lacks = []

    def run():
        loop = _ProbeLoop()
        try:
            lacks.extend(loop.run_until_complete(_probe(inner_class, loop)))
        except Exception as exc:
            lacks.append("the probe of it failed: %r" % exc)
        finally:
            for task in asyncio.all_tasks(loop):
                task.cancel()
            loop.run_until_complete(asyncio.sleep(0))
            loop.close()

    thread = threading.Thread(target=run, name="protocol-probe")
    thread.start()
    thread.join()
    return lacks


class _ProbeLoop(asyncio.SelectorEventLoop):
    """An event loop that notes the callbacks of the timers set on it."""

    def __init__(self):
        super().__init__()
        self.timers = []

    def call_at(self, when, callback, *args, **kwargs):
        self.timers.append(callback)
        return super().call_at(when, callback, *args, **kwargs)


class _ProbeTransport:
    """A connection's transport as the guard hands it to uvicorn (not an asyncio.Transport),
    noting what is done with it."""

    def __init__(self, loop):
        self.loop = loop
        self.calls = []   # ("write", bytes), ("close",), ("abort",), ("write_eof",)...
        self.closed = False
        self.timers_at_close = None   # how many timers the loop had been given by then

    def write(self, data):
        self.calls.append(("write", bytes(data)))

    def close(self):
        self.calls.append(("close",))
        if not self.closed:
            self.closed = True
            self.timers_at_close = len(self.loop.timers)

    def is_closing(self):
        return self.closed

    def get_extra_info(self, name, default=None):
        return {"peername": ("127.0.0.1", 1), "sockname": ("127.0.0.1", 2)}.get(name, default)

    def get_write_buffer_size(self):
        return 0

    def __getattr__(self, name):
        # abort, write_eof, pause_reading, resume_reading, set_protocol...
        def call(*args):
            self.calls.append((name,) + args)
        return call

    def after_close(self):
        """What was done after the first close (reading whether it is closing aside)."""
        if ("close",) not in self.calls:
            return self.calls
        return self.calls[self.calls.index(("close",)) + 1:]

    def aborted(self):
        return any(call[0] == "abort" for call in self.calls)

    def answered(self, status):
        """Whether a reply of ``status`` was written, then the connection closed by close()."""
        kinds = [call[0] for call in self.calls]
        return (kinds[-2:] == ["write", "close"]
                and b"".join(c[1] for c in self.calls if c[0] == "write").startswith(b"HTTP/1.1 %d " % status))


async def _probe(inner_class, loop):
    from uvicorn.config import Config
    from uvicorn.server import ServerState

    quiet = logging.Logger("probe", logging.CRITICAL + 1)
    quiet.disabled = True
    seen = []      # what the probe's application received last, per request
    ended = []     # the requests whose application has returned

    async def refuse(scope, receive, send):
        try:
            message = await receive()
            while message["type"] == "http.request" and message.get("more_body"):
                message = await receive()
            seen.append(message["type"])
            if message["type"] == "http.request":
                await send({"type": "http.response.start", "status": 413,
                            "headers": [(b"content-length", b"0"), (b"connection", b"close")]})
                await send({"type": "http.response.body", "body": b""})
        finally:
            ended.append(scope["path"])

    async def app_ended(count):
        deadline = loop.time() + _PROBE_SECONDS
        while len(ended) < count:
            if loop.time() > deadline:
                raise asyncio.TimeoutError
            await asyncio.sleep(0.001)

    config = Config(app=refuse, http=inner_class, ws="none", lifespan="off", log_config=None, proxy_headers=False)
    config.load()
    state = ServerState()

    def connect():
        transport = _ProbeTransport(loop)
        protocol = inner_class(config=config, server_state=state, app_state={})
        # Its own lines ("Invalid HTTP request received.", access lines) are not the server's.
        protocol.logger = protocol.access_logger = quiet
        protocol.access_log = False
        protocol.connection_made(transport)
        return protocol, transport

    lacks = []
    try:
        protocol, transport = connect()
    except Exception:
        return [TAKES_WRAPPED]

    # A request refused once its body is read: the reply, then close().
    protocol.data_received(_PROBE_REQUEST)
    cycle = getattr(protocol, "cycle", None)
    try:
        fresh = (not cycle.more_body, cycle.response_started, cycle.response_complete, cycle.disconnected,
                 isinstance(cycle.message_event, asyncio.Event)) == (True, False, False, False, True)
    except AttributeError:
        fresh = False
    if not fresh:
        lacks.append(KEEPS_CYCLE)
    try:
        await app_ended(1)
    except asyncio.TimeoutError:
        return lacks + [CLOSES_BY_CLOSE]
    if transport.aborted() or not transport.answered(413):
        lacks.append(CLOSES_BY_CLOSE)
    if getattr(cycle, "response_complete", False) is not True and KEEPS_CYCLE not in lacks:
        lacks.append(KEEPS_CYCLE)
    await asyncio.sleep(0)
    later = loop.timers[transport.timers_at_close or 0:]
    if (any(getattr(timer, "__self__", None) is protocol for timer in later)
            or any(call[0] != "is_closing" for call in transport.after_close())):
        lacks.append(STOPS_WHEN_CLOSING)
    protocol.connection_lost(None)

    # A head it cannot parse: "400" and close(), before data_received returns.
    protocol, transport = connect()
    protocol.data_received(_PROBE_BAD_HEAD)
    answered = transport.answered(400)
    if transport.aborted() and CLOSES_BY_CLOSE not in lacks:
        lacks.append(CLOSES_BY_CLOSE)
    elif not answered:
        lacks.append(ANSWERS_WHILE_PARSING)
    protocol.connection_lost(None)

    # A bad chunk in the middle of a body: "400" and close() while the request's
    # application waits for the rest, which then sees the client gone, as the guard tells it.
    protocol, transport = connect()
    protocol.data_received(_PROBE_CHUNKED)
    for _ in range(10):
        await asyncio.sleep(0)
    cycle = getattr(protocol, "cycle", None)
    protocol.data_received(_PROBE_BAD_CHUNK)
    if not transport.answered(400):
        if transport.aborted():
            if CLOSES_BY_CLOSE not in lacks:
                lacks.append(CLOSES_BY_CLOSE)
        elif ANSWERS_WHILE_PARSING not in lacks:
            lacks.append(ANSWERS_WHILE_PARSING)
    elif KEEPS_CYCLE not in lacks:   # else the guard leaves the request to uvicorn
        try:
            waiting = cycle.more_body and not cycle.response_started
            cycle.disconnected = True
            cycle.message_event.set()
            await app_ended(2)
            if not waiting or seen[-1] != "http.disconnect" or transport.after_close():
                lacks.append(ENDS_BODY_ON_DISCONNECT)
        except (AttributeError, asyncio.TimeoutError):
            lacks.append(ENDS_BODY_ON_DISCONNECT)
    protocol.connection_lost(None)
    return lacks


