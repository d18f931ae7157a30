"""What the console shows of secrets under DEBUG: every road that prints a body, a reply or
a user's fields prints passwords, card numbers, communication keys and template or photo
payloads as "***", while the terminal and the store still get the real values. Each
table gives the input and the exact console output it leaves."""
from urllib.parse import urlencode

import pytest

SN = "MASK00001"

# (DEBUG, upload query, body, console). The upload view prints the body it got (at DEBUG 2
# after its arrival line); the table-data store prints it once more at DEBUG 1.
UPLOADS = [
    pytest.param(1, {"table": "OPERLOG"}, "USER PIN=1001\tName=Ana\tPasswd=4321\tCard=[0A0B0C0D00]\n",
                 "rawdata from device MASK00001 OPERLOG\n"
                 "USER PIN=1001\tName=Ana\tPasswd=***\tCard=***\n\n",
                 id="user record"),
    pytest.param(2, {"table": "OPERLOG"}, "USER PIN=1001\tName=Ana\tPasswd=4321\tCard=[0A0B0C0D00]\n",
                 "('/qullo/cdata request is coming', 'MASK00001')\n"
                 "rawdata from device MASK00001 OPERLOG\n"
                 "USER PIN=1001\tName=Ana\tPasswd=***\tCard=***\n\n",
                 id="user record, DEBUG 2"),
    pytest.param(1, {"table": "OPERLOG"}, "FP PIN=1001\tFID=6\tSize=4\tValid=1\tTMP=TVNTUw==\n",
                 "rawdata from device MASK00001 OPERLOG\n"
                 "FP PIN=1001\tFID=6\tSize=4\tValid=1\tTMP=***\n\n",
                 id="fingerprint template"),
    pytest.param(1, {"table": "OPERLOG"},
                 "BIODATA Pin=1001\tNo=0\tIndex=0\tValid=1\tDuress=0\tType=9\tMajorVer=5\tMinorVer=8\tFormat=0"
                 "\tTmp=QUJD\n",
                 "rawdata from device MASK00001 OPERLOG\n"
                 "BIODATA Pin=1001\tNo=0\tIndex=0\tValid=1\tDuress=0\tType=9\tMajorVer=5\tMinorVer=8\tFormat=0"
                 "\tTmp=***\n\n",
                 id="biometric template"),
    pytest.param(1, {"table": "tabledata", "tablename": "user", "count": "2"},
                 "user pin=1001\tname=Ana\tpassword=4321\tcardno=99887766\tgroup=1\tprivilege=0\tverify=0\n"
                 "user pin=1002\tname=Bo\tpassword=5678\tcardno=11223344\tgroup=1\tprivilege=0\tverify=0",
                 "rawdata from device MASK00001 tabledata\n"
                 "user pin=1001\tname=Ana\tpassword=***\tcardno=***\tgroup=1\tprivilege=0\tverify=0\n"
                 "user pin=1002\tname=Bo\tpassword=***\tcardno=***\tgroup=1\tprivilege=0\tverify=0\n"
                 "('saveAccTableData', 'user')\n"
                 "user pin=1001\tname=Ana\tpassword=***\tcardno=***\tgroup=1\tprivilege=0\tverify=0\n"
                 "user pin=1002\tname=Bo\tpassword=***\tcardno=***\tgroup=1\tprivilege=0\tverify=0\n",
                 id="panel user table"),
    pytest.param(2, {"table": "tabledata", "tablename": "user", "count": "1"},
                 "user pin=1001\tname=Ana\tpassword=4321\tcardno=99887766\tgroup=1\tprivilege=0\tverify=0",
                 "('/qullo/cdata request is coming', 'MASK00001')\n"
                 "rawdata from device MASK00001 tabledata\n"
                 "user pin=1001\tname=Ana\tpassword=***\tcardno=***\tgroup=1\tprivilege=0\tverify=0\n",
                 id="panel user table, DEBUG 2"),
    pytest.param(1, {"table": "tabledata", "tablename": "templatev10", "count": "1"},
                 "templatev10 pin=1001\tfingerid=6\tvalid=1\tsize=4\ttemplate=TVNTUw==",
                 "rawdata from device MASK00001 tabledata\n"
                 "templatev10 pin=1001\tfingerid=6\tvalid=1\tsize=4\ttemplate=***\n"
                 "('saveAccTableData', 'templatev10')\n"
                 "templatev10 pin=1001\tfingerid=6\tvalid=1\tsize=4\ttemplate=***\n",
                 id="panel template table"),
    pytest.param(1, {"table": "tabledata", "tablename": "biophoto", "count": "1"},
                 "biophoto pin=1001\tfilename=1001.jpg\ttype=9\tsize=4\tcontent=QUJD",
                 "rawdata from device MASK00001 tabledata\n"
                 "biophoto pin=1001\tfilename=1001.jpg\ttype=9\tsize=4\tcontent=***\n"
                 "('saveAccTableData', 'biophoto')\n"
                 "biophoto pin=1001\tfilename=1001.jpg\ttype=9\tsize=4\tcontent=***\n",
                 id="panel photo table"),
    pytest.param(1, {"table": "rtlog"},
                 "time=2024-01-31 08:05:09\tpin=1001\tcardno=123\tsitecode=0\tlinkid=0\teventaddr=1\tevent=0"
                 "\tinoutstatus=0\tverifytype=1\tindex=1",
                 "rawdata from device MASK00001 rtlog\n"
                 "time=2024-01-31 08:05:09\tpin=1001\tcardno=***\tsitecode=0\tlinkid=0\teventaddr=1\tevent=0"
                 "\tinoutstatus=0\tverifytype=1\tindex=1\n",
                 id="real-time event"),
]


@pytest.mark.parametrize("debug, query, body, console", UPLOADS)
def test_uploads_print_their_body_masked(client, panel, employee, settings, capsys, debug, query, body, console):
    settings.DEBUG = debug
    employee("1001")
    dev = panel(sn=SN)
    client.post("/quillo/cdata?" + urlencode(dict(query, SN=dev.sn)), data=body.encode(), content_type="text/plain")
    assert capsys.readouterr().out == console


@pytest.mark.parametrize("query, body", [
    ({"table": "OPERLOG"}, "USER PIN=1001\tName=Ana\tPasswd=4321\n"),
    ({"table": "tabledata", "tablename": "user", "count": "1"},
     "user pin=1001\tname=Ana\tpassword=4321\tcardno=99887766\tgroup=1\tprivilege=0\tverify=0"),
])
def test_the_store_keeps_what_the_console_hides(client, panel, employee, settings, query, body):
    from mysite.personnel.models import Employee

    settings.DEBUG = 1
    employee("1001")
    client.post("/quillo/cdata?" + urlencode(dict(query, SN=panel(sn=SN).sn)), data=body.encode(),
                content_type="text/plain")
    assert Employee.objects.get(emp_code="1001").device_password == "4321"


# (product type, queued commands, console): at DEBUG 2 the poll view prints the commands it
# hands out; the terminal gets them unmasked. {0}, {1}: the ids of the queued rows.
POLLS = [
    pytest.param(1, ["DATA UPDATE USERINFO PIN=1\tPasswd=s3cret\tCard=1", "SET OPTIONS COMKey=9876"],
                 "b'C:{0}:DATA UPDATE USERINFO PIN=1\\tPasswd=***\\tCard=1\\nC:{1}:SET OPTIONS COMKey=***\\n'\n",
                 id="user password and communication key"),
    pytest.param(1, ["DATA UPDATE FINGERTMP PIN=1\tFID=6\tSize=4\tValid=1\tTMP=TVNTUw=="],
                 "b'C:{0}:DATA UPDATE FINGERTMP PIN=1\\tFID=6\\tSize=4\\tValid=1\\tTMP=***\\n'\n",
                 id="fingerprint template"),
    pytest.param(5, ["DATA UPDATE user CardNo=\tPin=1\tPassword=s3cret\tGroup=1\tStartTime=0\tEndTime=0\tName=A"
                     "\tPrivilege=0"],
                 "b'C:{0}:DATA UPDATE user CardNo=\\tPin=1\\tPassword=***\\tGroup=1\\tStartTime=0\\tEndTime=0"
                 "\\tName=A\\tPrivilege=0\\r\\n\\r\\n'\n",
                 id="panel user password"),
]


@pytest.mark.parametrize("product_type, commands, console", POLLS)
def test_poll_prints_the_commands_masked(client, gate, device, queue, settings, capsys, product_type, commands,
                                         console):
    from mysite.quillo.models import TerminalCommand

    settings.DEBUG = 2
    dev = device(sn=SN, product_type=product_type)
    ids = queue(dev, *commands)
    reply = client.get("/quillo/getrequest", {"SN": dev.sn})
    assert capsys.readouterr().out == console.format(*ids)
    # The terminal gets each command as it was queued.
    for id in ids:
        assert ("C:%d:%s" % (id, TerminalCommand.objects.get(id=id).content)).encode() in reply.content
    assert b"***" not in reply.content


# (posted body, console): at DEBUG 2 the result view prints the body and each record.
RESULTS = [
    pytest.param("ID=-1&Return=0&CMD=INFO\nComPwd=4321\nCOMKey=abcd\n",
                 "('quillo\\\\devicecmd=', b'ID=-1&Return=0&CMD=INFO\\nComPwd=***\\nCOMKey=***\\n')\n"
                 "('devpost=', {'ID': '-1', 'Return': '0', 'CMD': 'INFO', 'Content': '***'})\n",
                 id="device information with keys"),
]


@pytest.mark.parametrize("body, console", RESULTS)
def test_results_print_their_body_masked(client, gate, device, settings, capsys, body, console):
    settings.DEBUG = 2
    dev = device(sn=SN)
    client.post("/quillo/devicecmd?SN=%s" % dev.sn, data=body.encode(), content_type="text/plain")
    assert capsys.readouterr().out == console


# (DEBUG, validity the terminal sent, console) of save_user for a person whose password
# and card change: a validity it cannot read prints the fields, DEBUG 3 also the columns
# it writes.
SAVED_USERS = [
    pytest.param(1, ("2024-99-99", "x"),
                 "('save_user=', ValueError('month must be in 1..12'))\n"
                 "('data=', {'Name': 'Ann', 'Passwd': '***', 'Card': '***', 'Grp': '1', 'Pri': '0', "
                 "'StartDatetime': '2024-99-99', 'EndDatetime': 'x'})\n",
                 id="unreadable validity"),
    pytest.param(3, ("2024-99-99", "x"),
                 "('save_user=', ValueError('month must be in 1..12'))\n"
                 "('data=', {'Name': 'Ann', 'Passwd': '***', 'Card': '***', 'Grp': '1', 'Pri': '0', "
                 "'StartDatetime': '2024-99-99', 'EndDatetime': 'x'})\n"
                 "('save_user==', ['device_password', 'validity_start', 'validity_end', 'update_time'], "
                 "['***', None, None, datetime.datetime(2026, 3, 2, 8, 0)])\n",
                 id="unreadable validity, DEBUG 3"),
]


@pytest.mark.parametrize("debug, validity, console", SAVED_USERS)
def test_save_user_prints_fields_and_columns_masked(td, device, employee, clock, settings, capsys, debug, validity,
                                                    console):
    from mysite.personnel.models import Employee

    settings.DEBUG = debug
    emp = employee("7", first_name="Ann", device_password="", card_no="", acc_group=1, dev_privilege=0,
                   enroll_sn=SN)
    td.save_user(device(sn=SN), "7", emp, {"Name": "Ann", "Passwd": "4321", "Card": "99887766", "Grp": "1",
                                           "Pri": "0", "StartDatetime": validity[0], "EndDatetime": validity[1]})
    assert capsys.readouterr().out == console
    assert Employee.objects.get(pk=emp.pk).device_password == "4321"
