"""Forms the server does not read, answered "400" once, with one line, before anything reads them.

Django reads a form (application/x-www-form-urlencoded) in UTF-8 only. One whose Content-Type
names another charset that Python knows ("utf8", "latin-1", "utf-16", ...) raises BadRequest
each time request.POST is read; a charset Python does not know is passed over, and the form is
read in UTF-8. Every handler of such a request read it again: the CSRF check, then Django's
"400" page and its "500" page, each through a CSRF check of its own, so that one such form was
answered "500" with two dozen tracebacks in the log. RefuseUnreadableForms (middleware, before
the CSRF one) answers it "400" with one line of the "django.request" logger before anything
reads it, wherever the form would be read: on every page but the terminals' (exempt from the
CSRF check, they read the body, not the form, and answer a body they cannot take as the
protocol does). The admin login's turn does not wait for such a form either
(mysite.login_checks.served_turn): nothing of it is checked.

A Content-Type with a parameter in the extended notation (``name*=charset''value``) whose
charset Python does not know cannot be read at all: Django fails as it makes the request, before
any middleware runs. The served entry point answers it "400" itself, before Django sees it
(unreadable_content_type, mysite.serving.buffered_wsgi).
"""
import codecs

from django.http import HttpResponseBadRequest
from django.urls import Resolver404, resolve
from django.utils.http import parse_header_parameters
from django.utils.log import log_response

FORM_TYPE = "application/x-www-form-urlencoded"

REFUSED_PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>400 Bad Request</title></head>
<body><h1>Form refused: it was not sent in UTF-8</h1>
<p>This server reads forms in UTF-8 only, as browsers send the forms of its pages.</p></body></html>
"""


def unreadable_content_type(meta):
    """Why Django cannot read the request's Content-Type (it fails to make such a request),
    else None."""
    try:
        parse_header_parameters(meta.get("CONTENT_TYPE", ""))
    except ValueError as exc:
        return "Content-Type not readable: %s" % exc
    return None


def refused_charset(meta):
    """The charset a form names when Django refuses to read the form for it, else None: any
    charset Python knows but UTF-8 (Django reads a form in UTF-8 only, and passes over a
    charset Python does not know)."""
    content_type, params = parse_header_parameters(meta.get("CONTENT_TYPE", ""))
    charset = params.get("charset")
    if content_type != FORM_TYPE or charset is None or charset.lower() == "utf-8":
        return None
    try:
        codecs.lookup(charset)
    except LookupError:
        return None
    return charset


def form_is_read(request):
    """Whether the form of a request would be read: by the CSRF check of every view but those
    exempt from it (the terminals'), and by the not-found page of a path that leads nowhere."""
    try:
        view = resolve(request.path_info).func
    except Resolver404:
        return True
    return not getattr(view, "csrf_exempt", False)


class RefuseUnreadableForms:
    def __init__(self, get_response):
        self.get_response = get_response

    def __call__(self, request):
        charset = refused_charset(request.META) if request.method == "POST" else None
        if charset is None or not form_is_read(request):
            return self.get_response(request)
        response = HttpResponseBadRequest(REFUSED_PAGE, content_type="text/html; charset=utf-8")
        # The one line of this request: Django writes none of its own for a reply logged so.
        log_response("Bad Request (a form in charset %s; forms are read in UTF-8 only): %s", charset, request.path,
                     response=response, request=request)
        return response
