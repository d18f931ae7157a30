"""User and biometric photos uploaded as operation-data lines, and where they land."""
import base64
import os
import types

import pytest

from terminal_io import post

pytestmark = pytest.mark.django_db

JPEG = b"\xff\xd8\xff\xe0photo\xff\xd9"
B64 = base64.b64encode(JPEG).decode("ascii")


def files_under(root):
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, names in os.walk(root) for name in names)


def test_photos_through_the_upload_view(client, td, device, employee, file_root, settings, capsys):
    settings.DEBUG = 1
    d = device()
    employee("1001")
    body = ("USERPIC PIN=1001\tFileName=1001.jpg\tSize=%d\tContent=%s\n"
            "USERPIC PIN=4040\tContent=%s\n"                       # no person needed for a user photo
            "BIOPHOTO PIN=1001\tType=9\tContent=%s\n" % (len(B64), B64, B64, B64))
    from mysite.quillo.models import TerminalUploadLog

    # The reply counts the last group of like results; the upload log has every group.
    assert post(client, body, SN=d.sn, table="OPERLOG").content == b"OK:1\n"
    assert list(TerminalUploadLog.objects.order_by("id").values_list("event", "content", "upload_count")) == [
        ("UserPic", "1001", 1), ("UserPic", "4040", 1), ("BioPhoto", "1001", 1)]
    assert files_under(file_root) == ["biophoto/1001.jpg", "photo/1001.jpg", "photo/4040.jpg"]
    assert (file_root / "photo" / "1001.jpg").read_bytes() == JPEG
    # The host reads them back for the photo commands.
    from mysite.quillo.utils import get_personnel_photo, getBiophoto

    assert get_personnel_photo("1001") == "DATA UPDATE USERPIC PIN=1001\tSize=%d\tContent=%s" % (len(B64), B64)
    assert getBiophoto("1001").endswith("\tContent=%s" % B64)
    out = capsys.readouterr().out
    assert "('rawdata from device %s', 'USERPIC')" % d.sn in out
    assert "('rawdata from device %s', 'BIOPHOTO')" % d.sn in out
    assert B64 not in out


def test_photos_of_a_company(td, device, employee, file_root, multi_company, default_company):
    d = device(company=default_company)
    employee("1001", company=default_company)
    assert td.lineToUser(d, "USERPIC PIN=1001\tContent=%s" % B64, 0) == "UserPic_1001"
    assert td.lineToUser(d, "BIOPHOTO PIN=1001\tContent=%s" % B64, 0) == "BioPhoto_1001"
    hex_id = default_company.hex_id
    assert files_under(file_root) == ["biophoto/%s/1001.jpg" % hex_id, "photo/%s/1001.jpg" % hex_id]


@pytest.mark.parametrize("line", [
    "USERPIC PIN=../../etc/x\tContent=%s" % B64,
    "USERPIC PIN=a/b\tContent=%s" % B64,
    "USERPIC PIN=..\tContent=%s" % B64,
])
def test_photo_pin_outside_the_pin_rule(td, device, file_root, line):
    assert td.lineToUser(device(), line, 0) == "formatPin"
    assert files_under(file_root.parent) == []


def test_company_folder_must_be_a_plain_name(file_root, multi_company):
    from mysite.core import saveAdPhoto, savePhoto

    dev = types.SimpleNamespace(sn="S1", company=types.SimpleNamespace(hex_id="../../evil"))
    emp = types.SimpleNamespace(emp_code="1001")
    with pytest.raises(ValueError):
        savePhoto(dev, {"PIN": "1001", "Content": B64})
    with pytest.raises(ValueError):
        saveAdPhoto(dev, {"Content": B64}, emp)
    assert files_under(file_root.parent) == []
