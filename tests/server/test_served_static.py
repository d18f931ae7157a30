"""The admin pages' static files, served by the server arrangement itself: the data folder
prepared as scripts/serve prepares it (scripts/start: migrations, collected static files)
and the real server, on loopback."""
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import django.contrib.admin
import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture
def base_url(tmp_path):
    import mysite

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = {k: v for k, v in os.environ.items() if not k.startswith(("DB_", "CACHE_", "REDIS_", "DJANGO_"))}
    env.update(QUILLO_VAR_DIR=str(tmp_path / "var"), DB_ENGINE="sqlite", CACHE_BACKEND="file",
               QUILLO_PYTHON=sys.executable, QUILLO_HOST="127.0.0.1", QUILLO_PORT=str(port), QUILLO_WORKERS="1",
               PYTHONPATH=str(Path(mysite.__file__).resolve().parent.parent))
    env.pop("PYTEST_CURRENT_TEST", None)
    with open(tmp_path / "server.log", "wb") as log:
        proc = subprocess.Popen(["bash", str(ROOT / "scripts" / "start")], cwd=tmp_path, env=env,
                                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    url = "http://127.0.0.1:%d" % port
    try:
        deadline = time.monotonic() + 120
        while True:
            assert proc.poll() is None, (tmp_path / "server.log").read_text()
            try:
                urllib.request.urlopen(url + "/quillo/health", timeout=5)
                break
            except OSError:
                assert time.monotonic() < deadline, "server not ready"
                time.sleep(0.2)
        yield url
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def test_admin_stylesheet_is_served_with_its_type(base_url):
    login = urllib.request.urlopen(base_url + "/admin/login/").read().decode()
    assert 'href="/static/admin/css/base.css"' in login

    reply = urllib.request.urlopen(base_url + "/static/admin/css/base.css")
    assert reply.status == 200
    assert reply.headers.get_content_type() == "text/css"
    source = Path(django.contrib.admin.__file__).parent / "static" / "admin" / "css" / "base.css"
    assert reply.read() == source.read_bytes()

    # The icons of the admin pages come the same way.
    icon = urllib.request.urlopen(base_url + "/static/admin/img/icon-addlink.svg")
    assert icon.headers.get_content_type() == "image/svg+xml"
