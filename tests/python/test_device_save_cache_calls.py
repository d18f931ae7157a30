"""The device save's cache traffic: its independent reads and its closing writes each go
to the cache in one call, and the contact time is kept when the save fails."""
import pytest
from django.core.cache import cache as django_cache

from mysite.quillo import cache_key, tallydesk
from mysite.quillo.models import Terminal


@pytest.fixture
def device(device):
    return device(sn="BATCH0001", fp_alg_ver="10")


def test_a_save_within_the_interval_reads_once_and_writes_once(device, cache_spy):
    tallydesk.checkAndSave(device)
    cache_spy.calls.clear()
    tallydesk.checkAndSave(device)
    la, prev, record = (pattern % device.sn for pattern in (
        cache_key.TERMINAL_CACHE_LAST_ACTIVITY, cache_key.TERMINAL_CACHE_PREVIOUS, cache_key.TERMINAL_CACHE))
    # Each call is a round trip to a network cache, paid on every command poll: the list is the cost.
    assert cache_spy.calls == [("get_many", [la, prev], None),
                               ("set_many", sorted(["BATCH0001_last_activity", record]), None)]
    assert django_cache.get(record).last_activity == django_cache.get("BATCH0001_last_activity")


def test_a_failing_save_still_keeps_the_contact_time(device, cache_spy, monkeypatch):
    tallydesk.checkAndSave(device)
    django_cache.delete("BATCH0001_last_activity")
    monkeypatch.setattr(tallydesk, "getDevice", lambda sn, purpose=None: (_ for _ in ()).throw(
        Terminal.DoesNotExist("gone")))
    with pytest.raises(Terminal.DoesNotExist):
        tallydesk.checkAndSave(device)
    assert django_cache.get("BATCH0001_last_activity") == device.last_activity
