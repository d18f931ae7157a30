"""Turns at something of which a worker process runs only a few at once (the admin login's
password checks: mysite.login_checks), given in the order they were asked for, in two
lanes: every place of the first lane before any of the second.

Each asker is known by a key (a client address, a browser), and a key holds one place at a
time, waiting or running: an asker whose key holds one is refused at once, so that one
client with many connections holds no more than one place, and the turns go round the keys
that wait, one each. A place waits a bounded time for its turn.

A place waits on the event loop (``wait``), holding no thread, or on the thread that asks
(``wait_blocking``); turns are given back from either, so the queue is guarded by a lock,
held only while places are moved. This module imports nothing of Django.
"""
import asyncio
import collections
import threading


class Place:
    """One asker's place: waiting until ``granted``, then running until given back."""

    __slots__ = ("key", "first", "granted", "wake")

    def __init__(self, key, first):
        self.key = key
        self.first = first
        self.granted = False
        self.wake = None  # called, outside the lock, when the turn comes


class TurnQueue:
    def __init__(self, at_once):
        self.lock = threading.Lock()
        self.free = at_once
        self.holders = set()   # keys that hold a place
        self.lanes = (collections.deque(), collections.deque())

    def ask(self, key, first=False):
        """A place for ``key`` (in the first lane when ``first``), granted at once when a turn
        is free and nobody waits; None when ``key`` holds a place already."""
        with self.lock:
            if key in self.holders:
                return None
            self.holders.add(key)
            place = Place(key, first)
            if self.free and not (self.lanes[0] or self.lanes[1]):
                self.free -= 1
                place.granted = True
            else:
                self.lanes[0 if first else 1].append(place)
            return place

    def give_back(self, place):
        """Ends ``place``: its turn, when it had one, goes to the next that waits."""
        woken = None
        with self.lock:
            self.holders.discard(place.key)
            if not place.granted:
                lane = self.lanes[0 if place.first else 1]
                if place in lane:
                    lane.remove(place)
                return
            for lane in self.lanes:
                if lane:
                    woken = lane.popleft()
                    woken.granted = True
                    break
            else:
                self.free += 1
        if woken is not None and woken.wake is not None:
            woken.wake()

    def _withdraw(self, place):
        """After a wait ran out: whether the turn came all the same; if not, the place is given up."""
        with self.lock:
            if place.granted:
                return True
        self.give_back(place)
        return False

    async def wait(self, place, seconds):
        """On the event loop: whether ``place`` got its turn within ``seconds``. A place whose
        wait ran out is given up; one that got its turn is the caller's to give back."""
        loop = asyncio.get_running_loop()
        came = loop.create_future()

        def wake():
            loop.call_soon_threadsafe(lambda: came.done() or came.set_result(None))

        with self.lock:
            if place.granted:
                return True
            place.wake = wake
        try:
            await asyncio.wait_for(asyncio.shield(came), seconds)
        except TimeoutError:
            return self._withdraw(place)
        except asyncio.CancelledError:
            if self._withdraw(place):
                self.give_back(place)
            raise
        return True

    def wait_blocking(self, place, seconds):
        """wait, on the thread that asks."""
        came = threading.Event()
        with self.lock:
            if place.granted:
                return True
            place.wake = came.set
        if came.wait(seconds):
            return True
        return self._withdraw(place)
