"""Fixtures shared by every test of the project."""
import itertools

import pytest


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
def terminal(db):
    """Factory of stored Terminal rows: terminal(sn=..., **fields).

    Without ``sn`` a fresh serial "TESTSN0001", "TESTSN0002", ... is used."""

    def make(sn=None, **fields):
        from mysite.quillo.models import Terminal

        if sn is None:
            sn = "TESTSN%04d" % next(_serials)
        fields.setdefault("alias", sn)
        return Terminal.objects.create(sn=sn, **fields)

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
