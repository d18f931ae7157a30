"""What a worker holds of the request bodies it reads, and how fast a body must come.

- BodyBudget: the bytes of bodies one worker holds at once. A body whose length is
  announced reserves it before its first byte is read; when that does not fit, the request
  waits for room without reading, in the order requests asked, for a bounded time. A body
  of unannounced length reserves each piece as it comes, and does not wait.
- body_due: when a body being read must be complete, at a minimum average rate after a
  grace time, so that a body trickling in cannot hold its memory for hours.

Used from the worker's event loop only; imports nothing of Django.
"""
import asyncio
import collections


class BodyBudget:
    """At most ``limit`` bytes of request bodies held at once by the requests of one worker."""

    def __init__(self, limit):
        self.limit = limit
        self.held = 0
        self.waiting = collections.deque()   # [size, future] of each waiting request, first come first

    def take(self, size):
        """Takes ``size`` bytes when they fit in what is free now. Returns whether it did."""
        if size > self.limit - self.held:
            return False
        self.held += size
        return True

    async def reserve(self, size, seconds):
        """Takes ``size`` bytes, waiting up to ``seconds`` behind the requests that asked
        first when they do not fit now. Returns whether it took them; on False nothing is held."""
        if not self.waiting and self.take(size):
            return True
        turn = asyncio.get_running_loop().create_future()
        entry = [size, turn]
        self.waiting.append(entry)
        try:
            await asyncio.wait([turn], timeout=seconds)
        except asyncio.CancelledError:
            if turn.done():
                self.release(size)
            else:
                self._leave(entry)
            raise
        if turn.done():
            return True
        self._leave(entry)
        return False

    def release(self, size):
        """Gives back ``size`` bytes taken before; the requests waiting that now fit go on."""
        self.held -= size
        self._admit()

    def _leave(self, entry):
        entry[1].cancel()
        self.waiting.remove(entry)
        # The first in line may have been the one that did not fit.
        self._admit()

    def _admit(self):
        while self.waiting and self.waiting[0][0] <= self.limit - self.held:
            size, turn = self.waiting.popleft()
            self.held += size
            turn.set_result(None)


def body_due(started, received, grace, min_rate):
    """When a body whose reading started at ``started`` must be complete, ``received``
    bytes of it having come: ``grace`` seconds, and one second more for each ``min_rate``
    bytes received."""
    return started + grace + received / min_rate
