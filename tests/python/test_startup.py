"""Start-up of the endpoint and command-builder modules: namespaces and attributes (the
functions and their wrapping are in the interface tables)."""
import datetime
import importlib
import re
import sys
import types

import pytest
from django.test import override_settings

from mysite.core import orderloom
from mysite.quillo import tallydesk


def reimport_tallydesk():
    sys.modules.pop("mysite.quillo.tallydesk", None)
    module = importlib.import_module("mysite.quillo.tallydesk")
    return module


@pytest.fixture
def fresh_tallydesk():
    """A freshly imported endpoint module; the original is put back afterwards."""
    import mysite.quillo

    original = sys.modules["mysite.quillo.tallydesk"]
    yield reimport_tallydesk
    # An import also rebinds the package attribute that `from mysite.quillo import
    # tallydesk` reads; put both back.
    sys.modules["mysite.quillo.tallydesk"] = original
    mysite.quillo.tallydesk = original


def test_module_attributes():
    assert tallydesk.sqlCount == 0
    assert tallydesk.attEventlist == [
        "0", "1", "2", "3", "14", "15", "16", "17", "18", "19",
        "21", "22", "23", "26", "32", "35", "203", "207"]
    assert isinstance(tallydesk.ip4_re, re.Pattern) and tallydesk.ip4_re.flags == re.UNICODE
    assert isinstance(tallydesk.server_time_delta, datetime.timedelta)
    expected = datetime.datetime.now() - datetime.datetime.utcnow()
    assert abs((tallydesk.server_time_delta - expected).total_seconds()) < 2


@pytest.mark.parametrize("address, matches", [
    ("192.168.1.201", True), ("255.255.255.255", True), ("010.0.0.1", True),
    ("256.1.1.1", False), ("1.2.3", False), ("1.2.3.4.5", False), ("a.b.c.d", False),
])
def test_ip4_pattern(address, matches):
    assert bool(tallydesk.ip4_re.match(address)) is matches


def test_constant_sets_and_star_imported_names():
    from mysite.quillo import const as device_const
    from mysite.quillo.comm import const as comm_const
    from mysite import sealkit

    assert tallydesk.const is comm_const
    assert tallydesk.mconst is device_const
    assert orderloom.const is device_const
    assert tallydesk.bufferDecrypt is sealkit.bufferDecrypt
    for name in ("conn", "cache", "json", "os", "base64", "DevIdentity_ex", "tempFile",
                 "saveCmd", "getDevice", "OldEncodeTime", "head_response", "lineToDict"):
        assert hasattr(tallydesk, name), name
    # `_` is private to each module: the star import of the command builder skips it.
    from django.utils.translation import gettext_lazy
    assert tallydesk._ is gettext_lazy


def test_command_builder_keeps_no_export_list():
    assert not hasattr(orderloom, "__all__")
    namespace = {}
    exec("from mysite.core.orderloom import *", namespace)
    assert "_" not in namespace
    for name in ("conn", "Image", "base64", "Decimal", "saveCmd", "deviceHasCmd", "sendRecCMD",
                 "getDevice", "TerminalCommand", "BioData", "cache", "settings", "json",
                 "const", "os", "datetime", "tempFile", "store_path", "OldEncodeTime"):
        assert name in namespace, name


@pytest.mark.django_db
def test_each_module_object_reads_its_own_namespace(fresh_tallydesk, monkeypatch):
    newer = fresh_tallydesk()
    assert newer is not tallydesk
    seen = []
    monkeypatch.setattr(tallydesk, "formatPIN", lambda pin: seen.append(("first", pin)) or pin)
    monkeypatch.setattr(newer, "formatPIN", lambda pin: seen.append(("newer", pin)) or pin)
    tallydesk.getEmployee("11")
    newer.getEmployee("22")
    # One entry per call, in the test's own order: what is pinned is whose formatPIN ran.
    assert seen == [("first", "11"), ("newer", "22")]


def test_company_lookup_bound_only_in_multi_company_mode(fresh_tallydesk, settings):
    if hasattr(settings, "CLOUD_VERSION"):
        del settings.CLOUD_VERSION
    assert not hasattr(fresh_tallydesk(), "get_company")
    with override_settings(CLOUD_VERSION=0):
        assert hasattr(fresh_tallydesk(), "get_company")


@pytest.mark.parametrize("failure, raised", [
    (AttributeError, ImportError),  # a missing name: the import names it
    (RuntimeError, RuntimeError),   # any other failure of the look-up is the import's own
])
def test_a_host_name_that_fails_to_read_fails_the_import(fresh_tallydesk, monkeypatch, failure, raised):
    helpers = types.ModuleType("mysite.personnel.utils")

    def fail(name):
        raise failure("formatPIN is broken")

    helpers.__getattr__ = fail
    with monkeypatch.context() as patched:
        patched.setitem(sys.modules, "mysite.personnel.utils", helpers)
        with pytest.raises(raised, match="formatPIN") as caught:
            fresh_tallydesk()
    assert type(caught.value) is raised
    # The next import, with the host's module back, starts the module as always.
    assert fresh_tallydesk().formatPIN is sys.modules["mysite.personnel.utils"].formatPIN


@pytest.fixture
def fresh_orderloom():
    """A freshly imported command builder module; the original is put back afterwards."""
    import mysite.core

    original = sys.modules["mysite.core.orderloom"]

    def reimport():
        sys.modules.pop("mysite.core.orderloom", None)
        return importlib.import_module("mysite.core.orderloom")

    yield reimport
    sys.modules["mysite.core.orderloom"] = original
    mysite.core.orderloom = original


# (module whose star import loses the name, the name, the module re-imported): each name is
# one the module's code reads, which its start-up binds through that star import.
UNBOUND_NAMES = [
    ("mysite.core", "isDBDuplicate", "fresh_tallydesk"),
    ("mysite.core.nqtools", "OldEncodeTime", "fresh_orderloom"),
]


@pytest.mark.parametrize("host_module, name, fresh", UNBOUND_NAMES, ids=[n for _, n, _ in UNBOUND_NAMES])
def test_a_name_the_code_reads_that_the_start_up_does_not_bind_fails_the_import(
        request, monkeypatch, host_module, name, fresh):
    reimport = request.getfixturevalue(fresh)
    module = importlib.import_module(host_module)
    with monkeypatch.context() as patched:
        patched.setattr(module, "__all__", [n for n in module.__all__ if n != name])
        with pytest.raises(ImportError, match="'%s'" % name):
            reimport()
    assert hasattr(reimport(), name)
