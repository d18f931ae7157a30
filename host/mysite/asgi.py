"""ASGI entry point of the mysite project, the one scripts/serve runs (uvicorn workers).

Django's ASGI handler reads the whole request body before any view runs, so a slow client
holds an idle connection, never the thread that answers other terminals' polls, and a
client that goes away before its body is complete never reaches a view: nothing of a cut
upload is stored. This wrapper adds the one limit that reading leaves open: a client whose
body stalls for QUILLO_BODY_IDLE_TIMEOUT seconds (30 by default) gets "408" and the
connection is closed, so stalled uploads do not pile up for ever."""
import asyncio
import os

from django.core.asgi import get_asgi_application

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "mysite.settings")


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
