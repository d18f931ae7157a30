"""Request log lines without a traceback where the request, not the server, was at fault.

Django logs a request it refuses ("4xx") with the whole traceback of the refusal: 14 to 60
lines in the server log for a page that did what it should. On django.request: an operator
opening the add page of a read-only list (PermissionDenied), a multipart form it cannot read
(without a boundary, with an undecodable part), a session logged out in another tab while a
page was made (BadRequest). On a logger of each kind, "django.security.<the kind>", whatever
it takes for suspicious: a Host not in DJANGO_ALLOWED_HOSTS (on every path, the terminals' too),
a form of more than 1000 fields or 100 files or past the body limit, a filter or field the admin
does not allow. Such a line keeps its text, level and status; only the traceback goes, and a
line break the client put in its text is written as an escape, so that it stays one line. Every
other exception keeps its traceback.

A "429" (a login answered unchecked while others were being checked) is not logged one by
one: under guessing they come by the hundred a second, and mysite.login_checks counts them in
a line a minute for each address instead.
"""
import logging

from django.core.exceptions import BadRequest, PermissionDenied, SuspiciousOperation
from django.http import Http404
from django.http.multipartparser import MultiPartParserError

# What Django answers "4xx": the request, not the server, was at fault.
CLIENT_REFUSALS = (PermissionDenied, Http404, BadRequest, SuspiciousOperation, MultiPartParserError)


class DropRefusalTraceback(logging.Filter):
    """For the django.request logger and each django.security one (settings.LOGGING)."""

    def filter(self, record):
        exc_info = record.exc_info
        if exc_info and isinstance(exc_info[1], CLIENT_REFUSALS):
            record.exc_info = None
            record.exc_text = None
            text = record.getMessage()
            if text.splitlines() != [text]:
                # As Django writes the request's path in its own lines.
                record.msg, record.args = text.encode("unicode_escape").decode("ascii"), ()
        return True


class NotEachTooManyRequests(logging.Filter):
    """For the django.request logger (settings.LOGGING): drops its line of each "429"."""

    def filter(self, record):
        return getattr(record, "status_code", None) != 429
