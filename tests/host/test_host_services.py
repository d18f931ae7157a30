"""Settings, persons, areas, companies, templates and photo payloads."""
import base64
import inspect
import uuid

import pytest
from django.core.cache import cache
from django.test import RequestFactory

from mysite import core
from mysite.cloud.models import Company
from mysite.core import get_param_value
from mysite.personnel.models import Area, Employee
from mysite.personnel.utils import get_default_area
from mysite.quillo import cache_key, const
from mysite.quillo.comm import const as comm_const
from mysite.quillo.comm.utils import get_comm_setting
from mysite.quillo.models import BioData, CommSetting
from mysite.quillo.utils import (
    getBiophoto,
    getCacheBioData,
    get_company,
    get_personnel_photo,
    getDevice,
    getoptionsAttParam,
)


def test_migrations_create_the_default_company_and_area(default_company):
    assert default_company.name == "default"
    area = Area.objects.get(pk=1)
    assert (area.area_name, area.is_default, area.company_id) == ("Unassigned", True, None)
    # New areas get fresh ids after the explicitly numbered one.
    assert Area.objects.create(area_name="Hall").pk > 1


def test_get_comm_setting_company_then_global_then_default(default_company):
    other = Company.objects.create(name="other")
    assert get_comm_setting("enable_auto_add", 1) == 1
    assert get_comm_setting("enable_registration") is None
    CommSetting.objects.create(name="enable_auto_add", value="0")
    CommSetting.objects.create(name="enable_auto_add", value="-7", company=default_company)
    CommSetting.objects.create(name="enable_registration", value="yes", company=default_company)
    assert get_comm_setting("enable_auto_add", 1) == 0
    assert get_comm_setting("enable_auto_add", 1, company_id=None) == 0
    assert get_comm_setting("enable_auto_add", 1, company_id=default_company.id) == -7
    assert get_comm_setting("enable_auto_add", 1, company_id=other.id) == 0
    assert get_comm_setting("enable_registration", company_id=default_company.id) == "yes"
    assert get_comm_setting("enable_registration", company_id=other.id) is None
    assert get_param_value("enable_auto_add", 5, company_id=default_company.id) == -7


def test_get_default_area_is_the_lowest_default_of_the_company(default_company):
    assert get_default_area(default_company.id) is None
    Area.objects.create(area_name="not default", company=default_company)
    first = Area.objects.create(area_name="d1", is_default=True, company=default_company)
    Area.objects.create(area_name="d2", is_default=True, company=default_company)
    assert get_default_area(default_company.id) == first
    assert get_default_area(None).pk == 1


def test_objByPIN_signature_is_inspectable():
    assert "employeeofdevice" in Employee.objByPIN.__code__.co_varnames
    assert list(inspect.signature(Employee.objByPIN).parameters) == [
        "pin", "Device", "company_id", "employeeofdevice"]
    assert "purpose" in getDevice.__code__.co_varnames


def test_objByPIN_finds_the_first_person_by_id(employee, default_company):
    other = Company.objects.create(name="other")
    first = employee("1001", company=default_company)
    second = employee("1001", company=other)
    assert Employee.objByPIN("") is None
    assert Employee.objByPIN(None) is None
    assert Employee.objByPIN("1001") == first
    assert Employee.objByPIN("1001", company_id=other.id) == second
    assert Employee.objByPIN("9999") is None
    assert str(first) == first.pin() == "1001"


def test_objByPIN_creates_a_person_uploaded_by_a_device(device, default_company, settings):
    dev = device(sn="ENROLL01", company=default_company)
    emp = Employee.objByPIN("3003", Device=dev, employeeofdevice={"Name": "  Ann Lee "})
    assert (emp.emp_code, emp.first_name, emp.enroll_sn, emp.company_id) == (
        "3003", "Ann Lee", "ENROLL01", default_company.id)
    assert Employee.objByPIN("3003", Device=dev) == emp
    assert Employee.objects.count() == 1
    settings.EMPLOYEE_AUTO_CREATE = False
    assert Employee.objByPIN("3004", Device=dev) is None
    assert not Employee.objects.filter(emp_code="3004").exists()


def test_pin_uniqueness_without_and_with_company(employee, default_company):
    from django.db import IntegrityError, transaction

    employee("4004")
    employee("4004", company=default_company)
    with pytest.raises(IntegrityError), transaction.atomic():
        employee("4004")
    with pytest.raises(IntegrityError), transaction.atomic():
        employee("4004", company=default_company)


def test_getoptionsAttParam_is_a_fresh_dict_with_overrides(settings):
    first = getoptionsAttParam()
    assert first == {"ErrorDelay": 60, "Delay": 10, "Realtime": 1, "TransTimes": "00:00;14:05",
                     "TransInterval": 1, "TransType": "111110111111"}
    first["Delay"] = 99
    settings.ATT_OPTIONS = {"Realtime": 0}
    second = getoptionsAttParam(object())
    assert second["Delay"] == 10 and second["Realtime"] == 0


@pytest.mark.parametrize("how", ["query", "header", "none", "bad", "unknown"])
def test_get_company(default_company, how):
    factory = RequestFactory()
    value = {"query": str(default_company.id), "header": default_company.id.hex,
             "bad": "not-a-uuid", "unknown": str(uuid.uuid4())}.get(how)
    if how == "query":
        request = factory.get("/x", {"company": value})
    elif how in ("header", "bad", "unknown"):
        request = factory.get("/x", HTTP_X_COMPANY=value)
    else:
        request = factory.get("/x")
    expected = default_company if how in ("query", "header") else None
    assert get_company(request) == expected


def make_bio(emp, **fields):
    values = dict(employee=emp, bio_type=1, bio_no=0, major_ver="10", bio_tmp="TPL")
    values.update(fields)
    return BioData.objects.create(**values)


def test_getCacheBioData_prefers_the_cache_then_the_row(employee, settings):
    emp = employee()
    plain = make_bio(emp, bio_no=6, bio_tmp="FINGER6\r\n")
    mapped = make_bio(emp, bio_type=2, bio_no=0, major_ver="7", bio_tmp='{"0":"F0","12":"F12\\n"}')
    assert getCacheBioData("%010d" % plain.pk, "06") == "FINGER6"
    assert getCacheBioData(str(plain.pk), "05") == ""
    assert getCacheBioData("%010d" % mapped.pk, "12") == "F12"
    assert getCacheBioData(mapped.pk, 3) == ""
    cache.set("%s_TMP_%s_%s" % (settings.UNIT, plain.pk, 6), "CACHED\r")
    assert getCacheBioData("%010d" % plain.pk, "06") == "CACHED"
    cache.set("%s_TMP_%s_%s" % (settings.UNIT, mapped.pk, "x1"), "BYTEXT")
    assert getCacheBioData("%010d" % mapped.pk, "x1") == "BYTEXT"
    for bad in (("abc", "01"), ("0000099999", "01"), (None, None)):
        assert getCacheBioData(*bad) == ""


def test_photo_payloads(file_root, settings):
    data = b"\xff\xd8photo\xff\xd9"
    b64 = base64.b64encode(data).decode()
    (file_root / "biophoto" / "abc123").mkdir(parents=True)
    (file_root / "biophoto" / "1001.jpg").write_bytes(data)
    (file_root / "biophoto" / "abc123" / "1002.jpg").write_bytes(data)
    assert getBiophoto("1001") == "DATA UPDATE BIOPHOTO PIN=1001\tType=9\tFormat=0\tSize=%d\tContent=%s" % (
        len(b64), b64)
    assert getBiophoto("abc123/1002").startswith("DATA UPDATE BIOPHOTO PIN=1002\t")
    (file_root / "photo").mkdir()
    (file_root / "photo" / "1001.jpg").write_bytes(data)
    assert get_personnel_photo("1001") == "DATA UPDATE USERPIC PIN=1001\tSize=%d\tContent=%s" % (len(b64), b64)
    for bad in ("9999", "../1001", "a/b/c", "", "x y", None):
        assert getBiophoto(bad) == ""
        assert get_personnel_photo(bad) == ""


def test_personnel_photo_from_the_photo_cache(file_root, settings):
    settings.CACHE_PHOTO = True
    cache.set("user_photo_hex1/2001", b"cached")
    assert get_personnel_photo("hex1/2001").endswith("PIN=2001\tSize=8\tContent=Y2FjaGVk")


def test_constant_sets():
    assert (const.INS_TERMINAL, const.ATTENDANCE_TERMINAL, const.AI_CAMERA) == (2, 9, 31)
    assert (const.bioFinger, const.bioFace, const.bioVein, const.bioHand, const.bioFaceVL) == (1, 2, 7, 8, 9)
    assert const.BIO_TYPE[9] == "VisibleFace"
    for name in ("MAX_CMD_BATCH_SIZE", "MAX_CMD_DATA_SIZE", "CMD_BREAKPOINTS", "TERMINAL_NORMAL"):
        assert getattr(const, name) == getattr(comm_const, name)
    assert comm_const.CMD_BREAKPOINTS == {"REBOOT", "CONTROL DEVICE 0300", "CLEAR DATA"}
    assert "10" in comm_const.AVAILABLE_FP_ALG_VER and 10 in comm_const.AVAILABLE_FP_ALG_VER
    assert cache_key.TERMINAL_CACHE % "SN1" == "quillo_SN1"
    assert cache_key.TERMINAL_CACHE_LAST_ACTIVITY % "SN1" == "quillo_la_SN1"
    from mysite.admin.models import STATUS_INVALID

    assert STATUS_INVALID == 999


def test_core_exports_exactly_its_names():
    assert len(core.__all__) == 24 == len(set(core.__all__))
    for name in core.__all__:
        assert hasattr(core, name), name
    for absent in ("csrf_exempt", "ObjectDoesNotExist", "settings", "re", "sys", "time",
                   "datetime", "get_company", "utils", "const", "cache_key"):
        assert absent not in core.__all__
    from mysite.quillo import tallydesk_ex

    assert tallydesk_ex.processBackgroundServer(None, None) == "OK"
    assert tallydesk_ex.processAuthServer(None, None) == "OK"
    assert tallydesk_ex.line_to_log_ex({}, "", None, None) is None
    assert tallydesk_ex.nq_get_emp_cmd_ex(None, None) == ""
