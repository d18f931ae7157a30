"""Text helpers for device uploads and stored template maps."""
import json


def setValueDic(text):
    """Key=value lines to a dict in line order.

    Lines are split at "\\n" with one trailing "\\r" removed; empty lines and
    lines without "=" are skipped. The key is the text before the first "="
    (untrimmed); a repeated key keeps its first position and its last value.
    Never raises for a str; anything else gives an empty dict.
    """
    result = {}
    if not isinstance(text, str):
        return result
    for line in text.split("\n"):
        if line.endswith("\r"):
            line = line[:-1]
        if not line or "=" not in line:
            continue
        key, _, value = line.partition("=")
        result[key] = value
    return result


def nq_get_VerifyStyles(v):
    return str(v).strip()


def trimTemp(t):
    """Template text without CR/LF and surrounding blanks; None gives ""."""
    if t is None:
        return ""
    return str(t).replace("\r", "").replace("\n", "").strip()


def dumps1(m):
    """A template map (index -> template) as compact JSON with text keys."""
    return json.dumps({str(k): v for k, v in m.items()}, ensure_ascii=False, separators=(",", ":"))


def loads(s):
    """The template map stored by dumps1; ValueError unless it is a JSON object."""
    value = json.loads(s)
    if not isinstance(value, dict):
        raise ValueError("stored template map is not a JSON object")
    return value
