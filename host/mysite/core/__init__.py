"""Host helpers offered to the device modules by star import.

Only the names in ``__all__`` are exported; the implementations live in the
private submodules. Models are imported inside the helpers, never here.
"""
from django.http import HttpResponse

from mysite.sealkit import bufferDecrypt
from mysite.utils import getNormalCard

from ._files import (
    appendFile,
    getUploadFileName,
    saveAccPhoto,
    saveAdPhoto,
    saveAttPhoto,
    savePhoto,
)
from ._response import head_response
from ._settings import get_param_value
from ._sql import customSql, customSqlEx, getSQL_insert_new, getSQL_update_new, isDBDuplicate
from ._text import dumps1, loads, nq_get_VerifyStyles, setValueDic, trimTemp
from .nqtools import OldDecodeTime, OldEncodeTime

get_cardno = getNormalCard

__all__ = [
    "HttpResponse",
    "head_response",
    "setValueDic",
    "nq_get_VerifyStyles",
    "customSql",
    "customSqlEx",
    "getSQL_insert_new",
    "getSQL_update_new",
    "isDBDuplicate",
    "appendFile",
    "OldEncodeTime",
    "OldDecodeTime",
    "getUploadFileName",
    "saveAttPhoto",
    "savePhoto",
    "saveAdPhoto",
    "saveAccPhoto",
    "get_param_value",
    "trimTemp",
    "dumps1",
    "loads",
    "getNormalCard",
    "get_cardno",
    "bufferDecrypt",
]
