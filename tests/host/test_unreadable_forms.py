"""A form in a charset Django refuses to read is answered "400" once, with one line, before the
CSRF check or a page reads it, wherever its form would be read; a terminal's upload in such a
form is taken as before, its view reading the body and not the form."""
import logging

import pytest
from django.core.exceptions import BadRequest
from django.test import RequestFactory

from mysite import login_checks
from mysite.serving import unreadable_forms

FORM = "application/x-www-form-urlencoded"
BODY = b"username=admin&password=x&csrfmiddlewaretoken=abc"


@pytest.mark.parametrize("content_type, refused", [
    (FORM + "; charset=utf8", "utf8"),               # another name Python has for UTF-8
    (FORM + "; charset=latin-1", "latin-1"),
    (FORM + "; charset=utf_8", "utf_8"),
    (FORM + '; charset="utf8"', "utf8"),
    (FORM + "; charset*=utf-8''latin-1", "latin-1"),  # the extended notation
    ("Application/X-WWW-Form-Urlencoded; Charset=UTF-16", "UTF-16"),
    (FORM + "; charset=nosuchcharset", None),        # passed over: read in UTF-8
    (FORM + "; charset=UTF-8", None),
    (FORM, None),
    ("multipart/form-data; boundary=b; charset=latin-1", None),
    ("text/plain; charset=latin-1", None),
])
def test_the_forms_refused_are_those_django_refuses_to_read(content_type, refused):
    request = RequestFactory().generic("POST", "/admin/login/", BODY, content_type=content_type)
    assert unreadable_forms.refused_charset(request.META) == refused
    try:
        request.POST
    except BadRequest:
        raised = True
    else:
        raised = False
    assert raised is (refused is not None)


PAGES = ["/admin/login/", "/admin/logout/", "/admin/", "/admin/auth/user/add/", "/admin", "/quillo/health",
         "/no/such/page/"]


@pytest.mark.parametrize("path", PAGES)
@pytest.mark.parametrize("charset", ["utf8", "latin-1"])
def test_a_form_in_a_charset_django_refuses_is_answered_400_with_one_line(db, browser, caplog, path, charset):
    with caplog.at_level(logging.INFO):
        response = browser.generic("POST", path, BODY, content_type="%s; charset=%s" % (FORM, charset))
    assert response.status_code == 400 and b"Form refused: it was not sent in UTF-8" in response.content
    assert [(r.name, r.levelname, r.getMessage(), r.exc_info) for r in caplog.records] == [
        ("django.request", "WARNING",
         "Bad Request (a form in charset %s; forms are read in UTF-8 only): %s" % (charset, path), None)]


def test_a_form_in_a_charset_python_does_not_know_is_read_as_utf_8(db, browser, caplog):
    with caplog.at_level(logging.INFO):
        response = browser.generic("POST", "/admin/login/", BODY, content_type=FORM + "; charset=nosuchcharset")
    assert response.status_code == 403    # the made-up CSRF token
    assert [r.getMessage() for r in caplog.records] == [
        "Forbidden (CSRF token from POST has incorrect length.): /admin/login/"]


def test_a_terminal_upload_in_such_a_form_is_taken_as_before(client, device, employee):
    """The terminals' views read the body, not the form: an upload is stored whatever its
    Content-Type says of a form."""
    d = device()
    employee("1001")
    replies = []
    for minute, content_type in enumerate(["text/plain", FORM + "; charset=latin-1", FORM + "; charset=utf8"]):
        line = b"1001\t2024-05-06 08:%02d:00\t0\t1\t0\t0\t0\n" % minute
        replies.append(client.generic("POST", "/quillo/cdata?SN=%s&table=ATTLOG" % d.sn, line,
                                      content_type=content_type))
    assert [(r.status_code, r.content) for r in replies] == [(200, b"OK:1\n")] * 3
    from mysite.quillo.models import Transaction

    assert Transaction.objects.filter(terminal_sn=d.sn).count() == 3


@pytest.mark.parametrize("content_type, waits", [
    (FORM, True),
    (FORM + "; charset=utf-8", True),
    (FORM + "; charset=latin-1", False),
    (FORM + "; charset=utf8", False),
])
def test_the_login_turn_does_not_wait_for_a_form_the_server_refuses(content_type, waits):
    """The served login's turn (on the event loop): a form refused unread takes no place."""
    environ = {"REQUEST_METHOD": "POST", "PATH_INFO": login_checks.LOGIN_PATH, "CONTENT_TYPE": content_type,
               "REMOTE_ADDR": "203.0.113.7"}
    waiting = login_checks.served_turn(environ, b"username=admin&password=x", None)
    assert (waiting is not None) is waits
    if waiting is not None:
        waiting.close()
