"""The admin login under a password-guessing storm, on the real server (two workers, SQLite).

Guessers post wrong passwords for "admin" back to back, each from an address of its own
in 127.0.0.0/8 (or several connections from one address); eight terminals poll every
0.2 s; the operator, from an address of its own, logs in with the right password once
every 3 s, 20 times, each time with a new session. Before the storm the operator logs in
once, as a browser that has logged in before has. Printed for each case:
the operator's successes of 20, their slowest answer (the login page and the form's reply
together), the terminals' polls (p50, p99), and the guessers' password checks a second at
"admin" (their failed-login lines over the storm's time).

Cases: 2 and 4 connections from one address and 32 addresses, straight to the server, and
32 addresses through nginx with the README's configuration (when nginx is installed; the
operator then tries once every 10 s, the README's rate per address). The cookies-8 and
cookies-32 cases are guessers with a browser cookie of another account: 8 or 32
connections from one address, each a browser that logged in as the staff user "clerk"
before the storm, whose forms name "clerk" and then "admin"; address-8 and address-32 are
the same guessers without cookies, forms naming "admin" alone. Not a workload of
bench/run.py (it serves and loads for minutes); run alone:

    .venv/bin/python bench/login_storm.py [case ...]      # direct-2 direct-4 direct-32 proxy-32 (the default)
                                                           # address-8 address-32 cookies-8 cookies-32
    BENCH_FRESH_OPERATOR=1 ...                            # a new browser on every try
"""
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from multiprocessing import Process
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "server"))

from front_proxy import Browser, FrontProxy  # noqa: E402
from server_harness import Served, exchange, request_bytes  # noqa: E402

PASSWORD = "storm-the-door-3"
POLLERS = 8
TRIES = 20
OPERATOR = "127.0.0.2"
FRESH = bool(os.environ.get("BENCH_FRESH_OPERATOR"))
# The other account of the guessers with cookies, and its password.
CLERK, CLERK_PASSWORD = "clerk", "counter-the-clerk-4"


def guess(port, guessers, tls, stop_at, names):
    """Runs in a process of its own: one thread per guesser, (source address, the cookies its
    browser starts with), posting wrong passwords in forms that name ``names``."""

    def one(guesser):
        source, cookies = guesser
        browser = Browser(port, source, tls)
        browser.cookies.update(cookies)
        while time.time() < stop_at:
            try:
                browser.log_in(names, "wrong-guess")
            except OSError:
                time.sleep(0.05)

    with ThreadPoolExecutor(len(guessers)) as pool:
        list(pool.map(one, guessers))


def clerk_cookies(served, port, sources):
    """For each source, the cookies of a browser there that logged in as CLERK (its session
    left out, so that it is shown the login page again)."""
    served.run([sys.executable, "-m", "django", "shell", "-c",
                "from django.contrib.auth import get_user_model; "
                "get_user_model().objects.create_user(%r, password=%r, is_staff=True)" % (CLERK, CLERK_PASSWORD)])
    jars = []
    for source in sources:
        browser = Browser(port, source)
        status, _, _ = browser.log_in(CLERK, CLERK_PASSWORD)
        assert status == 302, status
        jars.append({k: v for k, v in browser.cookies.items() if k != "sessionid"})
    return jars


def run_case(name, sources, proxied, pause, other_account=False):
    with tempfile.TemporaryDirectory(prefix="quillo-login-storm-") as tmp:
        terminals = ["STORM%04d" % n for n in range(POLLERS)]
        served = Served(Path(tmp), terminals)
        subprocess.run([sys.executable, "-m", "django", "createsuperuser", "--noinput"], cwd=served.var,
                       check=True, stdout=subprocess.DEVNULL,
                       env=dict(served.env, DJANGO_SUPERUSER_USERNAME="admin", DJANGO_SUPERUSER_PASSWORD=PASSWORD,
                                DJANGO_SUPERUSER_EMAIL="admin@example.com"))
        proxy = FrontProxy(Path(tmp), served.port) if proxied else None
        port, poll_port = (proxy.tls_port, proxy.plain_port) if proxy else (served.port, served.port)
        try:
            operator = Browser(port, OPERATOR, tls=bool(proxy))
            if not FRESH:
                status, _, _ = operator.log_in("admin", PASSWORD)
                assert status == 302, status
            if other_account:
                pairs, names = list(zip(sources, clerk_cookies(served, port, sources))), [CLERK, "admin"]
            else:
                pairs, names = [(source, {}) for source in sources], "admin"
            duration = TRIES * pause + 15
            storm_began = time.time()
            stop_at = storm_began + duration
            groups = [pairs[i::4] for i in range(4)]
            guessers = [Process(target=guess, args=(port, group, bool(proxy), stop_at, names))
                        for group in groups if group]
            for process in guessers:
                process.start()
            polls, stop = [], threading.Event()

            def poll(sn):
                while not stop.is_set():
                    began = time.monotonic()
                    try:
                        exchange(poll_port, request_bytes("GET", "/quillo/getrequest?SN=" + sn), 30)
                        polls.append(time.monotonic() - began)
                    except OSError:
                        pass
                    stop.wait(0.2)

            pollers = [threading.Thread(target=poll, args=(sn,)) for sn in terminals]
            time.sleep(5)  # the storm under way
            for thread in pollers:
                thread.start()
            tries = []
            for _ in range(TRIES):
                began = time.monotonic()
                operator.cookies = {} if FRESH else {k: v for k, v in operator.cookies.items() if k != "sessionid"}
                try:
                    status = operator.log_in("admin", PASSWORD)[0]
                except OSError as exc:
                    status = str(exc)
                took = time.monotonic() - began
                tries.append((status, took))
                time.sleep(max(0.0, pause - took))
            stop.set()
            for thread in pollers:
                thread.join()
            for process in guessers:
                process.terminate()
                process.join()
            storm_seconds = time.time() - storm_began
        finally:
            if proxy:
                proxy.stop()
            log = served.log_text()
            served.stop()
    got = sum(1 for status, took in tries if status == 302 and took <= 10)
    polls.sort()
    at_admin = sum(log.count("failed login from %s for user 'admin'" % source) for source in set(sources))
    print("%-10s operator %2d/20 in <=10 s (statuses %s), slowest %.1f s; polls p50 %.0f ms p99 %.0f ms (%d);"
          " failed-login lines %d, refused-login lines %d; guessers' checks at admin %.2f/s"
          % (name, got, sorted({str(s) for s, _ in tries}), max(t for _, t in tries),
             1000 * statistics.median(polls), 1000 * polls[int(0.99 * len(polls))], len(polls),
             log.count("failed login from"), log.count("answered 429"), at_admin / storm_seconds), flush=True)


CASES = {
    "direct-2": (["127.0.0.3"] * 2, False, 3.0),
    "direct-4": (["127.0.0.3"] * 4, False, 3.0),
    "direct-32": (["127.0.0.%d" % (10 + n) for n in range(32)], False, 3.0),
    "proxy-32": (["127.0.0.%d" % (10 + n) for n in range(32)], True, 10.0),
    "address-8": (["127.0.0.3"] * 8, False, 3.0),
    "address-32": (["127.0.0.3"] * 32, False, 3.0),
    "cookies-8": (["127.0.0.3"] * 8, False, 3.0, True),
    "cookies-32": (["127.0.0.3"] * 32, False, 3.0, True),
}
DEFAULT = ["direct-2", "direct-4", "direct-32", "proxy-32"]

if __name__ == "__main__":
    for case in sys.argv[1:] or DEFAULT:
        run_case(case, *CASES[case])
