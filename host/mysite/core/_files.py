"""Files that terminals upload and the server's own device logs.

Every path is built from checked parts and confined under
ADDITION_FILE_ROOT (uploads, photos) or QUILLO_LOG_DIR (logs); a name that
could climb out of its folder is refused with ValueError.
"""
import base64
import binascii
import datetime
import logging
import os
import re
import tempfile

from django.conf import settings

from mysite.base.logfiles import append_capped
from mysite.safe_path import (
    COMPONENT, EXTENSION, FILE_NAME, PART, base_name, check_name, clean_file_name, confine, is_safe_name,
)

from ._text import setValueDic

logger = logging.getLogger(__name__)


def _file_root():
    return settings.ADDITION_FILE_ROOT


def _write_atomically(path, data):
    """Write bytes to ``path`` through a temporary file and a rename, so a
    reader never sees half a photo. The file is for the server's user only (the
    temporary file's mode), as everything the server writes."""
    folder = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".tmp-")
    try:
        with os.fdopen(fd, "wb") as fh:
            fh.write(data)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _decode_photo(content):
    """Bytes of a base64 photo; ValueError when bad or too large."""
    text = content if isinstance(content, str) else str(content)
    text = "".join(text.split())
    try:
        data = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError) as exc:
        raise ValueError("photo content is not valid base64") from exc
    _check_photo_size(data)
    return data


def _check_photo_size(data):
    limit = getattr(settings, "MAX_PHOTO_BYTES", 4 * 1024 * 1024)
    if len(data) > limit:
        raise ValueError("photo of %d bytes exceeds the limit of %d" % (len(data), limit))


def _multi_company():
    return hasattr(settings, "CLOUD_VERSION")


def _company_hex(device):
    company = getattr(device, "company", None) if device is not None else None
    return getattr(company, "hex_id", None) if company is not None else None


def _photo_path(root, device, pin):
    """root/<pin>.jpg, or root/<company hex>/<pin>.jpg in multi-company mode: both parts
    pass the name rule and the resolved path must stay under root (ValueError)."""
    company_hex = _company_hex(device) if _multi_company() else None
    parts = [root]
    if company_hex:
        parts.append(check_name(str(company_hex), PART, "company folder"))
    parts.append(check_name(pin, PART, "PIN") + ".jpg")
    return confine(os.path.join(*parts), root)


def appendFile(message, sn):
    """Append "<now>\\t<sn>\\t<message>" to the day's cdata log and log a warning.

    The day's file is capped at QUILLO_LOG_MAX_BYTES like every device log file.
    """
    now = datetime.datetime.now()
    line = "%s\t%s\t%s" % (now.strftime("%Y-%m-%d %H:%M:%S"), sn, message)
    logger.warning("cdata %s: %s", sn, message)
    folder = settings.QUILLO_LOG_DIR
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "cdata_%s.log" % now.strftime("%Y%m%d"))
    append_capped(path, (line + "\n").encode("utf-8", errors="replace"))


def getUploadFileName(folder, key, tail):
    """Absolute path ADDITION_FILE_ROOT/upload/<folder>/<name> of an uploaded file.

    ``folder`` is one or more "/"-separated safe parts, ``key`` a safe name,
    and ``tail`` either "", an extension ".ext" (appended to key) or a file
    name (giving "<key>_<tail>"; a device path keeps only its last part).
    Folders are not created. ValueError for anything unsafe.
    """
    if not isinstance(folder, str) or not folder:
        raise ValueError("invalid upload folder: %r" % (folder,))
    for part in folder.split("/"):
        check_name(part, COMPONENT, "upload folder part")
    check_name(key, COMPONENT, "upload key")
    if tail is None or tail == "":
        name = key
    elif not isinstance(tail, str):
        raise ValueError("invalid upload file tail: %r" % (tail,))
    elif is_safe_name(tail, EXTENSION):
        name = key + tail
    else:
        base = tail.rsplit("/", 1)[-1]
        if not is_safe_name(base, FILE_NAME):
            raise ValueError("invalid upload file name: %r" % (tail,))
        name = "%s_%s" % (key, base)
    root = os.path.join(_file_root(), "upload")
    path = os.path.abspath(os.path.join(root, folder, name))
    return confine(path, root)


def _photo_name_from_head(head):
    fields = setValueDic(head.decode("utf-8", errors="replace"))
    for key in ("PIN", "FileName", "filename"):
        if fields.get(key):
            return fields[key]
    return ""


def _safe_file_name(name, default_ext=".jpg"):
    """A photo's stored name: the safe base name of ``name``, with ``default_ext``
    when it has no extension, never longer than a FILE_NAME may be."""
    base = clean_file_name(base_name(str(name)) or "")
    if not base:
        raise ValueError("empty photo name")
    if "." not in base:
        base = base[: 128 - len(default_ext)] + default_ext
    return check_name(base, FILE_NAME, "photo name")


def saveAttPhoto(request, device):
    """Store an attendance photo posted by a terminal; returns its time.

    The photo is the first uploaded file, else the body after its first NUL
    byte, whose head names the photo (PIN=, FileName= or filename=). The time
    is read from the first 14 digits of that name (YYYYMMDDhhmmss).
    """
    name = ""
    if request.FILES:
        upload = next(iter(request.FILES.values()))
        limit = getattr(settings, "MAX_PHOTO_BYTES", 4 * 1024 * 1024)
        if upload.size is not None and upload.size > limit:
            raise ValueError("photo of %d bytes exceeds the limit of %d" % (upload.size, limit))
        data = upload.read()
        for key in ("PIN", "FileName", "filename"):
            value = request.POST.get(key) or request.GET.get(key)
            if value:
                name = value
                break
        if not name:
            name = upload.name or ""
    else:
        body = request.body
        head, sep, data = body.partition(b"\0")
        if not sep:
            raise ValueError("photo upload without a NUL separator")
        name = _photo_name_from_head(head)
    _check_photo_size(data)
    match = re.search(r"\d{14}", name or "")
    if not match:
        raise ValueError("photo name carries no time: %r" % (name,))
    taken = datetime.datetime.strptime(match.group(0), "%Y%m%d%H%M%S")
    sn = check_name(str(device.sn), COMPONENT, "serial number")
    root = os.path.join(_file_root(), "upload")
    path = os.path.join(root, sn, "attphoto", taken.strftime("%Y%m"), _safe_file_name(name))
    _write_atomically(confine(path, root), data)
    return taken


def savePhoto(device, flds):
    """Store a user photo (base64 "Content") as photo/<pin>.jpg, or
    photo/<company hex>/<pin>.jpg in multi-company mode; returns "UserPic_<pin>"."""
    from mysite.personnel.utils import formatPIN

    pin = flds.get("PIN")
    content = flds.get("Content")
    if not pin or not content:
        return None
    pin = check_name(formatPIN(pin), PART, "PIN")
    data = _decode_photo(content)
    root = os.path.join(_file_root(), "photo")
    _write_atomically(_photo_path(root, device, pin), data)
    return "UserPic_%s" % pin


def saveAdPhoto(device, flds, emp):
    """Store a biometric photo of a known person under the "biophoto" store;
    returns "BioPhoto_<pin>", or None without a person or content."""
    from mysite.personnel.utils import formatPIN
    from mysite.utils import store_path

    if not emp:
        return None
    content = flds.get("Content")
    if not content:
        return None
    pin = check_name(formatPIN(emp.emp_code), PART, "PIN")
    data = _decode_photo(content)
    root = store_path("biophoto")
    _write_atomically(_photo_path(root, device, pin), data)
    return "BioPhoto_%s" % pin


def saveAccPhoto(flds):
    """Store an attendance photo uploaded as table data under
    upload/accphoto/<YYYYMM>/; returns None."""
    if not flds:
        return None
    content = flds.get("content")
    if not content:
        return None
    data = _decode_photo(content)
    now = datetime.datetime.now()
    name = flds.get("filename") or "%s_%s.jpg" % (flds.get("pin") or "photo", now.strftime("%Y%m%d%H%M%S"))
    root = os.path.join(_file_root(), "upload")
    path = os.path.join(root, "accphoto", now.strftime("%Y%m"), _safe_file_name(name))
    _write_atomically(confine(path, root), data)
    return None
