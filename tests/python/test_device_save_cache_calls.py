"""The device save's cache traffic: its independent reads and its closing writes each go
to the cache in one call, and the contact time is kept when the save fails."""
import pytest
from django.core.cache import cache as django_cache

from mysite.quillo import cache_key, tallydesk
from mysite.quillo.models import Terminal


class BatchSpy:
    """Passes every call to the real cache and records (operation, keys)."""

    def __init__(self):
        self.calls = []

    def get(self, key, default=None):
        self.calls.append(("get", key))
        return django_cache.get(key, default)

    def get_many(self, keys):
        self.calls.append(("get_many", list(keys)))
        return django_cache.get_many(keys)

    def set(self, key, value, timeout=None):
        self.calls.append(("set", key))
        return django_cache.set(key, value)

    def set_many(self, mapping):
        self.calls.append(("set_many", sorted(mapping)))
        return django_cache.set_many(mapping)

    def delete(self, key):
        self.calls.append(("delete", key))
        return django_cache.delete(key)


@pytest.fixture
def spy(monkeypatch):
    spy = BatchSpy()
    monkeypatch.setattr(tallydesk, "cache", spy)
    return spy


@pytest.fixture
def device(device):
    return device(sn="BATCH0001", fp_alg_ver="10")


def test_a_save_within_the_interval_reads_once_and_writes_once(device, spy):
    tallydesk.checkAndSave(device)
    spy.calls.clear()
    tallydesk.checkAndSave(device)
    la, prev, record = (pattern % device.sn for pattern in (
        cache_key.TERMINAL_CACHE_LAST_ACTIVITY, cache_key.TERMINAL_CACHE_PREVIOUS, cache_key.TERMINAL_CACHE))
    assert spy.calls == [("get_many", [la, prev]),
                         ("set_many", sorted(["BATCH0001_last_activity", record]))]
    assert django_cache.get(record).last_activity == django_cache.get("BATCH0001_last_activity")


def test_a_failing_save_still_keeps_the_contact_time(device, spy, monkeypatch):
    tallydesk.checkAndSave(device)
    django_cache.delete("BATCH0001_last_activity")
    monkeypatch.setattr(tallydesk, "getDevice", lambda sn, purpose=None: (_ for _ in ()).throw(
        Terminal.DoesNotExist("gone")))
    with pytest.raises(Terminal.DoesNotExist):
        tallydesk.checkAndSave(device)
    assert django_cache.get("BATCH0001_last_activity") == device.last_activity
