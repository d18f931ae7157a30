"""Models of the terminal side: devices, their command queue, uploads and logs."""
import datetime

from django.db import models
from django.db.models import Q
from django.utils.text import Truncator

from mysite.base.fields import ExactCharField, ExactTextField
from mysite.base.truncation import TruncatingSaveMixin

from .cache_key import TERMINAL_CACHE_CONTACT
from .const import BIO_TYPE


def named(owner, *parts):
    """The name of a row in the admin pages: its ``parts`` that hold something, then the
    terminal or person it belongs to in brackets ("UserCardCount (CKX0001)")."""
    return " ".join([str(part) for part in parts if part not in (None, "")] + ["(%s)" % owner])


class Terminal(TruncatingSaveMixin, models.Model):
    """One terminal. The field order matters: the change-detecting device save
    walks ``_meta.fields`` in this order.

    Capability attributes (``FaceFunOn``, ``MultiBioVersion``, ...) are plain
    instance attributes set from the device information; they are not columns
    and travel with the cached record."""

    # 1-6
    sn = ExactCharField(max_length=50, unique=True)
    alias = models.CharField(max_length=50, null=True, blank=True)
    area = models.ForeignKey("personnel.Area", null=True, blank=True, on_delete=models.SET_NULL)
    company = models.ForeignKey("cloud.Company", null=True, blank=True, on_delete=models.SET_NULL)
    purpose = models.IntegerField(null=True, blank=True)
    # 7-12
    state = models.IntegerField(default=1)
    product_type = models.IntegerField(null=True, blank=True)
    style = models.CharField(max_length=20, default="", blank=True)
    push_protocol = models.CharField(max_length=30, default="", blank=True)
    push_ver = models.CharField(max_length=30, default="", blank=True)
    fw_ver = models.CharField(max_length=30, null=True, blank=True)
    # 13-18
    language = models.CharField(max_length=10, null=True, blank=True)
    platform = models.CharField(max_length=50, null=True, blank=True)
    is_tft = models.CharField(max_length=5, null=True, blank=True)
    terminal_name = models.CharField(max_length=100, null=True, blank=True)
    ip_address = models.CharField(max_length=64, null=True, blank=True)
    real_ip = models.CharField(max_length=64, null=True, blank=True)
    # 19-23
    last_activity = models.DateTimeField(null=True, blank=True)
    create_time = models.DateTimeField(null=True, blank=True)
    push_time = models.DateTimeField(null=True, blank=True)
    set_push_time = models.DateTimeField(null=True, blank=True)
    upload_time = models.DateTimeField(null=True, blank=True)
    # 24-29
    heartbeat = models.IntegerField(default=10)
    transfer_interval = models.IntegerField(default=1)
    transfer_time = models.CharField(max_length=100, default="00:00;14:05")
    transfer_mode = models.IntegerField(default=1)
    terminal_tz = models.IntegerField(default=0)
    is_registration = models.BooleanField(default=False)
    # 30-32: text, so "0012", verbatim stamps and non-numeric stamps survive
    log_stamp = models.CharField(max_length=20, null=True, blank=True)
    op_log_stamp = models.CharField(max_length=20, null=True, blank=True)
    capture_stamp = models.CharField(max_length=20, null=True, blank=True)
    # 33-38: point-of-sale log stamps
    PosLogStamp = models.IntegerField(default=0)
    PosLogStampId = models.IntegerField(default=0)
    FullLogStamp = models.IntegerField(default=0)
    FullLogStampId = models.IntegerField(default=0)
    AllowLogStamp = models.IntegerField(default=0)
    AllowLogStampId = models.IntegerField(default=0)
    # 39-50
    mcdu = models.CharField(max_length=20, null=True, blank=True)
    gps_location = models.CharField(max_length=64, null=True, blank=True)
    transaction_capacity = models.IntegerField(default=0)
    user_capacity = models.IntegerField(default=0)
    fp_capacity = models.IntegerField(default=0)
    user_count = models.IntegerField(null=True, blank=True)
    transaction_count = models.IntegerField(null=True, blank=True)
    fp_count = models.IntegerField(null=True, blank=True)
    face_count = models.IntegerField(null=True, blank=True)
    face_temp_count = models.IntegerField(null=True, blank=True)
    pv_count = models.IntegerField(null=True, blank=True)
    controller_type = models.IntegerField(null=True, blank=True)
    # 51-59: biometric switches and algorithm versions
    fp_func_on = models.IntegerField(default=0)
    fp_alg_ver = models.CharField(max_length=10, default="10")
    face_func_on = models.IntegerField(default=0)
    face_alg_ver = models.CharField(max_length=10, null=True, blank=True)
    fv_func_on = models.IntegerField(default=0)
    fv_alg_ver = models.CharField(max_length=10, default="3")
    palm_func_on = models.IntegerField(default=0)
    palm_alg_ver = models.CharField(max_length=10, default="5")
    photo_func_on = models.IntegerField(default=0)
    # 60: NULL while the terminal has been told its stamps; a number while its next served
    # handshake must tell them and no upload moves them, until an attendance upload shows that
    # it was told: the newest punch stamp it is known to have been answered "OK" for since (0
    # where none is known). Written by its own UPDATEs (tallydesk's told_stamps.cpp, with its
    # table of states), by a restore, and by the insert of a new record, which gives its first
    # value (tallydesk's device_gate.cpp, the admin); never by a save of a stored record (save
    # below).
    stamps_untold = models.BigIntegerField(null=True, blank=True, editable=False)

    # A serial number that does not fit must fail, not be cut to another serial.
    keep_full_length = ("sn",)

    class Meta:
        db_table = "quillo_terminal"

    def __str__(self):
        return self.sn

    def save(self, *args, **kwargs):
        # A record read before an UPDATE of stamps_untold (the operator's form, a cached
        # record) must not write the old value back over it: a save of a stored row writes
        # every other field.
        if not self._state.adding and not kwargs.get("force_insert"):
            fields = kwargs.get("update_fields")
            if fields is None:
                fields = [f.name for f in self._meta.concrete_fields if not f.primary_key]
            kwargs["update_fields"] = [name for name in fields if name != "stamps_untold"]
        return super().save(*args, **kwargs)

    # Device-protocol spellings of some fields.
    @property
    def SN(self):
        return self.sn

    @SN.setter
    def SN(self, value):
        self.sn = value

    @property
    def pushver(self):
        return self.push_ver

    @pushver.setter
    def pushver(self, value):
        self.push_ver = value

    @property
    def LogStamp(self):
        return self.log_stamp

    @LogStamp.setter
    def LogStamp(self, value):
        self.log_stamp = value

    @property
    def FWVersion(self):
        return self.fw_ver or ""

    @FWVersion.setter
    def FWVersion(self, value):
        self.fw_ver = None if value is None else str(value)[:30]

    @property
    def LockFunOn(self):
        """Number of doors of an access-control panel."""
        return self.controller_type

    @LockFunOn.setter
    def LockFunOn(self, value):
        self.controller_type = value

    def getDynState(self):
        """1 when the terminal was heard from recently, else 0."""
        from django.core.cache import cache

        seen = cache.get(TERMINAL_CACHE_CONTACT % self.sn)
        if not isinstance(seen, datetime.datetime):
            seen = self.last_activity
        if not isinstance(seen, datetime.datetime):
            return 0
        try:
            heartbeat = int(self.heartbeat or 0)
        except (TypeError, ValueError):
            heartbeat = 0
        window = max(3 * heartbeat, 180)
        age = (datetime.datetime.now() - seen).total_seconds()
        return 1 if age <= window else 0


class TerminalParameter(TruncatingSaveMixin, models.Model):
    """One device-information key of a terminal, as last reported."""

    terminal = models.ForeignKey(Terminal, on_delete=models.CASCADE)
    param_name = ExactCharField(max_length=100)
    param_value = models.TextField(null=True, blank=True)

    class Meta:
        db_table = "quillo_terminalparameter"
        constraints = [
            models.UniqueConstraint(fields=["terminal", "param_name"], name="quillo_terminalparameter_uniq"),
        ]

    def __str__(self):
        return named(self.terminal, self.param_name)


class TerminalCommand(TruncatingSaveMixin, models.Model):
    """One queued command. Pending while ``return_value`` is NULL."""

    terminal = models.ForeignKey(Terminal, on_delete=models.CASCADE)
    content = ExactTextField()
    commit_time = models.DateTimeField(null=True, blank=True)
    transfer_time = models.DateTimeField(null=True, blank=True)
    return_time = models.DateTimeField(null=True, blank=True)
    return_value = models.IntegerField(null=True, blank=True)

    class Meta:
        db_table = "quillo_terminalcommand"
        indexes = [
            models.Index(fields=["terminal", "return_value", "id"], name="quillo_cmd_pending_idx"),
        ]

    def __str__(self):
        # The command text (long ones cut) and the terminal it is queued for.
        return "%s (%s)" % (Truncator(self.content).chars(80), self.terminal)


class TransactionProofCmd(TruncatingSaveMixin, models.Model):
    """Result of comparing a terminal's punch count with the stored one."""

    terminal = models.ForeignKey(Terminal, on_delete=models.CASCADE)
    action_time = models.DateTimeField(null=True, blank=True)
    start_time = models.CharField(max_length=32, null=True, blank=True)
    end_time = models.CharField(max_length=32, null=True, blank=True)
    terminal_count = models.CharField(max_length=20, null=True, blank=True)
    server_count = models.IntegerField(null=True, blank=True)
    flag = models.IntegerField(null=True, blank=True)

    class Meta:
        db_table = "quillo_transactionproofcmd"

    def __str__(self):
        return named(self.terminal, "punch count check", self.action_time)


class TerminalLog(TruncatingSaveMixin, models.Model):
    """One operation-log line of a terminal."""

    terminal = models.ForeignKey(Terminal, on_delete=models.CASCADE)
    terminal_tz = models.IntegerField(null=True, blank=True)
    action_name = models.CharField(max_length=20, null=True, blank=True)
    admin = models.CharField(max_length=24, null=True, blank=True)
    action_time = models.DateTimeField(null=True, blank=True)
    object = models.CharField(max_length=64, null=True, blank=True)
    param1 = models.CharField(max_length=64, null=True, blank=True)
    param2 = models.CharField(max_length=64, null=True, blank=True)
    param3 = models.CharField(max_length=64, null=True, blank=True)
    upload_time = models.DateTimeField(null=True, blank=True)

    class Meta:
        db_table = "quillo_terminallog"

    def __str__(self):
        return named(self.terminal, self.action_name, self.action_time)


class TerminalUploadLog(TruncatingSaveMixin, models.Model):
    """One upload event of a terminal with its counts."""

    terminal = models.ForeignKey(Terminal, on_delete=models.CASCADE)
    upload_count = models.IntegerField(null=True, blank=True)
    error_count = models.IntegerField(null=True, blank=True)
    content = models.TextField(null=True, blank=True)
    event = models.CharField(max_length=64, null=True, blank=True)
    upload_time = models.DateTimeField(null=True, blank=True)

    class Meta:
        db_table = "quillo_terminaluploadlog"

    def __str__(self):
        return "%s %s (%s)" % (self.event or "", self.upload_time, self.terminal)


class TerminalWorkCode(TruncatingSaveMixin, models.Model):
    """A work code seen on terminals. No unique key: uploads match on all
    three values."""

    code = ExactCharField(max_length=20, null=True, blank=True)
    alias = models.CharField(max_length=50, null=True, blank=True)
    last_activity = models.DateTimeField(null=True, blank=True)

    class Meta:
        db_table = "quillo_terminalworkcode"

    def __str__(self):
        return " ".join(str(part) for part in (self.code, self.alias and "(%s)" % self.alias) if part) or "-"


class TerminalLocation(TruncatingSaveMixin, models.Model):
    """One position fix reported by a terminal."""

    terminal = models.ForeignKey(Terminal, on_delete=models.CASCADE)
    gps_time = models.DateTimeField(null=True, blank=True)
    latitude = models.CharField(max_length=32, null=True, blank=True)
    longitude = models.CharField(max_length=32, null=True, blank=True)

    class Meta:
        db_table = "quillo_terminallocation"

    def __str__(self):
        return named(self.terminal, self.latitude and "%s, %s" % (self.latitude, self.longitude), self.gps_time)


class ErrorCommandLog(TruncatingSaveMixin, models.Model):
    """One error-log line of a terminal."""

    terminal = models.ForeignKey(Terminal, on_delete=models.CASCADE)
    error_code = models.CharField(max_length=50, null=True, blank=True)
    error_msg = models.CharField(max_length=50, null=True, blank=True)
    data_origin = models.CharField(max_length=50, null=True, blank=True)
    cmd = models.CharField(max_length=50, null=True, blank=True)
    additional = models.TextField(null=True, blank=True)
    upload_time = models.DateTimeField(null=True, blank=True)

    class Meta:
        db_table = "quillo_errorcommandlog"

    def __str__(self):
        return "%s %s (%s)" % (self.error_code or "", self.upload_time, self.terminal)


class PunchBase(TruncatingSaveMixin, models.Model):
    """Columns shared by stored punches and punches of unknown persons; both
    tables take the same column map."""

    emp_code = ExactCharField("PIN", max_length=24)
    punch_time = models.DateTimeField()
    punch_state = models.CharField(max_length=8)
    verify_type = models.IntegerField()
    work_code = models.CharField(max_length=20)
    terminal_sn = ExactCharField(max_length=50)
    terminal_alias = models.CharField(max_length=50, null=True, blank=True)
    area_alias = models.CharField(max_length=100, null=True, blank=True)
    crc = models.CharField(max_length=100, null=True, blank=True)
    upload_time = models.DateTimeField(null=True, blank=True)
    purpose = models.IntegerField(null=True, blank=True)
    source = models.IntegerField(null=True, blank=True)
    emp = models.ForeignKey("personnel.Employee", null=True, blank=True, on_delete=models.SET_NULL,
                            related_name="+")
    terminal = models.ForeignKey(Terminal, null=True, blank=True, on_delete=models.SET_NULL,
                                 related_name="+")
    company = models.ForeignKey("cloud.Company", null=True, blank=True, on_delete=models.SET_NULL,
                                related_name="+")
    longitude = models.CharField(max_length=32, null=True, blank=True)
    latitude = models.CharField(max_length=32, null=True, blank=True)
    mask_flag = models.CharField(max_length=8, null=True, blank=True)
    temperature = models.CharField(max_length=16, null=True, blank=True)

    class Meta:
        abstract = True

    def __str__(self):
        return "%s %s (%s)" % (self.emp_code, self.punch_time, self.terminal_sn)


class Transaction(PunchBase):
    """One stored punch. A resent punch is refused by the natural key."""

    class Meta:
        db_table = "quillo_transaction"
        constraints = [
            models.UniqueConstraint(fields=["terminal_sn", "emp_code", "punch_time"],
                                    name="quillo_transaction_natural_key"),
        ]
        indexes = [
            models.Index(fields=["terminal_sn", "punch_time"], name="quillo_trans_sn_time_idx"),
        ]


class Unregister(PunchBase):
    """A punch by a PIN the server does not know. A resent punch is refused by the
    natural key, as for stored punches."""

    class Meta:
        db_table = "quillo_unregister"
        constraints = [
            models.UniqueConstraint(fields=["terminal_sn", "emp_code", "punch_time"],
                                    name="quillo_unregister_natural_key"),
        ]


# Field names used by the finger-vein upload for BioData columns.
BIODATA_ALIASES = {
    "UserID": "employee_id",
    "userid": "employee_id",
    "majorver": "major_ver",
    "minorver": "minor_ver",
    "SN": "sn",
    "utime": "update_time",
}


def _alias_lookups(kwargs):
    out = {}
    for key, value in kwargs.items():
        head, sep, rest = key.partition("__")
        out[BIODATA_ALIASES.get(head, head) + sep + rest] = value
    return out


class BioDataQuerySet(models.QuerySet):
    """Accepts the alias names in get/filter/exclude keywords."""

    def get(self, *args, **kwargs):
        return super().get(*args, **_alias_lookups(kwargs))

    def filter(self, *args, **kwargs):
        return super().filter(*args, **_alias_lookups(kwargs))

    def exclude(self, *args, **kwargs):
        return super().exclude(*args, **_alias_lookups(kwargs))


class BioData(TruncatingSaveMixin, models.Model):
    """One biometric template (or, for map types, a JSON map of index to
    template) of a person."""

    employee = models.ForeignKey("personnel.Employee", on_delete=models.CASCADE)
    bio_type = models.IntegerField()
    bio_no = models.IntegerField(default=0, db_default=0)
    bio_index = models.IntegerField(default=0, db_default=0)
    bio_format = models.IntegerField(default=0, db_default=0)
    valid = models.IntegerField(default=1, db_default=1)
    duress = models.IntegerField(default=0, db_default=0)
    status = models.IntegerField(default=0, db_default=0)
    major_ver = ExactCharField(max_length=10, default="", db_default="")
    minor_ver = models.CharField(max_length=10, default="0", db_default="0")
    bio_tmp = models.TextField(null=True, blank=True)
    sn = models.CharField(max_length=50, null=True, blank=True)
    update_time = models.DateTimeField(null=True, blank=True)

    objects = BioDataQuerySet.as_manager()

    # Column aliases accepted by the raw SQL builders for this table.
    SQL_ALIASES = BIODATA_ALIASES

    class Meta:
        db_table = "quillo_biodata"
        ordering = ["id"]
        constraints = [
            models.UniqueConstraint(fields=["employee", "bio_type", "bio_no", "major_ver"],
                                    name="quillo_biodata_uniq"),
        ]

    def __str__(self):
        return named(self.employee, BIO_TYPE.get(self.bio_type, self.bio_type), self.bio_no)

    def temp(self):
        return self.bio_tmp or ""


class CommSetting(TruncatingSaveMixin, models.Model):
    """A communication setting, per company or (company NULL) global. Names compare byte for
    byte on every database: "Delay" and "delay" are two settings."""

    name = ExactCharField(max_length=100)
    value = models.CharField(max_length=255, null=True, blank=True)
    company = models.ForeignKey("cloud.Company", null=True, blank=True, on_delete=models.CASCADE)

    class Meta:
        db_table = "quillo_commsetting"
        constraints = [
            models.UniqueConstraint(fields=["company", "name"], name="quillo_commsetting_uniq"),
            # On MariaDB, which has no partial indexes, migration 0004 builds this one another
            # way (see mysite.base.conditional_unique), and 0005 again for the exact name.
            models.UniqueConstraint(fields=["name"], condition=Q(company__isnull=True),
                                    name="quillo_commsetting_global_uniq"),
        ]

    def __str__(self):
        return "%s=%s" % (self.name, self.value)


class DeviceEmployee(TruncatingSaveMixin, models.Model):
    """Which persons were put on (removed_time NULL) or taken off a terminal."""

    terminal_sn = ExactCharField(max_length=50)
    emp_code = ExactCharField(max_length=24)
    removed_time = models.DateTimeField(null=True, blank=True)
    update_time = models.DateTimeField(null=True, blank=True)

    class Meta:
        db_table = "quillo_deviceemployee"
        constraints = [
            models.UniqueConstraint(fields=["terminal_sn", "emp_code"], name="quillo_deviceemployee_uniq"),
        ]

    def __str__(self):
        return "%s on %s" % (self.emp_code, self.terminal_sn)


class DatabaseMark(models.Model):
    """Which state of the database this is, for the cache: a random text that a restore gives
    anew before it changes anything and again in what it puts in place, that a backup gives
    the live database once its copy is taken, and that a start gives when it empties the
    cache. The cache records the mark it was filled at (mysite.upkeep.cache_origin); its entries are
    dropped before a server serves a database whose mark is another."""

    mark = models.CharField(max_length=32)

    class Meta:
        db_table = "quillo_database_mark"

    def __str__(self):
        return "database mark %s" % self.mark


class DatabaseIdentity(models.Model):
    """Which database this is, for the cache: a random text drawn when the database is made,
    of which its cache keys' version is made (mysite.upkeep.cache_origin). It belongs to the
    database, not to its rows: a restore keeps the identity of the database it restores into
    and a backup carries none, so that a database restored from another's backup never
    shares its cache entries."""

    identity = models.CharField(max_length=32)

    class Meta:
        db_table = "quillo_database_identity"

    def __str__(self):
        return "database identity %s" % self.identity
