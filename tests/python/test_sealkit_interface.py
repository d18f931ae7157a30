"""The cipher module's interface: every function it offers with its exact parameters, the
argument-count errors, and an import that needs no Django and leaves nothing behind."""
import inspect
import os
import pathlib
import subprocess
import sys

import pytest

import mysite as mysite_package
from mysite import sealkit

# Every function of the module and its parameters.
SIGNATURES = {
    "nq_encrypt": "(data, key)",
    "nqEncrypt": "(buffer, key)",
    "nqDecrypt": "(buffer, key)",
    "nqURLDecrypt": "(buffer, key)",
    "bufferDecrypt": "(EncryData, SN)",
    "Get_Md5_Of_String": "(src)",
    "Get_Md5_Of_File": "(filename)",
    "encryption": "(s, key=90)",
    "decryption": "(s, key=90)",
    "decryption_usb": "(s)",
    "get_login": "(realm, username, may_save)",
}


def test_module_offers_exactly_its_eleven_functions():
    public = {name for name, value in vars(sealkit).items() if callable(value) and not name.startswith("_")}
    assert public == set(SIGNATURES)


@pytest.mark.parametrize("name, signature", SIGNATURES.items())
def test_signatures(name, signature):
    function = getattr(sealkit, name)
    assert str(inspect.signature(function)) == signature
    params = list(inspect.signature(function).parameters)
    with pytest.raises(TypeError):
        function(*range(len(params) + 1))  # one argument too many
    with pytest.raises(TypeError):
        function(**{param: 0 for param in params}, unexpected=1)


@pytest.mark.parametrize("call", [
    lambda: sealkit.nq_encrypt(b"x"),
    lambda: sealkit.bufferDecrypt(b""),
    lambda: sealkit.get_login("realm", "user"),
    lambda: sealkit.encryption(),
    lambda: sealkit.decryption_usb(),
])
def test_too_few_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_import_needs_no_django_writes_nothing_and_prints_nothing(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "DJANGO_SETTINGS_MODULE"}
    # Import the same package the tests run against (sources or the installed copy).
    env["PYTHONPATH"] = str(pathlib.Path(mysite_package.__file__).resolve().parents[1])
    probe = (
        "import sys\n"
        "import mysite.sealkit as s\n"
        "assert 'django' not in sys.modules, 'django was imported'\n"
        "assert s.Get_Md5_Of_String(b'') == 'd41d8cd98f00b204e9800998ecf8427e'\n"
    )
    workdir = tmp_path / "cwd"
    workdir.mkdir()
    done = subprocess.run([sys.executable, "-c", probe], cwd=workdir, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "" and done.stderr == ""
    assert list(workdir.iterdir()) == []
