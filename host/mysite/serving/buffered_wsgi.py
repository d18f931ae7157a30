"""The application the served worker processes run (scripts/run-server, mysite.serving.worker;
mysite.asgi offers it).

Each request is taken in three steps:

1. On the event loop, the whole body is read before anything else runs. A slow or stalled
   client holds an idle connection, never a thread that answers polls; a client that goes
   away before its body is complete reaches no view, so nothing of a cut upload is stored.
   A body that does not move for QUILLO_BODY_IDLE_TIMEOUT seconds (30) is answered "408",
   and a body larger than the configured cap (DATA_UPLOAD_MAX_MEMORY_SIZE), announced or
   received so far, is answered "413" before more of it is read; both close the connection
   (as every refusal here does, after a short lingering that lets a client still sending
   its body read the reply: mysite.serving.connection_guard).
   A body must also come at QUILLO_BODY_MIN_RATE bytes per second (500) once its first
   QUILLO_BODY_RATE_GRACE seconds (20) have passed, averaged over the last
   QUILLO_BODY_RATE_WINDOW seconds (60, at least 1), a sliding window: at every moment
   the bytes of the last 60 s must be at least 500 for each of those seconds past the
   grace, else "408" and close. A steady link a little above the rate passes a pause of
   some seconds (up to the idle limit, when fast enough), and what a fast start brought
   leaves the window after 60 s, so it does not carry a trickle on.
   The bodies a worker reads hold at most QUILLO_BODY_MEMORY bytes (64 MiB, never less
   than the cap): a body of announced length reserves it before its first byte is read,
   and while it does not fit the request waits, unread, behind those that came first; after
   QUILLO_BODY_IDLE_TIMEOUT seconds without room it is answered "503" with Retry-After. A
   body of unannounced length takes room as it comes and is answered "503" at once when a
   piece does not fit. The room is given back when the request's handling has ended.
   A Content-Type that Django cannot read (mysite.serving.unreadable_forms) is answered
   "400" before the body is read.
   Requests without a body never wait. Outside this room: what uvicorn reads of a waiting
   body before it stops reading (its buffer limit and one read), and, for a moment, the
   copy of the one body being joined once complete.
   Nothing of the database is served while the worker does not hold its database's lock
   (mysite.upkeep.database_lock): asked of each request without a round trip, and taken
   again on a request thread where the database ended the lock's session; while it cannot
   be (a restore holds it), terminals are answered "ERROR", as their views answer a failure,
   and anything else "503".
2. A request that must wait for its turn (an admin login form, while another password is
   being checked: mysite.login_checks) waits for it here, on the event loop, holding no
   thread; what the wait needs of the database (the password of the user a login cookie
   names) is read first in a hand-over of its own to one of the threads below.
3. Django's WSGI handler then runs the request in one hand-over to one of the worker's
   threads for synchronous code (QUILLO_THREADS, 4), with the buffered body as its input,
   exactly as under a synchronous WSGI server. Each thread keeps its database and cache
   connections across requests. The reply comes back in the same hand-over; a longer one
   (a file, a streamed reply) is sent in pieces, each read in a hand-over of its own, at
   the pace the client takes them.

Only the WSGI contract is relied on (Django's WSGIHandler, wsgi.file_wrapper).
"""
import asyncio
import collections
import io
import logging
import math
import os
import queue
import sys
import threading
from urllib.parse import unquote_to_bytes
from wsgiref.util import FileWrapper

from mysite.serving import connection_guard
from mysite.serving.body_budget import BodyBudget, BodyPace
from mysite.serving.numbers import env_number
from mysite.serving.unreadable_forms import unreadable_content_type

# The name its log lines have carried since it was the project's entry module.
logger = logging.getLogger("mysite.asgi")

# A reply is sent whole when it is at most this long; past it, it is sent in pieces of
# this size (files are read in such blocks whatever block size they ask for).
PIECE = 256 * 1024
CLOSE = (b"connection", b"close")
# The reply while the database's lock is not held: the terminal views' failure reply.
UNSERVED = [(b"content-type", b"text/plain"), (b"pragma", b"no-cache"), (b"cache-control", b"no-store"),
            (b"content-length", b"5")]
# Seconds after which a running request lets the next one start on another thread.
LONG_REQUEST = 0.05


def file_wrapper(filelike, block_size=8192):
    return FileWrapper(filelike, max(block_size, PIECE))


class RequestThreads:
    """The worker's threads for synchronous code, and when requests run on them.

    One request runs at a time, as on a synchronous worker: requests of one process that
    run together only take turns for the interpreter lock, and each costs more for it. A
    request that has run for LONG_REQUEST seconds (a large upload being stored, a wait for
    a database lock) gives up its turn: the next one starts on another thread, up to
    ``count`` requests at once. A long request thus holds those behind it for LONG_REQUEST
    at most while the worker has a thread free.

    Each thread keeps its own database and cache connections. The thread that finished
    last takes the next request, so most requests find that thread's connections and
    caches warm; the others serve only while it is busy.

    Used from the event loop only; the threads hand results back through it."""

    def __init__(self, count, long_seconds):
        self.count = count
        self.long_seconds = long_seconds
        self.idle = []    # inboxes of the idle threads, the last to finish last
        self.queued = {}  # calls handed to each thread's inbox and not yet settled
        self.local = threading.local()
        self.running = 0  # calls on a thread
        self.short = 0    # those of them that started less than long_seconds ago
        self.waiting = collections.deque()

    def crowded(self):
        """Whether calls wait while every thread is taken."""
        return self.running >= self.count and bool(self.waiting)

    def _free(self):
        return self.short == 0 and self.running < self.count

    def _start(self):
        self.running += 1
        self.short += 1

    def _next(self):
        while self.waiting and self._free():
            turn = self.waiting.popleft()
            if not turn.done():
                self._start()
                turn.set_result(None)

    def current(self):
        """On one of the threads: its inbox, for run(on=...)."""
        return self.local.inbox

    async def run(self, fn, *args, on=None):
        """fn(*args) on one of the threads (the one whose inbox is ``on``, when given),
        in its turn."""
        loop = asyncio.get_running_loop()
        if self.waiting or not self._free():
            turn = loop.create_future()
            self.waiting.append(turn)
            try:
                await turn
            except asyncio.CancelledError:
                if turn.done() and not turn.cancelled():
                    self._end(False)
                elif turn in self.waiting:
                    self.waiting.remove(turn)
                raise
        else:
            self._start()
        went_long = []

        def give_up_turn():
            went_long.append(True)
            self.short -= 1
            self._next()

        timer = loop.call_later(self.long_seconds, give_up_turn)
        try:
            return await self._call(loop, fn, args, on)
        finally:
            timer.cancel()
            self._end(bool(went_long))

    def _end(self, went_long):
        self.running -= 1
        if not went_long:
            self.short -= 1
        self._next()

    def _call(self, loop, fn, args, inbox):
        if inbox is not None:
            if inbox in self.idle:
                self.idle.remove(inbox)
        elif self.idle:
            inbox = self.idle.pop()
        else:
            inbox = queue.SimpleQueue()
            threading.Thread(target=self._serve, args=(inbox,), name="request-%d" % (len(self.queued) + 1),
                             daemon=True).start()
        self.queued[inbox] = self.queued.get(inbox, 0) + 1
        done = loop.create_future()
        inbox.put((fn, args, loop, done))
        return done

    def _serve(self, inbox):
        self.local.inbox = inbox
        while True:
            fn, args, loop, done = inbox.get()
            try:
                outcome = (fn(*args), None)
            except BaseException as exc:  # handed to the waiting request
                outcome = (None, exc)
            loop.call_soon_threadsafe(self._settle, inbox, done, outcome)

    def _settle(self, inbox, done, outcome):
        self.queued[inbox] -= 1
        if not self.queued[inbox]:
            self.idle.append(inbox)
        if not done.done():
            result, exc = outcome
            if exc is None:
                done.set_result(result)
            else:
                done.set_exception(exc)


class Refusal(Exception):
    """A request answered by the entry point itself, without reaching Django."""

    def __init__(self, status, reason, headers=()):
        super().__init__(reason)
        self.status = status
        self.headers = list(headers)


class BufferedWSGI:
    """ASGI application that reads each body whole and runs a WSGI application on it."""

    def __init__(self, wsgi, threads, body_cap, idle_seconds, body_memory, min_rate, rate_grace, rate_window,
                 turns=None):
        self.wsgi = wsgi
        # turns(environ, body, run): None for a request that runs at once, else the wait for
        # its turn (on the event loop, holding no thread), which returns what gives the turn
        # back once the request has run, or None (mysite.login_checks.served_turn). What
        # the wait needs of the database it reads through run(fn, *args), on one of the
        # request threads.
        self.turns = turns
        self.threads = RequestThreads(threads, LONG_REQUEST)
        self.body_cap = body_cap
        self.idle_seconds = idle_seconds
        # One body of the largest size always fits.
        self.budget = BodyBudget(max(body_memory, body_cap or 0))
        self.min_rate = min_rate
        self.rate_grace = rate_grace
        self.rate_window = rate_window
        # Asked of a request refused for want of room: come back once the wait has passed.
        self.retry_after = (b"retry-after", b"%d" % max(1, math.ceil(idle_seconds)))
        # The environ keys of the header names seen most ("user-agent" -> "HTTP_USER_AGENT").
        self.header_keys = {b"content-type": "CONTENT_TYPE", b"content-length": "CONTENT_LENGTH"}
        self.held, self.terminal_paths = None, frozenset()

    def serve_while(self, held, terminal_paths):
        """Serves requests only while ``held`` (mysite.upkeep.database_lock.Held) holds the
        database's lock; meanwhile the paths of ``terminal_paths`` (with or without a slash
        at their end) are answered "ERROR", and any other "503"."""
        self.held, self.terminal_paths = held, frozenset(terminal_paths)

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return
        guard = connection_guard.request_started(scope)
        try:
            await self.serve(scope, receive, send, guard)
        finally:
            connection_guard.request_ended(guard)

    async def serve(self, scope, receive, send, guard):
        held = [0]   # bytes of the body budget this request holds; given back when it ends
        try:
            await self.answer(scope, receive, send, held, guard)
        finally:
            if held[0]:
                self.budget.release(held[0])

    async def answer(self, scope, receive, send, held, guard):
        try:
            environ = self.environ(scope)
            unreadable = unreadable_content_type(environ)
            if unreadable is not None:
                raise Refusal(400, unreadable)
            body = await self.read_body(environ, receive, held)
        except Refusal as refusal:
            logger.warning("%s %r from %s: %s; answered %d", scope["method"], scope["path"],
                           (scope.get("client") or ("?",))[0], refusal, refusal.status)
            connection_guard.request_refused(guard)
            await send({"type": "http.response.start", "status": refusal.status,
                        "headers": [(b"content-type", b"text/plain"), (b"content-length", b"0"), CLOSE,
                                    *refusal.headers]})
            await send({"type": "http.response.body", "body": b""})
            return
        if body is None:
            return  # the client went away before its body was complete
        if body:
            environ["CONTENT_LENGTH"] = str(len(body))
            environ["wsgi.input"] = io.BytesIO(body)

        if self.held is not None and not self.held.serves() and not await self.threads.run(self.held.take_again):
            status = 200 if environ["PATH_INFO"].removesuffix("/") in self.terminal_paths else 503
            await send({"type": "http.response.start", "status": status, "headers": UNSERVED})
            await send({"type": "http.response.body", "body": b"ERROR"})
            return
        waiting = self.turns(environ, body, self.threads.run) if self.turns is not None else None
        give_back = await waiting if waiting is not None else None
        try:
            status, headers, pieces, rest = await self.threads.run(self.run_wsgi, environ)
        finally:
            if give_back is not None:
                give_back()
        if self.threads.crowded():
            # Every thread here is taken and requests wait for one: the client's next
            # request comes on a new connection, which a less busy worker may take.
            headers.append(CLOSE)
        if rest is None:
            await send({"type": "http.response.start", "status": status, "headers": headers})
            await send({"type": "http.response.body", "body": b"".join(pieces)})
            return
        await self.stream(receive, send, status, headers, pieces, rest)

    def environ(self, scope):
        """The WSGI environ of the request, without its body."""
        path = unquote_to_bytes(scope.get("raw_path") or scope["path"].encode()).decode("latin-1")
        script = scope.get("root_path", "")
        if script and path.startswith(script):
            path = path[len(script):]
        server = scope.get("server") or ("localhost", 80)
        client = scope.get("client")
        environ = {
            "REQUEST_METHOD": scope["method"],
            "SCRIPT_NAME": script,
            "PATH_INFO": path,
            "QUERY_STRING": scope["query_string"].decode("latin-1"),
            "SERVER_NAME": server[0],
            "SERVER_PORT": str(server[1]),
            "SERVER_PROTOCOL": "HTTP/" + scope["http_version"],
            "wsgi.version": (1, 0),
            "wsgi.url_scheme": scope.get("scheme", "http"),
            "wsgi.input": io.BytesIO(),
            "wsgi.errors": sys.stderr,
            "wsgi.multithread": True,
            "wsgi.multiprocess": True,
            "wsgi.run_once": False,
            "wsgi.file_wrapper": file_wrapper,
        }
        if client:
            environ["REMOTE_ADDR"], environ["REMOTE_PORT"] = client[0], str(client[1])
        keys = self.header_keys
        for name, value in scope["headers"]:
            key = keys.get(name, "")
            if key == "":
                key = environ_key(name)
                if len(keys) < 512:
                    keys[name] = key
            if key is None:
                continue
            value = value.decode("latin-1")
            if key in environ and key.startswith("HTTP_"):
                value = environ[key] + ("; " if key == "HTTP_COOKIE" else ",") + value
            environ[key] = value
        return environ

    async def read_body(self, environ, receive, held):
        """The whole body (b"" for none), or None when the client went away first. The
        bytes of the body budget it takes are added to held[0]."""
        declared = environ.get("CONTENT_LENGTH")
        if declared is None and "HTTP_TRANSFER_ENCODING" not in environ:
            return b""
        if declared is not None:
            try:
                length = int(declared)
            except ValueError:
                raise Refusal(400, "Content-Length %r" % declared) from None
            if self.body_cap is not None and length > self.body_cap:
                raise Refusal(413, "body of %d bytes announced, more than %d" % (length, self.body_cap))
            if length == 0:
                return b""
            if length > self.budget.limit:
                # Only without a cap: the body would never fit.
                raise Refusal(413, "body of %d bytes announced, more than the %d a worker holds"
                              % (length, self.budget.limit))
            # Nothing of the body is read until it has room: the client waits, its upload
            # unread, rather than being refused and sending it all again.
            if not await self.budget.reserve(length, self.idle_seconds):
                raise Refusal(503, "no room for a body of %d bytes in %g s" % (length, self.idle_seconds),
                              [self.retry_after])
            held[0] = length
        loop = asyncio.get_running_loop()
        started = moved = loop.time()
        pace = BodyPace(started, self.rate_grace, self.min_rate, self.rate_window)
        # The first moment the body may fall below the minimum rate; what comes meanwhile
        # only moves it later, so it is asked again only once reached.
        short_due = pace.short_at(started)
        pieces, size = [], 0
        while True:
            # Idle for the time limit, or slower than the minimum rate over its window.
            idle_due = moved + self.idle_seconds
            try:
                async with asyncio.timeout_at(min(idle_due, short_due)):
                    message = await receive()
            except TimeoutError:
                if idle_due <= short_due:
                    raise Refusal(408, "body idle for %g s after %d bytes" % (self.idle_seconds, size)) from None
                now = max(loop.time(), short_due)
                short_due = pace.short_at(now)
                if short_due <= now:
                    raise Refusal(408, "body of %d bytes in %.1f s, %d in the last %g s, slower than %g bytes/s"
                                  % (size, now - started, pace.brought(now), pace.window, self.min_rate)) from None
                continue
            moved = loop.time()
            if message["type"] != "http.request":
                return None
            piece = message.get("body", b"")
            if piece:
                size += len(piece)
                pace.add(moved, len(piece))
                if self.body_cap is not None and size > self.body_cap:
                    raise Refusal(413, "body past %d bytes" % self.body_cap)
                if declared is None:
                    # A body of unknown length takes room as it comes; a half-read body does
                    # not wait for room while it holds some, or such bodies could hold each
                    # other for ever.
                    if not self.budget.take(len(piece)):
                        raise Refusal(503, "no room for %d more bytes of body after %d"
                                      % (len(piece), size - len(piece)), [self.retry_after])
                    held[0] += len(piece)
                pieces.append(piece)
            if not message.get("more_body", False):
                return pieces[0] if len(pieces) == 1 else b"".join(pieces)

    def run_wsgi(self, environ):
        """Runs on a request thread: the WSGI application, and as much of its reply as
        fits in one piece. Returns (status, headers, pieces, rest), where rest is the
        reply's iterator when more is to come, else None (the reply then closed)."""
        started = []

        def start_response(status, headers, exc_info=None):
            # Nothing is sent before run_wsgi returns, so a second call (an error reply,
            # with exc_info) simply takes the place of the first.
            started[:] = [status, headers]
            return pieces.append

        pieces = []
        result = self.wsgi(environ, start_response)
        try:
            size = sum(map(len, pieces))
            iterator = iter(result)
            for piece in iterator:
                if piece:
                    pieces.append(piece)
                    size += len(piece)
                    if size >= PIECE:
                        break
            else:
                iterator = None
            status, headers = started
            # A value's spaces at either end are not part of it, and h11 refuses a header
            # that has them: Django's WSGI handler gives each Set-Cookie value a leading one
            # (the cookie's output with an empty header name).
            headers = [(name.lower().encode("latin-1"), value.strip(" \t").encode("latin-1"))
                       for name, value in headers]
        except BaseException:
            close(result)
            raise
        if iterator is None:
            close(result)
            return int(status[:3]), headers, pieces, None
        # A file is read on any thread; another reply, on the thread that made it, as its
        # iterator may hold that thread's database cursor.
        home = None if isinstance(result, FileWrapper) else self.threads.current()
        return int(status[:3]), headers, pieces, (iterator, result, home)

    async def stream(self, receive, send, status, headers, pieces, rest):
        """Sends a reply in pieces, reading each next one on a request thread; stops
        reading when the client goes away. The reply is closed on a request thread."""
        iterator, result, home = rest
        gone = asyncio.ensure_future(disconnected(receive))
        try:
            await send({"type": "http.response.start", "status": status, "headers": headers})
            for piece in pieces:
                await send({"type": "http.response.body", "body": piece, "more_body": True})
            while not gone.done():
                piece = await self.threads.run(next_piece, iterator, on=home)
                if piece is None:
                    break
                await send({"type": "http.response.body", "body": piece, "more_body": True})
            if not gone.done():
                await send({"type": "http.response.body", "body": b""})
        finally:
            gone.cancel()
            await self.threads.run(close, result, on=home)


async def disconnected(receive):
    """Returns when the client has gone away (the request's body is read by then)."""
    while (await receive())["type"] != "http.disconnect":
        pass


def environ_key(name):
    """The environ key of a header name. A name with "_" would read as the "-" spelling of
    another header (say a forwarding header), so such headers are left out (None), as WSGI
    servers do."""
    text = name.decode("latin-1")
    return None if "_" in text else "HTTP_" + text.upper().replace("-", "_")


def next_piece(iterator):
    """The next piece of a reply of at least PIECE bytes where it comes in smaller ones,
    or None at its end."""
    pieces, size = [], 0
    for piece in iterator:
        pieces.append(piece)
        size += len(piece)
        if size >= PIECE:
            break
    return b"".join(pieces) if pieces else None


def close(result):
    if hasattr(result, "close"):
        result.close()


def buffered_application(turns=None):
    """Django's WSGI handler behind a BufferedWSGI of the serving numbers; ``turns`` names
    the function of requests' turns (BufferedWSGI), imported once Django is set up."""
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "mysite.settings")
    from django.conf import settings
    from django.core.wsgi import get_wsgi_application
    from django.utils.module_loading import import_string

    wsgi = get_wsgi_application()
    return BufferedWSGI(
        wsgi,
        threads=env_number("QUILLO_THREADS", 4),
        body_cap=settings.DATA_UPLOAD_MAX_MEMORY_SIZE,
        idle_seconds=env_number("QUILLO_BODY_IDLE_TIMEOUT", 30.0),
        body_memory=env_number("QUILLO_BODY_MEMORY", 64 * 2**20),
        min_rate=env_number("QUILLO_BODY_MIN_RATE", 500.0),
        rate_grace=env_number("QUILLO_BODY_RATE_GRACE", 20.0),
        rate_window=env_number("QUILLO_BODY_RATE_WINDOW", 60.0),
        turns=import_string(turns) if turns else None,
    )
