"""Ways uvicorn's HTTP protocol classes could change under the lingering close of refused
requests (mysite.httpserver.lingering_close_lacks), each a patch of a class: for tests, in
the test process or, through a sitecustomize module, in a served worker."""
import asyncio


class _NeverClosing:
    def __init__(self, transport):
        self._transport = transport

    def is_closing(self):
        return False

    def __getattr__(self, name):
        return getattr(self._transport, name)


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

    return "on_response_complete", on_response_complete


def checks_the_transport_type(cls):
    original = cls.connection_made

    def connection_made(self, transport):
        if not isinstance(transport, asyncio.Transport):
            raise TypeError("not an asyncio.Transport")
        original(self, transport)

    return "connection_made", connection_made


def aborts_after_its_400(cls):
    def send_400_response(self, msg):
        self.transport.write(b"HTTP/1.1 400 Bad Request\r\nconnection: close\r\n\r\n")
        self.transport.abort()

    return "send_400_response", send_400_response


def answers_its_400_later(cls):
    original = cls.send_400_response

    def send_400_response(self, msg):
        self.loop.call_soon(original, self, msg)

    return "send_400_response", send_400_response


def apply(cls, fault):
    """Patches ``cls`` with the fault named ``fault`` (for a sitecustomize module)."""
    name, method = globals()[fault](cls)
    setattr(cls, name, method)
