"""The README's fail2ban filter ("A front proxy") against the lines the server writes: each
failed login and each note of logins answered "429" unchecked is matched, with the
client's address as the host to ban, and no other line is. With fail2ban installed, its
own fail2ban-regex reads the filter and the lines too."""
import collections
import logging
import re
import shutil
import subprocess
from pathlib import Path
from unittest import mock

import pytest
from django.conf import settings

from mysite import login_checks
from mysite.serving.turn_queue import TurnQueue

README = Path(__file__).resolve().parents[2] / "README.md"
LOGIN = "/admin/login/?next=/admin/"
# fail2ban's <HOST> for an address (its <ADDR>), simplified: the filter must name it where
# the address stands, and nowhere else.
ADDRESS = r"\[?(?:(?:::f{4,6}:)?(?P<ip4>(?:\d{1,3}\.){3}\d{1,3})|(?P<ip6>[0-9a-fA-F:]*:[0-9a-fA-F:.]+))\]?"


def readme_filter():
    """The filter file's text as the README gives it."""
    text = README.read_text()
    block = re.search(r"\n( {4}\[Definition\]\n(?: {4}.*\n| *\n)+)", text).group(1)
    return "\n".join(line[4:] for line in block.splitlines()).strip() + "\n"


def failregexes(filter_text):
    """The filter's failregex lines (the first and those continued under it)."""
    lines = filter_text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("failregex"))
    found = [lines[start].split("=", 1)[1].strip()]
    for line in lines[start + 1:]:
        if not line.startswith((" ", "\t")) or not line.strip():
            break
        found.append(line.strip())
    return found


@pytest.fixture
def written(client, django_user_model, caplog):
    """The server's log lines, as its formatter writes them, of failed logins and of logins
    answered "429" unchecked from the addresses below, with the address each names."""
    django_user_model.objects.create_superuser("admin", "admin@example.com", "right-one-9")
    expected = []
    with caplog.at_level(logging.INFO), \
            mock.patch.object(login_checks, "password_checks", TurnQueue(1)), \
            mock.patch.object(login_checks, "_refusals", collections.OrderedDict()):
        for name, peer, forwarded in [
            ("admin", "127.0.0.1", "203.0.113.7"),
            ("nobody", "2001:db8::5", None),
            ("x failed login from 192.0.2.1 for user 'y'\nWARNING mysite.login: failed login from 192.0.2.2 for user",
             "127.0.0.1", "198.51.100.9"),
        ]:
            headers = {"REMOTE_ADDR": peer}
            if forwarded:
                headers["HTTP_X_FORWARDED_FOR"] = forwarded
            assert client.post(LOGIN, {"username": name, "password": "wrong"}, **headers).status_code == 200
            expected.append(forwarded or peer)
        with mock.patch.object(login_checks, "LOGIN_WAIT_SECONDS", 0):
            held = login_checks.password_checks.ask("another login")
            for peer, forwarded in [("203.0.113.8", None), ("::1", "2001:db8::8"), ("127.0.0.1", "198.51.100.10")]:
                headers = {"REMOTE_ADDR": peer}
                if forwarded:
                    headers["HTTP_X_FORWARDED_FOR"] = forwarded
                assert client.post(LOGIN, {"username": "admin", "password": "x"}, **headers).status_code == 429
                expected.append(forwarded or peer)
            login_checks.password_checks.give_back(held)
        client.post(LOGIN, {"username": "admin", "password": "right-one-9"})
    formatter = logging.Formatter(settings.LOGGING["formatters"]["plain"]["format"])
    lines = [formatter.format(r) for r in caplog.records if r.name == "mysite.login"]
    assert len(lines) == len(expected)
    return list(zip(lines, expected))


def test_the_readme_filter_matches_every_login_line_at_its_address(written):
    patterns = [re.compile(regex.replace("<HOST>", ADDRESS)) for regex in failregexes(readme_filter())]
    assert len(patterns) == 2
    for line, address in written:
        found = [match for match in (pattern.search(line) for pattern in patterns) if match]
        assert len(found) == 1, line
        assert (found[0].group("ip4") or found[0].group("ip6")) == address, line


def test_the_readme_filter_matches_nothing_else():
    patterns = [re.compile(regex.replace("<HOST>", ADDRESS)) for regex in failregexes(readme_filter())]
    others = [
        "2024-05-06 08:00:00,123 INFO mysite.login: login from 203.0.113.7 for user 'admin'",
        "2024-05-06 08:00:00,123 WARNING mysite.asgi: POST '/quillo/cdata' from 203.0.113.7: body idle; answered 408",
        "2024-05-06 08:00:00,123 WARNING django.request: Forbidden (CSRF cookie not set.): /admin/login/",
    ]
    assert [line for line in others if any(p.search(line) for p in patterns)] == []


def test_fail2ban_reads_the_readme_filter_and_bans_each_line_s_address(written, tmp_path):
    tool = shutil.which("fail2ban-regex")
    if tool is None:
        pytest.skip("fail2ban is not installed")
    log = tmp_path / "quillo.log"
    log.write_text("".join(line + "\n" for line, _ in written))
    conf = tmp_path / "quillo.conf"
    conf.write_text(readme_filter().replace("journalmatch", "# journalmatch"))
    out = subprocess.run([tool, "-o", "ip", str(log), str(conf)], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [address for _, address in written]
