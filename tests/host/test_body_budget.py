"""The bytes of request bodies one worker holds (mysite.body_budget): who takes room, who
waits, and that a request which stops waiting holds nothing; and when a body comes too
slowly, with the windows its rate is counted in."""
import asyncio

import pytest

from mysite.body_budget import BodyBudget, BodyPace


async def settle():
    for _ in range(5):
        await asyncio.sleep(0)


def test_requests_wait_in_the_order_they_came_and_go_on_as_room_is_given_back():
    async def scenario():
        budget = BodyBudget(100)
        assert await budget.reserve(70, 1)
        admitted = []

        async def ask(name, size, seconds=5):
            if await budget.reserve(size, seconds):
                admitted.append(name)

        big = asyncio.ensure_future(ask("big", 60))
        await settle()
        # 20 bytes would fit now, but the request before it waits: the small one does not
        # pass it, so a large body is not kept waiting for ever by smaller ones.
        small = asyncio.ensure_future(ask("small", 20))
        await settle()
        assert admitted == [] and budget.held == 70
        budget.release(70)
        await asyncio.gather(big, small)
        return admitted, budget.held

    assert asyncio.run(scenario()) == (["big", "small"], 80)


def test_a_request_that_stops_waiting_holds_nothing_and_lets_those_behind_it_go():
    async def scenario():
        budget = BodyBudget(100)
        assert await budget.reserve(50, 1)
        timed_out = asyncio.ensure_future(budget.reserve(80, 0.05))   # first in line, never fits in time
        await settle()
        behind = asyncio.ensure_future(budget.reserve(40, 5))
        cancelled = asyncio.ensure_future(budget.reserve(90, 5))
        await settle()
        outcome = [await timed_out, await behind]
        cancelled.cancel()
        await asyncio.gather(cancelled, return_exceptions=True)
        return outcome, budget.held, list(budget.waiting)

    assert asyncio.run(scenario()) == ([False, True], 90, [])


def test_a_piece_is_taken_only_when_it_fits_now():
    budget = BodyBudget(100)
    assert [budget.take(60), budget.take(50), budget.take(40)] == [True, False, True]
    assert budget.held == 100


def every(seconds, size, start, end):
    """Pieces of ``size`` bytes, one each ``seconds`` from ``start`` until before ``end``."""
    count = round((end - start) / seconds)
    return [(start + i * seconds, size) for i in range(count)]


def refused(arrivals, grace=20, min_rate=500):
    """(when, bytes of the window that fell short) for a body whose pieces come as
    ``arrivals``, (second from its start, bytes) pairs, counted as the server counts it: at
    the end of each window. None when it is never refused up to its last piece."""
    pace = BodyPace(0, grace, min_rate)
    received = 0
    for at, size in arrivals:
        while pace.ends < at:
            ends = pace.ends
            brought = pace.shortfall(ends, received)
            if brought is not None:
                return ends, brought
        received += size
    return None


FAST = 32 * 2**20 - 1024   # all but a KiB of the largest body, sent in the first second


@pytest.mark.parametrize("arrivals, grace, min_rate, expected", [
    # The defaults (20 s of grace, 500 bytes/s, windows of 20 s), a body sent fast then a
    # byte every 10 s: refused at the end of the first window, not once its average drops
    # below the rate (some 18.6 hours).
    ([(0.5, FAST)] + every(10, 1, 5, 3600), 20, 500, (40, 2)),
    # Fast for 30 s, then the trickle: the first window is full, the second falls short.
    (every(1, 65536, 0.5, 30) + every(10, 1, 35, 3600), 20, 500, (60, 2)),
    # Slow from the start: what came in the grace does not count towards the first window.
    (every(1, 250, 0.5, 3600), 20, 500, (40, 5000)),
    # At the rate, or in one burst per window of what the window must bring: never.
    (every(1, 500, 0.5, 600), 20, 500, None),
    (every(20, 10000, 30, 600), 20, 500, None),
    # A window with nothing in it ends the body, whatever came before.
    (every(20, 50000, 30, 90) + every(20, 50000, 130, 600), 20, 500, (100, 0)),
    # No grace: windows of a second, the shortest.
    (every(0.5, 200, 0.25, 60), 0, 500, (1, 400)),
    (every(0.5, 300, 0.25, 60), 0, 500, None),
])
def test_each_window_after_the_grace_time_must_bring_the_minimum_rate(arrivals, grace, min_rate, expected):
    assert refused(arrivals, grace, min_rate) == expected
