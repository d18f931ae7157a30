"""The admin behind a front proxy, through the Django test client (whose direct peer is
127.0.0.1, a trusted proxy by default): HTTPS said by a trusted proxy, the failed-login log
line, the page of a form the CSRF check refused, and the site icon."""
import logging

import pytest
from django.test import Client

from mysite.urls import TERMINAL_ROUTES

PASSWORD = "behind-the-proxy-7"
LOGIN = "/admin/login/?next=/admin/"


@pytest.fixture
def admin(django_user_model):
    return django_user_model.objects.create_superuser("admin", "admin@example.com", PASSWORD)


def login_records(caplog):
    return [r for r in caplog.records if r.name == "mysite.login"]


@pytest.mark.parametrize("peer, proto, secure", [
    ("127.0.0.1", "https", True),
    ("::1", "HTTPS , http", True),      # the first item, as the proxy nearest the client said it
    ("127.0.0.1", "http", False),
    ("127.0.0.1", None, False),
    ("203.0.113.5", "https", False),    # not a trusted proxy: the header changes nothing
])
def test_https_only_as_a_trusted_proxy_says_it(client, peer, proto, secure):
    headers = {} if proto is None else {"HTTP_X_FORWARDED_PROTO": proto}
    response = client.get("/admin/login/", REMOTE_ADDR=peer, **headers)
    assert response.status_code == 200
    assert response.wsgi_request.is_secure() is secure
    assert bool(response.cookies["csrftoken"]["secure"]) is secure


def test_https_checks_apply_to_what_a_trusted_proxy_took_over_tls(admin):
    """A form posted without Origin or Referer is taken over plain HTTP, but refused as HTTPS
    (Django's Referer check), as a browser on the proxy's https page always sends one."""
    browser = Client(enforce_csrf_checks=True)
    browser.get("/admin/login/")
    form = {"username": "admin", "password": PASSWORD, "csrfmiddlewaretoken": browser.cookies["csrftoken"].value}
    assert browser.post(LOGIN, form, HTTP_X_FORWARDED_PROTO="https").status_code == 403
    response = browser.post(LOGIN, form)
    assert response.status_code == 302
    assert not response.cookies["sessionid"]["secure"]


def test_log_in_and_out_through_the_tls_proxy(admin):
    browser = Client(enforce_csrf_checks=True, HTTP_X_FORWARDED_PROTO="https", HTTP_HOST="attendance.example.com",
                     HTTP_ORIGIN="https://attendance.example.com")
    browser.get("/admin/login/")
    response = browser.post(LOGIN, {"username": "admin", "password": PASSWORD,
                                    "csrfmiddlewaretoken": browser.cookies["csrftoken"].value})
    assert response.status_code == 302
    session = response.cookies["sessionid"]
    assert session["secure"] and session["httponly"] and session["samesite"] == "Lax"
    assert browser.get("/admin/").status_code == 200
    response = browser.post("/admin/logout/", {"csrfmiddlewaretoken": browser.cookies["csrftoken"].value})
    assert response.status_code == 200
    gone = response.cookies["sessionid"]
    assert gone.value == "" and gone["max-age"] == 0 and gone["secure"]
    assert browser.get("/admin/").status_code == 302


@pytest.mark.parametrize("name, forwarded, peer, logged", [
    ("admin", "203.0.113.7", "127.0.0.1", "failed login from 203.0.113.7 for user 'admin'"),
    ("admin", "203.0.113.7", "198.51.100.2", "failed login from 198.51.100.2 for user 'admin'"),
    ("nobody", None, "127.0.0.1", "failed login from 127.0.0.1 for user 'nobody'"),
    # Behind proxies that append: the rightmost item that is not a trusted proxy. What is left
    # of it came from the client (127.0.0.18 is not among the trusted proxies).
    ("admin", "6.6.6.6, 127.0.0.18", "127.0.0.1", "failed login from 127.0.0.18 for user 'admin'"),
    ("admin", "6.6.6.6, 203.0.113.7 , ::1", "127.0.0.1", "failed login from 203.0.113.7 for user 'admin'"),
    ("admin", "6.6.6.6, 2001:db8::7", "::1", "failed login from 2001:db8::7 for user 'admin'"),
    ("admin", "not-an-address, 203.0.113.7", "127.0.0.1", "failed login from 203.0.113.7 for user 'admin'"),
    ("admin", "6.6.6.6,, 203.0.113.7,", "127.0.0.1", "failed login from 203.0.113.7 for user 'admin'"),
    # An item that is no address ends the walk at the trusted proxy that wrote it, or the peer.
    ("admin", "6.6.6.6, not-an-address", "127.0.0.1", "failed login from 127.0.0.1 for user 'admin'"),
    ("admin", "6.6.6.6, 203.0.113.7:4431", "127.0.0.1", "failed login from 127.0.0.1 for user 'admin'"),
    ("admin", "6.6.6.6, fe80::7%eth0", "127.0.0.1", "failed login from 127.0.0.1 for user 'admin'"),
    ("admin", "6.6.6.6, <b>x</b>, ::1", "127.0.0.1", "failed login from ::1 for user 'admin'"),
    # Trusted proxies only: the farthest of them.
    ("admin", "::1, 127.0.0.1", "127.0.0.1", "failed login from ::1 for user 'admin'"),
    ("x\nWARNING mysite.login: failed login from 192.0.2.1 for user 'y'\r\x1b[2J", "203.0.113.7", "127.0.0.1",
     'failed login from 203.0.113.7 for user "x\\nWARNING mysite.login: failed login from 192.0.2.1 for user '
     '\'y\'\\r\\x1b[2J"'),
])
def test_a_failed_login_is_one_line_with_the_client_address(client, admin, caplog, name, forwarded, peer, logged):
    headers = {} if forwarded is None else {"HTTP_X_FORWARDED_FOR": forwarded}
    with caplog.at_level(logging.INFO):
        response = client.post(LOGIN, {"username": name, "password": "wrong"}, REMOTE_ADDR=peer, **headers)
    assert response.status_code == 200
    records = login_records(caplog)
    assert [(r.levelname, r.getMessage()) for r in records] == [("WARNING", logged)]
    assert not any(c in records[0].getMessage() for c in "\r\n\x1b")


def test_a_good_login_writes_no_failure_line(client, admin, caplog):
    with caplog.at_level(logging.INFO):
        response = client.post(LOGIN, {"username": "admin", "password": PASSWORD}, HTTP_X_FORWARDED_FOR="203.0.113.7")
    assert response.status_code == 302
    assert login_records(caplog) == []


HOST = "attendance.example.com"


def refused_page(headers):
    """The page of a login form from the browser's ``headers``, to host HOST as the proxy passes it."""
    browser = Client(enforce_csrf_checks=True, HTTP_HOST=HOST)
    browser.get("/admin/login/")
    response = browser.post(LOGIN, {"username": "admin", "password": PASSWORD,
                                    "csrfmiddlewaretoken": browser.cookies["csrftoken"].value}, **headers)
    assert response.status_code == 403
    page = response.content.decode()
    assert "<script>" not in page and "DEBUG" not in page
    return page


@pytest.mark.parametrize("headers, seen, advised", [
    # the request's own host on a port or scheme the server was not told of
    ({"HTTP_ORIGIN": "https://attendance.example.com:8443"}, "https://attendance.example.com:8443", True),
    ({"HTTP_ORIGIN": "https://ATTENDANCE.example.com"}, "https://ATTENDANCE.example.com", True),
    # no Origin: the Referer's origin, on a request a trusted proxy took over TLS
    ({"HTTP_X_FORWARDED_PROTO": "https", "HTTP_REFERER": "https://attendance.example.com:8443/admin/login/"},
     "https://attendance.example.com:8443", True),
    # another site: no advice to trust it
    ({"HTTP_ORIGIN": "https://evil.example"}, "https://evil.example", False),
    ({"HTTP_ORIGIN": "https://evil.example.net:8443"}, "https://evil.example.net:8443", False),
    ({"HTTP_ORIGIN": "https://attendance.example.com.evil.example"}, "https://attendance.example.com.evil.example",
     False),
    ({"HTTP_ORIGIN": "null"}, "null", False),
    ({"HTTP_ORIGIN": "https://x<script>alert(1)</script>"}, "https://x&lt;script&gt;alert(1)&lt;/script&gt;", False),
    ({"HTTP_ORIGIN": "http://[::1"}, "http://[::1", False),
    ({"HTTP_X_FORWARDED_PROTO": "https", "HTTP_REFERER": "https://other.example.org/admin/login/"},
     "https://other.example.org", False),
])
def test_a_form_from_an_untrusted_origin_names_the_setting_only_for_the_own_host(admin, headers, seen, advised):
    page = refused_page(headers)
    assert "<code>%s</code>" % seen in page
    assert ("DJANGO_CSRF_TRUSTED_ORIGINS" in page) is advised
    assert ("another site than this one" in page) is not advised


@pytest.mark.parametrize("origin", ["https://attendance.example.com:8443/" + "a" * 1000000,
                                    "https://evil.example/" + "a" * 1000000])
def test_an_echoed_origin_is_cut_short(admin, origin):
    page = refused_page({"HTTP_ORIGIN": origin})
    assert len(page) < 3000 and origin[:300] + "..." in page


@pytest.mark.parametrize("cookie, token, reason", [
    (False, None, "CSRF cookie not set."),
    (True, None, "CSRF token missing."),
    (True, "x" * 32, "CSRF token from POST incorrect."),
])
def test_other_refused_forms_get_a_short_page_of_their_own(admin, cookie, token, reason):
    browser = Client(enforce_csrf_checks=True)
    if cookie:
        browser.get("/admin/login/")
    form = {"username": "admin", "password": PASSWORD}
    if token is not None:
        form["csrfmiddlewaretoken"] = token
    response = browser.post(LOGIN, form)
    assert response.status_code == 403
    page = response.content.decode()
    assert "Form refused" in page and reason in page
    assert "DJANGO_CSRF_TRUSTED_ORIGINS" not in page and "DEBUG" not in page


def test_the_site_icon_is_answered_without_a_warning(client, caplog):
    with caplog.at_level(logging.INFO):
        responses = [client.get("/favicon.ico"), client.head("/favicon.ico")]
    assert [r.status_code for r in responses] == [204, 204]
    assert [r for r in caplog.records if r.levelno >= logging.WARNING] == []


@pytest.mark.parametrize("word", [word for word, _ in TERMINAL_ROUTES])
def test_terminals_post_through_the_tls_proxy_as_in_plain_http(device, word):
    """Terminals send no Origin, no Referer and no CSRF token: over HTTPS their views answer a
    post as over plain HTTP (those that take posts are exempt from the check; the others,
    GET routes, refuse it either way)."""
    answers = []
    for proto in ("http", "https"):
        dev = device()
        terminal = Client(enforce_csrf_checks=True)
        response = terminal.post("/quillo/%s?SN=%s&table=ATTLOG" % (word, dev.sn),
                                 b"1001\t2024-05-06 08:00:00\t0\t1\t0\t0\t0\n", content_type="text/plain",
                                 HTTP_X_FORWARDED_PROTO=proto)
        assert response.wsgi_request.is_secure() is (proto == "https")
        answers.append((response.status_code, response.content.replace(dev.sn.encode(), b"SN")))
    assert answers[0][0] == answers[1][0]
    if answers[0][0] != 403:
        assert answers[0][1] == answers[1][1]
