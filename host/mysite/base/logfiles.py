"""Size-capped appends to the device log files under QUILLO_LOG_DIR.

A terminal can send failing lines without end: past QUILLO_LOG_MAX_BYTES a file takes no
more text. What a full file dropped is said once per request and file (ReportDroppedText,
first in settings.MIDDLEWARE), not once per line: an upload of thousands of lines to a full
file would otherwise move more text into the server's log than the cap keeps off the disk.
Outside a request each drop is said at once.
"""
import logging
import os
import threading

from django.conf import settings

logger = logging.getLogger("mysite.logfiles")

# Per thread, while a request runs there: path -> [file size, lines dropped, bytes dropped].
_pending = threading.local()


def _report(path, size, lines, dropped):
    logger.warning("device log %s is full (%d bytes); %d lines (%d bytes) dropped",
                   os.path.basename(path), size, lines, dropped)


class ReportDroppedText:
    """Middleware: what full device logs dropped during a request, said once at its end,
    one line per file."""

    def __init__(self, get_response):
        self.get_response = get_response

    def __call__(self, request):
        if getattr(_pending, "files", None) is not None:
            return self.get_response(request)  # an outer request reports
        files = _pending.files = {}
        try:
            return self.get_response(request)
        finally:
            _pending.files = None
            for path, (size, lines, dropped) in files.items():
                _report(path, size, lines, dropped)


def append_capped(path, data):
    """Append ``data`` (bytes) to ``path`` unless the file would pass QUILLO_LOG_MAX_BYTES.

    Returns whether the text was written; dropped text is reported as above."""
    limit = getattr(settings, "QUILLO_LOG_MAX_BYTES", 10 * 1024 * 1024)
    try:
        size = os.path.getsize(path)
    except OSError:
        size = 0
    if size + len(data) > limit:
        lines = data.count(b"\n") or 1
        files = getattr(_pending, "files", None)
        if files is None:
            _report(path, size, lines, len(data))
        else:
            entry = files.setdefault(path, [size, 0, 0])
            entry[0] = size
            entry[1] += lines
            entry[2] += len(data)
        return False
    with open(path, "ab") as fh:
        fh.write(data)
    return True
