"""What every terminal view answers a terminal the device gate refuses: the gate's reply
alone (the upload view answers a refused upload with "OK\\n"), none of the view's own work
runs and nothing of the device is saved. The length is the host's where the gate sets none
(a disabled terminal)."""
import pytest

from mysite.quillo import const as mconst
from mysite.quillo.models import Terminal

SN = "REFUSED01"

TD, HOST = "mysite.quillo.tallydesk.", "mysite.quillo.utils."

# (method, path, body, what the view does for a terminal it serves, the reply to a refused
# terminal where it is not the gate's own)
VIEWS = [
    ("GET", "/quillo/cdata", None, HOST + "getoptionsAttParam", None),
    ("POST", "/quillo/cdata?table=ATTLOG", b"1\t2024-01-01 00:00:00\n", TD + "save_transaction", b"OK\n"),
    ("GET", "/quillo/getrequest", None, TD + "deviceCmd", None),
    ("POST", "/quillo/devicecmd", b"ID=1&Return=0&CMD=A\n", TD + "parsePosts", None),
    ("POST", "/quillo/postphoto", b"PIN=20240102030405-1001.jpg\0JPEGDATA", TD + "saveAttPhoto", None),
    ("POST", "/quillo/registry", b"FirmVer=Ver 8.0.4", TD + "saveDevInfo", None),
    ("GET", "/quillo/push", None, HOST + "getoptionsAttParam", None),
    ("GET", "/quillo/ping", None, None, None),
    ("POST", "/quillo/querydata?type=tabledata&tablename=user", b"user pin=1", TD + "saveAccTableData", None),
    ("GET", "/quillo/rtdata?type=time", None, TD + "makeTZAdj", None),
]

# (the terminal as it is stored before the request, the query the terminal adds, the
# gate's reply, whether a record of the serial number exists afterwards)
REFUSALS = {
    "unknown serial number": (None, {}, b"UNKNOWN Device", False),
    # The option handshake registers it, in the default area where new terminals wait.
    "new terminal on the handshake": (None, {"options": "all"}, b"Not Authorized", True),
    "terminal in the default area": ({"area": "default"}, {}, b"UNKNOWN Device", True),
    "disabled terminal": ({"state": mconst.TERMINAL_DISABLE}, {}, b"UNKNOWN Device", True),
}


@pytest.mark.parametrize("refusal", list(REFUSALS))
@pytest.mark.parametrize("method, path, body, work, view_reply", VIEWS,
                         ids=["%s %s" % (v[0], v[1]) for v in VIEWS])
def test_refused_terminal_gets_the_refusal_alone(client, gate, device, default_area, monkeypatch, refusal,
                                                 method, path, body, work, view_reply):
    stored, query, gate_reply, exists = REFUSALS[refusal]
    if stored is not None:
        fields = dict(stored)
        if fields.get("area") == "default":
            fields["area"] = default_area
        device(sn=SN, **fields)
    calls = []
    if work is not None:
        monkeypatch.setattr(work, lambda *args, **kwargs: calls.append(args))
    url = path + ("&" if "?" in path else "?") + "&".join("%s=%s" % item for item in dict(query, SN=SN).items())
    if method == "POST":
        reply = client.post(url, data=body, content_type="text/plain")
    else:
        reply = client.get(url)

    expected = view_reply or gate_reply
    assert (reply.status_code, reply.content, reply["Content-Length"]) == (200, expected, str(len(expected)))
    assert calls == [] and gate.saved == [] and gate.info == []
    assert Terminal.objects.filter(sn=SN).exists() is exists
