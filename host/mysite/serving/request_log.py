"""Request log lines without a traceback where the request, not the server, was at fault.

Django logs a refused request (an operator opening the add page of a read-only list, a
view that raises PermissionDenied) with the whole traceback of the refusal: some forty
lines in the server log for a page that did what it should. Such a line keeps its text,
level and status; only the traceback goes. Every other exception keeps its traceback.

A "429" (a login answered unchecked while others were being checked) is not logged one by
one: under guessing they come by the hundred a second, and mysite.login_checks counts them in
a line a minute for each address instead.
"""
import logging

from django.core.exceptions import PermissionDenied
from django.http import Http404

CLIENT_REFUSALS = (PermissionDenied, Http404)


class DropRefusalTraceback(logging.Filter):
    """For the django.request logger (settings.LOGGING)."""

    def filter(self, record):
        exc_info = record.exc_info
        if exc_info and isinstance(exc_info[1], CLIENT_REFUSALS):
            record.exc_info = None
            record.exc_text = None
        return True


class NotEachTooManyRequests(logging.Filter):
    """For the django.request logger (settings.LOGGING): drops its line of each "429"."""

    def filter(self, record):
        return getattr(record, "status_code", None) != 429
