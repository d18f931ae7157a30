"""Device information into parameter rows and the device record."""
import pytest
from django.core.cache import cache

from mysite.quillo import tallydesk
from mysite.quillo.models import Terminal, TerminalParameter


# What a fingerprint and face terminal reports about itself (one key=value per line).
DEVICE_INFO = "\n".join([
    "~DeviceName=TA-820 Plus",
    "MAC=00:17:61:12:ab:34",
    "TransactionCount=1520",
    "~MaxAttLogCount=10",
    "UserCount=87",
    "~MaxUserCount=30",
    "FPCount=154",
    "~MaxFingerCount=30",
    "FaceCount=60",
    "faceTempNumber=12",
    "FWVersion=Ver 6.60 Apr 28 2021",
    "PushVersion=2.4.1",
    "IPAddress=192.168.1.201",
    "~Platform=QX300_TFT",
    "Language=83",
    "~OEMVendor=Quorin Systems",
    "FingerFunOn=1",
    "FaceFunOn=1",
    "FPVersion=10",
    "FaceVersion=7",
    "FvVersion=3",
    "PvVersion=5",
    "Identifier=11011",
    "VerifyStyles=FB1E1F00",
    "~MIFARE=1",
    "CardProtFormat=1",
    "MultiBioDataSupport=0:1:1:0:0:0:0:0:0:1",
    "MultiBioVersion=0:10:7:0:0:0:0:3:5:12",
    "UserCardCount=40",
    "UserPhotoCount=35",
    "ATTPhotoCount=210",
    "~IsOnlyRFMachine=0",
])

MISSING = object()


def rows(dev):
    return dict(TerminalParameter.objects.filter(terminal=dev).values_list("param_name", "param_value"))


def test_realistic_report_fills_rows_and_record(device):
    dev = device(sn="INFO00001", product_type=9)
    pd = tallydesk.saveDevInfo(dev, DEVICE_INFO)
    sent = dict(line.split("=", 1) for line in DEVICE_INFO.split("\n"))
    assert dict(pd) == sent
    assert rows(dev) == sent                      # every key as sent, "~" kept
    expected = {
        "terminal_name": "TA-820 Plus", "platform": "QX300_TFT", "is_tft": "1", "language": "83",
        "fw_ver": "Ver 6.60 Apr 28 2021", "push_ver": "2.4.1", "ip_address": "192.168.1.201",
        "transaction_capacity": 100000, "user_capacity": 3000, "fp_capacity": 3000,
        "transaction_count": 1520, "user_count": 87, "fp_count": 154, "face_count": 60,
        "face_temp_count": 12, "fp_func_on": 1, "FingerFunOn": 1, "face_func_on": 1, "FaceFunOn": 1,
        "photo_func_on": 0, "BioPhotoFun": 1, "BioDataFun": 1, "face_alg_ver": "7",
        "fv_alg_ver": "3", "palm_alg_ver": "5", "MIFARE": "1", "CardProtFormat": "1",
        "VerifyStyles": "FB1E1F00", "UserCardCount": "40", "ATTPhotoCount": "210",
        # The visible-light entry of MultiBioVersion wins over FPVersion, kept as text.
        "fp_alg_ver": "12",
    }
    assert {name: getattr(dev, name) for name in expected} == expected


def test_report_on_a_reloaded_record_changes_no_column(device):
    """What the report sets has the columns' own types, so a record read back from the
    database compares equal after the same report (no change on every request)."""
    dev = device(sn="INFO00002", product_type=9)
    tallydesk.saveDevInfo(dev, DEVICE_INFO)
    dev.save()
    stored = Terminal.objects.get(pk=dev.pk)
    again = Terminal.objects.get(pk=dev.pk)
    tallydesk.saveDevInfo(again, DEVICE_INFO)
    assert tallydesk.get_update_fields(again, stored) == []


@pytest.mark.parametrize("key, value, expected", [
    ("PvFunOn", "", {"palm_func_on": 0, "PvFunOn": 0}),
    ("PvFunOn", "1", {"palm_func_on": 1, "PvFunOn": 1}),
    ("FvFunOn", "x", {"fv_func_on": 0, "FvFunOn": 0}),
    ("FingerFunOn", "1", {"fp_func_on": 1, "FingerFunOn": MISSING}),
    ("FingerFunOn", "", {"fp_func_on": 0, "FingerFunOn": 0}),
    ("FaceFunOn", "a", {"face_func_on": 0, "FaceFunOn": MISSING}),
    ("BioPhotoFun", "", {"BioPhotoFun": 0}),
    ("VisilightFun", "1", {"VisilightFun": 1}),
    ("IPAddress", "10.0.0.5", {"ip_address": "10.0.0.5"}),
    ("IPAddress", "nodots", {"ip_address": "nodots"}),   # left to the listed-key branch
    ("AccSupportFunList", "0000000100", {"MulCardUser": 1, "AccSupportFunList": "0000000100"}),
    ("AccSupportFunList", "0000", {"MulCardUser": MISSING, "AccSupportFunList": "0000"}),
    ("~MIFARE", "0", {"MIFARE": MISSING}),
    ("~MIFARE", "", {"MIFARE": MISSING}),
    ("~MIFARE", "1", {"MIFARE": "1"}),
    ("VerifyStyles", "", {"VerifyStyles": MISSING}),
    ("MaskDetectionFunOn", "1", {"MaskDetectionFunOn": "1"}),
    ("~Platform", "QX300_TFT", {"platform": "QX300_TFT", "is_tft": "1"}),
    ("~Platform", "QX300", {"platform": "QX300", "is_tft": None}),
    ("~IsOnlyRFMachine", "2", {"fp_func_on": 0}),
    ("~LockFunOn", "2", {"controller_type": None}),
    ("FPVersion", "-1", {"fp_alg_ver": "9"}),
    ("FPVersion", "", {"fp_alg_ver": "9"}),
    ("FPVersion", "x", {"fp_alg_ver": "9"}),
    ("FPVersion", "12", {"fp_alg_ver": "12"}),
    ("FvVersion", "0", {"fv_alg_ver": "0"}),
    ("FaceFunOn", "0", {"face_func_on": 0}),
    ("~MaxAttLogCount", "10", {"transaction_capacity": 100000}),
    ("~MaxUserCount", "3", {"user_capacity": 300}),
    ("FaceCount", "", {"face_count": None}),
    ("PushVersion", "2.4.1." + "9" * 40, {"push_ver": ("2.4.1." + "9" * 40)[:30]}),
])
def test_single_keys(device, key, value, expected):
    dev = device(sn="INFO00003", fp_alg_ver="9", fv_alg_ver="")
    tallydesk.saveDevInfo(dev, "%s=%s" % (key, value), "INFO")
    assert {name: getattr(dev, name, MISSING) for name in expected} == expected
    assert rows(dev) == {key: value}


@pytest.mark.parametrize("current, value, marked", [
    ("10", "10", False), (10, "10", False), ("", "10", True), ("9", "10", True),
])
def test_version_change_drops_the_activity_key(device, cache_spy, current, value, marked):
    dev = device(sn="INFO00004")
    dev.fp_alg_ver = current
    tallydesk.saveDevInfo(dev, "FPVersion=%s" % value)
    assert ("quillo_la_" + dev.sn in cache_spy.keys("delete")) is marked


@pytest.mark.parametrize("multi, expected", [
    ("0:1:1:0:0:0:0:0:0:5.3", "5"),       # stored as text, like the column
    ("0:1:1", "12"),                      # no visible-light entry
])
def test_fingerprint_version_from_the_visible_light_entry(device, multi, expected):
    dev = device(sn="INFO00005", fp_alg_ver="10")
    tallydesk.saveDevInfo(dev, "MultiBioVersion=%s\nFPVersion=12" % multi)
    assert dev.fp_alg_ver == expected


@pytest.mark.parametrize("fw_ver, fw_version, expected", [
    ("Ver 2.0.12-20150101", None, 2.0),
    ("Ver 2.0.12-20150101", "Ver 2.0.12-20160803", 24),
    ("Ver 2.0.18-20151224", None, 24),
    ("Ver 2.0.12-201501011", None, 24),
    (None, None, 24),
])
def test_face_count_of_old_firmware(device, monkeypatch, fw_ver, fw_version, expected):
    dev = device(sn="INFO00006", fw_ver=fw_ver)
    if fw_version is not None:
        monkeypatch.setattr(Terminal, "FWVersion", property(lambda self: fw_version))
    tallydesk.saveDevInfo(dev, "FaceCount=24")
    assert dev.face_count == expected


def test_identifier_flags(device):
    dev = device(sn="INFO00007", face_func_on=1)
    tallydesk.saveDevInfo(dev, "Identifier=11000")
    assert (dev.fp_func_on, dev.FingerFunOn, dev.face_func_on) == (1, 1, 1)
    assert (dev.photo_func_on, dev.BioPhotoFun, dev.BioDataFun) == (0, 0, 0)
    assert not hasattr(dev, "FaceFunOn")
    dev.face_func_on = 0
    tallydesk.saveDevInfo(dev, "Identifier=01")
    assert (dev.fp_func_on, dev.face_func_on, dev.FaceFunOn) == (0, 1, 1)


def test_error_in_the_second_pass_stops_it_and_keeps_the_first(device, capsys, cache_spy):
    dev = device(sn="INFO00008", face_func_on=0)
    pd = tallydesk.saveDevInfo(dev, "PvFunOn=1\nIdentifier=1a\nLanguage=83\nFPVersion=12")
    assert list(pd) == ["PvFunOn", "Identifier", "Language", "FPVersion"]
    assert capsys.readouterr().out == (
        "('[*]Saving terminal information error:', "
        "ValueError(\"invalid literal for int() with base 10: 'a'\"))\n")
    assert (dev.palm_func_on, dev.fp_func_on) == (1, 1)
    assert dev.language is None and dev.fp_alg_ver == "10"
    assert len(rows(dev)) == 4
    assert cache_spy.keys("delete") == []          # closing steps skipped
    # With the face switch on, the second flag is never read.
    dev.face_func_on = 1
    tallydesk.saveDevInfo(dev, "Identifier=1a")
    assert capsys.readouterr().out == ""


def test_lock_count_of_access_panels(device):
    panel = device(sn="INFO00009", product_type=5, controller_type=2)
    tallydesk.saveDevInfo(panel, "LockFunOn=4")
    assert panel.controller_type == 4
    clock = device(sn="INFO00010", product_type=3, controller_type=2)
    tallydesk.saveDevInfo(clock, "LockFunOn=4")
    assert clock.controller_type == 2


@pytest.mark.parametrize("accept, style, product_type", [
    ("application/push", "101", 25), ("application/push", "7", 5), ("text/plain", "101", 9),
    (None, "101", 9),
])
def test_machine_type(device, rf, cache_spy, accept, style, product_type):
    dev = device(sn="INFO00011", product_type=9)
    request = rf.get("/", HTTP_ACCEPT=accept) if accept else None
    tallydesk.saveDevInfo(dev, "MachineType=%s" % style, "registry", request)
    assert (dev.style, dev.product_type) == (style, product_type)
    assert "quillo_la_" + dev.sn in cache_spy.keys("delete")


def test_ins_terminal_ends_with_face_switches_off(device):
    from mysite.quillo import const as mconst

    dev = device(sn="INFO00012", product_type=mconst.INS_TERMINAL)
    tallydesk.saveDevInfo(dev, "FaceFunOn=1\nIdentifier=11")
    assert (dev.face_func_on, dev.FaceFunOn) == (0, 0)


def test_empty_text_writes_nothing(device, cache_spy):
    dev = device(sn="INFO00013")
    assert tallydesk.saveDevInfo(dev, "") == {}
    assert rows(dev) == {} and cache_spy.calls == []


def test_values_wider_than_their_columns_are_cut_and_the_record_still_saves(device):
    dev = device(sn="INFO00014")
    name, platform = "N" * 150, "P" * 80 + "_TFT"
    tallydesk.saveDevInfo(dev, "~DeviceName=%s\n~Platform=%s\nUserCount=many\nFPVersion=12345678901"
                          % (name, platform))
    assert dev.terminal_name == name[:100] and dev.platform == platform[:50]
    assert dev.user_count is None                 # not a number: the column keeps its value
    assert dev.fp_alg_ver == "1234567890"
    tallydesk.checkAndSave(dev)
    dev.refresh_from_db()
    assert dev.terminal_name == name[:100]
    assert rows(dev)["~DeviceName"] == name        # the parameter row keeps the whole text


def test_multi_company_host_never_takes_the_address(device, settings):
    settings.CLOUD_VERSION = 1
    dev = device(sn="INFO00015")
    tallydesk.saveDevInfo(dev, "IPAddress=10.0.0.5")
    assert dev.ip_address is None
    assert rows(dev) == {"IPAddress": "10.0.0.5"}
