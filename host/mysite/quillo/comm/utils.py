"""Communication settings, stored per company or globally."""
import re

_INT_RE = re.compile(r"-?\d+")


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
