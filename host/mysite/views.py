"""Host views: files served to terminals, the firmware upload and the
health check. The terminal protocol views live in mysite.quillo.tallydesk."""
import logging
import os

from django.conf import settings
from django.core.cache import cache
from django.db import connection
from django.http import FileResponse, Http404, HttpResponse, HttpResponseForbidden
from django.views.decorators.http import require_http_methods, require_POST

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


def health(request):
    """"OK" when the database answers and the cache stores and returns a value."""
    try:
        with connection.cursor() as cursor:
            cursor.execute("SELECT 1")
            cursor.fetchone()
        cache.set("health_probe", 1, timeout=10)
        if cache.get("health_probe") != 1:
            raise RuntimeError("cache round trip failed")
    except Exception:  # noqa: BLE001 - any failure means unhealthy
        logger.exception("health check failed")
        return HttpResponse("ERROR", status=503, content_type="text/plain")
    return HttpResponse("OK", content_type="text/plain")
