"""Device capability tests and the clock commands."""
import types

import pytest

from terminal_io import rows_of


def rec(**attrs):
    return types.SimpleNamespace(**attrs)


@pytest.mark.parametrize("itype, record, expected", [
    ("fp", rec(fp_func_on=0, FingerFunOn="1"), True),
    ("fptemp", rec(fp_func_on=0, FingerFunOn=0), False),
    ("fp", rec(fp_func_on=0), False),
    ("fptemp", rec(fp_func_on=1, FingerFunOn="x"), True),  # second flag never read
    ("face", rec(face_func_on="2"), True),
    ("face", rec(face_func_on=0, FaceFunOn=True), True),
    ("pic", rec(PhotoFunOn=0, photo_func_on=2), True),
    ("pic", rec(PhotoFunOn="", photo_func_on=None), False),
    ("pic", rec(), False),
    ("vein", rec(FvFunOn=None), False),
    ("vein", rec(FvFunOn=""), False),
    ("vein", rec(FvFunOn="1"), True),
    ("bio_photo", rec(BioPhotoFun=1), True),
    ("bio_data", rec(), False),
    ("bio_data", rec(BioDataFun="1"), True),
    ("palm", rec(PvFunOn=1, MultiBioDataSupport=""), True),
    ("hand", rec(PvFunOn=0), False),
    # The support list decides whatever the flag says (bioHand is position 8).
    ("palm", rec(PvFunOn=1, MultiBioDataSupport="0:1:0:0:0:0:0:0:0:0"), False),
    ("hand", rec(PvFunOn=0, MultiBioDataSupport="0:1:0:0:0:0:0:0:1:0"), True),
    ("bio_data", rec(BioDataFun=0, MultiBioDataSupport="0:0:0:0:0:0:0:0:0:1"), True),
    ("push", rec(push_ver="1.0", product_type=15), True),
    ("push", rec(push_ver="", product_type=25), False),
    ("push", rec(push_ver="2.2.1", product_type=1), True),
    ("push", rec(push_ver="2.2.0", product_type=1), False),
    ("push", rec(push_ver="2.2.0", product_type="5"), False),
    ("FP", rec(fp_func_on=1), False),
    ("Face", rec(face_func_on=1), False),
    ("", rec(), False),
])
def test_dev_identity(ol, itype, record, expected):
    assert bool(ol.DevIdentity(record, itype)) is expected


@pytest.mark.parametrize("itype, record, error", [
    ("fptemp", rec(fp_func_on=0, FingerFunOn="x"), ValueError),
    ("face", rec(face_func_on=None), TypeError),
    ("fp", rec(fp_func_on=""), ValueError),
    ("vein", rec(FvFunOn="yes"), ValueError),
    ("push", rec(product_type=1), AttributeError),
])
def test_dev_identity_failures_reach_the_caller(ol, itype, record, error):
    with pytest.raises(error):
        ol.DevIdentity(record, itype)


@pytest.mark.parametrize("pushver, expected", [
    ("2.3", False), ("2.3.0", True), ("12.3.0", True), ("2.4.0", False), ("3.2.3.1", True),
    ("", False),
])
def test_is_supportpush_is_a_substring_test(ol, pushver, expected):
    assert ol.isSupportpush(rec(pushver=pushver)) is expected
    assert ol.isSupportpush(rec(pushver=pushver), "anything") is expected


def test_is_supportpush_needs_a_version_text(ol):
    with pytest.raises(AttributeError):
        ol.isSupportpush(rec())


@pytest.mark.parametrize("tz, zone", [
    (8, "+0800"), (12, "+1200"), (13, "+0013"), (330, "+0530"), (345, "+0545"), (480, "+0800"),
    (0, "-0000"), (-5, "-0500"), (-12, "-1200"), (-13, "-0013"), (-300, "-0500"),
    (-330, "-0530"), (-345, "-0545"), (-480, "-0800"), (5.5, "+0500"), (330.5, "+0530"),
    (6000, "+10000"), (True, "+0100"),
])
def test_make_tz_adj(ol, tz, zone):
    assert ol.makeTZAdj(tz) == zone


@pytest.mark.parametrize("tz", [None, "8", [8]])
def test_make_tz_adj_needs_a_number(ol, tz):
    with pytest.raises(TypeError):
        ol.makeTZAdj(tz)


@pytest.mark.django_db
def test_sync_ac_time_keeps_its_placeholders_open(ol, journal, device):
    dev = device(product_type=5)
    ol.SyncACTime(dev)
    ol.SyncACTime(dev)
    text = "SET OPTIONS DateTime=%s,MachineTZ=%s"
    assert journal == [("cmd", dev.pk, text), ("cmd", dev.pk, text)]
    assert rows_of(dev) == [text, text]
