"""The admin login, checking one password at a time in each worker process, in turns.

A password check is slow on purpose (the hasher's rounds, about a third of a second of CPU),
and it holds one of the worker's request threads for as long. Guesses sent from many
addresses at once would take every thread and the CPU, and the terminals' polls and uploads
would wait behind them. So each worker process checks at most PASSWORD_CHECKS_AT_ONCE login
forms at a time, and the others wait for their turn (mysite.serving.turn_queue):

- On the served server the wait is on the worker's event loop, before the form is handed to
  a thread (``served_turn``, mysite.serving.buffered_wsgi): a waiting login holds no
  thread. Under another WSGI server the view itself waits, on its own thread.
- The turns go round the client addresses that wait, one each: a login sent while another
  of its address waits or is checked in this worker is answered at once. So one guesser with
  many connections holds one place, and an operator at another address waits for the
  logins checked or waiting before it, not for everything the guessers send.
- A browser that logged in before goes ahead of every address: a good login gives it a
  cookie (BROWSER_COOKIE), signed with the server's key, naming the user and holding a mark
  of the user's password (a keyed digest of its hash), and expiring after BROWSER_DAYS. A
  form whose user is the cookie's waits in a lane of its own, ahead of the addresses, while
  the mark is that of the user's password now: one place for each user, which all the
  browsers of that user share, whatever their addresses. The form's user is the one Django
  checks, the last of its ``username`` fields: a cookie gives nothing to a form for another
  user, and a password change ends the cookies given before it. The password is read on a
  request thread, and only for a form that brings a signed cookie for its user. The cookie
  skips nothing else: its password is checked as any other.
- A login that waits LOGIN_WAIT_SECONDS without its turn, or that finds its address's place
  taken, is answered "429" with a short page that says to try again, without its password
  being checked (and so without a failed-login line: nothing failed).

Such answers can come by the hundred a second while many guess at once, so they are not
logged one by one (that many lines would make the journal drop lines, the failed-login ones
among them): each worker writes one line for an address at its first such answer, then at
most one a minute while they go on, with how many there were; a ban tool reads the address
from it as from a failed login (README, "A front proxy"). The limit per client address
before the server is reached belongs to the front proxy.
"""
import collections
import logging
import os
import threading
import time

from django.contrib import admin
from django.contrib.auth import get_user_model
from django.core import signing
from django.http import HttpResponse, QueryDict
from django.http.cookie import parse_cookie
from django.utils.crypto import constant_time_compare, salted_hmac
from django.utils.html import format_html
from django.utils.http import parse_header_parameters
from django.views.decorators.cache import never_cache
from django.views.decorators.debug import sensitive_post_parameters

from mysite.serving.forwarded_client import client_address
from mysite.serving.turn_queue import TurnQueue
from mysite.serving.unreadable_forms import FORM_TYPE, refused_charset

LOGIN_PATH = "/admin/login/"

# Login forms a worker process checks at the same moment.
PASSWORD_CHECKS_AT_ONCE = 1
password_checks = TurnQueue(PASSWORD_CHECKS_AT_ONCE)
# The longest a login form waits for its turn.
LOGIN_WAIT_SECONDS = 5.0
# Where a request's turn is left for the view: TURN_CHECK when it has one, TURN_REFUSED when
# it waited in vain or its address's place was taken.
TURN = "mysite.login_turn"
TURN_CHECK, TURN_REFUSED = "check", "refused"

BROWSER_COOKIE = "login_browser"
BROWSER_DAYS = 30
BROWSER_SALT = "mysite.login_checks.browser"
# The longest form read for its user name before its turn, on the event loop, and the most
# fields it may have.
FORM_BYTES = 4096
FORM_FIELDS = 16

logger = logging.getLogger("mysite.login")
REFUSAL_NOTE_SECONDS = 60
# Addresses remembered for their notes; refusals of addresses past them are counted together.
NOTED_ADDRESSES = 4096
_refusals = collections.OrderedDict()   # address -> [last noted, refusals since]
_unnoted = {"count": 0, "noted": float("-inf")}
_refusals_lock = threading.Lock()

BUSY_PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>429 Too Many Requests</title></head>
<body><h1>Login not checked: other logins are being checked</h1>
<p>The server checks only a few logins at a time. Go <a href="{}">back to the login page</a> and try again in a few
seconds.</p></body></html>
"""


def place_key(meta, username):
    """(key, first) of the place of a login form for ``username``, on a request thread (it may
    read the user's password): the user's when the form brings a good cookie for that user,
    else the client's address."""
    mark = browser_mark(meta, username)
    return address_place(meta) if mark is None else user_place(meta, username, mark)


def address_place(meta):
    return ("address", client_address(meta)), False


def user_place(meta, username, mark):
    """The place of a login form for ``username`` whose cookie holds ``mark``: the user's own,
    ahead of the addresses, while ``mark`` is that of the user's password; else its address's."""
    users = get_user_model()._default_manager
    password = users.filter(**{users.model.USERNAME_FIELD: username}).values_list("password", flat=True).first()
    if password is not None and constant_time_compare(mark, password_mark(password)):
        return ("user", username), True
    return address_place(meta)


def password_mark(password):
    """What a login cookie holds of its user's password (its hash, as stored): a digest keyed
    with the server's key, which changes with the password and tells nothing of it."""
    return salted_hmac(BROWSER_SALT, password, algorithm="sha256").hexdigest()


def form_username(meta, body):
    """The user name Django reads from a login form's body (the last of its ``username``
    fields), read only from a short form in the browser's plain encoding (else None: such a
    form waits as its address)."""
    content_type, _ = parse_header_parameters(meta.get("CONTENT_TYPE", ""))
    if len(body) > FORM_BYTES or content_type != FORM_TYPE or body.count(b"&") >= FORM_FIELDS:
        return None
    return QueryDict(body, encoding="utf-8").get("username")


def browser_mark(meta, username):
    """The password mark of the login cookie the request brings, when that cookie is the
    server's, has not expired and names ``username``; else None."""
    value = parse_cookie(meta.get("HTTP_COOKIE", "")).get(BROWSER_COOKIE)
    if not value or username is None:
        return None
    try:
        data = signing.loads(value, salt=BROWSER_SALT, max_age=BROWSER_DAYS * 86400)
    except signing.BadSignature:
        return None
    if not isinstance(data, dict) or data.get("u") != username or not isinstance(data.get("p"), str):
        return None
    return data["p"]


def remember_browser(response, request):
    """Gives the browser of a good login its cookie."""
    user = request.user
    value = signing.dumps({"u": user.get_username(), "p": password_mark(user.password)}, salt=BROWSER_SALT)
    response.set_cookie(BROWSER_COOKIE, value, max_age=BROWSER_DAYS * 86400, path=LOGIN_PATH, httponly=True,
                        samesite="Lax")


def served_turn(environ, body, run):
    """For the serving layer: None for a request that is no login form, or a form the server
    refuses unread (mysite.serving.unreadable_forms), else the wait for its turn, which leaves
    the turn in environ[TURN] and returns what gives it back (or None). ``run(fn, *args)``
    awaits fn(*args) on one of the worker's request threads."""
    if environ.get("REQUEST_METHOD") != "POST" or environ.get("PATH_INFO") != LOGIN_PATH:
        return None
    if refused_charset(environ) is not None:
        return None
    return _wait_served(environ, body, run)


async def _wait_served(environ, body, run):
    username = form_username(environ, body)
    mark = browser_mark(environ, username)
    # Only a form that brings a signed cookie for its user hands over to a thread (a query
    # is refused on the event loop): the forms of guessers without one cost none.
    key, first = address_place(environ) if mark is None else await run(user_place, environ, username, mark)
    place = password_checks.ask(key, first)
    if place is None or not await password_checks.wait(place, LOGIN_WAIT_SECONDS):
        environ[TURN] = TURN_REFUSED
        return None
    environ[TURN] = TURN_CHECK
    return lambda: password_checks.give_back(place)


@sensitive_post_parameters()
@never_cache
def admin_login(request, extra_context=None):
    """The admin site's login view, in place of its own URL: a POST is checked in its turn
    (taken by the serving layer, or here), or is answered "429"."""
    if request.method != "POST":
        return admin.site.login(request, extra_context)
    place = None
    turn = request.environ.get(TURN)
    if turn is None:
        place = password_checks.ask(*place_key(request.META, request.POST.get("username")))
        if place is not None and password_checks.wait_blocking(place, LOGIN_WAIT_SECONDS):
            turn = TURN_CHECK
        else:
            place = None
    if turn != TURN_CHECK:
        _note_refused(client_address(request.META))
        return HttpResponse(format_html(BUSY_PAGE, request.get_full_path()), status=429,
                            content_type="text/html; charset=utf-8")
    try:
        response = admin.site.login(request, extra_context)
    finally:
        if place is not None:
            password_checks.give_back(place)
    if response.status_code == 302 and request.user.is_authenticated:
        remember_browser(response, request)
    return response


def _note_refused(address):
    now = time.monotonic()
    lines = []
    with _refusals_lock:
        seen = _refusals.get(address)
        if seen is not None and now - seen[0] < REFUSAL_NOTE_SECONDS:
            seen[1] += 1
            return
        count = (seen[1] if seen else 0) + 1
        _refusals.pop(address, None)
        # Kept in the order of their last notes: the addresses not noted for a minute are
        # forgotten, each with a line for what came since its note.
        while _refusals:
            oldest, (noted, since) = next(iter(_refusals.items()))
            if now - noted < REFUSAL_NOTE_SECONDS:
                break
            del _refusals[oldest]
            if since:
                lines.append((oldest, since))
        if len(_refusals) < NOTED_ADDRESSES:
            _refusals[address] = [now, 0]
            lines.append((address, count))
        else:
            _unnoted["count"] += count
            if now - _unnoted["noted"] >= REFUSAL_NOTE_SECONDS:
                lines.append((None, _unnoted["count"]))
                _unnoted.update(count=0, noted=now)
    for address, count in lines:
        if address is None:
            logger.warning("worker %d: logins from addresses past the %d noted answered 429 without a check, since "
                           "the last note: %d", os.getpid(), NOTED_ADDRESSES, count)
        else:
            logger.warning("worker %d: logins from %s answered 429 without a check, since the last note of that "
                           "address: %d", os.getpid(), address, count)
