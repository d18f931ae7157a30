"""The face-crop module's interface: its functions, its wrapper class and the wrapper's one
instance, each with its exact parameters, and the module attributes the import leaves."""
import ctypes
import inspect
import os
import pathlib

import pytest

import mysite

MODULE = "mysite.portraitcut"
NATIVE = pathlib.Path(mysite.__file__).resolve().parent / "native"  # holds quorin_dlls

# The module's callables (dotted: an attribute of a module attribute) and their parameters.
SIGNATURES = {
    "crop": "(original, sectional)",
    "tobytes": "(s)",
    "NQCorpFace": "()",
    "NQCorpFace.crop": "(self, original, sectional)",
    "nqcrop.crop": "(original, sectional)",
}


def test_module_offers_exactly_its_functions_and_class(pc):
    own = {name for name, value in vars(pc).items()
           if callable(value) and getattr(value, "__module__", None) == MODULE}
    assert own == {name for name in SIGNATURES if "." not in name}


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_signatures(pc, name):
    target = pc
    for part in name.split("."):
        target = getattr(target, part)
    assert str(inspect.signature(target)) == SIGNATURES[name]


def test_module_attributes_and_wrapper_class(pc):
    assert pc.DLL_ROOT == os.path.join(str(NATIVE), "quorin_dlls")
    assert pc.NQCorpFace.__bases__ == (object,)
    assert pc.NQCorpFace.__module__ == MODULE
    own = set(vars(pc.NQCorpFace)) - {"__module__", "__dict__", "__weakref__", "__doc__"}
    assert own == {"__init__", "crop"}
    assert isinstance(pc.nqcrop, pc.NQCorpFace)
    assert list(vars(pc.nqcrop)) == ["portraitcut"]
    assert isinstance(pc.nqcrop.portraitcut, ctypes.CDLL)
    assert pc.nqcrop.portraitcut._name == os.path.join(pc.DLL_ROOT, "libportraitcut.so")
