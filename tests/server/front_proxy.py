"""nginx before a served server with the README's own configuration ("A front proxy"), and
an HTTP client for it that speaks from an address of the loopback range of its choice.

The configuration is read from the README as an operator copies it; only what ties it to a
machine is replaced: its ports by free ones of 127.0.0.1, the server's address by the
served server's, the certificate by a self-signed one made here. ``balanced`` puts an HTTP
load balancer in front of it, one that appends the address it took each connection from to
X-Forwarded-For (nginx's $proxy_add_x_forwarded_for, as most balancers do as they come),
and adds to the proxy's configuration what the README's "More than one machine" gives for
a proxy behind a balancer, with BALANCER for the balancer's address.

Without nginx (or openssl) on the machine, ``FrontProxy`` skips the test that asks for it.
"""
import os
import re
import shutil
import socket
import ssl
import subprocess
import time
from pathlib import Path
from urllib.parse import urlencode

import pytest

from server_harness import ROOT, free_port

# The address the balancer connects to the proxy from.
BALANCER = "127.0.0.50"
# The balancer's address in the README's example.
README_BALANCER = "192.0.2.10"
HOST = "attendance.example.com"


def readme_block(after):
    """The first indented block of README.md after the line that holds ``after``, dedented."""
    lines = (ROOT / "README.md").read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if after in line)
    block = []
    for line in lines[start + 1:]:
        if line.startswith("    ") or (not line.strip() and block):
            block.append(line[4:])
        elif block:
            break
    return "\n".join(block).strip() + "\n"


def proxy_configuration():
    return readme_block("The configuration of step 4")


def behind_a_balancer():
    """What the README adds to the proxy's configuration behind a load balancer."""
    return readme_block("behind a load balancer, add")


class FrontProxy:
    """nginx with the README's configuration before the server on ``server_port``; its TLS
    port is ``tls_port``, the terminals' plain port ``plain_port``, and with ``balanced`` the
    balancer's port ``balancer_port``."""

    def __init__(self, tmp, server_port, balanced=False):
        nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
        if nginx is None or shutil.which("openssl") is None:
            pytest.skip("nginx and openssl are needed for the front proxy")
        self.dir = Path(tmp)
        self.tls_port, self.plain_port, self.balancer_port = free_port(), free_port(), free_port()
        cert, key = self.dir / "proxy.pem", self.dir / "proxy.key"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=" + HOST, "-keyout", str(key), "-out", str(cert)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        block = proxy_configuration()
        block = block.replace("listen 443 ssl;", "listen 127.0.0.1:%d ssl;" % self.tls_port)
        block = block.replace("listen 8000;", "listen 127.0.0.1:%d;" % self.plain_port)
        block = block.replace("http://127.0.0.1:8001", "http://127.0.0.1:%d" % server_port)
        block = block.replace("/etc/ssl/certs/attendance.pem", str(cert))
        block = block.replace("/etc/ssl/private/attendance.key", str(key))
        assert str(self.tls_port) in block and str(server_port) in block and str(cert) in block
        if balanced:
            block = behind_a_balancer().replace(README_BALANCER, BALANCER) + block
            block += BALANCER_BLOCK % {"port": self.balancer_port, "proxy": self.tls_port, "bind": BALANCER}
        temp = self.dir / "temp"
        temp.mkdir()
        os.chmod(temp, 0o777)
        config = self.dir / "nginx.conf"
        config.write_text(MAIN % {"dir": self.dir, "temp": temp, "user": "user root;" if os.geteuid() == 0 else "",
                                  "http": indent(block)})
        self.log = open(self.dir / "nginx.out", "wb")
        self.proc = subprocess.Popen([nginx, "-p", str(self.dir), "-c", str(config)], stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.wait_ready()

    def wait_ready(self, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("nginx ended: %s" % (self.dir / "error.log").read_text(errors="replace"))
            try:
                with socket.create_connection(("127.0.0.1", self.tls_port), timeout=1):
                    return
            except OSError:
                time.sleep(0.1)
        raise AssertionError("nginx not ready")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def indent(text):
    return "".join("    " + line if line.strip() else line for line in text.splitlines(True))


MAIN = """daemon off;
%(user)s
worker_processes auto;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log notice;
events { worker_connections 2048; }
http {
    access_log off;
    client_body_temp_path %(temp)s/body;
    proxy_temp_path %(temp)s/proxy;
    fastcgi_temp_path %(temp)s/fastcgi;
    uwsgi_temp_path %(temp)s/uwsgi;
    scgi_temp_path %(temp)s/scgi;
%(http)s}
"""

# A balancer that appends the address of its client to X-Forwarded-For and takes the scheme
# from what the client said it spoke to an outer door (here the client speaks plain HTTP).
BALANCER_BLOCK = """
server {                               # the load balancer before the proxy
    listen 127.0.0.1:%(port)d;
    location / {
        proxy_pass https://127.0.0.1:%(proxy)d;
        proxy_bind %(bind)s;
        proxy_set_header Host $host;
        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
    }
}
"""


class Browser:
    """An HTTP client from ``source`` (an address of 127.0.0.0/8) to 127.0.0.1:``port``, over
    TLS when ``tls``, that keeps the cookies it is given; each request on a connection of
    its own."""

    def __init__(self, port, source="127.0.0.1", tls=False, host=HOST):
        self.port, self.source, self.host = port, source, host
        self.context = None
        if tls:
            self.context = ssl.create_default_context()
            self.context.check_hostname = False
            self.context.verify_mode = ssl.CERT_NONE
        self.cookies = {}

    def request(self, method, target, headers=(), body=b"", timeout=30):
        """(status, {header name: [values]}, body)."""
        head = ["%s %s HTTP/1.1" % (method, target), "Host: " + self.host, "Connection: close", *headers]
        if self.cookies:
            head.append("Cookie: " + "; ".join("%s=%s" % item for item in self.cookies.items()))
        if method == "POST":
            head += ["Content-Type: application/x-www-form-urlencoded", "Content-Length: %d" % len(body)]
        data = ("\r\n".join(head) + "\r\n\r\n").encode() + body
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=timeout, source_address=(self.source, 0))
        with (self.context.wrap_socket(raw) if self.context else raw) as s:
            s.sendall(data)
            chunks = []
            while True:
                try:
                    chunk = s.recv(65536)
                except (ConnectionResetError, ssl.SSLError):
                    break
                if not chunk:
                    break
                chunks.append(chunk)
        status, fields, content = parse_reply(b"".join(chunks))
        for line in fields.get("set-cookie", []):
            name, _, rest = line.partition("=")
            value = rest.split(";")[0]
            if value and "max-age=0" not in line.lower():
                self.cookies[name.strip()] = value
            else:
                self.cookies.pop(name.strip(), None)
        return status, fields, content

    def log_in(self, username, password, origin=None, headers=()):
        """Opens the login page and sends its form back (both with ``headers``): (status,
        fields, body) of the form's reply. ``username`` may be a list of names, each sent as
        a field of its own, in order."""
        status, _, page = self.request("GET", "/admin/login/", headers)
        if status != 200:
            return status, {}, page
        token = re.search(rb'name="csrfmiddlewaretoken" value="([^"]+)"', page).group(1).decode()
        names = [username] if isinstance(username, str) else username
        form = urlencode([*(("username", name) for name in names), ("password", password), ("next", "/admin/"),
                          ("csrfmiddlewaretoken", token)]).encode()
        origin = origin or ("https://" if self.context else "http://") + self.host
        return self.request("POST", "/admin/login/?next=/admin/", ["Origin: " + origin, *headers], form)


def parse_reply(reply):
    """(status, {header name: [values]}, body) of a whole HTTP reply (status 0 when there was
    none)."""
    head_text, _, content = reply.partition(b"\r\n\r\n")
    lines = head_text.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip().lower(), []).append(value.strip())
    status = int(lines[0].split()[1]) if lines[0].startswith("HTTP/") else 0
    return status, fields, content
