"""Device gate: repeated polls by known terminals, each beside a bare Django view that
answers "OK" to the same requests in the same run.

- getping with SN for 50 placed terminals, 10 rounds (500 requests): the gate alone;
- push for the same terminals (500 requests): gate, option block and change-detecting save.

Both run in steady state (every terminal polled once before timing, so its record and
previous copy are cached). The reference calls a plain view with the same RequestFactory
requests, so the ratio is the cost of the gate over Django's own request handling. Before
the timings, the database queries per request of each workload are printed.

Runs under bench/run.py (workloads()); it migrates the benchmark database first.
"""
TERMINALS = 50
ROUNDS = 10


def _terminals():
    from mysite.personnel.models import Area
    from mysite.quillo.models import Terminal

    area, _ = Area.objects.get_or_create(area_name="Bench hall", defaults={"area_code": "BH"})
    wanted = ["BENCHGATE%04d" % n for n in range(TERMINALS)]
    existing = set(Terminal.objects.filter(sn__in=wanted).values_list("sn", flat=True))
    Terminal.objects.bulk_create([Terminal(sn=sn, alias=sn, area=area, product_type=9)
                                  for sn in wanted if sn not in existing])
    Terminal.objects.filter(sn__in=wanted).update(area=area, state=1)
    return wanted


def _requests(path, serials):
    from django.test import RequestFactory

    factory = RequestFactory()
    return [factory.get(path, {"SN": sn}) for _ in range(ROUNDS) for sn in serials]


def _runner(view, requests, expected):
    def run():
        for request in requests:
            response = view(request)
            assert response.status_code == 200 and response.content.startswith(expected)

    return run


def _queries_per_request(view, requests):
    from django.db import connection
    from django.test.utils import CaptureQueriesContext

    with CaptureQueriesContext(connection) as captured:
        for request in requests:
            view(request)
    return len(captured.captured_queries) / len(requests)


def workloads():
    from django.core.management import call_command
    from django.http import HttpResponse

    from mysite.quillo import tallydesk

    call_command("migrate", verbosity=0, interactive=False)
    serials = _terminals()
    pings = _requests("/quillo/ping", serials)
    pushes = _requests("/quillo/push", serials)

    def bare(request):
        return HttpResponse("OK", content_type="text/plain")

    # Steady state: every terminal has polled before.
    _runner(tallydesk.push, pushes[:TERMINALS], b"SessionID=")()
    for name, view, requests in (("getping", tallydesk.getping, pings),
                                 ("push", tallydesk.push, pushes)):
        print("gate %s: %.2f database queries per request" % (name, _queries_per_request(view, requests)))

    count = len(pings)
    return [
        ("gate getping with SN x%d" % count, _runner(tallydesk.getping, pings, b"OK"),
         "bare view answering OK x%d" % count, _runner(bare, pings, b"OK")),
        ("gate push x%d" % count, _runner(tallydesk.push, pushes, b"SessionID="),
         "bare view answering OK x%d" % count, _runner(bare, pushes, b"OK")),
    ]
