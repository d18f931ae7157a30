"""The host's store path: statements run without a transaction of their own in
autocommit, prepared look-ups answer as the ORM does, built inserts are reused."""
import datetime

import pytest
from django.db import IntegrityError, connection, transaction
from django.test.utils import CaptureQueriesContext

from mysite.core import customSql, getSQL_insert_new, isDBDuplicate
from mysite.personnel.models import Employee
from mysite.quillo.models import Terminal, Transaction
from mysite.quillo.utils import getDevice

PUNCH = datetime.datetime(2024, 1, 31, 8, 5, 9)


def punch(terminal, **extra):
    data = {"emp_code": "1001", "punch_time": PUNCH, "punch_state": "0", "verify_type": 1,
            "work_code": "0", "terminal_sn": terminal.sn, "terminal_id": terminal.pk}
    data.update(extra)
    return data


@pytest.mark.django_db(transaction=True)
def test_autocommit_statement_runs_alone_and_a_failure_stays_its_own(device):
    dev = device()
    sql, params = getSQL_insert_new("quillo_transaction", punch(dev))
    with CaptureQueriesContext(connection) as queries:
        assert customSql(sql, params) is True
    assert [q["sql"].split()[0] for q in queries.captured_queries] == ["INSERT"]
    with pytest.raises(IntegrityError) as err:
        customSql(sql, params)
    assert isDBDuplicate(err.value)
    assert connection.get_autocommit() and not connection.in_atomic_block
    customSql(*getSQL_insert_new("quillo_transaction", punch(dev, emp_code="1002")))
    assert sorted(Transaction.objects.values_list("emp_code", flat=True)) == ["1001", "1002"]


@pytest.mark.django_db(transaction=True)
def test_inside_an_outer_transaction_a_failure_rolls_back_to_its_savepoint(device):
    dev = device()
    sql, params = getSQL_insert_new("quillo_transaction", punch(dev))
    with transaction.atomic():
        customSql(sql, params)
        with pytest.raises(IntegrityError):
            customSql(sql, params)
        customSql(*getSQL_insert_new("quillo_transaction", punch(dev, emp_code="1002")))
    assert Transaction.objects.count() == 2


def test_built_insert_follows_each_key_order_and_converts_each_call(db):
    first = getSQL_insert_new("quillo_transaction", {"emp_code": 7, "verify_type": "3"})
    again = getSQL_insert_new("quillo_transaction", {"emp_code": "8", "verify_type": 4})
    swapped = getSQL_insert_new("quillo_transaction", {"verify_type": "5", "emp_code": 9})
    assert first[0] == again[0] != swapped[0]
    assert (first[1], again[1], swapped[1]) == (["7", 3], ["8", 4], [5, "9"])
    assert first[1] is not again[1]
    with pytest.raises(ValueError):
        getSQL_insert_new("quillo_transaction", {"emp_code": "1", "verify_type": "x"})


def _orm_person(pin, company_id=None):
    qs = Employee.objects.filter(emp_code=pin)
    if company_id:
        qs = qs.filter(company_id=company_id)
    return qs.order_by("id").first()


def _fields(person):
    return None if person is None else {f.attname: getattr(person, f.attname) for f in Employee._meta.concrete_fields}


def test_person_of_a_pin_is_the_orm_answer(default_company):
    stamp = datetime.datetime(2024, 5, 6, 7, 8, 9, 123456)
    Employee.objects.create(emp_code="42", first_name="Zoë", validity_start=stamp, update_time=stamp)
    Employee.objects.create(emp_code="42", company=default_company, card_no="77")
    for pin, company in (("42", None), ("42", default_company.id), ("42", str(default_company.id)),
                         ("42", default_company.id.hex), ("43", None), (42, None)):
        found = Employee.objByPIN(pin, company_id=company)
        assert _fields(found) == _fields(_orm_person(pin, company))
        assert found is None or not found.get_deferred_fields()


def test_person_of_a_pin_with_an_unusable_company_fails_as_the_orm_does(db):
    from django.core.exceptions import ValidationError

    with pytest.raises(ValidationError):
        Employee.objByPIN("42", company_id="not-a-company")


def test_device_save_reread_loads_push_time_and_fails_for_unknown_serials(device):
    stamp = datetime.datetime(2024, 2, 3, 4, 5, 6, 789)
    dev = device(sn="REREAD01", push_time=stamp, alias="front door")
    fresh = getDevice("REREAD01", purpose="getrequest")
    assert (fresh.pk, fresh.sn, fresh.push_time) == (dev.pk, "REREAD01", stamp)
    assert fresh.alias == "front door"  # any other field is read when used
    with pytest.raises(Terminal.DoesNotExist):
        getDevice("NOSUCH01", purpose="getrequest")


@pytest.mark.django_db(transaction=True)
def test_built_statements_on_the_driver_cursor_fail_with_django_errors(device):
    dev = device()
    sql, params = getSQL_insert_new("quillo_transaction", punch(dev, emp_code="77"))
    assert not connection.queries_logged
    customSql(sql, params)
    with pytest.raises(IntegrityError) as err:
        customSql(sql, params)
    assert isDBDuplicate(str(err.value))
    with transaction.atomic():
        with pytest.raises(IntegrityError):
            customSql(sql, params)
        customSql(*getSQL_insert_new("quillo_transaction", punch(dev, emp_code="78")))
    assert sorted(Transaction.objects.values_list("emp_code", flat=True)) == ["77", "78"]


@pytest.mark.parametrize("placed", [True, False])
def test_device_load_is_the_orm_record_with_its_area_and_company(device, default_company, placed):
    from mysite.personnel.models import Area
    from mysite.quillo.models import TerminalParameter
    from mysite.quillo.utils import _load_device

    fields = {"push_time": datetime.datetime(2024, 1, 2, 3, 4, 5, 6), "is_registration": True}
    if placed:
        fields.update(area=Area.objects.create(area_name="Hall", company=default_company),
                      company=default_company)
    dev = device(sn="LOAD0001", **{"area": None, **fields})
    TerminalParameter.objects.create(terminal=dev, param_name="FaceFunOn", param_value="1")
    orm = Terminal.objects.select_related("area", "company").get(sn="LOAD0001")
    with CaptureQueriesContext(connection) as queries:
        loaded = _load_device("LOAD0001")
        area, company = loaded.area, loaded.company
    assert len(queries.captured_queries) == 2  # the record with its relations, its parameters
    names = [f.attname for f in Terminal._meta.concrete_fields]
    assert [getattr(loaded, n) for n in names] == [getattr(orm, n) for n in names]
    assert (area and area.area_name, company and company.pk) == (
        orm.area and orm.area.area_name, orm.company and orm.company.pk)
    assert loaded.FaceFunOn == 1
    with pytest.raises(Terminal.DoesNotExist):
        _load_device("NOSUCH02")
