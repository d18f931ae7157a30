"""The bytes of request bodies one worker holds (mysite.body_budget): who takes room, who
waits, and that a request which stops waiting holds nothing."""
import asyncio

from mysite.body_budget import BodyBudget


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
