"""The endpoint module's interface: every function it defines, in the order it defines them,
with its exact parameters; which views are exempt from the cross-site request check; its
docstrings."""
import inspect

import pytest

from mysite.quillo import tallydesk

# Every function of the module, in the order it defines them.
SIGNATURES = {
    "FieldIsExist": "(fieldName, DataModel)",
    "getCursor": "()",
    "getEmployee": "(pin, Device=None, company_id=None, employee=None)",
    "normalState": "(state)",
    "normalVerify": "(state)",
    "get_real_ip": "(request)",
    "marker_emp_trans": "(emp, sn)",
    "lineToLog": "(device, line, new_record)",
    "cardToNum": "(card)",
    "lineToOpLog": "(device, flds)",
    "line2error_log": "(device, line)",
    "save_user": "(device, pin, emp, flds, update_card=False)",
    "lineToUser": "(device, line, new_record)",
    "checkDevice": "(request, response)",
    "get_update_fields": "(device, pre_device)",
    "checkAndSave": "(device)",
    "CheckTable": "(request)",
    "getBioDataForDevice": "(request, device)",
    "pack_cmd_handler": "(request, device)",
    "save_transaction": "(request, device, rawData, new_record=True)",
    "saveLocationData": "(request, device, rawData)",
    "save_rtlog": "(request, device, rawDatas, new_record=True)",
    "cdata": "(request)",
    "updateTransTime": "(acmds)",
    "updatecmdRet": "(acmds)",
    "getreq": "(request)",
    "getValueFrom": "(data, key)",
    "saveDevInfo": "(device, pdata, frm='', request=None)",
    "checkUpgradeFW": "(id, request, ret=None)",
    "checkUpLoadFile": "(request, data)",
    "responseStr": "(response, str)",
    "parseAPost": "(data, split)",
    "parsePosts": "(data)",
    "updateCmd": "(cmd_id, ret)",
    "updateCmds": "(rets)",
    "devpost": "(request)",
    "postPhoto": "(request)",
    "saveDevLog": "(terminal, cnt, ecnt, obj, op)",
    "registry": "(request)",
    "push": "(request)",
    "query_device_params": "(request)",
    "saveAccTableData": "(request, device)",
    "querydata": "(request)",
    "getping": "(request)",
    "rtdata": "(request)",
}

# The views terminals post to without a cross-site token; ping and the parameter view stay
# checked.
EXEMPT_VIEWS = ["cdata", "getreq", "devpost", "postPhoto", "registry", "push", "querydata", "rtdata"]
CHECKED_VIEWS = ["query_device_params", "getping"]

DOCS = {
    "checkDevice": "Default is attendance terminal",
}


def test_module_defines_these_functions_in_this_order():
    own = [name for name, value in vars(tallydesk).items()
           if callable(value) and getattr(value, "__module__", None) == tallydesk.__name__]
    assert own == list(SIGNATURES)


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_signature_and_docstring(name):
    function = getattr(tallydesk, name)
    assert str(inspect.signature(function)) == SIGNATURES[name]
    assert function.__doc__ == DOCS.get(name)


@pytest.mark.parametrize("name", EXEMPT_VIEWS + CHECKED_VIEWS)
def test_views_and_the_cross_site_check(name):
    view = getattr(tallydesk, name)
    assert getattr(view, "csrf_exempt", False) is (name in EXEMPT_VIEWS)
    assert view.__name__ == name
