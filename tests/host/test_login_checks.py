"""The admin login checks one password at a time in each worker process: a login sent while
another is being checked (the check held here by the test) is answered "429" at once, without
its password being checked; otherwise the login is the admin's own."""
import logging
from unittest import mock

import pytest
from django.contrib.auth.backends import ModelBackend

from mysite import login_checks

PASSWORD = "one-at-a-time-5"
LOGIN = "/admin/login/?next=/admin/"


@pytest.fixture
def admin(django_user_model):
    return django_user_model.objects.create_superuser("admin", "admin@example.com", PASSWORD)


@pytest.fixture
def checks():
    """A spy on the password checks, and the busy note's state afresh."""
    with mock.patch.object(ModelBackend, "authenticate", autospec=True, side_effect=ModelBackend.authenticate) as spy, \
            mock.patch.dict(login_checks._busy, count=0, noted=float("-inf")):
        yield spy


@pytest.fixture
def another_check():
    """A password being checked by another request of this worker."""
    assert login_checks.password_checks.acquire(blocking=False)
    yield
    login_checks.password_checks.release()


@pytest.mark.parametrize("password", [PASSWORD, "wrong"])
def test_a_login_while_another_is_checked_is_answered_429_unchecked(client, admin, checks, another_check, caplog,
                                                                    password):
    with caplog.at_level(logging.INFO):
        response = client.post(LOGIN, {"username": "admin", "password": password})
    assert response.status_code == 429
    page = response.content.decode()
    assert "Login not checked" in page and '<a href="/admin/login/?next=/admin/">' in page
    assert checks.call_count == 0
    assert "_auth_user_id" not in client.session
    # no failed-login line (nothing was checked), no line of Django's for the refusal: one note
    assert [r.getMessage().split(": ", 1)[1] for r in caplog.records] == [
        "logins answered 429 without a check while others were being checked, since the last note: 1"]


def test_the_login_page_is_shown_while_a_password_is_checked(client, another_check):
    response = client.get(LOGIN)
    assert response.status_code == 200 and b'id="login-form"' in response.content


def test_answers_without_a_check_are_noted_once_a_minute(client, admin, checks, another_check, caplog):
    with caplog.at_level(logging.INFO):
        for _ in range(3):
            assert client.post(LOGIN, {"username": "admin", "password": "wrong"}).status_code == 429
        with mock.patch.object(login_checks.time, "monotonic", return_value=login_checks._busy["noted"] + 60):
            assert client.post(LOGIN, {"username": "admin", "password": "wrong"}).status_code == 429
    assert [r.getMessage().rsplit(" ", 1)[1] for r in caplog.records] == ["1", "3"]


@pytest.mark.parametrize("password, status, failures", [(PASSWORD, 302, 0), ("wrong", 200, 1)])
def test_a_login_alone_is_checked(client, admin, checks, caplog, password, status, failures):
    with caplog.at_level(logging.INFO):
        response = client.post(LOGIN, {"username": "admin", "password": password})
    assert response.status_code == status
    assert checks.call_count == 1
    assert len([r for r in caplog.records if "failed login from" in r.getMessage()]) == failures
    assert login_checks.password_checks.acquire(blocking=False)  # given back
    login_checks.password_checks.release()


def test_the_check_is_given_back_when_the_login_fails_with_an_error(client, admin):
    with mock.patch.object(ModelBackend, "authenticate", side_effect=RuntimeError("database gone")):
        with pytest.raises(RuntimeError):
            client.post(LOGIN, {"username": "admin", "password": PASSWORD})
    assert client.post(LOGIN, {"username": "admin", "password": PASSWORD}).status_code == 302
