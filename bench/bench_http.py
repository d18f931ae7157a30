"""Requests over HTTP, served as scripts/serve serves them, beside a plain Django request on a
standard server.

Two servers run on free ports of 127.0.0.1, on the stack of this run, with the same number
of worker processes (QUILLO_WORKERS, 2): the served arrangement (scripts/run-server) and the
reference, gunicorn's synchronous workers over mysite.wsgi. Both carry the terminal views and
a bare view answering "OK" (http_bench_urls). In alternating rounds (the best of each counts)
each server is loaded with the bare view and with an empty poll (a stored, placed terminal
with nothing queued, answered "OK"). Reported: requests per second and worker CPU time per
request (from /proc) of each; the served bare view's CPU per request over gunicorn's; and the
served poll's requests per second over gunicorn's bare view's.

With BENCH_HTTP_BESIDE naming another checkout of the project, built (the main branch's, say),
its served arrangement runs beside them on the same stack and is loaded the same way, and the
served arrangement's requests per second and CPU per request are reported over its: what this
checkout's changes cost a request (holding the database's lock and checking it on each).

Then, on the served arrangement alone: the time of polls on new connections while one
connection uploads a 25,000-line attendance log, beside the same polls with no upload
(median and 99th percentile).

Load comes from wrk when installed (apt-get install wrk), else from a Python loop of
client processes. Runs under bench/run.py (its report comes after the timed workloads).
"""
import datetime
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import setup_support

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
SECONDS = float(os.environ.get("BENCH_HTTP_SECONDS", "5"))
CONNECTIONS = int(os.environ.get("BENCH_HTTP_CONNECTIONS", "8"))
SERIAL = "BENCHHTTP0001"
UPLOADER = "BENCHHTTP0002"
PERSONS = 50
UPLOAD_LINES = 25000
POLLERS = 4


def workloads():
    return []


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _terminals():
    from django.core.cache import cache

    from mysite.personnel.models import Area, Employee
    from mysite.quillo.models import Terminal, TerminalCommand

    area, _ = Area.objects.get_or_create(area_name="Bench", defaults={"area_code": "BENCH"})
    for serial in (SERIAL, UPLOADER):
        device, _ = Terminal.objects.get_or_create(sn=serial, defaults={"alias": serial, "state": 1, "area": area,
                                                                        "product_type": 9})
        TerminalCommand.objects.filter(terminal=device).delete()
    pins = [str(1001 + i) for i in range(PERSONS)]
    existing = set(Employee.objects.filter(emp_code__in=pins).values_list("emp_code", flat=True))
    Employee.objects.bulk_create([Employee(emp_code=p) for p in pins if p not in existing])
    cache.clear()


def _start(cmd, port, hosts=None):
    """A server started with `cmd` (the benchmark's settings, its output discarded), once it
    answers on `port`; `hosts` are the host packages it imports (this checkout's)."""
    env = dict(os.environ, DJANGO_SETTINGS_MODULE="http_bench_settings", DJANGO_ALLOWED_HOSTS="*",
               PYTHONPATH=os.pathsep.join([str(HERE)] + (hosts or setup_support.host_source_paths())),
               QUILLO_PYTHON=sys.executable, QUILLO_HOST="127.0.0.1", QUILLO_PORT=str(port))
    server = subprocess.Popen(cmd, env=env, cwd=os.environ.get("QUILLO_VAR_DIR", "."),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.time() + 60
    while time.time() < deadline:
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/bench/ok" % port, timeout=2).read()
            return server
        except OSError:
            time.sleep(0.2)
    _stop(server)
    raise RuntimeError("the benchmark server %s did not start" % cmd)


def _stop(server):
    try:
        os.killpg(server.pid, signal.SIGTERM)
        server.wait(20)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        os.killpg(server.pid, signal.SIGKILL)


def _servers():
    """{name: (command, port, host packages)} of the served arrangement, of the reference, and
    of the served arrangement of the checkout BENCH_HTTP_BESIDE names."""
    workers = os.environ.get("QUILLO_WORKERS", "2")
    served, reference = _free_port(), _free_port()
    servers = {
        "served": (["bash", str(ROOT / "scripts" / "run-server")], served, None),
        "gunicorn sync": ([sys.executable, "-m", "gunicorn", "--workers", workers, "--worker-class", "sync",
                           "--bind", "127.0.0.1:%d" % reference, "mysite.wsgi:application"], reference, None),
    }
    beside = os.environ.get("BENCH_HTTP_BESIDE")
    if beside:
        servers["served beside"] = (["bash", str(pathlib.Path(beside) / "scripts" / "run-server")], _free_port(),
                                    [str(pathlib.Path(beside) / "host")])
    return servers


def _workers(server):
    out = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/stat" % pid) as fh:
                    fields = fh.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == server.pid:
                out.append(int(pid))
    return out


def _cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as fh:
                fields = fh.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def _python_load(url, seconds, clients):
    """Requests of `clients` client processes for `seconds`; returns the count."""
    code = ("import sys, time, urllib.request\n"
            "url, end = sys.argv[1], time.time() + float(sys.argv[2]); n = 0\n"
            "while time.time() < end:\n"
            "    urllib.request.urlopen(url).read(); n += 1\n"
            "print(n)\n")
    procs = [subprocess.Popen([sys.executable, "-c", code, url, str(seconds)], stdout=subprocess.PIPE, text=True)
             for _ in range(clients)]
    return sum(int(p.communicate()[0]) for p in procs)


def _load(url, seconds):
    """(requests per second, requests) of a load of `seconds` on `url`."""
    wrk = shutil.which("wrk")
    if wrk:
        out = subprocess.run([wrk, "-t2", "-c%d" % CONNECTIONS, "-d%ds" % max(1, int(seconds)), url],
                             capture_output=True, text=True, check=True).stdout
        requests = int(out.split(" requests in ")[0].split()[-1])
        rate = float(out.split("Requests/sec:")[1].split()[0])
        if "Non-2xx" in out or "Socket errors" in out:
            print("   wrk reported errors on %s:\n%s" % (url, out))
        return rate, requests
    start = time.perf_counter()
    requests = _python_load(url, seconds, CONNECTIONS)
    return requests / (time.perf_counter() - start), requests


def _exchange(port, data, timeout=300):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def _poll_times(port, until):
    """Times of polls on new connections, POLLERS at a time, until `until()` is true."""
    poll = ("GET /quillo/getrequest?SN=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
            % SERIAL).encode()
    times, failures = [], []

    def poller():
        while not until():
            start = time.perf_counter()
            reply = _exchange(port, poll, timeout=120)
            times.append(time.perf_counter() - start)
            if not reply.endswith(b"\r\n\r\nOK"):
                failures.append(reply[:80])
            time.sleep(0.02)

    threads = [threading.Thread(target=poller) for _ in range(POLLERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        print("   %d polls were not answered OK, for example %r" % (len(failures), failures[0]))
    return sorted(times)


def _percentiles(times):
    def at(p):
        return times[min(len(times) - 1, int(p * len(times)))] * 1e3

    return "p50 %6.1f ms  p99 %6.1f ms  (%d polls)" % (at(0.50), at(0.99), len(times))


def polls_during_upload(port, day=0):
    """Report lines: poll times with no upload, then during a 25,000-line upload (its
    punches on day `day` after the base date, so that each run stores new rows)."""
    base = datetime.datetime(2024, 5, 6) + datetime.timedelta(days=day)
    body = "".join("%d\t%s\t0\t1\t0\t0\t0\n" % (1001 + i % PERSONS, (base + datetime.timedelta(seconds=i))
                                                 .strftime("%Y-%m-%d %H:%M:%S")) for i in range(UPLOAD_LINES))
    body = body.encode()
    head = ("POST /quillo/cdata?SN=%s&table=ATTLOG HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
            "Content-Length: %d\r\nConnection: close\r\n\r\n" % (UPLOADER, len(body))).encode()
    end = time.perf_counter() + 3
    idle = _poll_times(port, lambda: time.perf_counter() > end)
    result = {}

    def upload():
        start = time.perf_counter()
        result["reply"] = _exchange(port, head + body).partition(b"\r\n\r\n")[2]
        result["seconds"] = time.perf_counter() - start

    uploader = threading.Thread(target=upload)
    uploader.start()
    busy = _poll_times(port, lambda: not uploader.is_alive())
    uploader.join()
    return ["   polls, no upload:                           %s" % _percentiles(idle),
            "   polls during a %d-line upload (%5.1f s, %r): %s"
            % (UPLOAD_LINES, result["seconds"], result["reply"], _percentiles(busy))]


def extra_report():
    _terminals()
    servers = {}
    lines = []
    try:
        for name, (cmd, port, hosts) in _servers().items():
            servers[name] = (_start(cmd, port, hosts), port)
        urls = {}
        for name, (server, port) in servers.items():
            poll = "http://127.0.0.1:%d/quillo/getrequest?SN=%s" % (port, SERIAL)
            assert urllib.request.urlopen(poll).read() == b"OK"
            urls[name, "bare"] = (server, "http://127.0.0.1:%d/bench/ok" % port)
            urls[name, "poll"] = (server, poll)
        results = {}
        for _ in range(2):  # alternating rounds: the best rate and the least CPU of each count
            for key, (server, url) in urls.items():
                workers = _workers(server)
                cpu = _cpu_seconds(workers)
                rate, count = _load(url, SECONDS)
                per_request = (_cpu_seconds(workers) - cpu) / max(count, 1)
                best_rate, best_cpu = results.get(key, (0, float("inf")))
                results[key] = (max(best_rate, rate), min(best_cpu, per_request))
        tool = "wrk" if shutil.which("wrk") else "python clients"
        lines.append("http, %s workers each, %d connections (%s):" % (os.environ.get("QUILLO_WORKERS", "2"),
                                                                        CONNECTIONS, tool))
        for key in urls:
            rate, cpu = results[key]
            lines.append("   %-14s %-5s %9.0f req/s   %6.3f ms CPU per request" % (key[0], key[1], rate, cpu * 1e3))
        reference_rate, reference_cpu = results["gunicorn sync", "bare"]
        lines.append("   served bare view CPU per request / gunicorn sync's:      %5.2f" %
                     (results["served", "bare"][1] / reference_cpu))
        lines.append("   served empty poll req/s / gunicorn sync bare view req/s: %5.2f" %
                     (results["served", "poll"][0] / reference_rate))
        for view in ("bare", "poll") if "served beside" in servers else ():
            (rate, cpu), (beside_rate, beside_cpu) = results["served", view], results["served beside", view]
            lines.append("   served %s / served beside's (%s): req/s %5.2f, CPU per request %5.2f" % (
                view, os.environ["BENCH_HTTP_BESIDE"], rate / beside_rate, cpu / beside_cpu))
        lines.extend(polls_during_upload(servers["served"][1]))
    finally:
        for server, _ in servers.values():
            _stop(server)
    return lines
