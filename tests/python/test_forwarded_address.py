"""The client address behind a trusted proxy: the first forwarded item is used only when
it is an IP address; any other text gives the proxy's own address."""
from urllib.parse import urlencode

import pytest

from mysite.quillo import tallydesk


@pytest.mark.parametrize("forwarded, expected", [
    ("10.0.0.7", "10.0.0.7"),
    (" 10.0.0.7 , 10.0.0.1", "10.0.0.7"),
    ("2001:db8::7", "2001:db8::7"),
    ("<script>alert(1)</script>", "127.0.0.1"),
    ("10.0.0.7'; DROP TABLE x;--", "127.0.0.1"),
    ("unknown, 10.0.0.9", "127.0.0.1"),
    ("999.1.1.1", "127.0.0.1"),
    ("x" * 500, "127.0.0.1"),
])
def test_a_forwarded_address_is_used_only_when_it_is_an_ip_address(rf, forwarded, expected):
    request = rf.get("/quillo/getrequest", REMOTE_ADDR="127.0.0.1", HTTP_X_FORWARDED_FOR=forwarded)
    assert tallydesk.get_real_ip(request) == expected


def test_a_forwarded_address_that_is_no_address_is_not_stored(client, device):
    from mysite.quillo.models import Terminal

    dev = device()
    client.get("/quillo/getrequest?" + urlencode({"SN": dev.sn, "INFO": "Ver 1,1,1,1,1.2.3.4"}),
               HTTP_X_FORWARDED_FOR="not-an-address" + "A" * 40)
    assert Terminal.objects.get(pk=dev.pk).real_ip == "127.0.0.1"
