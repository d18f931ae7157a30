"""The change-detecting save of the device record."""
import pytest
from django.core.cache import cache

from mysite.quillo import tallydesk
from mysite.quillo.comm import const
from mysite.quillo.models import Terminal

from terminal_io import la_key, prev_key, record_key

INTERVAL = const.DEVICE_UPDATE_FREQUENCY
ALL = "all fields"


@pytest.fixture
def saves(monkeypatch):
    """update_fields of every Terminal save (ALL for a full save); inserts are left out."""
    calls = []
    original = Terminal.save

    def spy(self, *args, **kwargs):
        fields = kwargs.get("update_fields")
        if not kwargs.get("force_insert"):        # rows made by the test factories
            calls.append(ALL if fields is None else list(fields))
        return original(self, *args, **kwargs)

    monkeypatch.setattr(Terminal, "save", spy)
    return calls


@pytest.fixture
def saved(device, clock, saves):
    """A terminal saved once by checkAndSave at the clock's start; the spy is then reset."""
    dev = device(sn="SAVE00001", fp_alg_ver="10")
    tallydesk.checkAndSave(dev)
    assert saves == [ALL]
    saves.clear()
    return dev


def test_no_record_touches_nothing(db, cache_spy, monkeypatch):
    monkeypatch.setattr(tallydesk, "getDevice", None)
    assert tallydesk.checkAndSave(None) is None
    assert cache_spy.calls == []


def test_first_call_saves_the_whole_record_and_fills_the_keys(device, clock, saves):
    dev = device(sn="SAVE00002")
    tallydesk.checkAndSave(dev)
    assert saves == [ALL]
    assert cache.get(la_key(dev.sn)) == cache.get(dev.sn + "_last_activity") == clock.now
    assert cache.get(prev_key(dev.sn)).pk == dev.pk
    assert cache.get(record_key(dev.sn)).last_activity == clock.now
    assert Terminal.objects.get(pk=dev.pk).last_activity == clock.now


def test_within_the_interval_only_the_cache_changes(saved, clock, saves):
    first = clock.now
    clock.advance(30)
    saved.language = "83"
    tallydesk.checkAndSave(saved)
    assert saves == []
    assert cache.get(la_key(saved.sn)) == first
    assert cache.get(saved.sn + "_last_activity") == clock.now
    assert cache.get(record_key(saved.sn)).language == "83"


@pytest.mark.parametrize("changes, expected", [
    ({"face_alg_ver": "7"}, ["last_activity", "face_alg_ver"]),
    ({"palm_alg_ver": "12"}, ["last_activity", "palm_alg_ver"]),
    ({"language": "83", "platform": "QX300", "terminal_name": "Gate"},
     ["language", "platform", "terminal_name", "last_activity"]),
    ({"language": "83", "platform": "QX300"}, None),
])
def test_early_save_rule(saved, clock, saves, changes, expected):
    first = clock.now
    clock.advance(30)
    for name, value in changes.items():
        setattr(saved, name, value)
    tallydesk.checkAndSave(saved)
    assert saves == ([expected] if expected else [])
    assert cache.get(la_key(saved.sn)) == (clock.now if expected else first)


@pytest.mark.parametrize("elapsed, expected", [
    (INTERVAL, []),
    (INTERVAL + 0.5, [["last_activity"]]),
    (-600, []),                                    # clock set back
])
def test_interval_boundary(saved, clock, saves, elapsed, expected):
    clock.advance(elapsed)
    tallydesk.checkAndSave(saved)
    assert saves == expected


@pytest.mark.parametrize("marker", [0, ""])
def test_falsy_last_save_counts_as_none(saved, clock, saves, marker):
    clock.advance(1)
    cache.set(la_key(saved.sn), marker)
    tallydesk.checkAndSave(saved)
    assert saves == [["last_activity"]]


@pytest.mark.parametrize("previous, expected", [
    ("12", [["last_activity", "fp_alg_ver"]]),
    ("10", [["last_activity"]]),
])
def test_unaccepted_fingerprint_version_is_replaced_and_saved_at_once(
        saved, clock, saves, previous, expected):
    stored = cache.get(prev_key(saved.sn))
    stored.fp_alg_ver = previous
    cache.set(prev_key(saved.sn), stored)
    clock.advance(10)
    saved.fp_alg_ver = "7"
    tallydesk.checkAndSave(saved)
    assert saved.fp_alg_ver == "10"
    assert saves == expected


def test_unaccepted_version_without_previous_copy_is_a_full_save(device, clock, saves):
    dev = device(sn="SAVE00003")
    cache.set(la_key(dev.sn), clock.now)
    dev.fp_alg_ver = 7
    tallydesk.checkAndSave(dev)
    assert saves == [ALL] and dev.fp_alg_ver == "10"


def test_skipped_fields_and_push_time_from_the_host(saved, clock, saves, area):
    import datetime

    Terminal.objects.filter(pk=saved.pk).update(push_time=datetime.datetime(2026, 1, 1, 9))
    clock.advance(INTERVAL + 1)
    saved.alias, saved.purpose = "renamed", 3
    saved.push_time = datetime.datetime(2030, 1, 1)
    tallydesk.checkAndSave(saved)
    assert saves == [["last_activity"]]
    assert saved.push_time == datetime.datetime(2026, 1, 1, 9)
    assert Terminal.objects.get(pk=saved.pk).alias == saved.sn


def test_lookup_with_or_without_purpose(saved, monkeypatch):
    seen = []
    real = tallydesk.getDevice

    def with_purpose(sn, purpose=None):
        seen.append((sn, purpose))
        return real(sn, purpose=purpose)

    def without_purpose(sn):
        seen.append((sn,))
        return real(sn)

    monkeypatch.setattr(tallydesk, "getDevice", with_purpose)
    tallydesk.checkAndSave(saved)
    monkeypatch.setattr(tallydesk, "getDevice", without_purpose)
    tallydesk.checkAndSave(saved)
    # One entry per save, in the test's own order: what is pinned is each lookup's call form.
    assert seen == [(saved.sn, "getrequest"), (saved.sn,)]


def fail_saves(monkeypatch):
    def broken(self, *args, **kwargs):
        raise RuntimeError("database down")

    monkeypatch.setattr(Terminal, "save", broken)


def test_failed_interval_save_forgets_the_keys_and_raises(saved, clock, monkeypatch, saves):
    clock.advance(INTERVAL + 1)
    with monkeypatch.context() as patch:
        fail_saves(patch)
        with pytest.raises(RuntimeError):
            tallydesk.checkAndSave(saved)
    for key in (la_key(saved.sn), prev_key(saved.sn), record_key(saved.sn)):
        assert cache.get(key) is None
    tallydesk.checkAndSave(saved)
    assert saves == [ALL]


def test_failed_full_save_is_printed_and_retried_by_the_next_request(
        device, clock, monkeypatch, capsys, saves):
    dev = device(sn="SAVE00004")
    with monkeypatch.context() as patch:
        fail_saves(patch)
        assert tallydesk.checkAndSave(dev) is None
    assert capsys.readouterr().out == "('[*]checkAndSave error:', RuntimeError('database down'))\n"
    assert cache.get(record_key(dev.sn)).last_activity == clock.now
    assert cache.get(la_key(dev.sn)) is None
    clock.advance(5)
    tallydesk.checkAndSave(dev)
    assert saves == [ALL]


def test_failed_early_save_raises_and_is_retried_by_the_next_request(
        saved, clock, monkeypatch, saves):
    clock.advance(10)
    saved.face_alg_ver = "7"
    with monkeypatch.context() as patch:
        fail_saves(patch)
        with pytest.raises(RuntimeError):
            tallydesk.checkAndSave(saved)
    assert cache.get(la_key(saved.sn)) is None
    tallydesk.checkAndSave(saved)
    assert saves == [["last_activity", "face_alg_ver"]]


def test_update_fields_in_model_order(device):
    dev = device(sn="SAVE00005")
    other = Terminal.objects.get(pk=dev.pk)
    other.palm_alg_ver, other.language, other.alias, other.state = "12", "83", "x", 3
    assert tallydesk.get_update_fields(other, dev) == ["state", "language", "palm_alg_ver"]
    assert tallydesk.get_update_fields(device=dev, pre_device=dev) == []


class RefusingVersions:
    """Accepted-version set whose membership test itself fails."""

    def __contains__(self, item):
        raise LookupError("version table unavailable")


def test_failing_fingerprint_version_test_leaves_the_call(saved, clock, saves, monkeypatch):
    monkeypatch.setattr(const, "AVAILABLE_FP_ALG_VER", RefusingVersions())
    clock.advance(INTERVAL + 1)
    with pytest.raises(LookupError):
        tallydesk.checkAndSave(saved)
    assert saves == []
    assert saved.fp_alg_ver == "10"
