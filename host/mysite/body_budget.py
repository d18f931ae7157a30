"""What a worker holds of the request bodies it reads, and how fast a body must come.

- BodyBudget: the bytes of bodies one worker holds at once. A body whose length is
  announced reserves it before its first byte is read; when that does not fit, the request
  waits for room without reading, in the order requests asked, for a bounded time. A body
  of unannounced length reserves each piece as it comes, and does not wait.
- BodyPace: how fast a body being read must come. After a grace time, each window of
  time must bring a minimum rate's bytes; what a fast start brought counts in its own
  window only, so a body sent fast and then trickled cannot hold its memory for hours.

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


# The shortest window a rate is measured over, whatever the grace time: over less, the
# network's own pauses would count as a slow client.
SHORTEST_WINDOW = 1.0


class BodyPace:
    """The minimum rate of one body. Once ``grace`` seconds from ``started`` have passed,
    each window of ``window`` seconds that follows (the grace time, at least SHORTEST_WINDOW)
    must bring at least ``min_rate`` bytes a second. Bytes count in the window they came in
    only, so a fast start saves nothing up: a body that slows down is caught by the end of
    the window after the one it slowed down in, and one sent within its grace time and then
    trickled at grace + one window."""

    def __init__(self, started, grace, min_rate):
        self.window = max(grace, SHORTEST_WINDOW)
        self.need = min_rate * self.window
        self.ends = started + grace   # when the window being counted ends; the grace is the first
        self.due = 0                  # bytes that window must bring: none in the grace
        self.base = 0                 # bytes received when it began

    def shortfall(self, now, received):
        """Counts the windows ended by ``now``, ``received`` bytes having come. Returns None
        while the body keeps the pace, else the bytes that the window which fell short brought."""
        while now >= self.ends:
            if received - self.base < self.due:
                return received - self.base
            self.base, self.due = received, self.need
            self.ends += self.window
        return None
