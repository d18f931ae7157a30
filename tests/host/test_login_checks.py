"""The admin login checks one password at a time in each worker process, in turns: a login
sent while another is being checked waits for its turn (here on its own thread, as under
another WSGI server than the served one), and is answered "429" unchecked when the wait runs
out or its address already holds a place; a good login gives the browser a cookie that
puts the forms for its user ahead of the addresses next time, until the password changes,
in one place for all the browsers of that user."""
import collections
import logging
import threading
import time
from unittest import mock

import pytest
from django.contrib.auth.backends import ModelBackend
from django.core import signing
from django.test import Client, override_settings

from mysite import login_checks
from mysite.serving.turn_queue import TurnQueue

PASSWORD = "one-at-a-time-5"
CLERK_PASSWORD = "another-account-7"
PASSWORDS = {"admin": PASSWORD, "clerk": CLERK_PASSWORD}
LOGIN = "/admin/login/?next=/admin/"
REFUSED = "worker %d: logins from %s answered 429 without a check, since the last note of that address: %d"


@pytest.fixture
def admin(django_user_model):
    return django_user_model.objects.create_superuser("admin", "admin@example.com", PASSWORD)


@pytest.fixture
def clerk(django_user_model):
    """Another account of the admin pages."""
    return django_user_model.objects.create_user("clerk", password=CLERK_PASSWORD, is_staff=True)


@pytest.fixture
def checks():
    """A spy on the password checks, the worker's turns and its refusal notes afresh."""
    with mock.patch.object(ModelBackend, "authenticate", autospec=True, side_effect=ModelBackend.authenticate) as spy, \
            mock.patch.object(login_checks, "password_checks", TurnQueue(1)), \
            mock.patch.object(login_checks, "_refusals", collections.OrderedDict()), \
            mock.patch.dict(login_checks._unnoted, count=0, noted=float("-inf")):
        yield spy


@pytest.fixture
def another_check(checks):
    """A password being checked by another request of this worker, from another address."""
    place = login_checks.password_checks.ask(("address", "192.0.2.99"))
    assert place.granted
    yield place
    login_checks.password_checks.give_back(place)


def refusal_lines(caplog):
    return [r.getMessage() for r in caplog.records if "answered 429" in r.getMessage()]


def test_a_login_waits_for_the_check_before_it(client, admin, checks, another_check):
    threading.Timer(0.2, login_checks.password_checks.give_back, [another_check]).start()
    response = client.post(LOGIN, {"username": "admin", "password": PASSWORD})
    assert response.status_code == 302 and checks.call_count == 1


@pytest.mark.parametrize("password", [PASSWORD, "wrong"])
def test_a_login_whose_wait_runs_out_is_answered_429_unchecked(client, admin, checks, another_check, caplog,
                                                                password):
    with caplog.at_level(logging.INFO), mock.patch.object(login_checks, "LOGIN_WAIT_SECONDS", 0.1):
        response = client.post(LOGIN, {"username": "admin", "password": password})
    assert response.status_code == 429
    page = response.content.decode()
    assert "Login not checked" in page and '<a href="/admin/login/?next=/admin/">' in page
    assert checks.call_count == 0
    assert "_auth_user_id" not in client.session and "login_browser" not in response.cookies
    # no failed-login line (nothing was checked), no line of Django's for the refusal: one
    # note that names the address
    assert [r.getMessage() for r in caplog.records] == [REFUSED % (login_checks.os.getpid(), "127.0.0.1", 1)]
    assert login_checks.password_checks.ask(("address", "127.0.0.1")).granted is False  # its place was given up


@pytest.mark.parametrize("held, headers, waits", [
    ("203.0.113.7", {"REMOTE_ADDR": "203.0.113.7"}, False),
    ("203.0.113.7", {"REMOTE_ADDR": "203.0.113.8"}, True),
    # behind a trusted proxy, the client's address as the proxy saw it
    ("203.0.113.7", {"HTTP_X_FORWARDED_FOR": "6.6.6.6, 203.0.113.7"}, False),
    ("203.0.113.7", {"HTTP_X_FORWARDED_FOR": "203.0.113.7, 6.6.6.6"}, True),
])
def test_a_login_from_an_address_that_holds_a_place_is_answered_at_once(client, admin, checks, another_check,
                                                                        held, headers, waits):
    place = login_checks.password_checks.ask(("address", held))
    assert place is not None and not place.granted
    queue = login_checks.password_checks
    with mock.patch.object(login_checks, "LOGIN_WAIT_SECONDS", 0), \
            mock.patch.object(queue, "wait_blocking", wraps=queue.wait_blocking) as wait:
        response = client.post(LOGIN, {"username": "admin", "password": PASSWORD}, **headers)
    assert response.status_code == 429 and checks.call_count == 0
    assert wait.called is waits
    login_checks.password_checks.give_back(place)


def test_refusals_are_noted_by_address_at_once_then_once_a_minute(client, admin, checks, another_check, caplog):
    now = [1000.0]
    moments = [(0, "203.0.113.7"), (1, "203.0.113.7"), (2, "2001:db8::7"), (30, "203.0.113.7"),
               (61, "203.0.113.7"), (62, "203.0.113.7"), (200, "198.51.100.1")]
    with caplog.at_level(logging.INFO), mock.patch.object(login_checks.time, "monotonic", lambda: now[0]), \
            mock.patch.object(login_checks, "LOGIN_WAIT_SECONDS", 0):
        for at, address in moments:
            now[0] = 1000.0 + at
            assert client.post(LOGIN, {"username": "admin", "password": "x"}, REMOTE_ADDR=address).status_code == 429
    pid = login_checks.os.getpid()
    assert refusal_lines(caplog) == [
        REFUSED % (pid, "203.0.113.7", 1),
        REFUSED % (pid, "2001:db8::7", 1),
        REFUSED % (pid, "203.0.113.7", 3),    # the two since, and this one
        REFUSED % (pid, "203.0.113.7", 1),    # forgotten a minute after its note, with the one since
        REFUSED % (pid, "198.51.100.1", 1),
    ]


def test_refusals_past_the_noted_addresses_are_counted_together(client, admin, checks, another_check, caplog):
    with caplog.at_level(logging.INFO), mock.patch.object(login_checks, "NOTED_ADDRESSES", 2), \
            mock.patch.object(login_checks, "LOGIN_WAIT_SECONDS", 0):
        for n in range(5):
            client.post(LOGIN, {"username": "admin", "password": "x"}, REMOTE_ADDR="203.0.113.%d" % n)
    pid = login_checks.os.getpid()
    assert refusal_lines(caplog) == [
        REFUSED % (pid, "203.0.113.0", 1), REFUSED % (pid, "203.0.113.1", 1),
        "worker %d: logins from addresses past the 2 noted answered 429 without a check, since the last note: 1" % pid]


def test_the_login_page_is_shown_while_a_password_is_checked(client, another_check):
    response = client.get(LOGIN)
    assert response.status_code == 200 and b'id="login-form"' in response.content


@pytest.mark.parametrize("password, status, failures", [(PASSWORD, 302, 0), ("wrong", 200, 1)])
def test_a_login_alone_is_checked(client, admin, checks, caplog, password, status, failures):
    with caplog.at_level(logging.INFO):
        response = client.post(LOGIN, {"username": "admin", "password": password})
    assert response.status_code == status
    assert checks.call_count == 1
    assert len([r for r in caplog.records if "failed login from" in r.getMessage()]) == failures
    assert login_checks.password_checks.ask("x").granted  # given back


def test_the_check_is_given_back_when_the_login_fails_with_an_error(client, admin, checks):
    with mock.patch.object(ModelBackend, "authenticate", side_effect=RuntimeError("database gone")):
        with pytest.raises(RuntimeError):
            client.post(LOGIN, {"username": "admin", "password": PASSWORD})
    assert client.post(LOGIN, {"username": "admin", "password": PASSWORD}).status_code == 302


def test_a_good_login_gives_the_browser_a_cookie_for_its_user(client, admin, checks):
    assert "login_browser" not in client.post(LOGIN, {"username": "admin", "password": "wrong"}).cookies
    response = client.post(LOGIN, {"username": "admin", "password": PASSWORD})
    cookie = response.cookies["login_browser"]
    assert (cookie["path"], cookie["max-age"], cookie["httponly"], cookie["samesite"]) == (
        "/admin/login/", 30 * 86400, True, "Lax")
    meta = {"HTTP_COOKIE": "login_browser=" + cookie.value, "REMOTE_ADDR": "203.0.113.7"}
    place = login_checks.place_key(meta, "admin")
    assert place == (("user", "admin"), True)
    # the cookie of another login of the user, another browser's: the user's one place
    again = client.post(LOGIN, {"username": "admin", "password": PASSWORD}).cookies["login_browser"]
    assert login_checks.place_key(dict(meta, HTTP_COOKIE="login_browser=" + again.value), "admin") == place


def browser_cookie(username):
    """The login cookie a browser gets for a good login as ``username``."""
    response = Client().post(LOGIN, {"username": username, "password": PASSWORDS[username]})
    assert response.status_code == 302
    return response.cookies["login_browser"].value


# (the cookie's user, whether the user's password changes after, the form's user names,
# its password, what is answered): with a cookie of its user, the form waits ahead of the
# address and is checked; else its address's place, which another of its forms holds, is
# taken.
LANE_CASES = [
    ("admin", False, ["admin"], PASSWORD, 302),
    # Django checks the last user name: the lane is that user's
    ("clerk", False, ["clerk", "admin"], PASSWORD, 429),
    ("clerk", False, ["admin", "clerk"], CLERK_PASSWORD, 302),
    # a cookie given before a password change
    ("admin", True, ["admin"], "changed-since-9", 429),
    (None, False, ["admin"], PASSWORD, 429),
]


@pytest.mark.parametrize("cookie_user, changed, names, password, status", LANE_CASES)
def test_a_form_goes_ahead_only_as_the_user_django_checks_with_a_cookie_of_its_password(
        admin, clerk, checks, cookie_user, changed, names, password, status):
    browser = Client()
    if cookie_user:
        browser.cookies["login_browser"] = browser_cookie(cookie_user)
    if changed:
        admin.set_password(password)
        admin.save()
    checks.reset_mock()
    queue = login_checks.password_checks
    running, held = queue.ask(("address", "192.0.2.99")), queue.ask(("address", "127.0.0.1"))
    assert running.granted and not held.granted
    ends = threading.Timer(0.2, queue.give_back, [running])
    ends.start()
    try:
        response = browser.post(LOGIN, {"username": names, "password": password})
    finally:
        ends.join()
        queue.give_back(held)
    assert response.status_code == status
    assert checks.call_count == (status != 429)


def test_the_browsers_of_one_user_share_its_place(admin, checks):
    one, another = (browser_cookie("admin") for _ in range(2))
    queue = login_checks.password_checks
    running = queue.ask(("address", "192.0.2.99"))
    held = queue.ask(*login_checks.place_key({"HTTP_COOKIE": "login_browser=" + another, "REMOTE_ADDR": "::1"},
                                             "admin"))
    assert held.first and not held.granted
    browser = Client()
    browser.cookies["login_browser"] = one
    checks.reset_mock()
    with mock.patch.object(login_checks, "LOGIN_WAIT_SECONDS", 0), \
            mock.patch.object(queue, "wait_blocking", wraps=queue.wait_blocking) as wait:
        response = browser.post(LOGIN, {"username": "admin", "password": PASSWORD}, REMOTE_ADDR="203.0.113.7")
    queue.give_back(held)
    queue.give_back(running)
    # answered at once: the user's place was taken
    assert response.status_code == 429 and checks.call_count == 0 and not wait.called


# The stored hash of the admin of the table below: the cookies are made with its mark.
STORED = "pbkdf2_sha256$1000000$fixedsalt$" + "A" * 43


def cookie(value=None, salt=login_checks.BROWSER_SALT, key=None):
    if value is None:
        value = {"u": "admin", "p": login_checks.password_mark(STORED)}
    return "login_browser=" + signing.dumps(value, salt=salt, key=key)


def swapped(signed, other):
    """``signed`` with the data of ``other`` under its own signature."""
    return other.split(":")[0] + ":" + signed.split(":", 1)[1]


@pytest.mark.parametrize("headers, username, place", [
    ({"HTTP_COOKIE": cookie()}, "admin", (("user", "admin"), True)),
    ({"HTTP_COOKIE": "csrftoken=x; " + cookie() + "; other=1"}, "admin", (("user", "admin"), True)),
    # the cookie of another user, or a form without a user name: the address
    ({"HTTP_COOKIE": cookie()}, "root", (("address", "203.0.113.7"), False)),
    ({"HTTP_COOKIE": cookie()}, None, (("address", "203.0.113.7"), False)),
    # forged, changed, signed for something else or with another key, or not what is given
    ({"HTTP_COOKIE": "login_browser=admin"}, "admin", (("address", "203.0.113.7"), False)),
    ({"HTTP_COOKIE": swapped(cookie(), cookie({"u": "root", "p": login_checks.password_mark(STORED)}))}, "root",
     (("address", "203.0.113.7"), False)),
    ({"HTTP_COOKIE": cookie(salt="django.contrib.sessions.backends.signed_cookies")}, "admin",
     (("address", "203.0.113.7"), False)),
    ({"HTTP_COOKIE": cookie(key="another-server")}, "admin", (("address", "203.0.113.7"), False)),
    ({"HTTP_COOKIE": cookie(["admin", "n1"])}, "admin", (("address", "203.0.113.7"), False)),
    ({}, "admin", (("address", "203.0.113.7"), False)),
    # a browser number in place of the password's mark, the mark of another password, the
    # mark of a user the server does not have
    ({"HTTP_COOKIE": cookie({"u": "admin", "b": "n1"})}, "admin", (("address", "203.0.113.7"), False)),
    ({"HTTP_COOKIE": cookie({"u": "admin", "p": login_checks.password_mark(STORED + "B")})}, "admin",
     (("address", "203.0.113.7"), False)),
    ({"HTTP_COOKIE": cookie({"u": "ghost", "p": login_checks.password_mark(STORED)})}, "ghost",
     (("address", "203.0.113.7"), False)),
])
def test_a_place_is_the_user_s_only_with_a_good_cookie_for_the_user_s_password(django_user_model, headers,
                                                                                 username, place):
    django_user_model.objects.create(username="admin", password=STORED)
    assert login_checks.place_key(dict(headers, REMOTE_ADDR="203.0.113.7"), username) == place


def test_the_browser_cookie_expires(django_user_model):
    django_user_model.objects.create(username="admin", password=STORED)
    value = cookie()
    meta = {"HTTP_COOKIE": value, "REMOTE_ADDR": "203.0.113.7"}
    assert login_checks.place_key(meta, "admin")[1]
    later = time.time() + 31 * 86400
    with mock.patch.object(signing.time, "time", return_value=later):
        assert login_checks.place_key(meta, "admin") == (("address", "203.0.113.7"), False)


@override_settings(SECRET_KEY="the-new-key", SECRET_KEY_FALLBACKS=[])
def test_the_browser_cookie_is_the_server_s_key_s():
    assert login_checks.place_key({"HTTP_COOKIE": cookie(key="the-old-key"), "REMOTE_ADDR": "::1"}, "admin")[1] is False


FORM = "application/x-www-form-urlencoded"


@pytest.mark.parametrize("content_type, body, name", [
    (FORM, b"csrfmiddlewaretoken=t&username=admin&password=x&next=%2Fadmin%2F", "admin"),
    (FORM + "; charset=UTF-8", b"username=J%C3%BCrgen+K&password=x", "J\u00fcrgen K"),
    (FORM, b"password=x", None),
    # the last of two, as Django reads it, blank or not, and bytes of another encoding as
    # Django decodes them
    (FORM, b"username=clerk&password=x&username=admin", "admin"),
    (FORM, b"username=admin&username=", ""),
    (FORM, b"username=J\xfcrgen", "J\u00fcrgen"),
    ("Application/X-WWW-Form-Urlencoded", b"username=admin", "admin"),
    (FORM + "-not", b"username=admin", None),
    (FORM, b"username=admin&password=" + b"x" * 5000, None),     # longer than a login form
    (FORM, b"&".join(b"f%d=1" % n for n in range(20)) + b"&username=admin", None),
    ("multipart/form-data; boundary=b", b"--b\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\nadmin", None),
])
def test_the_user_name_is_read_from_a_short_plain_form(content_type, body, name):
    assert login_checks.form_username({"CONTENT_TYPE": content_type}, body) == name
