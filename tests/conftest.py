"""Fixtures shared by every test of the project."""
import itertools
import signal

import pytest

# A run started in the background of a script (`bash scripts/test > log &`, some CI runners)
# starts with SIGINT ignored, as bash starts such jobs, and every process a test starts would
# inherit that: a test that stops its child with SIGINT, as Ctrl-C does, would wait for it in
# vain. The run takes SIGINT's default back once, at its start, for itself and so for every
# child (exec gives a handled signal its default).
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(autouse=True)
def _clear_cache():
    """Each test starts and ends with an empty cache (device records,
    rate-limit keys and templates live there)."""
    from django.core.cache import cache

    cache.clear()
    yield
    cache.clear()


@pytest.fixture(autouse=True)
def file_root(tmp_path, settings):
    """ADDITION_FILE_ROOT (ends with "/") and QUILLO_LOG_DIR of the test, in
    its own temporary folder. Returns the file root as a pathlib.Path."""
    root = tmp_path / "files"
    root.mkdir()
    settings.ADDITION_FILE_ROOT = str(root) + "/"
    settings.QUILLO_LOG_DIR = str(tmp_path / "logs")
    return root


@pytest.fixture
def multi_company(settings):
    """Switch on multi-company mode (CLOUD_VERSION present) for the test.

    Code that decides on CLOUD_VERSION at import time (the endpoint module)
    must be re-imported by the test itself."""
    settings.CLOUD_VERSION = 2
    return settings


_serials = itertools.count(1)


@pytest.fixture
def area(db):
    """An operator's area (not the company's default one): the gate admits terminals
    placed here."""
    from mysite.personnel.models import Area

    return Area.objects.create(area_name="Main hall", area_code="LB")


@pytest.fixture
def device(db, area):
    """The one factory of stored terminals: device(sn=None, attrs=None, **fields).

    By default the terminal is one the gate admits: placed in ``area``, enabled (the
    model's default state) and of product type 9 (an attendance terminal); give
    ``area=None``, ``product_type=...`` or ``state=...`` for another. Without ``sn`` a
    fresh serial "TESTSN0001", "TESTSN0002", ... is used; the alias defaults to the serial.

    ``attrs`` are capability attributes (which live only on the cached record, not in a
    column): they are set on the record as the next request reads it (the cache entry
    getDevice returns), and that record is returned instead of the row."""

    def make(sn=None, attrs=None, **fields):
        from django.core.cache import cache

        from mysite.quillo import cache_key
        from mysite.quillo.models import Terminal

        if sn is None:
            sn = "TESTSN%04d" % next(_serials)
        fields.setdefault("alias", sn)
        fields.setdefault("area", area)
        fields.setdefault("product_type", 9)
        row = Terminal.objects.create(sn=sn, **fields)
        if not attrs:
            return row
        record = Terminal.objects.get(pk=row.pk)
        for name, value in attrs.items():
            setattr(record, name, value)
        cache.set(cache_key.TERMINAL_CACHE % record.sn, record)
        return record

    return make


@pytest.fixture
def employee(db):
    """Factory of stored Employee rows: employee(pin, **fields)."""

    def make(pin="1001", **fields):
        from mysite.personnel.models import Employee

        return Employee.objects.create(emp_code=pin, **fields)

    return make


@pytest.fixture
def default_company(db):
    """The Company row created by the migrations."""
    from django.conf import settings

    from mysite.cloud.models import Company

    return Company.objects.get(pk=settings.DEFAULT_COMPANY_ID)
