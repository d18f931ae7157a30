"""The command builder's module interface: signatures, docstrings, shared defaults and the
operations that take their arguments and do nothing."""
import inspect

import pytest

from terminal_io import rows_of

SIGNATURES = {
    "create_upgrade_cmd": "(request, /)",
    "appendDevCmdOld": "(dObj, cmdStr, cmdTime=None)",
    "delete_data": "(sn, table, filters='*', Op=None, immediate=False, timeout=0)",
    "set_options": "(id, items, Op=None, immediate=False, timeout=0)",
    "appendDevCmd": "(dObj, cmdStr, cursor=None, cmdTime=None)",
    "appendDevCmdNew": "(SNS, cmdStr, cursor=None, cmdTime=None)",
    "devNoAlarm": "(dObj, request)",
    "reloadDataCmd": "(dObj, /)",
    "reloadLogDataCmd": "(dObj, is_photo=0)",
    "reloadLogAppointDataCmd": "(dObj, sdate, enddate, is_all, cardno='', is_photo=0)",
    "attdataProofCmd": "(dObj, sdate, enddate)",
    "resetPwd": "(dev, pin, pwd, cursor)",
    "copyFromData": "(dataModel, obj, src, fields)",
    "getFW": "(dev, /)",
    "devUpdateFirmware": "(dev, /)",
    "rebootDevice": "(dev, /)",
    "clearDevData": "(dev, /)",
    "enrollAEmp": "(dev, emp)",
    "DevIdentity": "(dev, itype)",
    "isSupportpush": "(device, ifunc='')",
    "appendEmpToDevNew": "(dev, emp, cursor=None, onlyEnrollDev=False, cmdTime=None, finger=0, "
                         "face=0, PIC=0, pvHand=1)",
    "deptEmptoDev": "(dev, emps, cursor=None, finger=0, face=0, PIC=0, Palm=1, Vein=1)",
    "decode_holiday": "(holidayset, /)",
    "makeTZAdj": "(tz, /)",
    "SyncACTime": "(device, /)",
    "set_antipassback": "(obj, /)",
    "clear_antipassback": "(SN, /)",
    "sendTimeZonesToAcc": "(tzobj, sns=None)",
    "getEmpTimezoneCmdStr": "(lvl, emp, AuthorizeDoorId, device=None)",
    "sendLevelToAcc": "(empobjs, Levels, snlist=[])",
    "sendLevelToAccEx": "(empobjs, Levels, snlist=[], del_devs=[], flag=0)",
    "nq_send_acc_data": "(emps, snlist, del_devs=[], flag=0)",
    "SendEmpToAccDoor": "(emp, door_no)",
    "deleteEmpfromAcc": "(Levels, empobjs, level_emp_key=[], flag=0)",
    "deleteFirstCardEmpfromAcc": "(objs, emps)",
    "set_defaultwgfmt": "(sn, /)",
    "set_dooroptions": "(door_set=None, devs=[])",
    "nq_set_door_option": "(device, /)",
    "sendDoorToAcc": "(recordset, sns)",
    "setOptionCmd": "(dObj, optName, optVal)",
    "set_data": "(sn, table, objset)",
    "set_firstcard": "(fOpen, dev)",
    "del_linkage_trig": "(sn, objs)",
    "sendLinkageToAcc": "(linkId, sn=None)",
    "sendMulCardToAcc": "(combopenid, snlist=[])",
    "clear_multimcard": "(objs, /)",
    "set_pos_device_option": "(dev, /)",
    "set_pos_param": "(SN=None)",
    "update_pos_device_info": "(devset, objdata, tablename)",
    "set_all_pos_data": "(keys, /)",
    "delete_pos_device_info": "(devset, datalist, op, tablename)",
    "set_pos_device_info": "(devlist, datalist, op, tablename)",
    "nq_set_data": "(device, tablename, objset, **kwargs)",
    "nq_set_all_data": "(device, tablename, objset, is_finger=1, is_face=1, is_pic=1, is_pv=1, is_fv=1)",
    "logFile": "(name, text, append=True)",
    "nq_get_emp_cmd": "(emp, device=None, groupId=None)",
    "nq_set_bio_data": "(emp, device, cmdTime, is_finger=1, is_face=1, is_pv=1, is_fv=1, active_async=True)",
    "nq_set_user_data": "(device, objset, **kw)",
    "nq_delete_data": "(device, pin, table, cmdTime=None)",
    "nq_delete_all_data": "(dObj, exclude_data=['inoutfun'])",
    "nq_delete_log_data": "(device, start, end, isall=False)",
    "nq_delete_photo_data": "(device, start, end, isall=False)",
}

DOCS = {
    "nq_delete_photo_data": "删除设备照片统一入口",
    "nq_delete_log_data": "删除设备记录统一入口",
    "nq_delete_all_data": "删设备所有数据",
    "nq_set_bio_data": "template command",
    "nq_get_emp_cmd": "Create emp command",
    "set_pos_param": "发送消费参数至设备",
    "set_pos_device_option": "编辑消费设备时发送有关参数",
    "sendMulCardToAcc": "发送开门组合",
    "setOptionCmd": "为设备配置参数",
    "sendDoorToAcc": "发送门参数至控制器",
    "set_dooroptions": "同步设备门属性, doorid=0，设备所有门",
    "deleteFirstCardEmpfromAcc": "从控制器删除首卡人员",
    "deleteEmpfromAcc": "从控制器删除人员\nflag=1表示从权限组里删人",
    "SendEmpToAccDoor": "emp:人员对象\ndoor_no:设备序列号+门序号123456-1",
    "nq_send_acc_data": "下发门禁权限至设备，支持一体机，控制器(PUSH\\PULL)\n:param emps: 人员对象列表\n"
                        ":param snlist: 设备序列号列表\n:param flag: 表示调用的特殊标记\n:return:",
    "sendLevelToAccEx": "废弃\n向控制器发送人员及时间段数据\nempobjs:人员对象列表\nLevels：权限组列表",
    "sendLevelToAcc": "向控制器发送人员及时间段数据\nempobjs:人员对象列表\nLevels：权限组列表",
    "appendEmpToDevNew": "#下发人员到设备，建议使用的函数dev为list",
    "isSupportpush": "判断设备是否支持某种功能,以后不用此函数了，使用DevIdentity_ex",
}


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_signature_and_docstring(ol, name):
    func = getattr(ol, name)
    assert str(inspect.signature(func)) == SIGNATURES[name]
    assert func.__doc__ == DOCS.get(name)


def test_functions_follow_the_imports_in_table_order(ol):
    names = list(vars(ol))
    positions = [names.index(name) for name in SIGNATURES]
    assert positions == sorted(positions)
    assert positions[0] > names.index("store_path")
    assert not hasattr(ol, "__all__")
    namespace = {}
    exec("from mysite.core.orderloom import *", namespace)
    for name in ("appendDevCmd", "makeTZAdj", "SyncACTime", "DevIdentity", "saveCmd", "getDevice",
                 "cache", "os", "tempFile"):
        assert name in namespace
    assert "_" not in namespace


POSITION_ONLY = [name for name, sig in SIGNATURES.items() if sig.endswith(", /)")]


@pytest.mark.parametrize("name", POSITION_ONLY)
def test_single_parameters_refuse_keywords(ol, name):
    param = SIGNATURES[name][1:].split(",")[0]
    with pytest.raises(TypeError):
        getattr(ol, name)(**{param: None})


# ------------------------------------------------------------------ operations without effect

STUBS = {
    "sendTimeZonesToAcc": (1, 2), "sendLevelToAcc": (2, 3), "sendLevelToAccEx": (2, 5),
    "nq_send_acc_data": (2, 4), "SendEmpToAccDoor": (2, 2), "deleteEmpfromAcc": (2, 4),
    "deleteFirstCardEmpfromAcc": (2, 2), "set_dooroptions": (0, 2), "set_data": (3, 3),
    "set_firstcard": (2, 2), "sendLinkageToAcc": (1, 2), "sendMulCardToAcc": (1, 2),
    "set_pos_device_option": (1, 1), "set_pos_param": (0, 1), "set_all_pos_data": (1, 1),
    "delete_pos_device_info": (4, 4), "set_pos_device_info": (4, 4),
}


@pytest.mark.django_db
@pytest.mark.parametrize("name", list(STUBS))
def test_operations_without_effect(ol, journal, device, capsys, name):
    dev = device(product_type=5)
    least, most = STUBS[name]
    func = getattr(ol, name)
    for count in range(least, most + 1):
        assert func(*([dev] * count)) is None
    with pytest.raises(TypeError):
        func(*([dev] * (most + 1)))
    if least:
        with pytest.raises(TypeError):
            func(*([dev] * (least - 1)))
    assert journal == [] and rows_of(dev) == [] and capsys.readouterr().out == ""


@pytest.mark.django_db
def test_update_pos_device_info(ol, journal, monkeypatch, capsys):
    assert ol.update_pos_device_info(["S1"], [{"a": 1}], "posdevice") is None
    assert capsys.readouterr().out == "" and journal == []

    seen = []
    monkeypatch.setattr(ol, "set_pos_device_info", lambda *a: seen.append(a))
    ol.update_pos_device_info("devs", "data", "card")
    assert seen == [("devs", "data", "DATA UPDATE card", "card")]

    def broken(*args):
        raise KeyError("gone")

    monkeypatch.setattr(ol, "set_pos_device_info", broken)
    assert ol.update_pos_device_info("devs", "data", "card") is None
    out = capsys.readouterr()
    assert "Traceback" in out.err + out.out
    assert out.out.endswith("('update_pos_device_info', KeyError('gone'))\n")

    with pytest.raises(TypeError):
        ol.update_pos_device_info("devs", "data", ("a", "b"))
