"""The admin login, checking one password at a time in each worker process.

A password check is slow on purpose (the hasher's rounds, about a third of a second of CPU),
and it holds one of the worker's request threads for as long. Guesses sent from many
addresses at once would take every thread and the CPU, and the terminals' polls and uploads
would wait behind them. So each worker process checks at most PASSWORD_CHECKS_AT_ONCE login
forms at a time; a login form sent while that many are being checked is answered at once,
"429" with a short page that says to try again, without its password being checked (and so
without a failed-login line: nothing failed). An operator who logs in while nobody guesses
is checked as before.

Such answers come by the hundred a second while many guess at once, so they are not logged one
by one as Django logs each refused request (that many lines would also make the journal drop
lines, the failed-login ones among them): each worker writes one line a minute at most that
counts them. The limit per client address, and one over all addresses before the
server is reached, belong to the front proxy (README, "A front proxy").
"""
import logging
import os
import threading
import time

from django.contrib import admin
from django.http import HttpResponse
from django.utils.html import format_html
from django.views.decorators.cache import never_cache
from django.views.decorators.debug import sensitive_post_parameters

# Login forms a worker process checks at the same moment.
PASSWORD_CHECKS_AT_ONCE = 1
password_checks = threading.BoundedSemaphore(PASSWORD_CHECKS_AT_ONCE)

logger = logging.getLogger("mysite.login")
BUSY_NOTE_SECONDS = 60
_busy = {"count": 0, "noted": float("-inf")}
_busy_lock = threading.Lock()

BUSY_PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>429 Too Many Requests</title></head>
<body><h1>Login not checked: other logins are being checked</h1>
<p>The server checks only a few logins at a time. Go <a href="{}">back to the login page</a> and try again in a few
seconds.</p></body></html>
"""


@sensitive_post_parameters()
@never_cache
def admin_login(request, extra_context=None):
    """The admin site's login view, in place of its own URL: a POST takes one of the worker's
    password checks for as long as the view runs, or is answered "429" at once."""
    if request.method != "POST":
        return admin.site.login(request, extra_context)
    if not password_checks.acquire(blocking=False):
        _note_busy()
        return HttpResponse(format_html(BUSY_PAGE, request.get_full_path()), status=429,
                            content_type="text/html; charset=utf-8")
    try:
        return admin.site.login(request, extra_context)
    finally:
        password_checks.release()


def _note_busy():
    with _busy_lock:
        _busy["count"] += 1
        now = time.monotonic()
        if now - _busy["noted"] < BUSY_NOTE_SECONDS:
            return
        count = _busy["count"]
        _busy.update(count=0, noted=now)
    logger.warning("worker %d: logins answered 429 without a check while others were being checked, since the "
                   "last note: %d", os.getpid(), count)

