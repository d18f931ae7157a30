"""The admin login under a password-guessing storm, on the real server (two workers, SQLite).

Guessers post wrong passwords for "admin" back to back, each from an address of its own
in 127.0.0.0/8 (or several connections from one address); eight terminals poll every
0.2 s; the operator, from an address of its own, logs in with the right password once
every 3 s, 20 times, each time with a new session. Before the storm the operator logs in
once, as a browser that has logged in before has. Printed for each case:
the operator's successes of 20, their slowest answer (the login page and the form's reply
together), and the terminals' polls (p50, p99).

Cases: 2 and 4 connections from one address and 32 addresses, straight to the server, and
32 addresses through nginx with the README's configuration (when nginx is installed; the
operator then tries once every 10 s, the README's rate per address). Not a workload of
bench/run.py (it serves and loads for minutes); run alone:

    .venv/bin/python bench/login_storm.py [case ...]      # direct-2 direct-4 direct-32 proxy-32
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


def guess(port, sources, tls, stop_at):
    """Runs in a process of its own: one thread per source address, posting wrong passwords."""

    def one(source):
        browser = Browser(port, source, tls)
        while time.time() < stop_at:
            try:
                browser.log_in("admin", "wrong-guess")
            except OSError:
                time.sleep(0.05)

    with ThreadPoolExecutor(len(sources)) as pool:
        list(pool.map(one, sources))


def run_case(name, sources, proxied, pause):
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
            duration = TRIES * pause + 15
            stop_at = time.time() + duration
            groups = [sources[i::4] for i in range(4)]
            guessers = [Process(target=guess, args=(port, group, bool(proxy), stop_at)) for group in groups if group]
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
        finally:
            if proxy:
                proxy.stop()
            log = served.log_text()
            served.stop()
    got = sum(1 for status, took in tries if status == 302 and took <= 10)
    polls.sort()
    print("%-10s operator %2d/20 in <=10 s (statuses %s), slowest %.1f s; polls p50 %.0f ms p99 %.0f ms (%d);"
          " failed-login lines %d, refused-login lines %d"
          % (name, got, sorted({str(s) for s, _ in tries}), max(t for _, t in tries),
             1000 * statistics.median(polls), 1000 * polls[int(0.99 * len(polls))], len(polls),
             log.count("failed login from"), log.count("answered 429")), flush=True)


CASES = {
    "direct-2": (["127.0.0.3"] * 2, False, 3.0),
    "direct-4": (["127.0.0.3"] * 4, False, 3.0),
    "direct-32": (["127.0.0.%d" % (10 + n) for n in range(32)], False, 3.0),
    "proxy-32": (["127.0.0.%d" % (10 + n) for n in range(32)], True, 10.0),
}

if __name__ == "__main__":
    for case in sys.argv[1:] or list(CASES):
        run_case(case, *CASES[case])
