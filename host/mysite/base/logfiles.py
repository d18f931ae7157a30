"""Size-capped appends to the device log files under QUILLO_LOG_DIR."""
import logging
import os

from django.conf import settings

logger = logging.getLogger("mysite.logfiles")


def append_capped(path, data):
    """Append ``data`` (bytes) to ``path`` unless the file would pass QUILLO_LOG_MAX_BYTES.

    A terminal can send failing lines without end; past the cap the text is dropped with a
    warning instead of filling the disk. Returns whether the text was written.
    """
    limit = getattr(settings, "QUILLO_LOG_MAX_BYTES", 10 * 1024 * 1024)
    try:
        size = os.path.getsize(path)
    except OSError:
        size = 0
    if size + len(data) > limit:
        logger.warning("device log %s is full (%d bytes); %d bytes dropped",
                       os.path.basename(path), size, len(data))
        return False
    with open(path, "ab") as fh:
        fh.write(data)
    return True
