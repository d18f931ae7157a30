"""The bytes of request bodies one worker holds (mysite.serving.body_budget): who takes room, who
waits, and that a request which stops waiting holds nothing; and when a body comes too
slowly, with the windows its rate is counted in."""
import asyncio

import pytest

from mysite.serving.body_budget import BodyBudget, BodyPace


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


def link(rate, end, pause_at=None, pause=0, start=0.05):
    """A link bringing ``rate`` bytes a second in tenths of a second until ``end``, silent
    for ``pause`` seconds from ``pause_at``."""
    return [(at, size) for at, size in every(0.1, rate // 10, start, end)
            if pause_at is None or not pause_at <= at < pause_at + pause]


def refused(arrivals, grace=20, min_rate=500, window=60):
    """(when, bytes of the window then) for a body whose pieces come as ``arrivals``,
    (second from its start, bytes) pairs, counted as the server counts it: it asks when
    the body may fall short, and asks again once that moment comes. None when it is never
    refused up to its last piece."""
    pace = BodyPace(0, grace, min_rate, window)
    due = pace.short_at(0)
    for at, size in arrivals:
        while due < at:
            now, due = due, pace.short_at(due)
            if due <= now:
                return round(now, 3), pace.brought(now)
        pace.add(at, size)
    return None


FAST = 32 * 2**20 - 1024   # all but a KiB of the largest body, sent in the first second
MIB_LINES = (2**20 // 36) * 36   # a MiB of 36-byte lines


@pytest.mark.parametrize("arrivals, expected", [
    # Steady links a little above the rate, with a pause right after the grace time, and
    # 200 s in all (past grace + window): stored.
    (link(600, 200, pause_at=20.5, pause=5), None),
    (link(1000, 200, pause_at=20.5, pause=12), None),
    (link(2000, 200, pause_at=20.5, pause=16), None),
    (link(4000, 200, pause_at=20.5, pause=19), None),
    # The same pauses later on, once the window is full.
    (link(600, 300, pause_at=150, pause=5), None),
    (link(1000, 300, pause_at=150, pause=12), None),
    # A MiB at 600 bytes/s (some 29 minutes), and exactly the rate.
    (link(600, MIB_LINES / 600), None),
    (every(1, 500, 0.5, 600), None),
    # Bursts, each window holding one that brings the window's due.
    (every(50, 30000, 10, 600), None),
    # A body sent fast, then a byte every 5 s: refused once the fast start has left the
    # window, 60 s after it came.
    ([(0.5, FAST)] + every(5, 1, 5, 3600), (60.5, 12)),
    # Fast for 30 s, then a byte every 10 s: 60 s after the last fast piece.
    (every(1, 65536, 0.5, 30) + every(10, 1, 35, 3600), (89.5, 6)),
    # Slow from the start (250 bytes/s): what came in the grace counts, and falls short of
    # what the window owes 20 s after the grace.
    (every(1, 250, 0.5, 3600), (40.001, 10000)),
    # A window with nothing in it ends the body, whatever came before.
    (every(20, 50000, 10, 70) + every(20, 50000, 150, 600), (110, 0)),
    # Nothing in the grace time: refused as it ends.
    (every(10, 50000, 30, 600), (20.001, 0)),
    # A pause too long for its rate: 600 bytes/s with 12 s of nothing in a full window,
    # refused once the window holds less than 500 of its tenths of a second (counted up
    # to a slot of a second late).
    (link(600, 300, pause_at=150, pause=12), (160.15, 29880)),
])
def test_the_bytes_of_the_last_window_must_come_to_the_minimum_rate_after_the_grace_time(arrivals, expected):
    assert refused(arrivals) == expected


@pytest.mark.parametrize("arrivals, expected", [
    # The same rule scaled down (2 s of grace, 1000 bytes/s over 6 s), as the served tests
    # set it.
    (link(1200, 30, pause_at=2.5, pause=0.5), None),
    (link(2000, 30, pause_at=10, pause=1.2), None),
    (link(1200, 30, pause_at=10, pause=1.5), (11.05, 5880)),
    ([(0.1, 100000)] + every(1, 1, 1, 60), (6.1, 6)),
])
def test_the_rule_scales_with_its_settings(arrivals, expected):
    assert refused(arrivals, grace=2, min_rate=1000, window=6) == expected
