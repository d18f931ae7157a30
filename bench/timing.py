"""Timing shared by bench/run.py and the benchmark modules run alone: the best wall time of
a callable, and a workload timed beside its reference.

Not a workload module itself (bench/run.py loads only bench_*.py); it imports nothing of
the project."""
import time


def best_of(fn, repeat=5, number=1):
    """Best wall time of `repeat` rounds of `number` calls, in seconds per call."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def time_pair(run, ref, number=1):
    """Best times of a workload and of its reference, each over `number` calls per round.

    The two are timed in alternating rounds, so a burst of load on the shared machine
    falls on both."""
    best_run = best_ref = float("inf")
    for _ in range(5):
        best_run = min(best_run, best_of(run, repeat=1, number=number))
        best_ref = min(best_ref, best_of(ref, repeat=1, number=number))
    return best_run, best_ref
