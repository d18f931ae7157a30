"""Deleting persons, templates, all data, logs and photos from terminals, and the
size-capped log file."""
import pytest


T = "2024-01-02 03:04:05"


@pytest.fixture
def queued(ol, monkeypatch):
    """Every queue write of the builders, in order: (key, text, positional rest). A device
    record as key is written as its pk; keywords are not expected here. The order of one
    terminal's writes is observable: its poll hands the commands out in queue (id) order."""
    import mysite.utils as host_utils
    from mysite.quillo.models import Terminal

    entries = []
    real_save = host_utils.saveCmd

    def save(key, text, *rest):
        entries.append((key.pk if isinstance(key, Terminal) else key, text) + rest)
        return real_save(key, text, *rest)

    monkeypatch.setattr(ol, "saveCmd", save)
    return entries


# ------------------------------------------------------------------ one person

@pytest.mark.django_db
@pytest.mark.parametrize("product_type, attrs, table, texts", [
    (5, {}, "user", ["DATA DELETE user Pin=1001"]),
    (15, {}, "user", ["DATA DELETE user Pin=1001"]),
    (1, {}, "user", ["DATA DEL_USER PIN=1001"]),
    (None, {"BioPhotoFun": 1}, "user", ["DATA DEL_USER PIN=1001", "DATA DELETE BIOPHOTO PIN=1001"]),
    (25, {"BioPhotoFun": "1"}, "user", ["DATA DELETE user Pin=1001", "DATA DELETE BIOPHOTO PIN=1001"]),
    (1, {"fp_func_on": 1}, "1", ["DATA DELETE FINGERTMP PIN=1001"]),
    (1, {"fp_func_on": 1, "fp_alg_ver": 10}, "finger", ["DATA DELETE FINGERTMP PIN=1001"]),
    (1, {"fp_func_on": 1, "fp_alg_ver": "11"}, "finger", ["DATA DELETE BIODATA Pin=1001\tType=1"]),
    (1, {"fp_func_on": 1, "fp_alg_ver": 12}, "1", ["DATA DELETE BIODATA Pin=1001\tType=1"]),
    (1, {}, "finger", []),
    (1, {"face_func_on": 1, "face_alg_ver": "7"}, "2", ["DATA DELETE FACE PIN=1001"]),
    (1, {"face_func_on": 1, "face_alg_ver": "9"}, "face", ["DATA DELETE BIODATA Pin=1001\tType=2"]),
    (1, {"FaceFunOn": 1, "face_alg_ver": "8"}, "face", ["DATA DELETE BIODATA Pin=1001\tType=2"]),
    (1, {}, "face", []),
    (1, {"PvFunOn": 1}, "8", ["DATA DELETE BIODATA Pin=1001\tType=8"]),
    (1, {"PvFunOn": 1}, "palm", ["DATA DELETE BIODATA Pin=1001\tType=8"]),
    (1, {}, "palm", []),
    (1, {"FvFunOn": 1}, "6", ["DATA DELETE FVEIN Pin=1001"]),
    (1, {"FvFunOn": 1}, "vein", ["DATA DELETE FVEIN Pin=1001"]),
    (1, {"BioPhotoFun": 1}, "9", ["DATA DELETE BIOPHOTO PIN=1001"]),
    (1, {"BioPhotoFun": 1}, "vlFace", ["DATA DELETE BIOPHOTO PIN=1001"]),
    (1, {}, "vlFace", []),
    (1, {"fp_func_on": 1}, 1, []),
    (1, {"fp_func_on": 1}, "FINGER", []),
    (1, {}, "userinfo", []),
])
def test_per_person_delete(ol, queued, device, product_type, attrs, table, texts):
    fields = {k: attrs.pop(k) for k in list(attrs) if k in ("fp_func_on", "face_func_on")}
    dev = device(product_type=product_type, attrs=attrs, **fields)
    assert ol.nq_delete_data(dev, "1001", table, T) is None
    assert queued == [(dev.pk, text, T) for text in texts]


@pytest.mark.django_db
@pytest.mark.parametrize("state, pin, sent", [
    (1, "0", True), (1, 1001, True), (1, 0, False), (1, "", False), (1, None, False),
    (3, "1001", False), (999, "1001", False),
])
def test_per_person_delete_refusals(ol, queued, device, state, pin, sent):
    dev = device(product_type=1, state=state)
    ol.nq_delete_data(dev, pin, "user")
    assert queued == ([(dev.pk, "DATA DEL_USER PIN=%s" % pin, None)] if sent else [])
    ol.nq_delete_data(None, "1", "user")
    assert len(queued) == (1 if sent else 0)


@pytest.mark.django_db
@pytest.mark.parametrize("version", [None, "", "x"])
def test_unreadable_algorithm_version_fails_before_queuing(ol, queued, device, version):
    dev = device(product_type=1, fp_func_on=1, attrs={"fp_alg_ver": version})
    with pytest.raises((TypeError, ValueError)):
        ol.nq_delete_data(dev, "1", "finger")
    assert queued == []


@pytest.mark.django_db
@pytest.mark.parametrize("pin", ["1\t2", "1\nDATA DELETE user Pin=*", "7\r"])
def test_pin_with_a_record_break_is_refused(ol, queued, device, pin):
    dev = device(product_type=5)
    with pytest.raises(ValueError):
        ol.nq_delete_data(dev, pin, "user")
    assert queued == []


# ------------------------------------------------------------------ the whole device

def _tables(*names):
    return ["DATA DELETE %s *" % n for n in names]


WG = ("DATA UPDATE DefaultWGFormat ID=2\tCardBit=26\tSiteCode=0\tFormatName=wiegnt26"
      "\tCardFormat=pccccccccccccccccccccccccp:eeeeeeeeeeeeeooooooooooooo\n")


@pytest.mark.django_db
@pytest.mark.parametrize("product_type", [1, 4, 9])
def test_clear_classic(ol, queued, device, product_type):
    dev = device(product_type=product_type)
    ol.nq_delete_all_data(dev, exclude_data=None)
    assert queued == [(dev.pk, "CLEAR DATA")]


@pytest.mark.django_db
@pytest.mark.parametrize("product_type", [8, 11, 2, None])
def test_clear_other_types_queues_nothing(ol, queued, device, product_type):
    ol.nq_delete_all_data(device(product_type=product_type))
    assert queued == []


@pytest.mark.django_db
@pytest.mark.parametrize("fp_func_on, exclude, tables", [
    (1, None, _tables("transaction", "user", "userauthorize", "holiday", "templatev10")),
    (0, None, _tables("transaction", "user", "userauthorize", "holiday")),
    (1, [], _tables("transaction", "user", "userauthorize", "holiday", "inoutfun", "templatev10")),
])
def test_clear_panel(ol, queued, device, fp_func_on, exclude, tables):
    dev = device(product_type=25, style="101", fp_func_on=fp_func_on)
    args = () if exclude is None else (exclude,)
    ol.nq_delete_all_data(dev, *args)
    assert queued == [(dev.id, text) for text in tables]


@pytest.mark.django_db
@pytest.mark.parametrize("exclude, missing", [
    (["inoutfun"], []),
    (["inoutfun", "DiffTimezoneVS", "PersonalVSTimezone"], []),
    (["inoutfun", "DefaultWGFormat"], ["DATA DELETE DefaultWGFormat *"]),
    (["inoutfun", "DevProperty"], ["DATA DELETE DevProperty *", "PROPERTY"]),
])
def test_clear_panel_of_styles_26_to_28(ol, queued, device, exclude, missing):
    dev = device(product_type=5, style="26", fp_func_on=1, attrs={"FvFunOn": 1, "MulCardUser": 1})
    prop = "DATA UPDATE DevProperty ID=%s\tSN=%s\tType=0\tIsMaster=0" % (dev.id, dev.sn)
    full = _tables("transaction", "user", "userauthorize", "holiday", "fvtemplate", "ReaderWGFormat",
                   "WGFormat", "DiffTimezoneVS", "DoorVSTimezone", "PersonalVSTimezone",
                   "DoorParameters", "DevProperty") + ["PROPERTY"] + _tables(
        "DevParameters", "DoorProperty", "ReaderProperty", "DefaultWGFormat") + [
        "WG", "SET OPTIONS WGFmtWithSitecodeOn=1", "SET OPTIONS AutoServerMode=0"] + _tables(
        "mulcarduser", "extuser", "templatev10")
    expected = [t for t in full if t not in missing]
    assert len(full) == 23
    ol.nq_delete_all_data(dev, exclude)
    got = ["PROPERTY" if t == prop else "WG" if t.startswith(WG) else t for _, t in queued]
    assert got == expected
    keys = {t: k for k, t in queued}
    assert keys.get(prop, dev.pk) == dev.pk
    assert keys["SET OPTIONS AutoServerMode=0"] == dev.sn


@pytest.mark.django_db
def test_clear_panel_takes_text_flags_as_off_and_shares_its_default(ol, queued, device):
    import inspect

    dev = device(product_type=5, fp_func_on=0, attrs={"style": 26, "FvFunOn": "1", "MulCardUser": "1"})
    ol.nq_delete_all_data(dev)
    first = list(queued)
    ol.nq_delete_all_data(dev)
    assert [t for _, t in first] == _tables("transaction", "user", "userauthorize", "holiday")
    assert queued == first + first
    assert inspect.signature(ol.nq_delete_all_data).parameters["exclude_data"].default == ["inoutfun"]


@pytest.mark.django_db
@pytest.mark.parametrize("product_type", [5, 15, 25])
def test_clear_data_through_the_queue_entry(ol, queued, device, monkeypatch, product_type):
    import mysite.utils as host_utils

    monkeypatch.setattr(host_utils, "saveCmd", ol.saveCmd)
    dev = device(product_type=product_type, style="101", fp_func_on=0)
    ol.appendDevCmd(dev, "CLEAR DATA")
    assert [t for _, t in queued] == _tables("transaction", "user", "userauthorize", "holiday")


# ------------------------------------------------------------------ logs and photos

START, END = "2024-05-01 08:30:15", "2024-05-31 18:45:00"
PERIOD = "StartTime=2024-05-01 08:30:00\tEndTime=2024-05-31 18:45:59"


@pytest.mark.django_db
@pytest.mark.parametrize("product_type, push_ver, args, log, photo", [
    (12, "2.3.0", ("", "", False), "CLEAR POSLOG", None),
    (11, "", (START, END, "on"), "CLEAR POSLOG", None),
    (25, "2.3.0", (START, END, False), "DATA DELETE transaction *", None),
    (1, "", ("", None, "on"), "CLEAR LOG", "CLEAR PHOTO"),
    (1, "", (START, END, 1), "CLEAR LOG", "CLEAR PHOTO"),
    (1, "", (START, END, True), "CLEAR LOG", "CLEAR PHOTO"),
    (1, "2.3.0", (START, END, "1"), "DATA DELETE ATTLOG " + PERIOD, "DATA DELETE ATTPHOTO " + PERIOD),
    (1, "2.4.1", (START, END, False), "DATA DELETE ATTLOG " + PERIOD, "DATA DELETE ATTPHOTO " + PERIOD),
    (1, "2.2.14", (START, END, False), None, None),
    (1, "2.3.0", (START, "", False), None, None),
    (1, "2.3.0", (None, END, False), None, None),
])
def test_log_and_photo_deletes(ol, queued, device, product_type, push_ver, args, log, photo):
    dev = device(product_type=product_type, push_ver=push_ver)
    assert ol.nq_delete_log_data(dev, *args) is (log is not None)
    assert queued == ([(dev.pk, log)] if log else [])
    del queued[:]
    assert ol.nq_delete_photo_data(dev, *args) is None
    assert queued == ([(dev.id, photo)] if photo else [])


@pytest.mark.django_db
@pytest.mark.parametrize("start, end, error", [
    ("2024-05-01", END, ValueError),
    ("2024-02-30 08:00", END, ValueError),
    (START, "2024-05-31 18:45\tX", None),
    (START, "2024-05-31\n18:45", ValueError),
    ("2024-05-01\t08:30", END, ValueError),
    ("2024-05-01\r08:30", END, ValueError),
    ("2024-05-01 25:00", END, ValueError),
    ("2024-05-01é8:30", END, ValueError),
    (20240501, END, TypeError),
    # Any other one character separates the date from the time, counted as Python
    # counts characters: a non-ASCII one is one character however many bytes it takes.
    ("2024-05-01_08:30:15", "2024-05-31_18:45:00", None),
    ("2024-05-01T08:30", "2024-05-31/18:45", None),
    ("2024-05-01é08:30", "2024-05-31名18:45", None),
    ("2024-05-01😀08:30:15", "2024-05-31\ud80018:45", None),
    ("2024-05-01\x0008:30", "2024-05-31\x0b18:45", None),
])
def test_period_bounds_are_checked(ol, queued, device, start, end, error):
    # Checked before the version test, so an old device refuses them too.
    dev = device(product_type=1, push_ver="2.4.0")
    if error is None:
        assert ol.nq_delete_log_data(dev, start, end) is True
        assert ol.nq_delete_photo_data(dev, start, end) is None
        assert queued == [(dev.pk, "DATA DELETE ATTLOG " + PERIOD), (dev.id, "DATA DELETE ATTPHOTO " + PERIOD)]
        return
    for builder in (ol.nq_delete_log_data, ol.nq_delete_photo_data):
        with pytest.raises(error):
            builder(dev, start, end)
    assert queued == []


# ------------------------------------------------------------------ the log file

LIMIT = 4194304


@pytest.mark.parametrize("size, append, before, after", [
    (None, True, None, b"line\n"),
    (LIMIT, True, b"x" * LIMIT, b"line\n"),
    (LIMIT - 1, True, b"x" * (LIMIT - 1), b"x" * (LIMIT - 1) + b"line\n"),
    (10, False, b"0123456789", b"line\n"),
])
def test_log_file_cap(ol, file_root, size, append, before, after):
    path = file_root / "host.log"
    if before is not None:
        path.write_bytes(before)
    ol.logFile("host.log", "line", append)
    assert path.read_bytes() == after


@pytest.mark.parametrize("texts, content", [
    (["a", "b"], "a\nb\n"),
    ([""], "\n"),
    (["end\n"], "end\n\n"),
    (["Grüße"], "Grüße\n"),
    ([42, "x"], "\nx\n"),
    (["\ud800", "x"], "\nx\n"),
])
def test_log_file_lines(ol, file_root, texts, content):
    for text in texts:
        ol.logFile("lines.log", text)
    assert (file_root / "lines.log").read_text(encoding="utf-8") == content


def _files(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


@pytest.fixture
def log_tree(file_root):
    """The data folder with a subfolder, a link that stays inside and two that
    lead out of it; returns (root, outside folder)."""
    outside = file_root.parent / "outside"
    outside.mkdir()
    (outside / "secret.log").write_text("s\n")
    (file_root / "sub").mkdir()
    (file_root / "in").symlink_to(file_root / "sub")
    (file_root / "out").symlink_to(outside)
    (file_root / "secret.log").symlink_to(outside / "secret.log")
    return file_root, outside


@pytest.mark.parametrize("names, stored", [
    (["lf space.log"], "lf space.log"),
    (["sub/a.log"], "sub/a.log"),
    (["in/a.log"], "sub/a.log"),
    (["./dot.log"], "dot.log"),
    (["日志.log", "名字.log"], ["日志.log", "名字.log"]),
    (["a:b*c?.log", "a_b_c_.log"], ["a:b*c?.log", "a_b_c_.log"]),
    (["..x.log"], "..x.log"),
])
def test_log_file_name_is_kept(ol, log_tree, names, stored):
    root, outside = log_tree
    before = _files(root)
    for name in names:
        ol.logFile(name, name)
    stored = [stored] if isinstance(stored, str) else stored
    assert _files(root) == sorted(set(before + stored))
    for name, path in zip(names, stored):
        assert (root / path).read_text(encoding="utf-8") == name + "\n"
    assert _files(outside) == ["secret.log"]


@pytest.mark.parametrize("name", [
    "../escape.log", "sub/../../escape.log", "sub/../a.log", "..", "", "/abs.log",
    "a\0b.log", "out/x.log", "out/../x.log", "secret.log",
])
def test_log_file_refuses_a_name_that_leaves_the_folder(ol, log_tree, name):
    root, outside = log_tree
    before = _files(root)
    with pytest.raises(ValueError):
        ol.logFile(name, "x")
    assert _files(root) == before
    assert _files(outside) == ["secret.log"]
    assert (outside / "secret.log").read_text() == "s\n"
    assert not (root.parent / "escape.log").exists() and not (root.parent / "x.log").exists()


def test_log_file_in_a_missing_subfolder_fails(ol, file_root):
    with pytest.raises(FileNotFoundError):
        ol.logFile("missing/a.log", "x")
    assert _files(file_root) == []


def test_log_file_without_data_folder_fails(ol, settings, tmp_path):
    settings.ADDITION_FILE_ROOT = str(tmp_path / "missing") + "/"
    with pytest.raises(OSError):
        ol.logFile("host.log", "x")
