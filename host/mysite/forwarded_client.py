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
  address (the forwarded one from a trusted proxy) before the user name tried; a ban tool
  (README, "A front proxy") reads the address from it. The user name comes from outside, so
  it is written as a Python literal (repr): a newline or control character in it cannot
  start a line of its own or end the line early.
"""
import logging

from django.conf import settings
from django.contrib.auth.signals import user_login_failed
from django.dispatch import receiver

login_logger = logging.getLogger("mysite.login")

# The longest user name written: the admin's form takes no longer one.
LOGGED_NAME_CHARS = 150


def from_trusted_proxy(request):
    """Whether the direct peer is a trusted proxy, whose forwarded headers are believed
    (the test tallydesk.get_real_ip makes for X-Forwarded-For)."""
    return request.META.get("REMOTE_ADDR") in getattr(settings, "TRUSTED_PROXIES", ("127.0.0.1", "::1"))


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


@receiver(user_login_failed, dispatch_uid="mysite.forwarded_client.log_failed_login")
def log_failed_login(sender, credentials, request=None, **kwargs):
    from mysite.quillo import tallydesk

    name = credentials.get("username")
    if not isinstance(name, str):
        name = "" if name is None else str(name)
    address = tallydesk.get_real_ip(request) if request is not None else "-"
    login_logger.warning("failed login from %s for user %r", address, name[:LOGGED_NAME_CHARS])
