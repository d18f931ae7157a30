"""getDevice, the cached device record and its invalidation."""
import datetime
import pickle

import pytest
from django.core.cache import cache
from django.core.exceptions import ObjectDoesNotExist

from mysite.quillo import cache_key
from mysite.quillo.models import Terminal, TerminalParameter
from mysite.quillo.utils import getDevice


def test_unknown_serial_raises_the_framework_not_found_error(db):
    with pytest.raises(Terminal.DoesNotExist):
        getDevice("NOSUCHSN")
    with pytest.raises(ObjectDoesNotExist):
        getDevice("NOSUCHSN", purpose=1)


def test_database_load_brings_area_and_company(device, default_company):
    from mysite.personnel.models import Area

    dev = device(area=Area.objects.get(pk=1), company=default_company)
    loaded = getDevice(dev.sn)
    assert loaded.pk == dev.pk
    assert loaded._state.fields_cache.keys() >= {"area", "company"}
    assert loaded.area.area_name == "Unassigned"


def test_cached_record_is_returned_with_unsaved_changes_as_a_fresh_copy(device):
    dev = device(sn="CACHED01")
    dev.alias = "changed in memory"
    dev.FaceFunOn = 1
    cache.set(cache_key.TERMINAL_CACHE % dev.sn, dev)

    first, second = getDevice(dev.sn), getDevice(dev.sn)
    assert first.alias == "changed in memory"
    assert first.FaceFunOn == 1
    assert first is not second
    first.alias = "touched"
    assert getDevice(dev.sn).alias == "changed in memory"


def test_cached_refusal_marker_text_is_returned_as_is(db):
    cache.set(cache_key.TERMINAL_CACHE % "REFUSED1", "UNKNOWN Device")
    assert getDevice("REFUSED1") == "UNKNOWN Device"


def test_purpose_always_reads_the_database(device):
    dev = device(sn="PURPOSE1", alias="stored")
    dev.alias = "cached"
    cache.set(cache_key.TERMINAL_CACHE % dev.sn, dev)
    assert getDevice(dev.sn, purpose="save").alias == "stored"
    cache.set(cache_key.TERMINAL_CACHE % "PURPOSE2", "UNKNOWN Device")
    with pytest.raises(Terminal.DoesNotExist):
        getDevice("PURPOSE2", purpose="save")


def test_purpose_lookup_is_one_query(device, django_assert_num_queries):
    dev = device(sn="PURPOSE3")
    with django_assert_num_queries(1):
        assert getDevice(dev.sn, purpose="getrequest").sn == "PURPOSE3"


def test_saving_a_terminal_drops_its_cached_record(device):
    dev = device(sn="SAVED001")
    key = cache_key.TERMINAL_CACHE % dev.sn
    cache.set(key, dev)
    cache.set(cache_key.TERMINAL_CACHE_PREVIOUS % dev.sn, dev)
    dev.alias = "new"
    dev.save()
    assert cache.get(key) is None
    assert cache.get(cache_key.TERMINAL_CACHE_PREVIOUS % dev.sn) is not None
    assert getDevice(dev.sn).alias == "new"


def test_deleting_a_terminal_or_dropping_its_cache_clears_all_three_keys(device):
    for forget in (lambda d: cache_key.drop_terminal_cache(d.sn), lambda d: d.delete()):
        dev = device()
        keys = [pattern % dev.sn for pattern in (
            cache_key.TERMINAL_CACHE, cache_key.TERMINAL_CACHE_LAST_ACTIVITY,
            cache_key.TERMINAL_CACHE_PREVIOUS)]
        for key in keys:
            cache.set(key, 1)
        forget(dev)
        assert [cache.get(k) for k in keys] == [None, None, None]


def test_capability_attributes_are_restored_from_parameter_rows(device):
    dev = device(sn="CAPS0001")
    params = {
        "PvFunOn": "", "FvFunOn": "1", "FaceFunOn": "x", "FingerFunOn": "bad",
        "VerifyStyles": " FF ", "AccSupportFunList": "0000000100", "~MIFARE": "0",
        "~RFCardOn": "1", "CardProtFormat": "2", "BioPhotoFun": "", "BioDataFun": "1",
        "VisilightFun": "0", "MultiBioVersion": "0:10:0:0", "MaskDetectionFunOn": "1",
        "~DeviceName": "not a capability",
    }
    for name, value in params.items():
        TerminalParameter.objects.create(terminal=dev, param_name=name, param_value=value)

    loaded = getDevice(dev.sn)
    assert (loaded.PvFunOn, loaded.FvFunOn, loaded.FingerFunOn) == (0, 1, 0)
    assert not hasattr(loaded, "FaceFunOn")
    assert loaded.VerifyStyles == "FF"
    assert (loaded.AccSupportFunList, loaded.MulCardUser) == ("0000000100", 1)
    assert not hasattr(loaded, "MIFARE")
    assert (loaded.RFCardOn, loaded.CardProtFormat) == ("1", "2")
    assert (loaded.BioPhotoFun, loaded.BioDataFun, loaded.VisilightFun) == (0, 1, 0)
    assert (loaded.MultiBioVersion, loaded.MaskDetectionFunOn) == ("0:10:0:0", "1")
    # Stored columns are the database's, not overwritten from parameters.
    assert loaded.palm_func_on == 0 and loaded.fv_func_on == 0
    # The record with its attributes survives the cache's pickling.
    assert pickle.loads(pickle.dumps(loaded)).MulCardUser == 1


def test_protocol_spellings_of_fields(device):
    dev = device(sn="PROPS001")
    dev.pushver = "2.4.1"
    dev.LogStamp = "0012"
    dev.FWVersion = "Ver 6.60 " + "x" * 40
    dev.LockFunOn = 4
    assert (dev.SN, dev.push_ver, dev.log_stamp, dev.controller_type) == ("PROPS001", "2.4.1", "0012", 4)
    assert dev.fw_ver == ("Ver 6.60 " + "x" * 40)[:30]
    dev.fw_ver = None
    assert dev.FWVersion == ""


def test_long_device_text_is_cut_on_save(device):
    dev = device(sn="TRUNC001")
    dev.platform = "P" * 80
    dev.fp_alg_ver = 12  # an int in memory goes to its text column
    dev.save()
    dev.refresh_from_db()
    assert dev.platform == "P" * 50
    assert dev.fp_alg_ver == "12"


@pytest.mark.parametrize("seconds_ago, heartbeat, from_cache, state", [
    (10, 10, True, 1),
    (179, 10, True, 1),
    (200, 10, True, 0),
    (200, 100, True, 1),
    (10, 10, False, 1),
    (400, 10, False, 0),
])
def test_getDynState(device, seconds_ago, heartbeat, from_cache, state):
    seen = datetime.datetime.now() - datetime.timedelta(seconds=seconds_ago)
    if from_cache:
        dev = device(heartbeat=heartbeat, last_activity=datetime.datetime(2000, 1, 1))
        cache.set("%s_last_activity" % dev.sn, seen)
    else:
        dev = device(heartbeat=heartbeat, last_activity=seen)
    assert dev.getDynState() == state
