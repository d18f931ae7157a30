"""Serial numbers, PINs and the other keys terminals are told apart by compare byte for
byte on every database: case and trailing blanks make another key (MariaDB's default
collations would ignore both)."""
import datetime

import pytest

from mysite.personnel.models import Employee
from mysite.quillo.models import (BioData, DeviceEmployee, Terminal, TerminalCommand, TerminalParameter,
                                  TerminalWorkCode, Transaction, Unregister)

pytestmark = pytest.mark.django_db


@pytest.mark.filterwarnings("ignore::django.core.cache.backends.base.CacheKeyWarning")  # a blank in the key
@pytest.mark.parametrize("sn", ["badin0001", "BADIN0001 ", "badin0001 "])
def test_a_serial_number_in_other_case_or_with_a_blank_is_another_terminal(client, device, sn):
    known = device(sn="BADIN0001")
    assert client.get("/quillo/getrequest", {"SN": "BADIN0001"}).content == b"OK"
    assert client.get("/quillo/getrequest", {"SN": sn}).content == b"UNKNOWN Device"
    # Its own terminal stands beside the known one under the unique key.
    other = device(sn=sn, area=known.area)
    assert Terminal.objects.get(sn=sn).pk == other.pk != known.pk


def punch(**row):
    return dict(punch_time=datetime.datetime(2024, 5, 6, 7, 8, 9), punch_state="0", verify_type=1,
                work_code="0", **row)


# (model, key column, the other columns of a row)
KEYS = [
    (Terminal, "sn", {}),
    (Employee, "emp_code", {}),
    (TerminalParameter, "param_name", {"terminal": "T"}),
    (TerminalCommand, "content", {"terminal": "T"}),
    (TerminalWorkCode, "code", {}),
    (Transaction, "emp_code", punch(terminal_sn="S")),
    (Transaction, "terminal_sn", punch(emp_code="1")),
    (Unregister, "emp_code", punch(terminal_sn="S")),
    (Unregister, "terminal_sn", punch(emp_code="1")),
    (DeviceEmployee, "terminal_sn", {"emp_code": "1"}),
    (DeviceEmployee, "emp_code", {"terminal_sn": "S"}),
    (BioData, "major_ver", {"employee": "E", "bio_type": 2}),
]


@pytest.mark.parametrize("model, column, others", KEYS, ids=["%s.%s" % (m.__name__, c) for m, c, _ in KEYS])
def test_every_key_column_compares_exactly(device, employee, model, column, others):
    fixed = {"T": lambda: device(sn="TKEY"), "E": lambda: employee("EKEY")}
    others = {name: fixed[value]() if value in fixed else value for name, value in others.items()}
    model.objects.create(**{column: "Key1"}, **others)
    assert model.objects.filter(**{column: "Key1"}).count() == 1
    for near in ("key1", "KEY1", "Key1 "):
        assert not model.objects.filter(**{column: near}).exists()
    # The unique keys, where the column has one, take the near key as another key.
    model.objects.create(**{column: "key1"}, **others)
    assert model.objects.filter(**{column: "key1"}).count() == 1
