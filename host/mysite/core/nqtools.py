"""Protocol time stamps and capability strings."""
import datetime

__all__ = ["OldEncodeTime", "OldDecodeTime", "getTypeSupport"]

_STAMP_FORMAT = "%Y-%m-%d %H:%M:%S"


def OldEncodeTime(v):
    """Integer stamp of a naive date-time (or its "%Y-%m-%d %H:%M:%S" text).

    Every month counts 31 days and every year 372, so the stamp grows
    strictly with the time: ((Y-2000)*372+(M-1)*31+D-1)*86400+H*3600+Mi*60+S.
    """
    if isinstance(v, datetime.datetime):
        t = v
    elif isinstance(v, str):
        t = datetime.datetime.strptime(v[:19], _STAMP_FORMAT)
    else:
        raise TypeError("OldEncodeTime needs a datetime or its text, not %s" % type(v).__name__)
    days = (t.year - 2000) * 372 + (t.month - 1) * 31 + t.day - 1
    return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second


def OldDecodeTime(stamp):
    """The "YYYY-MM-DD HH:MM:SS" text of a stamp made by OldEncodeTime."""
    if isinstance(stamp, bool):
        raise TypeError("OldDecodeTime needs an int or a digit text")
    if isinstance(stamp, int):
        value = stamp
    elif isinstance(stamp, str):
        text = stamp.strip()
        if not text.isdigit() or not text.isascii():
            raise ValueError("not a time stamp: %r" % (stamp,))
        value = int(text)
    else:
        raise TypeError("OldDecodeTime needs an int or a digit text, not %s" % type(stamp).__name__)
    value, second = divmod(value, 60)
    value, minute = divmod(value, 60)
    value, hour = divmod(value, 24)
    value, day = divmod(value, 31)
    year, month = divmod(value, 12)
    return "%04d-%02d-%02d %02d:%02d:%02d" % (year + 2000, month + 1, day + 1, hour, minute, second)


def getTypeSupport(support, biotype):
    """True when position ``biotype`` of the ":"-separated support list is "1"."""
    index = int(biotype)
    if index < 0:
        return False
    try:
        return str(support).split(":")[index] == "1"
    except IndexError:
        return False
