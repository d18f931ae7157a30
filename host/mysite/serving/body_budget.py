"""What a worker holds of the request bodies it reads, and how fast a body must come.

- BodyBudget: the bytes of bodies one worker holds at once. A body whose length is
  announced reserves it before its first byte is read; when that does not fit, the request
  waits for room without reading, in the order requests asked, for a bounded time. A body
  of unannounced length reserves each piece as it comes, and does not wait.
- BodyPace: how fast a body being read must come. After a grace time, the bytes of the
  last minute (a sliding window) must come to a minimum rate: a steady slow link passes
  a short stall, and what a fast start brought leaves the window, so a body sent fast and
  then trickled cannot hold its memory for hours.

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


# The shortest window a rate is measured over: over less, the network's own pauses would
# count as a slow client.
SHORTEST_WINDOW = 1.0
# Bytes that come within a window's 1/SLOTS of each other are counted together, so that
# a body keeps at most about SLOTS + 1 counts however fast it comes. A count leaves the
# window once its last bytes have: the window is up to a slot longer, never shorter.
SLOTS = 60
# A body falls short once what it owes passes what it brought by more than this many
# seconds of the rate (not at the very moment they are equal, which a timer cannot hit).
SHORT_BY = 0.001


class BodyPace:
    """The minimum rate of one body, over a sliding window. From ``grace`` seconds after
    ``started`` on, the bytes that came in the last ``window`` seconds (SHORTEST_WINDOW at
    least) must be at least ``min_rate`` for each second of that window past the grace: a
    body owes nothing for its grace time, and once it is ``grace`` + ``window`` seconds old,
    ``min_rate`` * ``window`` bytes in every window. A short pause of a body faster than
    the rate is made up by the rest of the window; what a fast start brought leaves the
    window after ``window`` seconds, so a body sent fast and then trickled falls short then.
    Times are the event loop's."""

    def __init__(self, started, grace, min_rate, window):
        self.grace_ends = started + grace
        self.min_rate = min_rate
        self.window = max(window, SHORTEST_WINDOW)
        self.slot = self.window / SLOTS
        self.counts = collections.deque()   # [first, last, bytes] of what came, oldest first

    def add(self, now, size):
        """``size`` bytes came at ``now``."""
        counts = self.counts
        if counts and now - counts[-1][0] < self.slot:
            counts[-1][1] = now
            counts[-1][2] += size
        else:
            counts.append([now, now, size])

    def brought(self, now):
        """The bytes of the window that ends at ``now``."""
        self._forget(now)
        return sum(count[2] for count in self.counts)

    def owed(self, now):
        """The bytes the window that ends at ``now`` must bring."""
        return self.min_rate * min(self.window, max(0.0, now - self.grace_ends))

    def short_at(self, now):
        """The first moment from ``now`` on at which the body falls short, should nothing
        more come: ``now`` itself when it does already. Bytes that come later only move it
        later, so a reader that waits for it and asks again loses nothing."""
        self._forget(now)
        brought = sum(count[2] for count in self.counts)
        start = now
        # Each count leaving the window lowers what it brought: from ``start`` until the
        # next one leaves, the body falls short once it owes more than ``brought``.
        for first, last, size in self.counts:
            ends = last + self.window
            falls = self._falls(brought)
            if falls < ends:
                return max(start, falls)
            brought -= size
            start = ends
        return max(start, self._falls(brought))

    def _falls(self, brought):
        """When what the window owes passes ``brought`` (infinity when it never does)."""
        seconds = brought / self.min_rate + SHORT_BY
        return self.grace_ends + seconds if seconds < self.window else float("inf")

    def _forget(self, now):
        counts = self.counts
        while counts and counts[0][1] + self.window <= now:
            counts.popleft()
