"""Turns given in order, the first lane before the second, one place per key, and waits
that end: on the event loop and on a thread alike."""
import asyncio
import threading

from mysite.serving.turn_queue import TurnQueue


def test_a_key_holds_one_place_and_turns_go_in_order_first_lane_first():
    queue = TurnQueue(1)
    running = queue.ask("a")
    assert running.granted
    assert queue.ask("a") is None                       # a's place is taken while it runs
    waiting = [queue.ask(key, first) for key, first in [("b", False), ("c", False), ("d", True), ("e", True)]]
    assert queue.ask("b") is None and queue.ask("d", True) is None  # and while they wait
    assert not any(place.granted for place in waiting)
    order = []
    current = running
    for _ in waiting:
        queue.give_back(current)
        (current,) = [place for place in waiting if place.granted and place.key not in order]
        order.append(current.key)
    assert order == ["d", "e", "b", "c"]
    queue.give_back(current)
    again = queue.ask("a")                               # a's place was freed with its turn
    assert again.granted


def test_a_turn_is_free_again_once_given_back_and_nobody_waits():
    queue = TurnQueue(2)
    first, second = queue.ask("a"), queue.ask("b")
    third = queue.ask("c")
    assert first.granted and second.granted and not third.granted
    queue.give_back(first)
    assert third.granted
    queue.give_back(second)
    queue.give_back(third)
    assert all(queue.ask(key).granted for key in "xy")


def test_a_wait_on_the_event_loop_ends_with_the_turn_or_gives_the_place_up():
    async def scenario():
        queue = TurnQueue(1)
        running = queue.ask("a")
        soon, late = queue.ask("b"), queue.ask("c")
        asyncio.get_running_loop().call_later(0.05, queue.give_back, running)
        got = await asyncio.gather(queue.wait(soon, 30), queue.wait(late, 0.2))
        # c gave its place up: its key may ask again, and b's turn is the only one out
        assert got == [True, False]
        assert queue.ask("c") is not None and not queue.ask("d").granted
        queue.give_back(soon)
        return queue

    asyncio.run(scenario())


def test_a_wait_cancelled_gives_its_place_or_turn_back():
    async def scenario():
        queue = TurnQueue(1)
        running = queue.ask("a")
        waiting = queue.ask("b")
        task = asyncio.ensure_future(queue.wait(waiting, 30))
        await asyncio.sleep(0.01)
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
        queue.give_back(running)
        assert queue.ask("b").granted    # nothing held on b's behalf

    asyncio.run(scenario())


def test_a_wait_on_a_thread_gets_a_turn_given_back_on_another():
    queue = TurnQueue(1)
    running = queue.ask("a")
    waiting, late = queue.ask("b"), queue.ask("c")
    threading.Timer(0.05, queue.give_back, [running]).start()
    assert queue.wait_blocking(waiting, 30)
    assert not queue.wait_blocking(late, 0.1)
    queue.give_back(waiting)
    assert queue.ask("c").granted
