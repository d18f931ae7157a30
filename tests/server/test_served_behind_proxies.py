"""The admin login of a served server behind nginx with the README's configuration ("A
front proxy"), and behind a load balancer before it as "More than one machine" has it:
failed logins are logged at each client's own address, and guessers from many addresses
leave a browser that logged in before a way in. Skipped without nginx."""
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

pytest.importorskip("uvicorn")

from front_proxy import HOST, Browser, FrontProxy  # noqa: E402
from test_served_admin_login import PASSWORD, OneServer  # noqa: E402

ORIGIN = "https://" + HOST


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    one = OneServer(tmp_path_factory)
    yield one.get(DJANGO_CSRF_TRUSTED_ORIGINS=ORIGIN)
    one.stop()


def test_behind_a_balancer_failed_logins_are_logged_at_the_clients_addresses(served, tmp_path):
    proxy = FrontProxy(tmp_path, served.port, balanced=True)
    try:
        before = served.log_text()
        for client in ("127.0.0.21", "127.0.0.22"):
            browser = Browser(proxy.balancer_port, client)
            # the client names someone else in its own header: the balancer appends to it
            status, _, page = browser.log_in("admin", "wrong", ORIGIN, ["X-Forwarded-For: 192.0.2.66"])
            assert status == 200 and b"Please enter the correct username and password" in page
    finally:
        proxy.stop()
    lines = [line for line in served.log_text()[len(before):].splitlines() if "failed login from" in line]
    assert [line.split("failed login from ")[1] for line in lines] == [
        "127.0.0.21 for user 'admin'", "127.0.0.22 for user 'admin'"]


def test_guessers_from_many_addresses_leave_a_browser_that_logged_in_before_a_way_in(served, tmp_path):
    proxy = FrontProxy(tmp_path, served.port)
    try:
        operator = Browser(proxy.tls_port, "127.0.0.2", tls=True)
        assert operator.log_in("admin", PASSWORD)[0] == 302
        operator.cookies.pop("sessionid")
        posted = threading.Semaphore(0)

        def guess(source):
            guesser = Browser(proxy.tls_port, source, tls=True)
            for _ in range(2):
                guesser.log_in("admin", "wrong")
                posted.release()

        sources = ["127.0.0.%d" % n for n in range(30, 46)]
        with ThreadPoolExecutor(len(sources)) as pool:
            guessing = [pool.submit(guess, source) for source in sources]
            for _ in sources:   # the first guess of each address answered: the second ones sent
                posted.acquire(timeout=60)
            time.sleep(0.2)
            status = operator.log_in("admin", PASSWORD)[0]
            for done in guessing:
                done.result()
    finally:
        proxy.stop()
    assert status == 302
