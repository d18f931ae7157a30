"""Django's usual password rules (length, common and numeric passwords, likeness to the user)
on every way an admin password is set: the admin's password forms, createsuperuser's
questions and its password given in the environment, changepassword."""
import io
import re
from pathlib import Path
from unittest import mock

import pytest
from django.contrib.auth import get_user_model
from django.core.management import call_command
from django.core.management.base import CommandError

GOOD = "walk-the-admin-9"
TOO_SHORT = "This password is too short. It must contain at least 8 characters."
README = (Path(__file__).resolve().parents[2] / "README.md").read_text()


@pytest.fixture
def clerk(django_user_model):
    return django_user_model.objects.create_user("clerk", password="another-account-7", is_staff=True)


# (the page, the form besides the password fields, their names, the user whose password it sets)
FORMS = {
    "own": ("/admin/password_change/", {"old_password": "password"}, ("new_password1", "new_password2"), "admin"),
    "another user's": ("/admin/auth/user/{clerk}/password/", {"usable_password": "true"}, ("password1", "password2"),
                       "clerk"),
    "a new user's": ("/admin/auth/user/add/", {"username": "newclerk", "usable_password": "true"},
                     ("password1", "password2"), "newclerk"),
}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("password, taken", [("short", False), ("12345678", False), ("newclerk-1", None),
                                             (GOOD, True)])
def test_the_admin_password_forms_keep_the_rules(admin_client, clerk, form, password, taken):
    path, data, names, username = FORMS[form]
    # "newclerk-1" is too like the user name of the new user only
    taken = taken if taken is not None else username != "newclerk"
    response = admin_client.post(path.format(clerk=clerk.pk), dict(data, **dict.fromkeys(names, password)))
    assert response.status_code == (302 if taken else 200)
    user = get_user_model().objects.filter(username=username).first()
    assert (user is not None and user.check_password(password)) is taken
    if password == "short":
        assert TOO_SHORT in response.content.decode()


class TTY(io.StringIO):
    def isatty(self):
        return True


def test_createsuperuser_asks_again_for_a_password_the_rules_refuse(db):
    stderr = io.StringIO()
    with mock.patch("getpass.getpass", side_effect=["short", "short", GOOD, GOOD]), \
            mock.patch("builtins.input", return_value="n") as bypass:
        call_command("createsuperuser", interactive=True, username="admin", email="admin@example.com", stdin=TTY(),
                     stdout=io.StringIO(), stderr=stderr)
    assert stderr.getvalue() == TOO_SHORT + "\n"
    assert bypass.call_count == 1   # Django's question whether to take it all the same, answered no
    assert get_user_model().objects.get(username="admin").check_password(GOOD)


def test_changepassword_refuses_a_password_the_rules_refuse(django_user_model):
    django_user_model.objects.create_superuser("admin", "admin@example.com", GOOD)
    stderr = io.StringIO()
    with mock.patch("getpass.getpass", side_effect=["short"] * 6):
        with pytest.raises(CommandError, match="Aborting password change for user 'admin' after 3 attempts"):
            call_command("changepassword", "admin", stdout=io.StringIO(), stderr=stderr)
    assert stderr.getvalue() == (TOO_SHORT + "\n") * 3
    assert django_user_model.objects.get(username="admin").check_password(GOOD)


def readme_login():
    """(user name, password, e-mail address) of the README's createsuperuser --noinput."""
    found = re.search(r"DJANGO_SUPERUSER_USERNAME=(\S+) DJANGO_SUPERUSER_PASSWORD='([^']*)' \\\n\s*"
                      r"DJANGO_SUPERUSER_EMAIL=(\S+)", README)
    return found.groups()


@pytest.mark.parametrize("login, refused", [
    (readme_login(), None),
    (("admin", "short", "admin@example.com"), "DJANGO_SUPERUSER_PASSWORD refused: " + TOO_SHORT),
    (("admin", "admin-42", "ops@example.com"),
     "DJANGO_SUPERUSER_PASSWORD refused: The password is too similar to the username."),
])
def test_createsuperuser_without_questions_keeps_the_rules(db, monkeypatch, login, refused):
    username, password, email = login
    for name, value in (("USERNAME", username), ("PASSWORD", password), ("EMAIL", email)):
        monkeypatch.setenv("DJANGO_SUPERUSER_" + name, value)
    if refused is None:
        call_command("createsuperuser", interactive=False, stdout=io.StringIO())
        assert get_user_model().objects.get(username=username).check_password(password)
    else:
        with pytest.raises(CommandError) as raised:
            call_command("createsuperuser", interactive=False, stdout=io.StringIO())
        assert str(raised.value) == refused
        assert not get_user_model().objects.exists()
