"""The server log's line for a request Django refuses (a refused or missing admin page, a form
it cannot read, a Host it does not serve, a filter the admin does not allow...): one line, no
traceback; a real error keeps its traceback."""
import logging

import pytest
from django.contrib.sessions.models import Session
from django.core.exceptions import SuspiciousOperation
from django.http import HttpResponseBadRequest
from django.utils.log import log_response

from mysite.quillo.admin import PunchAdmin

# As settings.LOGGING writes a line to the server's log.
LINE_FORMAT = logging.Formatter("%(asctime)s %(levelname)s %(name)s: %(message)s")


def request_records(caplog):
    return [r for r in caplog.records if r.name == "django.request"]


@pytest.mark.parametrize("url, status, line", [
    # The add page of a list that terminals alone fill.
    ("/admin/quillo/transaction/add/", 403, "Forbidden (Permission denied): /admin/quillo/transaction/add/"),
    ("/admin/quillo/unregister/1/delete/", 403, "Forbidden (Permission denied): /admin/quillo/unregister/1/delete/"),
    ("/admin/nothing/", 404, "Not Found: /admin/nothing/"),
])
def test_refused_admin_page_is_one_line(admin_client, caplog, url, status, line):
    with caplog.at_level(logging.INFO, logger="django.request"):
        assert admin_client.get(url).status_code == status
    [record] = request_records(caplog)
    assert (record.levelname, record.getMessage(), record.exc_info) == ("WARNING", line, None)
    assert "Traceback" not in caplog.text


def test_real_error_keeps_its_traceback(admin_client, caplog, monkeypatch):
    def fail(self, request):
        raise RuntimeError("list broke")

    monkeypatch.setattr(PunchAdmin, "get_queryset", fail)
    admin_client.raise_request_exception = False
    with caplog.at_level(logging.INFO, logger="django.request"):
        assert admin_client.get("/admin/quillo/transaction/").status_code == 500
    [record] = request_records(caplog)
    assert record.getMessage() == "Internal Server Error: /admin/quillo/transaction/"
    assert record.exc_info[0] is RuntimeError
    assert "Traceback" in caplog.text and "RuntimeError: list broke" in caplog.text


FORM = "application/x-www-form-urlencoded"
MULTIPART = "multipart/form-data; boundary=B"
FIELDS = "&".join("f%d=1" % n for n in range(1001))
# The limit of a body the test sets (DATA_UPLOAD_MAX_MEMORY_SIZE), past which a form is refused.
BODY_LIMIT = 64 * 1024


def parts(*heads_and_data):
    """A multipart body of boundary "B" of (part's head lines, its data) pairs."""
    return b"".join(b"--B\r\n%s\r\n\r\n%s\r\n" % (b"\r\n".join(head), data)
                    for head, data in heads_and_data) + b"--B--\r\n"


def file_part(n):
    return [b'Content-Disposition: form-data; name="f%d"; filename="f%d.txt"' % (n, n)], b"x"


UNPARSED = "Bad request (Unable to parse request body): %s"
TOO_MANY_FIELDS = "The number of GET/POST parameters exceeded settings.DATA_UPLOAD_MAX_NUMBER_FIELDS."
NOT_ALLOWED_HOST = "Invalid HTTP_HOST header: 'evil.example'. You may need to add 'evil.example' to ALLOWED_HOSTS."


@pytest.mark.parametrize("who, method, path, content_type, body, host, logger, line", [
    # A multipart form Django cannot read: without a boundary, with an undecodable part, with a
    # part's head past its limit.
    ("browser", "POST", "/admin/login/", "multipart/form-data", b"x=1", None, "django.request",
     UNPARSED % "/admin/login/"),
    ("browser", "POST", "/admin/logout/", "multipart/form-data", b"x=1", None, "django.request",
     UNPARSED % "/admin/logout/"),
    ("admin", "POST", "/quillo/firmware_upload", "multipart/form-data", b"x=1", None, "django.request",
     UNPARSED % "/quillo/firmware_upload"),
    ("browser", "POST", "/admin/login/", MULTIPART,
     parts(([b'Content-Disposition: form-data; name="f"; filename="a"', b"Content-Transfer-Encoding: base64"], b"abc")),
     None, "django.request", UNPARSED % "/admin/login/"),
    ("browser", "POST", "/admin/login/", MULTIPART, parts(([b"X-Long: " + b"a" * 20000], b"x")), None,
     "django.request", UNPARSED % "/admin/login/"),
    # Forms past Django's limits: fields (of a form or a query), files, size.
    ("browser", "POST", "/admin/login/", FORM, FIELDS.encode(), None, "django.security.TooManyFieldsSent",
     TOO_MANY_FIELDS),
    ("admin", "GET", "/admin/auth/user/?" + FIELDS, None, b"", None, "django.security.TooManyFieldsSent",
     TOO_MANY_FIELDS),
    ("browser", "POST", "/admin/login/", MULTIPART, parts(*[file_part(n) for n in range(101)]), None,
     "django.security.TooManyFilesSent", "The number of files exceeded settings.DATA_UPLOAD_MAX_NUMBER_FILES."),
    ("browser", "POST", "/admin/login/", FORM, b"username=" + b"a" * BODY_LIMIT, None,
     "django.security.RequestDataTooBig", "Request body exceeded settings.DATA_UPLOAD_MAX_MEMORY_SIZE."),
    ("browser", "POST", "/admin/login/", MULTIPART, parts(([b'Content-Disposition: form-data; name="f"'],
                                                          b"a" * BODY_LIMIT)), None,
     "django.security.RequestDataTooBig", "Request body exceeded settings.DATA_UPLOAD_MAX_MEMORY_SIZE."),
    # A filter or a field the admin does not allow; a line break sent in it stays in the one line.
    ("admin", "GET", "/admin/auth/user/?password__startswith=a", None, b"", None,
     "django.security.DisallowedModelAdminLookup", "Filtering by password__startswith not allowed"),
    ("admin", "GET", "/admin/auth/user/?_to_field=password", None, b"", None,
     "django.security.DisallowedModelAdminToField", "The field password cannot be referenced."),
    ("admin", "GET", "/admin/auth/user/?_to_field=pass%0D%0Aword", None, b"", None,
     "django.security.DisallowedModelAdminToField", "The field pass\\r\\nword cannot be referenced."),
    # A Host the server does not serve (DJANGO_ALLOWED_HOSTS), on every path.
    ("browser", "GET", "/admin/login/", None, b"", "evil.example", "django.security.DisallowedHost", NOT_ALLOWED_HOST),
    ("browser", "GET", "/quillo/getrequest?SN=TESTSN0001", None, b"", "evil.example",
     "django.security.DisallowedHost", NOT_ALLOWED_HOST),
    ("browser", "POST", "/quillo/cdata?SN=TESTSN0001&table=ATTLOG", "text/plain",
     b"1001\t2024-05-06 08:00:00\t0\t1\t0\t0\t0\n", "evil.example", "django.security.DisallowedHost", NOT_ALLOWED_HOST),
    ("browser", "GET", "/no/such/page/", None, b"", "evil.example", "django.security.DisallowedHost", NOT_ALLOWED_HOST),
])
def test_a_request_django_refuses_is_answered_400_with_one_line(request, settings, caplog, device, who, method, path,
                                                                content_type, body, host, logger, line):
    """Each was answered "400" with its line and a traceback of 14 to 60 lines."""
    settings.ALLOWED_HOSTS = ["attendance.example.com", "testserver"]
    settings.DATA_UPLOAD_MAX_MEMORY_SIZE = BODY_LIMIT
    device(sn="TESTSN0001")
    client = request.getfixturevalue({"browser": "browser", "admin": "admin_client"}[who])
    client.raise_request_exception = False
    extra = {"content_type": content_type} if content_type else {}
    if host:
        extra["HTTP_HOST"] = host
    with caplog.at_level(logging.INFO):
        response = client.generic(method, path, body, **extra)
    assert response.status_code == 400
    level = "WARNING" if logger == "django.request" else "ERROR"
    assert [(r.name, r.levelname, r.getMessage(), r.exc_info, r.status_code) for r in caplog.records] == [
        (logger, level, line, None, 400)]
    assert len(LINE_FORMAT.format(caplog.records[0]).splitlines()) == 1


def test_a_page_whose_session_ended_meanwhile_is_one_line(admin_client, caplog, monkeypatch):
    """The operator logged out in another tab while a page that keeps something in the
    session was made: Django refuses to save the session again."""
    shown = PunchAdmin.get_queryset

    def logged_out_meanwhile(self, request):
        Session.objects.all().delete()
        request.session["seen"] = True
        return shown(self, request)

    monkeypatch.setattr(PunchAdmin, "get_queryset", logged_out_meanwhile)
    admin_client.raise_request_exception = False
    with caplog.at_level(logging.INFO):
        assert admin_client.get("/admin/quillo/transaction/").status_code == 400
    assert [(r.name, r.levelname, r.getMessage(), r.exc_info) for r in caplog.records] == [
        ("django.request", "WARNING", "The request's session was deleted before the request completed. The user may "
         "have logged out in a concurrent request, for example.: /admin/quillo/transaction/", None)]


def suspicious_kinds():
    """Every kind of request Django takes for suspicious, among its parts the server runs."""
    import django.contrib.admin.exceptions  # noqa: F401
    import django.contrib.sessions.exceptions  # noqa: F401

    kinds, unseen = [], [SuspiciousOperation]
    while unseen:
        kinds.append(unseen.pop())
        unseen.extend(kinds[-1].__subclasses__())
    return kinds


def test_every_kind_of_suspicious_request_is_one_line(caplog):
    """Django logs each kind on a logger of its own: a kind left out of settings.LOGGING (or a
    kind a new Django adds) would bring its traceback back."""
    kinds = suspicious_kinds()
    assert {"DisallowedHost", "DisallowedModelAdminToField", "SuspiciousSession"} <= {kind.__name__ for kind in kinds}
    with caplog.at_level(logging.INFO):
        for kind in kinds:
            try:
                raise kind("refused")
            except SuspiciousOperation as exc:
                # As Django logs it (django.core.handlers.exception).
                log_response(str(exc), exception=exc, request=None, response=HttpResponseBadRequest(),
                             level="error", logger=logging.getLogger("django.security." + kind.__name__))
    assert [(r.name, r.exc_info) for r in caplog.records] == [
        ("django.security." + kind.__name__, None) for kind in kinds]
