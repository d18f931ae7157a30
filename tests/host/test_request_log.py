"""The server log's line for a refused or missing admin page: one line, no traceback; a
real error keeps its traceback."""
import logging

import pytest

from mysite.quillo.admin import PunchAdmin


def request_records(caplog):
    return [r for r in caplog.records if r.name == "django.request"]


@pytest.mark.parametrize("url, status, line", [
    # The add page of a list that terminals alone fill.
    ("/admin/quillo/transaction/add/", 403, "Forbidden (Permission denied): /admin/quillo/transaction/add/"),
    ("/admin/quillo/unregister/1/delete/", 403, "Forbidden (Permission denied): /admin/quillo/unregister/1/delete/"),
    ("/admin/nothing/", 404, "Not Found: /admin/nothing/"),
])
def test_refused_admin_page_is_one_line(admin_client, caplog, url, status, line):
    with caplog.at_level(logging.INFO, logger="django.request"):
        assert admin_client.get(url).status_code == status
    [record] = request_records(caplog)
    assert (record.levelname, record.getMessage(), record.exc_info) == ("WARNING", line, None)
    assert "Traceback" not in caplog.text


def test_real_error_keeps_its_traceback(admin_client, caplog, monkeypatch):
    def fail(self, request):
        raise RuntimeError("list broke")

    monkeypatch.setattr(PunchAdmin, "get_queryset", fail)
    admin_client.raise_request_exception = False
    with caplog.at_level(logging.INFO, logger="django.request"):
        assert admin_client.get("/admin/quillo/transaction/").status_code == 500
    [record] = request_records(caplog)
    assert record.getMessage() == "Internal Server Error: /admin/quillo/transaction/"
    assert record.exc_info[0] is RuntimeError
    assert "Traceback" in caplog.text and "RuntimeError: list broke" in caplog.text
