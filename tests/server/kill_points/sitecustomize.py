"""Stops a Python process of the operator's scripts at a chosen point, as a kill from outside
would at that moment, or leaves a check out:

- QUILLO_TEST_KILL_AT=MODULE:FUNCTION[:N[:SIGNAL[:finalizer]]] sends the process SIGNAL
  (KILL by default) when FUNCTION of MODULE is called the Nth time (1 by default); FUNCTION
  may name several, as F1|F2, whose calls count together, and a method as CLASS.METHOD; with
  "finalizer" the signal is sent from an object's finalizer, which Python runs and reports
  without stopping the caller, as where a Ctrl-C lands while Python collects an object; with
  "group" it is sent to the whole process group, as a terminal sends Ctrl-C to the script and
  every process it runs;
- QUILLO_TEST_PASS=MODULE:FUNCTION makes FUNCTION of MODULE do nothing (a check that a test
  goes past, to show what stands behind it).

Only on this folder's place in PYTHONPATH, which the tests give the scripts they stop."""
import importlib
import os
import signal


def _replace(spec, make):
    module_name, names, *rest = spec.split(":")
    module = importlib.import_module(module_name)
    calls = [0]
    for name in names.split("|"):
        owner, _, name = name.rpartition(".")
        held = module
        for part in filter(None, owner.split(".")):
            held = getattr(held, part)
        setattr(held, name, make(getattr(held, name), rest, calls))


class _Signalling:
    """An object whose finalizer sends its signal to the process."""

    def __init__(self, signum):
        self.signum = signum

    def __del__(self):
        os.kill(os.getpid(), self.signum)


def _stop_at(original, rest, calls):
    nth = int(rest[0]) if rest else 1
    signum = getattr(signal, "SIG" + rest[1]) if len(rest) > 1 else signal.SIGKILL
    how = rest[2] if len(rest) > 2 else ""

    def stopped(*args, **kwargs):
        calls[0] += 1
        if calls[0] == nth:
            if how == "finalizer":
                _Signalling(signum)   # collected at once
            elif how == "group":
                os.killpg(os.getpgrp(), signum)
            else:
                os.kill(os.getpid(), signum)
        return original(*args, **kwargs)

    return stopped


def _passed(original, rest, calls):
    return lambda *args, **kwargs: None


for variable, make in (("QUILLO_TEST_KILL_AT", _stop_at), ("QUILLO_TEST_PASS", _passed)):
    for spec in filter(None, os.environ.get(variable, "").split(",")):
        _replace(spec, make)
