"""Communication settings, stored per company or globally."""
import re

_INT_RE = re.compile(r"-?\d+")

# The names the server reads (the terminal views ask get_comm_setting for each); a setting
# of any other name is stored and never read. tests/host/test_comm_settings.py checks the
# list against the names the modules' sources ask for.
READ_SETTINGS = (
    "enable_auto_add",         # 1 (default): a new terminal registers itself at its handshake
    "enable_card_upload",      # 1 (default): card numbers of uploaded users are stored
    "enable_employee_upload",  # 1: a punch or user record of an unknown PIN creates the person (0)
    "enable_name_upload",      # 1 (default): names of uploaded users are stored
    "enable_registration",     # 1: only terminals marked as registration terminals store the
                               # users and templates they upload (0)
)


def get_comm_setting(key, default=None, company_id=None):
    """The setting ``key``: the company's row when ``company_id`` is given,
    else the global row (company NULL), else ``default``. Values that read as
    whole numbers come back as int."""
    from mysite.quillo.models import CommSetting

    row = None
    if company_id:
        row = CommSetting.objects.filter(name=key, company_id=company_id).first()
    if row is None:
        row = CommSetting.objects.filter(name=key, company__isnull=True).first()
    if row is None:
        return default
    value = row.value if row.value is not None else ""
    if _INT_RE.fullmatch(value):
        return int(value)
    return value
