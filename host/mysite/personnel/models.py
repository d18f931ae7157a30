import logging

from django.conf import settings
from django.db import IntegrityError, models
from django.db.models import Q

from mysite.base.fields import ExactCharField
from mysite.base.rawquery import RawSelect
from mysite.base.truncation import TruncatingSaveMixin

logger = logging.getLogger(__name__)


class Area(TruncatingSaveMixin, models.Model):
    """A place terminals belong to. Terminals that register themselves land in
    the company's default area and are refused until an operator moves them."""

    area_code = models.CharField(max_length=30, default="", blank=True)
    area_name = models.CharField(max_length=100)
    is_default = models.BooleanField(default=False)
    company = models.ForeignKey("cloud.Company", null=True, blank=True, on_delete=models.SET_NULL)

    class Meta:
        db_table = "personnel_area"
        ordering = ["id"]

    def __str__(self):
        return self.area_name


class Employee(TruncatingSaveMixin, models.Model):
    """A person known to the terminals by the PIN ``emp_code``."""

    emp_code = ExactCharField("PIN", max_length=24, db_index=True)
    first_name = models.CharField(max_length=100, default="", blank=True)
    last_name = models.CharField(max_length=100, default="", blank=True)
    device_password = models.CharField(max_length=32, default="", blank=True)
    card_no = models.CharField(max_length=64, default="", blank=True)
    enroll_sn = models.CharField(max_length=50, default="", blank=True)
    dev_privilege = models.IntegerField(null=True, blank=True, default=0)
    verify_mode = models.IntegerField(null=True, blank=True, default=0)
    acc_group = models.IntegerField(default=1)
    acc_timezone = models.CharField(max_length=20, default="0000000000000000")
    validity_start = models.DateTimeField(null=True, blank=True)
    validity_end = models.DateTimeField(null=True, blank=True)
    update_time = models.DateTimeField(null=True, blank=True)
    reserved = models.IntegerField(default=0)
    del_tag = models.IntegerField(default=0)
    company = models.ForeignKey("cloud.Company", null=True, blank=True, on_delete=models.PROTECT)

    class Meta:
        db_table = "personnel_employee"
        constraints = [
            # PINs are unique per company; without a company, unique overall.
            # MariaDB has no partial indexes: there migration 0004 builds both
            # another way (see mysite.base.conditional_unique).
            models.UniqueConstraint(
                fields=["emp_code"], condition=Q(company__isnull=True),
                name="personnel_employee_pin_no_company"),
            models.UniqueConstraint(
                fields=["company", "emp_code"], condition=Q(company__isnull=False),
                name="personnel_employee_pin_per_company"),
        ]

    def __str__(self):
        return self.emp_code

    def pin(self):
        return self.emp_code

    @classmethod
    def objByPIN(cls, pin, Device=None, company_id=None, employeeofdevice=None):
        """The person with this PIN (first by id), or None.

        When nobody has the PIN and a device is given, the person is created
        from the device's upload (if EMPLOYEE_AUTO_CREATE is on).
        """
        if pin is None or pin == "":
            return None
        emp = _person_of_pin(cls, pin, company_id)
        if emp is not None or Device is None:
            return emp
        if not getattr(settings, "EMPLOYEE_AUTO_CREATE", True):
            return None
        name = ""
        if employeeofdevice:
            name = str(employeeofdevice.get("Name") or "").strip()
        owner = company_id or getattr(Device, "company_id", None)
        from mysite.core._sql import in_transaction

        try:
            return in_transaction(lambda: cls.objects.create(
                emp_code=pin, first_name=name, enroll_sn=getattr(Device, "sn", "") or "", company_id=owner))
        except IntegrityError:
            # Another request created the same person meanwhile.
            logger.info("employee %s created concurrently; reading it back", pin)
            return _person_of_pin(cls, pin, company_id)


# The person of a PIN (first by id), read on every line of an attendance upload.
_BY_PIN = RawSelect(Employee, None, "WHERE {emp_code}=%s ORDER BY {id} LIMIT 1")
_BY_PIN_IN_COMPANY = RawSelect(
    Employee, None, "WHERE {emp_code}=%s AND {company_id}=%s ORDER BY {id} LIMIT 1")


def _person_of_pin(cls, pin, company_id):
    """The first person by id with the PIN (and company), as one prepared statement.

    A subclass, or a value the columns' own conversion refuses, takes the ORM
    road, which then gives the ORM's answer or error."""
    if cls is Employee:
        try:
            if company_id:
                lookup = _BY_PIN_IN_COMPANY
                params = [lookup.prep("emp_code", pin), lookup.prep("company", company_id)]
            else:
                lookup = _BY_PIN
                params = [lookup.prep("emp_code", pin)]
        except Exception:  # noqa: BLE001 - the ORM raises its own error below
            lookup = None
        if lookup is not None:
            return lookup.first_instance(params)
    qs = cls.objects.filter(emp_code=pin)
    if company_id:
        qs = qs.filter(company_id=company_id)
    return qs.order_by("id").first()
