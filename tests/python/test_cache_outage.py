"""While the cache server does not answer (a Redis on a port where nothing listens), every
terminal request is answered "ERROR", so that the terminal sends again later, and the log says
so in one line, not a traceback per request; the health check answers "ERROR" (503), one line
per outage as well."""
import socket

import pytest
from django.test import override_settings

from mysite.base import cache_outage

pytestmark = pytest.mark.django_db

SN = "OUTAGE0001"


@pytest.fixture
def silent_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def terminal(device):
    return device(sn=SN)


@pytest.fixture
def cache_down(terminal, silent_port, monkeypatch):
    """The cache a Redis on ``silent_port``, once the terminal SN is stored; each test meets
    the outage anew (a process remembers the outage it said)."""
    monkeypatch.setattr(cache_outage, "_cache", cache_outage.Said(cache_outage.logger))
    url = "redis://127.0.0.1:%d/0" % silent_port
    with override_settings(CACHES={"default": {"BACKEND": "mysite.base.cache_keys.AnyKeyRedisCache",
                                               "LOCATION": url}}):
        yield url


def outage_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == cache_outage.__name__]


PHOTO = b"PIN=20240506070809-1001.jpg\nSN=x\0\xff\xd8\xff\xe0photo\xff\xd9"

# (method, URL, body, reply): every terminal URL that looks its terminal up in the cache.
ROUTES = [
    ("get", "/quillo/ping?SN=%s" % SN, None, b"ERROR"),
    ("get", "/quillo/cdata?SN=%s&options=all" % SN, None, b"ERROR\n"),
    ("post", "/quillo/cdata?SN=%s&table=ATTLOG" % SN, b"1001\t2024-05-06 08:00:00\t0\t1\t0\t0\t0\n", b"ERROR\n"),
    ("get", "/quillo/getrequest?SN=%s" % SN, None, b"ERROR"),
    ("post", "/quillo/devicecmd?SN=%s" % SN, b"ID=1&Return=0&CMD=INFO\n", b"ERROR"),
    ("post", "/quillo/registry?SN=%s" % SN, b"FirmVer=Ver 1.0", b"ERROR"),
    ("get", "/quillo/push?SN=%s" % SN, None, b"ERROR"),
    ("post", "/quillo/querydata?SN=%s&type=count&tablename=user" % SN, b"userCount=1", b"ERROR"),
    ("get", "/quillo/rtdata?SN=%s&type=time" % SN, None, b"ERROR"),
    ("post", "/quillo/postphoto?SN=%s" % SN, PHOTO, b"ERROR"),
]


@pytest.mark.parametrize("method, url, body, reply", ROUTES, ids=[r[1].split("?")[0] for r in ROUTES])
def test_every_terminal_request_is_answered_error_and_the_outage_said_once(client, cache_down, caplog,
                                                                           capsys, method, url, body, reply):
    for _ in range(20):
        if method == "get":
            answer = client.get(url)
        else:
            answer = client.post(url, data=body, content_type="text/plain")
        assert (answer.status_code, answer.content) == (200, reply)
        assert answer["Content-Length"] == str(len(reply))
    assert outage_lines(caplog) == [
        'the cache at %s does not answer (Error 111 connecting to 127.0.0.1:%s. Connection refused.): terminals '
        'are answered "ERROR" until it does' % (cache_down, cache_down.rsplit(":", 1)[1][:-2])]
    assert [r for r in caplog.records if r.name != cache_outage.__name__] == []
    said = capsys.readouterr()
    assert (said.out, said.err) == ("", "")


def test_the_health_check_answers_error_and_says_the_outage_once(client, cache_down, caplog, monkeypatch):
    from mysite import views

    monkeypatch.setattr(views, "_health", cache_outage.Said(views.logger))
    for _ in range(20):
        answer = client.get("/quillo/health")
        assert (answer.status_code, answer.content) == (503, b"ERROR")
    assert len(outage_lines(caplog)) == 1
    assert [r for r in caplog.records if r.name != cache_outage.__name__] == []


def test_a_health_check_failing_otherwise_is_one_line_until_it_passes(client, db, caplog, monkeypatch):
    from django.db import OperationalError

    from mysite import views

    class Refusing:
        def cursor(self):
            raise OperationalError("the database does not answer")

    monkeypatch.setattr(views, "_health", cache_outage.Said(views.logger))
    real = views.connection
    monkeypatch.setattr(views, "connection", Refusing())
    for _ in range(20):
        assert client.get("/quillo/health").status_code == 503
    monkeypatch.setattr(views, "connection", real)
    for _ in range(3):
        assert client.get("/quillo/health").content == b"OK"
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("WARNING", "health check failed: OperationalError: the database does not answer"),
        ("INFO", "health check passes again"),
    ]


def form_of(row, **changes):
    """The admin form of ``row`` as its page posts it, with ``changes``."""
    from django.forms.models import model_to_dict

    return dict({name: "" if value is None else value for name, value in model_to_dict(row).items()}, **changes)


# (what the operator does on the admin pages: the page and what it posts)
ADMIN_CHANGES = [
    ("change", lambda terminal: ("/admin/quillo/terminal/%d/change/" % terminal.pk, form_of(terminal, alias="New"))),
    ("delete terminal", lambda terminal: ("/admin/quillo/terminal/%d/delete/" % terminal.pk, {"post": "yes"})),
    ("delete area", lambda terminal: ("/admin/personnel/area/%d/delete/" % terminal.area_id, {"post": "yes"})),
]


@pytest.mark.parametrize("change", [c[1] for c in ADMIN_CHANGES], ids=[c[0] for c in ADMIN_CHANGES])
def test_the_admin_says_in_one_line_that_the_cache_does_not_answer_and_changes_nothing(admin_client, terminal,
                                                                                     cache_down, caplog, change):
    from mysite.personnel.models import Area
    from mysite.quillo.models import Terminal

    url, data = change(terminal)
    before = list(Terminal.objects.values_list("sn", "alias", "area_id")), Area.objects.count()
    answer = admin_client.post(url, data)
    assert (answer.status_code, answer["Location"]) == (302, url)
    page = admin_client.get(url).content.decode()
    assert ("Nothing was changed: the cache at %s does not answer (" % cache_down) in page
    assert (list(Terminal.objects.values_list("sn", "alias", "area_id")), Area.objects.count()) == before
    assert len(outage_lines(caplog)) == 1
    assert [r for r in caplog.records if r.name != cache_outage.__name__] == []
