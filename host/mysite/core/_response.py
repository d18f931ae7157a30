"""The plain-text response every terminal reply starts from."""
from django.http import HttpResponse


def head_response():
    """A new text/plain response that no proxy or terminal caches.

    The caller sets Content-Length itself, writes the reply and returns it."""
    response = HttpResponse(content_type="text/plain")
    response["Pragma"] = "no-cache"
    response["Cache-Control"] = "no-store"
    return response
