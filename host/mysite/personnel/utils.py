"""PIN rules and area look-ups of the personnel app."""
import re

_PIN_RE = re.compile(r"[0-9A-Za-z_-]{0,24}")


def formatPIN(pin):
    """Canonical form of a PIN: the stripped text.

    None raises TypeError; a text outside ``[0-9A-Za-z_-]{0,24}`` raises
    ValueError. The empty PIN is valid, and formatPIN(formatPIN(x)) == formatPIN(x).
    """
    if pin is None:
        raise TypeError("PIN must not be None")
    text = str(pin).strip()
    if not _PIN_RE.fullmatch(text):
        raise ValueError("invalid PIN: %r" % (text,))
    return text


def get_default_area(company_id):
    """The company's default area with the lowest id, or None."""
    from mysite.personnel.models import Area

    return Area.objects.filter(company_id=company_id, is_default=True).order_by("id").first()
