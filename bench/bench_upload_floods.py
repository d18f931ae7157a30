"""Uploads that are mostly nothing: bodies of blank CR LF lines (each line a lone CR) and a
long command-result post of records the server never queued. Each goes through its view
beside a plain Django view that reads the same body and splits it into its lines, the least
any request with that body costs:

- OPERLOG, 16,000 blank lines: every line still goes through the operation-data intake;
- ERRORLOG, 524,288 blank lines (a 1 MiB body): every line is refused by the error-log
  parser;
- a command-result post of 10,000 records naming command ids the device does not own.

The console output of the workloads is counted, not shown: `extra_report` prints how many
console lines one request of each wrote. Under bench/run.py (workloads()), or alone:

    PYTHONPATH=host python bench/bench_upload_floods.py
"""
import contextlib
import sys

import setup_support

SERIAL = "BENCHFLD0001"
OPERLOG_LINES = 16_000
ERRORLOG_LINES = 524_288
RESULT_RECORDS = 10_000

_state = {}


class _LineCounter:
    """A stand-in for the console that counts the lines written to it."""

    def __init__(self):
        self.lines = 0

    def write(self, text):
        self.lines += text.count("\n")
        return len(text)

    def flush(self):
        pass


def _setup():
    if _state:
        return _state
    setup_support.ensure_django(QUILLO_TESTING="1")
    _state.update(setup_support.upload_bench(SERIAL, "Bench floods", [], product_type=9))
    _state["console"] = {}
    return _state


def _counted(name, fn):
    """Runs `fn` with the console counted; keeps the count of its last run under `name`."""
    counter = _LineCounter()
    with contextlib.redirect_stdout(counter), contextlib.redirect_stderr(counter):
        fn()
    _state["console"][name] = counter.lines


def _post(path, body, expected):
    s = _setup()
    request = s["factory"].post(path, data=body, content_type="text/plain")
    view = s["tallydesk"].devpost if "devicecmd" in path else s["tallydesk"].cdata
    response = view(request)
    assert response.content == expected, response.content


_OPERLOG_BODY = b"\r\n" * OPERLOG_LINES
_ERRORLOG_BODY = b"\r\n" * ERRORLOG_LINES
_RESULT_BODY = "".join("ID=%d&Return=0&CMD=DATA\n" % (900_000_000 + i) for i in range(RESULT_RECORDS)).encode()


def operlog_blank_lines():
    # A lone CR is a line without fields: it fails in the intake and is counted as failed.
    _counted("operlog", lambda: _post("/quillo/cdata?SN=%s&table=OPERLOG" % SERIAL, _OPERLOG_BODY, b"OK:0\n"))


def errorlog_blank_lines():
    _counted("errorlog", lambda: _post("/quillo/cdata?SN=%s&table=ERRORLOG" % SERIAL, _ERRORLOG_BODY, b"OK:0\n"))


def foreign_results():
    _counted("results", lambda: _post("/quillo/devicecmd?SN=%s" % SERIAL, _RESULT_BODY, b"OK"))


def _plain(body):
    """The reference: a plain Django view that reads the body and splits it into lines."""
    from django.http import HttpResponse

    s = _setup()

    def view(request):
        lines = request.body.decode("utf-8").split("\n")
        return HttpResponse("OK:%d\n" % len(lines), content_type="text/plain")

    def run():
        view(s["factory"].post("/plain", data=body, content_type="text/plain"))

    return run


def workloads():
    _setup()
    return [
        ("cdata OPERLOG %d blank CR LF lines" % OPERLOG_LINES, operlog_blank_lines,
         "plain Django view, same body split", _plain(_OPERLOG_BODY)),
        ("cdata ERRORLOG %d blank CR LF lines" % ERRORLOG_LINES, errorlog_blank_lines,
         "plain Django view, same body split", _plain(_ERRORLOG_BODY)),
        ("devpost %d results of foreign commands" % RESULT_RECORDS, foreign_results,
         "plain Django view, same body split", _plain(_RESULT_BODY)),
    ]


def extra_report():
    return ["console lines of one request: " + ", ".join(
        "%s %d" % (name, count) for name, count in sorted(_state.get("console", {}).items()))]


def main():
    setup_support.print_timings(workloads(), 46, 36)
    for line in extra_report():
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
