"""Module functions read the globals of the module object they were defined for, also
while another thread runs the functions of a re-imported module object."""
import importlib
import sys
import threading
import time
import types

import pytest

MODULE = "mysite.quillo.tallydesk"


class SlowRequest:
    """A request whose META takes a moment to read: the call releases the GIL between the
    function's entry and its next look-up in its module's globals."""

    @property
    def META(self):
        time.sleep(0.002)
        return {"REMOTE_ADDR": "10.0.0.1", "HTTP_X_FORWARDED_FOR": "1.1.1.1"}


@pytest.fixture
def two_module_objects(monkeypatch):
    first = importlib.import_module(MODULE)
    monkeypatch.delitem(sys.modules, MODULE)
    second = importlib.import_module(MODULE)
    monkeypatch.setitem(sys.modules, MODULE, first)
    assert first is not second
    # Each module object trusts a different proxy list.
    monkeypatch.setattr(first, "settings", types.SimpleNamespace(TRUSTED_PROXIES=("10.0.0.1",)))
    monkeypatch.setattr(second, "settings", types.SimpleNamespace(TRUSTED_PROXIES=()))
    return first, second


def test_threads_read_their_own_module_globals_across_gil_releases(two_module_objects):
    first, second = two_module_objects
    expected = {first: "1.1.1.1", second: "10.0.0.1"}
    seen = {first: set(), second: set()}

    def run(module):
        for _ in range(40):
            seen[module].add(module.get_real_ip(SlowRequest()))

    threads = [threading.Thread(target=run, args=(m,)) for m in (first, second, first, second)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen[first] == {expected[first]}
    assert seen[second] == {expected[second]}



def _error(call):
    try:
        call()
    except TypeError as e:
        return str(e)
    return None


def test_calls_are_bound_to_the_parameter_text_as_python_binds_them():
    from mysite.core import orderloom
    from mysite.quillo import tallydesk

    assert _error(lambda: tallydesk.getEmployee()) == "getEmployee() missing 1 required positional argument: 'pin'"
    assert _error(lambda: tallydesk.normalState(1, 2)) == "normalState() takes 1 positional argument but 2 were given"
    assert _error(lambda: tallydesk.normalState(1, state=2)) == "normalState() got multiple values for argument 'state'"
    assert _error(lambda: tallydesk.normalState(stat=1)) == "normalState() got an unexpected keyword argument 'stat'"
    assert _error(lambda: orderloom.makeTZAdj(tz=8)) == (
        "makeTZAdj() got some positional-only arguments passed as keyword arguments: 'tz'"
    )
    # Keywords by name, defaults from the text.
    assert tallydesk.normalState(state=3) == 3
    assert tallydesk.getValueFrom(key="b", data="a=1,b=2") == tallydesk.getValueFrom("a=1,b=2", "b")

