"""Firmware push and the operator's firmware upload, end to end with real files."""
import hashlib
import os

import pytest
from django.core.files.uploadedfile import SimpleUploadedFile
from django.test import RequestFactory

from terminal_io import rows_of

FIRMWARE = bytes(range(256)) * 700 + b"tail"


class Operator:
    def __init__(self, name, authenticated=True):
        self.name, self.is_authenticated = name, authenticated

    def __str__(self):
        return self.name


def upload_request(sns, user, data=FIRMWARE):
    form = {"K": sns}
    if data is not None:
        form["firm_upload_file"] = SimpleUploadedFile("main.bin", data)
    request = RequestFactory().post("/firmware/", form)
    request.user = user
    return request


@pytest.mark.django_db
@pytest.mark.parametrize("style, download, server", [
    ("26", "file/fw/26/main.gz", "fw/26/main.gz"),
    ("", "file/fw/main.gz", "fw/main.gz"),
    ("v1.2_a-b", "file/fw/v1.2_a-b/main.gz", "fw/v1.2_a-b/main.gz"),
])
def test_get_fw(ol, device, file_root, style, download, server):
    dev = device(product_type=1, style=style)
    assert ol.getFW(dev) == (download, str(file_root) + "/" + server)


@pytest.mark.django_db
@pytest.mark.parametrize("style", ["..", "../../etc", "a/b", "x y", "a..b"])
def test_get_fw_keeps_paths_under_the_data_folder(ol, device, style):
    dev = device(product_type=1, style=style)
    with pytest.raises(ValueError):
        ol.getFW(dev)


@pytest.mark.django_db
def test_dev_update_firmware(ol, journal, device, file_root):
    dev = device(product_type=5, style="26", fw_ver="Ver 6.60")
    missing = ol.devUpdateFirmware(dev)
    assert missing == ("The firmware file '%sfw/26/main.gz' does not exist, can not upgrade "
                       "firmware for %s!" % (str(file_root) + "/", dev.sn))
    (file_root / "fw" / "26").mkdir(parents=True)
    (file_root / "fw" / "26" / "main.gz").write_bytes(FIRMWARE)
    assert ol.devUpdateFirmware(dev) is None
    assert journal == [("cmd", dev.pk, "PutFile file/fw/26/main.gz\tmain.gz.tmp", None)]

    unknown = device(product_type=1, style="26", fw_ver=None)
    assert ol.devUpdateFirmware(unknown) == (
        "The Firmware version of device %s is unknown\uff0ccannot to be upgraded!" % unknown.sn)
    assert rows_of(unknown) == []


@pytest.mark.django_db
def test_upgrade_end_to_end(ol, journal, device, file_root):
    new, old = device(push_ver="2.3.0"), device(push_ver="2.2.0")
    newer = device(push_ver="2.4.1")
    assert ol.create_upgrade_cmd(upload_request([new.sn, old.sn, newer.sn, new.sn], Operator("op_1"))) == 0

    folder = file_root / "firmware" / "op_1"
    [stored] = os.listdir(folder)
    assert stored.startswith("firm_")
    assert (folder / stored).read_bytes() == FIRMWARE
    text = "UPGRADE type=1,checksum=%s,url=/quillo/firmware_file/firmware/op_1/%s,size=%d" % (
        hashlib.md5(FIRMWARE).hexdigest(), stored, len(FIRMWARE))
    # Devices at push version 2.3.0 or later get the command, a repeated one twice.
    assert journal == [("cmd", new.id, text), ("cmd", newer.id, text), ("cmd", new.id, text)]
    assert rows_of(old) == []


@pytest.mark.django_db
def test_upgrade_refusals(ol, journal, device, file_root):
    old = device(push_ver="2.2.9")
    folder = file_root / "firmware" / "op"
    # Only devices that cannot take the command: refused before anything is stored.
    assert ol.create_upgrade_cmd(upload_request([old.sn, old.sn], Operator("op"))) == 1
    assert not folder.exists()
    # No file: the folder is made, nothing is stored or queued.
    assert ol.create_upgrade_cmd(upload_request([], Operator("op"), data=None)) == 1
    assert folder.is_dir() and os.listdir(folder) == []
    # No device selected: the file is stored, nothing queued.
    assert ol.create_upgrade_cmd(upload_request([], Operator("op"))) == 0
    assert len(os.listdir(folder)) == 1
    assert journal == []


@pytest.mark.django_db
@pytest.mark.parametrize("user", [
    Operator("op", authenticated=False), None, Operator(".."), Operator("../../outside"),
    Operator("a/b"), Operator(""), Operator("op\n"),
])
def test_upgrade_needs_a_signed_in_operator_with_a_plain_name(ol, journal, device, file_root,
                                                              tmp_path, user):
    dev = device(push_ver="2.3.0")
    request = upload_request([dev.sn], user)
    if user is None:
        del request.user
    before = sorted(p for p in tmp_path.rglob("*"))
    assert ol.create_upgrade_cmd(request) == 1
    assert sorted(p for p in tmp_path.rglob("*")) == before
    assert journal == []


@pytest.mark.django_db
def test_uploads_in_the_same_second_keep_both_files(ol, journal, device, file_root, monkeypatch):
    dev = device(push_ver="2.3.0")
    monkeypatch.setattr(ol, "OldEncodeTime", lambda when: 777)
    folder = file_root / "firmware" / "op"
    folder.mkdir(parents=True)
    (folder / "firm_777").write_bytes(b"announced earlier")
    first, second = b"first" * 100, b"second" * 100
    assert ol.create_upgrade_cmd(upload_request([dev.sn], Operator("op"), first)) == 0
    assert ol.create_upgrade_cmd(upload_request([dev.sn], Operator("op"), second)) == 0
    assert (folder / "firm_777").read_bytes() == b"announced earlier"
    assert (folder / "firm_777_1").read_bytes() == first
    assert (folder / "firm_777_2").read_bytes() == second
    assert [entry[2].split(",url=")[1].split(",")[0] for entry in journal] == [
        "/quillo/firmware_file/firmware/op/firm_777_1", "/quillo/firmware_file/firmware/op/firm_777_2"]


@pytest.mark.django_db
def test_upgrade_storage_failure_is_printed(ol, journal, device, monkeypatch, capsys):
    import mysite.sealkit

    dev = device(push_ver="2.3.0")

    def broken(path):
        raise RuntimeError("disk gone")

    monkeypatch.setattr(mysite.sealkit, "Get_Md5_Of_File", broken)
    assert ol.create_upgrade_cmd(upload_request([dev.sn], Operator("op"))) == 1
    assert capsys.readouterr().out == "('create_upgrade_cmd', RuntimeError('disk gone'))\n"
    assert journal == []


@pytest.mark.django_db
def test_upgrade_unknown_serial_reaches_the_caller(ol, device):
    from mysite.quillo.models import Terminal

    with pytest.raises(Terminal.DoesNotExist):
        ol.create_upgrade_cmd(upload_request(["MISSING"], Operator("op")))


@pytest.mark.django_db
def test_upgrade_checks_every_selected_device_before_storing(ol, journal, device, file_root):
    from mysite.quillo.models import Terminal

    # A device that takes the command comes first; the unknown serial after it still ends
    # the request in the device check, before the file is stored or anything is queued.
    new = device(push_ver="2.3.0")
    with pytest.raises(Terminal.DoesNotExist):
        ol.create_upgrade_cmd(upload_request([new.sn, "MISSING"], Operator("op")))
    assert not (file_root / "firmware" / "op").exists()
    assert journal == [] and rows_of(new) == []
