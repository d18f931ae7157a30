"""Ways uvicorn's HTTP protocol classes could change under the lingering close of refused
requests (mysite.serving.protocol_probe.lingering_close_lacks): each fault takes a protocol class and
returns a changed one, for tests in the test process or, through a sitecustomize module
(apply), in a served worker."""
import asyncio
import inspect
import sys


class _NeverClosing:
    def __init__(self, transport):
        self._transport = transport

    def is_closing(self):
        return False

    def __getattr__(self, name):
        return getattr(self._transport, name)


def _changed(cls, name, method):
    return type(cls.__name__, (cls,), {name: method, "__module__": cls.__module__})


def _module_copy(cls, old=None, new=None):
    """The globals of a copy of the module of ``cls``, its text ``old`` written ``new``
    wherever it stands (as a change between uvicorn versions would)."""
    module = sys.modules[cls.__module__]
    source = inspect.getsource(module)
    if old is not None:
        assert old in source, "%s no longer holds %r" % (module.__name__, old)
        source = source.replace(old, new)
    namespace = {"__name__": module.__name__}
    exec(compile(source, module.__file__, "exec"), namespace)
    return namespace


def goes_on_when_closing(cls):
    """on_response_complete no longer returns early on a closing transport."""
    original = cls.on_response_complete

    def on_response_complete(self):
        transport = self.transport
        self.transport = _NeverClosing(transport)
        try:
            original(self)
        finally:
            self.transport = transport

    return _changed(cls, "on_response_complete", on_response_complete)


def checks_the_transport_type(cls):
    original = cls.connection_made

    def connection_made(self, transport):
        if not isinstance(transport, asyncio.Transport):
            raise TypeError("not an asyncio.Transport")
        original(self, transport)

    return _changed(cls, "connection_made", connection_made)


def aborts_after_its_400(cls):
    def send_400_response(self, msg):
        self.transport.write(b"HTTP/1.1 400 Bad Request\r\nconnection: close\r\n\r\n")
        self.transport.abort()

    return _changed(cls, "send_400_response", send_400_response)


def answers_its_400_later(cls):
    original = cls.send_400_response

    def send_400_response(self, msg):
        self.loop.call_soon(original, self, msg)

    return _changed(cls, "send_400_response", send_400_response)


def renames_its_cycle(cls):
    """The request in progress is kept under another name than ``cycle``."""
    return _module_copy(cls, "self.cycle", "self.request_cycle")[cls.__name__]


def ends_the_body_on_disconnect(cls):
    """A client gone while its body was coming is told to the application as the body's
    end, not as a disconnect."""
    namespace = _module_copy(cls)
    base = namespace["RequestResponseCycle"]

    class RequestResponseCycle(base):
        async def receive(self):
            message = await super().receive()
            if message["type"] == "http.disconnect":
                return {"type": "http.request", "body": b"", "more_body": False}
            return message

    namespace["RequestResponseCycle"] = RequestResponseCycle
    return namespace[cls.__name__]


def apply(cls, fault):
    """Puts the class that the fault named ``fault`` makes of ``cls`` in the place of
    ``cls`` in its module, where uvicorn finds its protocol classes by name (for a
    sitecustomize module)."""
    setattr(sys.modules[cls.__module__], cls.__name__, globals()[fault](cls))
