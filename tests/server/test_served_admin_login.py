"""The admin login of a served server behind a proxy that adds TLS: the server sees plain
HTTP, the browser's page was https, and the form is taken only from an origin the operator
listed in DJANGO_CSRF_TRUSTED_ORIGINS (read from the server's environment at start)."""
import re
import subprocess
import sys
from urllib.parse import urlencode

import pytest

pytest.importorskip("uvicorn")

from server_harness import Served, exchange  # noqa: E402

ORIGIN = "https://attendance.example.com"
PASSWORD = "walk-the-admin-9"


def http(served, method, target, headers=(), body=b""):
    """(status, {header name: [values]}, body) of one request through the proxy's door."""
    head = ["%s %s HTTP/1.1" % (method, target), "Host: attendance.example.com", "Connection: close", *headers]
    if method == "POST":
        head += ["Content-Type: application/x-www-form-urlencoded", "Content-Length: %d" % len(body)]
    reply = exchange(served.port, ("\r\n".join(head) + "\r\n\r\n").encode() + body, 30)
    head_text, _, content = reply.partition(b"\r\n\r\n")
    lines = head_text.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip().lower(), []).append(value.strip())
    return int(lines[0].split()[1]), fields, content


def log_in(served):
    status, fields, _ = http(served, "GET", "/admin/login/")
    assert status == 200
    token = re.search(r"csrftoken=([^;]+)", " ".join(fields["set-cookie"])).group(1)
    form = urlencode({"username": "admin", "password": PASSWORD, "next": "/admin/",
                      "csrfmiddlewaretoken": token}).encode()
    return http(served, "POST", "/admin/login/?next=/admin/", ["Cookie: csrftoken=%s" % token, "Origin: " + ORIGIN],
                form)


@pytest.mark.parametrize("trusted, status", [(None, 403), (ORIGIN, 302)])
def test_admin_login_through_a_proxy_that_adds_tls(tmp_path, trusted, status):
    env = {} if trusted is None else {"DJANGO_CSRF_TRUSTED_ORIGINS": trusted}
    served = Served(tmp_path, [], **env)
    try:
        subprocess.run([sys.executable, "-m", "django", "createsuperuser", "--noinput"], cwd=served.var, check=True,
                       env=dict(served.env, DJANGO_SUPERUSER_USERNAME="admin", DJANGO_SUPERUSER_PASSWORD=PASSWORD,
                                DJANGO_SUPERUSER_EMAIL="admin@example.com"), stdout=subprocess.DEVNULL)
        got, fields, _ = log_in(served)
        assert got == status
        if status == 302:
            assert fields["location"] == ["/admin/"]
    finally:
        served.stop()
