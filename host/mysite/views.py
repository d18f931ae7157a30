"""Host views: files served to terminals, the firmware upload, the health
check, the page of a form refused by the CSRF check and the site icon. The
terminal protocol views live in mysite.quillo.tallydesk."""
import logging
import os
from urllib.parse import urlparse, urlsplit

from django.conf import settings
from django.core.cache import cache
from django.db import connection
from django.http import FileResponse, Http404, HttpResponse, HttpResponseForbidden
from django.http.request import split_domain_port
from django.middleware.csrf import REASON_BAD_ORIGIN, REASON_BAD_REFERER
from django.utils.html import format_html
from django.views.decorators.http import require_http_methods, require_POST

from mysite.base.cache_outage import Said, unanswered
from mysite.safe_path import relative_parts, resolve_within

logger = logging.getLogger(__name__)

# Top-level folders under ADDITION_FILE_ROOT that terminals may download from.
SERVED_FOLDERS = frozenset({"fw", "photo", "biophoto"})
FIRMWARE_FOLDERS = frozenset({"firmware"})


def _serve_from_root(path, allowed):
    """FileResponse of ADDITION_FILE_ROOT/<path>, or Http404.

    Only regular files inside one of the ``allowed`` top-level folders are
    served; a path whose real location leaves that folder (.., symbolic
    links) is not found. No directory listings.
    """
    parts = relative_parts(path)
    if parts is None or len(parts) < 2 or parts[0] not in allowed:
        raise Http404("not found")
    root = os.path.join(settings.ADDITION_FILE_ROOT, parts[0])
    target = resolve_within(os.path.join(root, *parts[1:]), root)
    if target is None or not os.path.isfile(target):
        raise Http404("not found")
    return FileResponse(open(target, "rb"), content_type="application/octet-stream")


@require_http_methods(["GET", "HEAD"])
def serve_file(request, path):
    return _serve_from_root(path, SERVED_FOLDERS)


@require_http_methods(["GET", "HEAD"])
def serve_firmware_file(request, path):
    return _serve_from_root(path, FIRMWARE_FOLDERS)


@require_POST
def firmware_upload(request):
    """Store an uploaded firmware file and queue the upgrade for the chosen
    terminals; answers "0" (queued) or "1" (refused or failed)."""
    user = getattr(request, "user", None)
    if user is None or not user.is_authenticated or not user.is_staff:
        return HttpResponseForbidden("forbidden", content_type="text/plain")
    from mysite.core.orderloom import create_upgrade_cmd

    result = create_upgrade_cmd(request)
    return HttpResponse(str(result), content_type="text/plain")


# A load balancer asks every few seconds: a failure is said once, until the check passes.
_health = Said(logger)


def health(request):
    """"OK" when the database answers and the cache stores and returns a value, else "ERROR"
    (503). A failure is one line in the log until the check passes again (a cache that does
    not answer is said by mysite.base.cache_outage, once for the terminals and this check)."""
    try:
        with connection.cursor() as cursor:
            cursor.execute("SELECT 1")
            cursor.fetchone()
        cache.set("health_probe", 1, timeout=10)
        if cache.get("health_probe") != 1:
            raise RuntimeError("cache round trip failed")
    except Exception as error:  # noqa: BLE001 - any failure means unhealthy
        if not unanswered(error):
            _health.failed("health check failed: %s: %s", type(error).__name__, " ".join(str(error).split()))
        response = HttpResponse("ERROR", status=503, content_type="text/plain")
        # Django's request log would add a line per check: its line is the one above.
        response._has_been_logged = True
        return response
    _health.answered("health check passes again")
    return HttpResponse("OK", content_type="text/plain")


CSRF_PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>403 Forbidden</title></head>
<body><h1>{}</h1>{}</body></html>
"""


def _untrusted_origin(request, reason):
    """The origin a form was refused for coming from, or None when it was refused for
    another reason (the reasons are Django's CSRF texts)."""
    origin = request.META.get("HTTP_ORIGIN")
    if origin is not None and reason == REASON_BAD_ORIGIN % origin:
        return origin
    referer = request.META.get("HTTP_REFERER")
    if referer:
        try:
            url = urlparse(referer)
        except ValueError:
            return None
        if reason == REASON_BAD_REFERER % url.geturl():
            return "%s://%s" % (url.scheme, url.netloc)
    return None


# The most a refusal page repeats of an origin or a reason: a real origin is a scheme, a host
# name (253 characters at most) and a port.
SHOWN_CHARS = 300


def _shown(text):
    return text if len(text) <= SHOWN_CHARS else text[:SHOWN_CHARS] + "..."


def _own_host(request, origin):
    """Whether ``origin`` names the request's own host, on a scheme or port the server was
    not told of: an address of this server, where an origin of another host is another site."""
    own = split_domain_port(request.get_host())[0].strip("[]")
    try:
        theirs = urlsplit(origin).hostname
    except ValueError:
        return False
    return bool(own) and theirs is not None and theirs.rstrip(".") == own


def csrf_failure(request, reason=""):
    """settings.CSRF_FAILURE_VIEW: a form refused by the CSRF check. Where it came from an
    untrusted origin of the request's own host (an https address behind a front proxy left
    out of DJANGO_CSRF_TRUSTED_ORIGINS, most often), the page names the origin and the
    setting; from another host (another site, or "null"), the page says it was refused as a
    cross-site request and gives no advice to trust it; otherwise (no CSRF cookie, a stale
    token) it says to reload the form. Everything taken from the request is escaped and cut
    short."""
    origin = _untrusted_origin(request, reason)
    if origin is not None and _own_host(request, origin):
        title = "Form refused: it came from an origin this server does not trust"
        text = format_html(
            "<p>The form was sent from <code>{}</code>, an origin this server does not trust, so it was "
            "refused as a possible cross-site request.</p>"
            "<p>If that is the address operators open the admin pages at (through a front proxy that adds "
            "TLS), add it to <code>DJANGO_CSRF_TRUSTED_ORIGINS</code> in the server's environment, exactly "
            "as the browser shows it, with the port when it is not the scheme's own "
            "(<code>https://attendance.example.com:8443</code>; several are separated by commas), and "
            "restart the server.</p>",
            _shown(origin))
    elif origin is not None:
        title = "Form refused"
        text = format_html(
            "<p>The form was sent from <code>{}</code>, another site than this one, so it was refused as a "
            "possible cross-site request.</p>",
            _shown(origin))
    else:
        title = "Form refused"
        text = format_html(
            "<p>The form could not be checked against cross-site requests ({}).</p>"
            "<p>Reload the page and send the form again; the browser must accept this site's cookies.</p>",
            _shown(reason))
    return HttpResponseForbidden(format_html(CSRF_PAGE, title, text), content_type="text/html; charset=utf-8")


@require_http_methods(["GET", "HEAD"])
def favicon(request):
    """The icon browsers ask for on every page: none, answered without a not-found line in
    the server's log."""
    response = HttpResponse(status=204)
    response["Cache-Control"] = "max-age=86400"
    return response
