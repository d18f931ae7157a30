"""Empty polls over HTTP: the server scripts/serve starts (scripts/run-server: uvicorn
workers over the ASGI entry point, the same worker count), on a free port of 127.0.0.1, on the stack of this run; the reference is
a bare view answering "OK" on the same server, settings and middleware (http_bench_urls).

Load comes from wrk when installed (apt-get install wrk), else from a Python loop of
client processes. Reported: requests per second of each, their ratio, and the worker CPU
time per request (from /proc of the worker processes). The terminal polled is stored and
placed, with nothing queued, so every poll answers "OK".

Runs under bench/run.py (its report comes after the timed workloads).
"""
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
SECONDS = float(os.environ.get("BENCH_HTTP_SECONDS", "5"))
CONNECTIONS = int(os.environ.get("BENCH_HTTP_CONNECTIONS", "8"))
SERIAL = "BENCHHTTP0001"


def workloads():
    return []


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _terminal():
    from django.core.cache import cache

    from mysite.personnel.models import Area
    from mysite.quillo.models import Terminal, TerminalCommand

    area, _ = Area.objects.get_or_create(area_name="Bench", defaults={"area_code": "BENCH"})
    device, _ = Terminal.objects.get_or_create(sn=SERIAL, defaults={"alias": SERIAL, "state": 1, "area": area,
                                                                    "product_type": 9})
    TerminalCommand.objects.filter(terminal=device).delete()
    cache.clear()


def _start_server(port):
    """The server as scripts/serve runs it (scripts/run-server; workers from QUILLO_WORKERS,
    default 2; its output discarded here)."""
    env = dict(os.environ, DJANGO_SETTINGS_MODULE="http_bench_settings", DJANGO_ALLOWED_HOSTS="*",
               PYTHONPATH=os.pathsep.join([str(HERE), str(ROOT / "host")]),
               PYTHON=sys.executable, QUILLO_HOST="127.0.0.1", QUILLO_PORT=str(port))
    cmd = ["bash", str(ROOT / "scripts" / "run-server")]
    server = subprocess.Popen(cmd, env=env, cwd=os.environ.get("QUILLO_VAR_DIR", "."),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 60
    while time.time() < deadline:
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/bench/ok" % port, timeout=2).read()
            return server
        except OSError:
            time.sleep(0.2)
    server.kill()
    raise RuntimeError("the benchmark server did not start")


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
        errors = "Non-2xx" in out or "Socket errors" in out
        if errors:
            print("   wrk reported errors on %s:\n%s" % (url, out))
        return rate, requests
    start = time.perf_counter()
    requests = _python_load(url, seconds, CONNECTIONS)
    return requests / (time.perf_counter() - start), requests


def extra_report():
    _terminal()
    port = _free_port()
    server = _start_server(port)
    lines = []
    try:
        poll = "http://127.0.0.1:%d/quillo/getrequest?SN=%s" % (port, SERIAL)
        bare = "http://127.0.0.1:%d/bench/ok" % port
        assert urllib.request.urlopen(poll).read() == b"OK"
        workers = _workers(server)
        results = {}
        for _ in range(2):  # alternating rounds; the best of each counts
            for label, url in (("poll", poll), ("bare", bare)):
                cpu = _cpu_seconds(workers)
                rate, count = _load(url, SECONDS)
                used = _cpu_seconds(workers) - cpu
                best = results.get(label)
                if best is None or rate > best[0]:
                    results[label] = (rate, used / max(count, 1))
        (p_rate, p_cpu), (b_rate, b_cpu) = results["poll"], results["bare"]
        tool = "wrk" if shutil.which("wrk") else "python clients"
        lines.append("http getrequest, nothing queued (%s, %s workers)      %9.0f req/s   bare view OK %9.0f req/s"
                     "   ratio %.2f" % (tool, os.environ.get("QUILLO_WORKERS", "2"), p_rate, b_rate, p_rate / b_rate))
        lines.append("   worker CPU per request: poll %.3f ms, bare view %.3f ms (ratio %.2f)"
                     % (p_cpu * 1e3, b_cpu * 1e3, p_cpu / b_cpu if b_cpu else float("nan")))
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(20)
        except subprocess.TimeoutExpired:
            server.kill()
    return lines
