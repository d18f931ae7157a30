"""The admin login of a served server behind a proxy that adds TLS, spoken to in raw HTTP as
the proxy would (the test's address, 127.0.0.1, is a trusted proxy by default). Without
X-Forwarded-Proto the server sees plain HTTP and takes the form of an https page only from
an origin listed in DJANGO_CSRF_TRUSTED_ORIGINS (read from the server's environment at
start); with "X-Forwarded-Proto: https" from a trusted proxy the request is HTTPS and its
cookies Secure, and a failed login is a line of the server's log with the forwarded address.
Logins sent together wait for their turns, one place for each address, and a browser that
logged in before gets in while others guess; the browsers of one user share one place, for
forms of that user only.
"""
import re
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import urlencode

import pytest

pytest.importorskip("uvicorn")

from front_proxy import Browser, parse_reply  # noqa: E402
from server_harness import ROOT, Served, ServedOnH11, exchange  # noqa: E402

ORIGIN = "https://attendance.example.com"
PASSWORD = "walk-the-admin-9"


def http(served, method, target, headers=(), body=b""):
    """(status, {header name: [values]}, body) of one request through the proxy's door (nginx's
    "proxy_set_header Host $host" passes the name without a port)."""
    head = ["%s %s HTTP/1.1" % (method, target), "Host: attendance.example.com", "Connection: close", *headers]
    if method == "POST":
        head += ["Content-Type: application/x-www-form-urlencoded", "Content-Length: %d" % len(body)]
    return parse_reply(exchange(served.port, ("\r\n".join(head) + "\r\n\r\n").encode() + body, 30))


def cookie_attributes(fields):
    """{cookie name: the names of its Set-Cookie attributes, lowercased}."""
    out = {}
    for line in fields.get("set-cookie", []):
        first, *attributes = line.split(";")
        out[first.split("=")[0].strip()] = {a.split("=")[0].strip().lower() for a in attributes}
    return out


def log_in(served, origin=ORIGIN, proxy=(), password=PASSWORD, username="admin"):
    """The login page's cookies' attributes, and (status, fields, body) of the login form sent back."""
    status, fields, _ = http(served, "GET", "/admin/login/", proxy)
    assert status == 200
    token = re.search(r"csrftoken=([^;]+)", " ".join(fields["set-cookie"])).group(1)
    form = urlencode({"username": username, "password": password, "next": "/admin/",
                      "csrfmiddlewaretoken": token}).encode()
    return cookie_attributes(fields), http(served, "POST", "/admin/login/?next=/admin/",
                                           ["Cookie: csrftoken=%s" % token, "Origin: " + origin, *proxy], form)


class OneServer:
    """The module's served servers, one at a time (each is started with the environment and
    on the HTTP protocol a test asks for, and kept while the next test asks for the same):
    on PostgreSQL a served server's database is named by the test process."""

    def __init__(self, tmp_path_factory):
        self.tmp = tmp_path_factory
        self.env = self.served = None

    def get(self, server=Served, **env):
        if (server, env) != self.env:
            self.stop()
            served = server(self.tmp.mktemp("served"), [], **env)
            self.served, self.env = served, (server, env)
            subprocess.run([sys.executable, "-m", "django", "createsuperuser", "--noinput"], cwd=served.var,
                           check=True, stdout=subprocess.DEVNULL,
                           env=dict(served.env, DJANGO_SUPERUSER_USERNAME="admin", DJANGO_SUPERUSER_PASSWORD=PASSWORD,
                                    DJANGO_SUPERUSER_EMAIL="admin@example.com"))
        return self.served

    def stop(self):
        if self.served is not None:
            self.served.stop()
        self.env = self.served = None


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    one = OneServer(tmp_path_factory)
    yield one
    one.stop()


@pytest.mark.parametrize("trusted, status", [(None, 403), (ORIGIN, 302)])
def test_admin_login_through_a_proxy_that_adds_tls(servers, trusted, status):
    served = servers.get(**({} if trusted is None else {"DJANGO_CSRF_TRUSTED_ORIGINS": trusted}))
    _, (got, fields, page) = log_in(served)
    assert got == status
    if status == 302:
        assert fields["location"] == ["/admin/"]
    else:
        assert b"<code>DJANGO_CSRF_TRUSTED_ORIGINS</code>" in page and b"<code>%s</code>" % ORIGIN.encode() in page


PORT_ORIGIN = "https://attendance.example.com:8443"


@pytest.mark.parametrize("origin, advised", [
    (PORT_ORIGIN, True),              # this server's host on a port it was not told of
    ("https://evil.example", False),  # another site
    ("null", False),
])
def test_a_form_from_an_untrusted_origin_is_advised_only_for_the_own_host(servers, origin, advised):
    _, (status, _, page) = log_in(servers.get(), origin, ("X-Forwarded-Proto: https",))
    assert status == 403 and b"<code>%s</code>" % origin.encode() in page and b"DEBUG" not in page
    assert (b"DJANGO_CSRF_TRUSTED_ORIGINS" in page) is advised


PROXY = ("X-Forwarded-Proto: https", "X-Forwarded-For: 203.0.113.7")
# Behind a proxy on 127.0.0.1 (trusted by default) that adds TLS on 443 and on 8443; only the
# origin with the port is listed.
PROXIED = {"DJANGO_CSRF_TRUSTED_ORIGINS": PORT_ORIGIN}
# The same, trusting another proxy than the test's address.
UNTRUSTED = dict(PROXIED, QUILLO_TRUSTED_PROXIES="192.0.2.10")


def secure_cookies(served, origin, proxy):
    """Whether the login page's csrftoken and the session cookie of a login are Secure."""
    page_cookies, (status, fields, _) = log_in(served, origin, proxy)
    assert status == 302 and fields["location"] == ["/admin/"]
    login_cookies = cookie_attributes(fields)
    assert "httponly" in login_cookies["sessionid"]
    found = set()
    for attributes in (page_cookies["csrftoken"], login_cookies["sessionid"]):
        assert "samesite" in attributes
        found.add("secure" in attributes)
    assert len(found) == 1
    return found.pop()


def failed_login_lines(served, username, proxy):
    before = served.log_text()
    _, (status, _, page) = log_in(served, PORT_ORIGIN, proxy, password="wrong", username=username)
    assert status == 200 and b"Please enter the correct username and password" in page
    return [line for line in served.log_text()[len(before):].splitlines() if "mysite.login" in line]


@pytest.mark.parametrize("origin, proxy, secure", [
    (ORIGIN, PROXY, True),                         # TLS on 443: the page's own origin
    (PORT_ORIGIN, PROXY, True),                    # TLS on 8443: the listed origin
    ("http://attendance.example.com", (), False),  # plain HTTP straight to the server
])
def test_cookies_are_secure_on_what_a_trusted_proxy_took_over_tls(servers, origin, proxy, secure):
    assert secure_cookies(servers.get(**PROXIED), origin, proxy) is secure


@pytest.mark.parametrize("username, proxy, logged", [
    ("admin", PROXY, "WARNING mysite.login: failed login from 203.0.113.7 for user 'admin'"),
    ("ad\nmin\r\x1b", PROXY, "failed login from 203.0.113.7 for user 'ad\\nmin\\r\\x1b'"),
    # behind a proxy that appends (127.0.0.18 is not a trusted proxy): not what the client wrote
    ("admin", ("X-Forwarded-Proto: https", "X-Forwarded-For: 6.6.6.6, 127.0.0.18"),
     "WARNING mysite.login: failed login from 127.0.0.18 for user 'admin'"),
])
def test_a_failed_login_is_one_line_of_the_server_log(servers, username, proxy, logged):
    lines = failed_login_lines(servers.get(**PROXIED), username, proxy)
    assert len(lines) == 1 and lines[0].endswith(logged)


def test_a_good_login_writes_no_failure_line(servers):
    served = servers.get(**PROXIED)
    before = served.log_text()
    _, (status, _, _) = log_in(served, ORIGIN, PROXY)
    assert status == 302
    assert "mysite.login" not in served.log_text()[len(before):]


def test_many_connections_of_one_address_hold_one_place(servers):
    """Each worker checks one password at a time, and each address waits for one check at a
    time: of logins sent together from one address, those that come while another of its
    logins is waiting or being checked are answered "429" at once without a check (no
    failed-login line, which each checked one writes), noted by the address, and an operator
    alone logs in."""
    served = servers.get(**PROXIED)
    before = served.log_text()
    plain = "http://attendance.example.com"
    with ThreadPoolExecutor(16) as pool:
        replies = list(pool.map(lambda _: log_in(served, plain, password="wrong")[1], range(48)))
    statuses = sorted({status for status, _, _ in replies})
    assert statuses == [200, 429]
    busy = [page for status, _, page in replies if status == 429]
    assert all(b"try again in a few" in page and b"Login not checked" in page for page in busy)
    lines = served.log_text()[len(before):].splitlines()
    assert len([line for line in lines if "failed login from" in line]) == len(replies) - len(busy)
    assert any(re.search(r"WARNING mysite\.login: worker \d+: logins from 127\.0\.0\.1 answered 429 without a check, "
                         r"since the last note of that address: \d+$", line) for line in lines)
    _, (status, fields, _) = log_in(served, plain)
    assert status == 302 and fields["location"] == ["/admin/"]


# The operator at an address of its own, or at the one from which a guesser holds four connections.
@pytest.mark.parametrize("operator, crowded", [("127.0.0.2", "127.0.0.4"), ("127.0.0.3", "127.0.0.3")])
def test_an_operator_who_logged_in_before_gets_in_while_others_guess(servers, operator, crowded):
    """Guessers from nine addresses post wrong passwords back to back, four connections from
    one of them; a browser that logged in before gets in on each try, ahead of them all."""
    served = servers.get(**PROXIED)
    browser = Browser(served.port, operator)
    assert browser.log_in("admin", PASSWORD)[0] == 302
    stop = threading.Event()

    def guess(source):
        guesser = Browser(served.port, source)
        while not stop.is_set():
            guesser.log_in("admin", "wrong")

    sources = ["127.0.0.%d" % n for n in range(10, 18)] + [crowded] * 4
    before = served.log_text()
    with ThreadPoolExecutor(len(sources)) as pool:
        guessing = [pool.submit(guess, source) for source in sources]
        try:
            time.sleep(1)
            tries = []
            for _ in range(3):
                browser.cookies.pop("sessionid", None)
                tries.append(browser.log_in("admin", PASSWORD)[0])
        finally:
            stop.set()
        for done in guessing:
            done.result()
    assert tries == [302, 302, 302]
    lines = served.log_text()[len(before):]
    assert "failed login from 127.0.0.10 for user 'admin'" in lines
    assert "logins from %s answered 429 without a check" % crowded in lines


CLERK_PASSWORD = "another-account-7"
ADD_CLERK = ("from django.contrib.auth import get_user_model; users = get_user_model().objects; "
             "users.filter(username='clerk').exists() or users.create_user('clerk', password=%r, is_staff=True)"
             % CLERK_PASSWORD)


@pytest.mark.parametrize("names", [["clerk", "admin"], ["clerk"]], ids=["and-another-user", "its-own-user"])
def test_the_browsers_of_one_account_hold_one_place_between_them(servers, names):
    """Six browsers at one address, each of which logged in as clerk before, send their
    forms together. Forms naming clerk and then admin are admin's, as Django reads them,
    which the clerk's cookies do not put ahead: they take their address's one place; forms
    naming clerk share the clerk's one place. Either way those sent while it is taken are
    answered "429" at once, and each checked one is a failed login of the user Django
    checked."""
    served = servers.get(**PROXIED)
    served.run([sys.executable, "-m", "django", "shell", "-c", ADD_CLERK])
    browsers = [Browser(served.port, "127.0.0.3") for _ in range(6)]
    forms = []
    for browser in browsers:
        assert browser.log_in("clerk", CLERK_PASSWORD)[0] == 302
        del browser.cookies["sessionid"]
        status, _, page = browser.request("GET", "/admin/login/")
        assert status == 200
        token = re.search(rb'name="csrfmiddlewaretoken" value="([^"]+)"', page).group(1).decode()
        forms.append(urlencode([*(("username", name) for name in names), ("password", "wrong"),
                                ("csrfmiddlewaretoken", token)]).encode())
    together = threading.Barrier(len(browsers))

    def send(browser, form):
        together.wait()
        return browser.request("POST", "/admin/login/", ["Origin: http://attendance.example.com"], form)[0]

    before = served.log_text()
    with ThreadPoolExecutor(len(browsers)) as pool:
        statuses = list(pool.map(send, browsers, forms))
    assert sorted(set(statuses)) == [200, 429]
    failed = re.findall(r"failed login from 127\.0\.0\.3 for user '(\w+)'", served.log_text()[len(before):])
    assert failed == [names[-1]] * statuses.count(200)


def test_the_forwarded_headers_of_an_untrusted_sender_change_nothing(servers):
    served = servers.get(**UNTRUSTED)
    assert secure_cookies(served, PORT_ORIGIN, PROXY) is False
    lines = failed_login_lines(served, "admin", PROXY)
    assert len(lines) == 1 and lines[0].endswith("failed login from 127.0.0.1 for user 'admin'")


@pytest.mark.parametrize("server", [Served, ServedOnH11], ids=["httptools", "h11"])
def test_the_login_page_and_a_login_set_their_cookies_on_each_protocol(servers, server):
    # h11 refuses a header value with a space at either end: the cookies still come.
    page_cookies, (status, fields, _) = log_in(servers.get(server, **PROXIED), ORIGIN, PROXY)
    assert status == 302 and fields["location"] == ["/admin/"]
    assert "secure" in page_cookies["csrftoken"] and "httponly" in cookie_attributes(fields)["sessionid"]


def post_raw(served, path, content_type, body):
    """(status, body) of a POST with a made-up CSRF cookie, as a client that is no browser sends it."""
    head = ["POST %s HTTP/1.1" % path, "Host: attendance.example.com", "Connection: close",
            "Cookie: csrftoken=madeupmadeupmadeupmadeupmadeupma", "Content-Type: " + content_type,
            "Content-Length: %d" % len(body)]
    status, _, page = parse_reply(exchange(served.port, ("\r\n".join(head) + "\r\n\r\n").encode() + body, 30))
    return status, page


def test_forms_in_a_charset_django_refuses_are_answered_400_with_one_line_each(servers):
    """A hundred forms in charset utf8 or latin-1 on the login and logout pages: each is
    answered "400" with one line of the log (they were answered "500" with some 770 lines of
    tracebacks each), and the login page still logs the operator in."""
    served = servers.get(**PROXIED)
    before = served.log_text()
    sent = [("/admin/login/" if n % 4 < 2 else "/admin/logout/", "utf8" if n % 2 else "latin-1") for n in range(100)]
    statuses = [post_raw(served, path, "application/x-www-form-urlencoded; charset=" + charset,
                         b"username=admin&password=x&csrfmiddlewaretoken=abc")[0] for path, charset in sent]
    assert statuses == [400] * len(sent)
    lines = served.log_text()[len(before):].splitlines()
    assert [line.split(" ", 2)[2] for line in lines] == [
        "WARNING django.request: Bad Request (a form in charset %s; forms are read in UTF-8 only): %s" % (charset, path)
        for path, charset in sent]
    _, (status, fields, _) = log_in(served, PORT_ORIGIN)
    assert status == 302 and fields["location"] == ["/admin/"]


@pytest.mark.parametrize("path", ["/admin/login/", "/quillo/cdata?SN=NOSUCH01&table=ATTLOG"])
def test_a_content_type_django_cannot_read_is_answered_400_before_django(servers, path):
    """A parameter in the extended notation with a charset Python does not know: Django
    fails as it makes such a request (it was "500" and a traceback, on every path)."""
    served = servers.get(**PROXIED)
    before = served.log_text()
    status, page = post_raw(served, path, "text/plain; name*=nosuch''x", b"1001\t2024-05-06 08:00:00\t0\t1\n")
    assert (status, page) == (400, b"")
    lines = served.log_text()[len(before):].splitlines()
    assert len(lines) == 1 and lines[0].endswith(
        "WARNING mysite.asgi: POST %r from 127.0.0.1: Content-Type not readable: Invalid encoding 'nosuch' for "
        "RFC 2231 param.; answered 400" % path.split("?")[0])


README_LOGIN = re.search(r"DJANGO_SUPERUSER_USERNAME=(\S+) DJANGO_SUPERUSER_PASSWORD='([^']*)' \\\n\s*"
                         r"DJANGO_SUPERUSER_EMAIL=(\S+)", (ROOT / "README.md").read_text())


@pytest.mark.parametrize("username, password, email, rc, said", [
    ("operator", "short", "operator@example.com", 1,
     "CommandError: DJANGO_SUPERUSER_PASSWORD refused: This password is too short. It must contain at least 8 "
     "characters.\n"),
    ("digits", "20240506", "digits@example.com", 1,
     "CommandError: DJANGO_SUPERUSER_PASSWORD refused: This password is entirely numeric.\n"),
    ("clerk2", "clerk2@example.com", "clerk2@example.com", 1,
     "CommandError: DJANGO_SUPERUSER_PASSWORD refused: The password is too similar to the email address.\n"),
    # the README's own, for another user name than the admin the servers here have
    ("readme", README_LOGIN.group(2), README_LOGIN.group(3), 0, ""),
])
def test_createsuperuser_without_questions_keeps_the_password_rules(servers, username, password, email, rc, said):
    """createsuperuser --noinput, as the README gives it (the password in the environment):
    a password the rules refuse is one line naming them, without a traceback, and no user."""
    served = servers.get(**PROXIED)
    env = dict(served.env, DJANGO_SUPERUSER_USERNAME=username, DJANGO_SUPERUSER_PASSWORD=password,
               DJANGO_SUPERUSER_EMAIL=email)
    done = subprocess.run([sys.executable, "-m", "django", "createsuperuser", "--noinput"], cwd=served.var, env=env,
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (rc, said)
    exists = subprocess.run([sys.executable, "-m", "django", "shell", "-c",
                             "from django.contrib.auth.models import User; "
                             "print(User.objects.filter(username=%r).exists())" % username],
                            cwd=served.var, env=served.env, capture_output=True, text=True, timeout=120)
    assert exists.stdout.splitlines()[-1] == str(rc == 0)


def send(served, method, path, host, content_type=None, body=b""):
    """The status of a request with a made-up CSRF cookie and the Host given."""
    head = ["%s %s HTTP/1.1" % (method, path), "Host: " + host, "Connection: close",
            "Cookie: csrftoken=madeupmadeupmadeupmadeupmadeupma"]
    if content_type is not None:
        head += ["Content-Type: " + content_type, "Content-Length: %d" % len(body)]
    return parse_reply(exchange(served.port, ("\r\n".join(head) + "\r\n\r\n").encode() + body, 30))[0]


HOST = "attendance.example.com"
NOT_ALLOWED_HOST = ("ERROR django.security.DisallowedHost: Invalid HTTP_HOST header: 'evil.example'. "
                    "You may need to add 'evil.example' to ALLOWED_HOSTS.")


@pytest.mark.parametrize("method, path, host, content_type, body, line", [
    ("POST", "/admin/login/", HOST, "multipart/form-data", b"x=1",
     "WARNING django.request: Bad request (Unable to parse request body): /admin/login/"),
    ("POST", "/admin/logout/", HOST, "multipart/form-data", b"x=1",
     "WARNING django.request: Bad request (Unable to parse request body): /admin/logout/"),
    ("POST", "/admin/login/", HOST, "application/x-www-form-urlencoded",
     "&".join("f%d=1" % n for n in range(1001)).encode(),
     "ERROR django.security.TooManyFieldsSent: The number of GET/POST parameters exceeded "
     "settings.DATA_UPLOAD_MAX_NUMBER_FIELDS."),
    ("GET", "/admin/login/", "evil.example", None, b"", NOT_ALLOWED_HOST),
    ("GET", "/quillo/getrequest?SN=NOSUCH01", "evil.example", None, b"", NOT_ALLOWED_HOST),
    ("POST", "/quillo/cdata?SN=NOSUCH01&table=ATTLOG", "evil.example", "text/plain",
     b"1001\t2024-05-06 08:00:00\t0\t1\n", NOT_ALLOWED_HOST),
])
def test_requests_django_refuses_are_answered_400_with_one_line_each(servers, method, path, host, content_type, body,
                                                                      line):
    """Twenty at a time, with DJANGO_ALLOWED_HOSTS naming the proxy's host: each is answered
    "400" with its one line (they wrote 14 to 31 lines of traceback each), and the login page
    still logs the operator in."""
    served = servers.get(DJANGO_ALLOWED_HOSTS=HOST + ",127.0.0.1", **PROXIED)
    before = served.log_text()
    assert [send(served, method, path, host, content_type, body) for _ in range(20)] == [400] * 20
    assert [entry.split(" ", 2)[2] for entry in served.log_text()[len(before):].splitlines()] == [line] * 20
    _, (status, fields, _) = log_in(served, PORT_ORIGIN)
    assert status == 302 and fields["location"] == ["/admin/"]
