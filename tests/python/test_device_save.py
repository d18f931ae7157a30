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


def delete_rows_with_sql(dev):
    """Deletes the terminal's row (and the rows that point to it) as a restore or a hand at
    the database would: no model signal runs, so the cache still holds the record."""
    from django.db import connection

    with connection.cursor() as cursor:
        for model in Terminal._meta.related_objects:
            if model.on_delete.__name__ == "CASCADE":
                cursor.execute("DELETE FROM %s WHERE %s = %%s" % (
                    model.related_model._meta.db_table, model.field.column), [dev.pk])
        cursor.execute("DELETE FROM quillo_terminal WHERE id = %s", [dev.pk])


HANDSHAKE = ("/quillo/cdata", {"options": "all"})
# A terminal of push 2.3.0 or later that has not reported its capacity: its handshake queues
# the server's own option, a write under the record's key, before the device save.
HANDSHAKE_241 = ("/quillo/cdata", {"options": "all", "pushver": "2.4.1"})
POLL = ("/quillo/getrequest", {})
UPLOAD = ("/quillo/cdata", {"table": "ATTLOG"})


@pytest.fixture
def unassigned(db):
    """The default area new terminals wait in, first by id as the migrations make it (a test
    before may have emptied the tables, that area with them). Ask for it before ``device``."""
    from mysite.personnel.models import Area

    return Area.objects.get_or_create(is_default=True, defaults={"area_name": "Unassigned"})[0]


# Out of a test transaction, so that a write that still names the deleted row is refused
# as on a served database.
@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("first, first_reply", [
    (HANDSHAKE, b"ERROR\n"),
    (HANDSHAKE_241, b"ERROR\n"),
    (POLL, b"ERROR"),
    (UPLOAD, b"ERROR\n"),
])
def test_a_cached_record_whose_row_is_gone_is_registered_again(
        client, unassigned, device, capsys, first, first_reply):
    dev = device(sn="GONE00001")

    def send(road):
        path, query = road
        query = dict(query, SN=dev.sn)
        if path == "/quillo/cdata" and "table" in query:
            return client.post(path + "?table=ATTLOG&SN=" + dev.sn, data=b"", content_type="text/plain")
        return client.get(path, query)

    assert send(first if first[1].get("pushver") else HANDSHAKE).content.startswith(b"GET OPTION FROM: GONE00001")
    assert isinstance(cache.get(record_key(dev.sn)), Terminal)
    assert cache.get(la_key(dev.sn)) is not None
    delete_rows_with_sql(dev)
    capsys.readouterr()

    # The request that finds the row gone is answered as a failed save is; the record, its
    # previous copy and its last save time leave the cache with it, the console says so once,
    # and the next handshake (of the same kind) registers the serial as a new terminal.
    assert send(first).content == first_reply
    assert [cache.get(key) for key in (record_key(dev.sn), prev_key(dev.sn), la_key(dev.sn))] == [None] * 3
    gone = [line for line in capsys.readouterr().out.splitlines() if "has no stored row" in line]
    assert gone == ["[*]terminal GONE00001: its cached record has no stored row; the record is dropped and the "
                    "terminal registers again at its next handshake"]
    handshake = first if first[1].get("pushver") else HANDSHAKE
    assert send(handshake).content == b"Not Authorized"
    again = Terminal.objects.get(sn=dev.sn)
    assert again.pk != dev.pk and again.area == unassigned


@pytest.mark.django_db(transaction=True)
def test_a_cached_record_of_another_row_is_not_written_over_it(client, unassigned, device):
    dev = device(sn="GONE00002")
    assert client.get("/quillo/getrequest", {"SN": dev.sn}).content == b"OK"
    stale = cache.get(record_key(dev.sn))
    delete_rows_with_sql(dev)
    other = Terminal.objects.create(sn=dev.sn, alias="added by hand", area=unassigned)
    cache.set(record_key(dev.sn), stale)    # as a cache kept across a switch of database

    assert client.get("/quillo/getrequest", {"SN": dev.sn}).content == b"ERROR"
    assert cache.get(record_key(dev.sn)) is None
    assert client.get("/quillo/getrequest", {"SN": dev.sn}).content == b"UNKNOWN Device"
    kept = Terminal.objects.get(sn=dev.sn)
    assert (kept.pk, kept.alias, kept.area) == (other.pk, "added by hand", unassigned)
