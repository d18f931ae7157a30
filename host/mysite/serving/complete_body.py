"""Requests whose body is shorter than their Content-Length never reach a view.

A client that sends the head and part of the body and then closes its side leaves a WSGI
server with a short body that reads as if complete: the cut last line of an attendance
upload would be stored as a punch that never happened. The served entry point (mysite.asgi)
refuses such requests before Django sees them; this middleware is the same rule for any
server that hands a short body on."""
import logging

from django.core.exceptions import RequestDataTooBig
from django.http import HttpResponse
from django.http.request import RawPostDataException

# The name its log lines have carried since it was a module of the project itself.
logger = logging.getLogger("mysite.serving.complete_body")


class CompleteBodyMiddleware:
    def __init__(self, get_response):
        self.get_response = get_response

    def __call__(self, request):
        return self._refusal(request) or self.get_response(request)

    @staticmethod
    def _refusal(request):
        """The refusal of a request whose body is shorter than announced, else None."""
        declared = request.META.get("CONTENT_LENGTH")
        # Form uploads are streamed by Django's multipart parser and not read whole here.
        if declared and not request.content_type.startswith("multipart/"):
            try:
                expected = int(declared)
                received = len(request.body)
            except (ValueError, RawPostDataException, RequestDataTooBig):
                # Left to the view, which answers these as it always has.
                expected = received = 0
            if received < expected:
                logger.warning("%s %s: body of %d bytes, %d announced; refused",
                               request.method, request.path, received, expected)
                response = HttpResponse("ERROR", content_type="text/plain", status=400)
                response["Connection"] = "close"
                return response
        return None
