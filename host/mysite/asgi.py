"""ASGI entry point of the mysite project, the one scripts/serve runs (uvicorn workers).

Django's ASGI handler reads the whole request body before any view runs, so a slow client
holds an idle connection, never the thread that answers other terminals' polls, and a
client that goes away before its body is complete never reaches a view: nothing of a cut
upload is stored. This wrapper adds the one limit that reading leaves open: a client whose
body stalls for QUILLO_BODY_IDLE_TIMEOUT seconds (30 by default) gets "408" and the
connection is closed, so stalled uploads do not pile up for ever."""
import asyncio
import os
import sys

import django
from django.core.handlers.asgi import ASGIHandler

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "mysite.settings")


class OneThreadASGIHandler(ASGIHandler):
    """Django's ASGI handler, with the synchronous work of every request (middleware, views,
    database and cache calls) on the worker process's one thread for synchronous code, as a
    sync worker runs it. Django's own handler gives each request a fresh thread, so the
    thread-bound database and cache connections would be opened anew for every request;
    here they live across requests (CONN_MAX_AGE). Bodies are still read whole before the
    view runs, on the event loop."""

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            raise ValueError("Django can only handle ASGI/HTTP connections, not %s." % scope["type"])
        await self.handle(scope, receive, send)


def get_asgi_application():
    django.setup(set_prefix=False)
    return OneThreadASGIHandler()


# Every request hands its synchronous work from the event loop's thread to the thread for
# synchronous code and back; with the interpreter's default switch interval (5 ms) each
# hand-over can wait that long for the lock, which made a bare view 16 times slower than
# under a sync worker. A short interval lets the waiting thread take over at once.
sys.setswitchinterval(0.0002)


class BodyIdleTimeout:
    """Ends an HTTP request whose body does not move for ``seconds``."""

    def __init__(self, app, seconds):
        self.app = app
        self.seconds = seconds

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        state = {"body_done": False, "timed_out": False}

        async def timed_receive():
            if state["body_done"]:
                return await receive()
            try:
                message = await asyncio.wait_for(receive(), self.seconds)
            except asyncio.TimeoutError:
                state["timed_out"] = True
                return {"type": "http.disconnect"}
            if message["type"] != "http.request" or not message.get("more_body", False):
                state["body_done"] = True
            return message

        await self.app(scope, timed_receive, send)
        if state["timed_out"]:
            await send({"type": "http.response.start", "status": 408,
                        "headers": [(b"content-type", b"text/plain"), (b"connection", b"close")]})
            await send({"type": "http.response.body", "body": b""})


def _idle_seconds():
    try:
        return max(1.0, float(os.environ.get("QUILLO_BODY_IDLE_TIMEOUT", "30")))
    except ValueError:
        return 30.0


application = BodyIdleTimeout(get_asgi_application(), _idle_seconds())
