"""What a trusted front proxy says of the client: the scheme it used, and its address.

The server speaks plain HTTP; a front proxy that adds TLS says so in X-Forwarded-Proto, and
gives the client's address in X-Forwarded-For. Both headers are believed only from the
direct peers listed in TRUSTED_PROXIES (QUILLO_TRUSTED_PROXIES), the rule of
tallydesk.get_real_ip; from anyone else they change nothing. (Django's own
SECURE_PROXY_SSL_HEADER is not used: it believes the header from every sender.)

- ForwardedHttps (middleware, before the session and CSRF ones): a request that came through
  a trusted proxy with "X-Forwarded-Proto: https" is an HTTPS request (request.is_secure()),
  so Django's checks for HTTPS apply to it (the Referer check of a form posted without an
  Origin), and every cookie set in its reply is Secure: the browser then never sends the
  admin's session or CSRF cookie over the plain-HTTP port the proxy keeps for terminals
  (cookies are not bound to a port). Plain HTTP straight to the server keeps cookies
  without Secure, or the browser would not send them back.
- A failed login writes one WARNING line of the logger "mysite.login", with the client's
  address before the user name tried; a ban tool (README, "A front proxy") reads the address
  from it and bans it. That address is the client as the nearest trusted proxy saw it
  (login_client_address), not the first X-Forwarded-For item that terminals are recorded by
  (get_real_ip): behind a proxy that appends to the header, the first item is whatever the
  client sent, and a guesser could name any address to be banned in its place. The user name
  comes from outside, so it is written as a Python literal (repr): a newline or control
  character in it cannot start a line of its own or end the line early.
"""
import ipaddress
import logging

from django.conf import settings
from django.contrib.auth.signals import user_login_failed
from django.dispatch import receiver

login_logger = logging.getLogger("mysite.login")

# The longest user name written: the admin's form takes no longer one.
LOGGED_NAME_CHARS = 150


def trusted_proxies():
    return getattr(settings, "TRUSTED_PROXIES", ("127.0.0.1", "::1"))


def from_trusted_proxy(request):
    """Whether the direct peer is a trusted proxy, whose forwarded headers are believed
    (the test tallydesk.get_real_ip makes for X-Forwarded-For)."""
    return request.META.get("REMOTE_ADDR") in trusted_proxies()


def forwarded_https(request):
    """Whether a trusted proxy says the client spoke HTTPS to it (the first item of
    X-Forwarded-Proto, as the first of X-Forwarded-For is the client's address)."""
    if not from_trusted_proxy(request):
        return False
    first = request.META.get("HTTP_X_FORWARDED_PROTO", "").split(",")[0]
    return first.strip().lower() == "https"


class ForwardedHttps:
    def __init__(self, get_response):
        self.get_response = get_response

    def __call__(self, request):
        if forwarded_https(request):
            request.environ["wsgi.url_scheme"] = "https"
        response = self.get_response(request)
        if request.is_secure():
            for morsel in response.cookies.values():
                morsel["secure"] = True
        return response


def ip_address(text):
    """The IP address ``text`` is (an address alone: no port, no zone), or None."""
    if "%" in text:
        return None
    try:
        return ipaddress.ip_address(text)
    except ValueError:
        return None


def login_client_address(request):
    """The client's address as the nearest trusted proxy saw it.

    From a direct peer that is not a trusted proxy, the peer. From a trusted one, X-Forwarded-For
    is read from its end, where each proxy appends the address it took the request from: items
    that are trusted proxies are passed over, and the first that is not is the client's address
    (the items left of it came from the client and may name anyone). An item that is no IP
    address ends the walk: it was written by the trusted proxy passed last, which could not say
    who its client was, so that proxy's address (the direct peer's, when none was passed) is
    the nearest one known. A client can bring this about only from a trusted address itself,
    which is then its own. A header of trusted proxies only names the farthest of them."""
    return client_address(request.META)


def client_address(meta):
    """login_client_address of a request whose META (or WSGI environ) is ``meta``."""
    peer = meta.get("REMOTE_ADDR") or "-"
    if peer not in trusted_proxies():
        return peer
    trusted = {ip_address(item) for item in trusted_proxies()}
    known = peer
    for item in reversed(meta.get("HTTP_X_FORWARDED_FOR", "").split(",")):
        item = item.strip()
        if not item:
            continue
        address = ip_address(item)
        if address is None:
            break
        known = item
        if address not in trusted:
            break
    return known


@receiver(user_login_failed, dispatch_uid="mysite.serving.forwarded_client.log_failed_login")
def log_failed_login(sender, credentials, request=None, **kwargs):
    name = credentials.get("username")
    if not isinstance(name, str):
        name = "" if name is None else str(name)
    address = login_client_address(request) if request is not None else "-"
    login_logger.warning("failed login from %s for user %r", address, name[:LOGGED_NAME_CHARS])
