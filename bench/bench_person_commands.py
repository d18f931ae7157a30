"""Person data commands: 1,000 persons with two fingerprints and a face each sent to one
terminal by nq_set_user_data (user record, two fingerprint commands and one face command
per person, each through the host's queue writer), beside a raw bulk insert of the same
4,000 command rows in the same run.

Runs under bench/run.py (workloads()); it migrates the benchmark database first.
"""
import datetime
import json

PERSONS = 1000
PREFIX = "BENCHPC"


def _device():
    from mysite.quillo.models import Terminal

    fields = dict(alias=PREFIX, product_type=1, fp_func_on=1, fp_alg_ver="10", face_func_on=1,
                  face_alg_ver="7", push_protocol="2.2.14", push_ver="2.4.1")
    device, _ = Terminal.objects.update_or_create(sn=PREFIX + "DEV", defaults=fields)
    return device


def _persons():
    from mysite.personnel.models import Employee
    from mysite.quillo.models import BioData

    pins = ["%s%04d" % (PREFIX, n) for n in range(PERSONS)]
    existing = set(Employee.objects.filter(emp_code__in=pins).values_list("emp_code", flat=True))
    Employee.objects.bulk_create(
        [Employee(emp_code=pin, first_name="Person %s" % pin[-4:], card_no=str(10000 + n),
                  device_password="1234") for n, pin in enumerate(pins) if pin not in existing])
    persons = list(Employee.objects.filter(emp_code__in=pins).order_by("id"))
    with_templates = set(BioData.objects.filter(employee__in=persons).values_list("employee_id", flat=True))
    rows = []
    for emp in persons:
        if emp.id in with_templates:
            continue
        rows += [
            BioData(employee=emp, bio_type=1, bio_no=0, major_ver="10", bio_tmp="F" * 1024),
            BioData(employee=emp, bio_type=1, bio_no=6, major_ver="10", bio_tmp="G" * 1024),
            BioData(employee=emp, bio_type=2, bio_no=0, major_ver="7",
                    bio_tmp=json.dumps({"0": "H" * 2048})),
        ]
    BioData.objects.bulk_create(rows)
    return persons


def workloads():
    from django.core.management import call_command

    from mysite.core import orderloom
    from mysite.quillo.models import TerminalCommand

    call_command("migrate", verbosity=0, interactive=False)
    device = _device()
    persons = _persons()

    def send():
        orderloom.nq_set_user_data(device, persons, is_finger=1, is_face=1)

    # The same rows, as one run of the builder leaves them.
    TerminalCommand.objects.filter(terminal=device).delete()
    send()
    texts = list(TerminalCommand.objects.filter(terminal=device).order_by("id")
                 .values_list("content", flat=True))
    assert len(texts) == 4 * PERSONS, len(texts)

    def bulk():
        now = datetime.datetime.now()
        TerminalCommand.objects.bulk_create(
            [TerminalCommand(terminal_id=device.pk, content=text, commit_time=now) for text in texts])

    return [
        ("orderloom nq_set_user_data 1000 persons", send,
         "bulk insert of the same 4000 rows", bulk),
    ]
