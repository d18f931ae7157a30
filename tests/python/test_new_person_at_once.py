"""A PIN nobody has yet, seen by many requests at once while persons are created from uploads,
becomes one person on every database: the requests that lose the race for the PIN's unique
key read back the person the winner created."""
import threading
from urllib.parse import urlencode

import pytest
from django.test import Client

from mysite.cloud.models import Company
from mysite.personnel import models as personnel
from mysite.personnel.models import Employee
from mysite.quillo.models import CommSetting, Transaction

from terminal_io import at_once, meeting_point

pytestmark = pytest.mark.django_db(transaction=True)

REQUESTS = 16

# (upload table, the line of request {i}, the reply to each request)
UPLOADS = {
    "punches": ("ATTLOG", "5001\t2024-05-06 08:00:{i:02d}\t0\t1\t0\n", b"OK:1\n"),
    "user records": ("OPERLOG", "USER PIN=5001\tName=Ann\tPri=0\tPasswd=\tCard=\tGrp=1\n", b"OK:1\n"),
}


@pytest.mark.parametrize("with_company", [False, True], ids=["no company", "company"])
@pytest.mark.parametrize("upload", list(UPLOADS))
def test_one_new_pin_from_many_terminals_at_once_is_one_person(device, monkeypatch, upload, with_company):
    table, line, reply = UPLOADS[upload]
    CommSetting.objects.create(name="enable_employee_upload", value="1")
    company = Company.objects.create(name="Acme") if with_company else None
    terminals = [device(company=company) for _ in range(REQUESTS)]

    # Every request has found nobody with the PIN before any of them creates the person, so
    # that all of them race to create it.
    meet = meeting_point(REQUESTS)
    real_lookup = personnel._person_of_pin
    met = set()

    def person_of_pin(cls, pin, company_id):
        found = real_lookup(cls, pin, company_id)
        if found is None and threading.get_ident() not in met:
            met.add(threading.get_ident())
            meet()
        return found

    monkeypatch.setattr(personnel, "_person_of_pin", person_of_pin)

    def send(i):
        query = urlencode({"SN": terminals[i].sn, "table": table})
        return Client().post("/quillo/cdata?" + query, data=line.format(i=i).encode(),
                             content_type="text/plain").content

    assert at_once(REQUESTS, send) == [reply] * REQUESTS
    [person] = Employee.objects.filter(emp_code="5001")
    assert person.company == company
    if table == "ATTLOG":
        punches = Transaction.objects.all()
        assert len(punches) == REQUESTS
        assert {p.emp_id for p in punches} == {person.pk}
