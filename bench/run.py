"""Runs the benchmark workloads and prints each one's time next to its reference.

Every workload module in this folder (bench_*.py) defines `workloads()`, returning a list
of (name, run, reference_name, reference) where `run` and `reference` are callables that
do the same work once; each is timed over the same number of repetitions in this run and
reported with the ratio run/reference. Usage:

    .venv/bin/python bench/run.py [name-substring ...]
"""

import importlib
import os
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent


def _setup_django():
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "mysite.settings")
    os.environ.setdefault("QUILLO_VAR_DIR", str(HERE.parent / "build" / "bench-var"))
    # A throw-away key: the settings refuse to start without one outside debug and tests.
    os.environ.setdefault("DJANGO_SECRET_KEY", "bench-only")
    import django

    django.setup()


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
    """Best times of a workload and of its reference, each over `number` calls per round."""
    return best_of(run, number=number), best_of(ref, number=number)


def main(argv):
    sys.path.insert(0, str(HERE))
    filters = argv[1:]
    needs_django = True
    if needs_django:
        _setup_django()
    print(f"{'workload':48} {'time':>12} {'reference':40} {'ref time':>12} {'ratio':>8}")
    for path in sorted(HERE.glob("bench_*.py")):
        module = importlib.import_module(path.stem)
        for name, run, ref_name, ref, *opts in module.workloads():
            if filters and not any(f in name for f in filters):
                continue
            t_run, t_ref = time_pair(run, ref, *opts)
            print(f"{name:48} {t_run * 1e3:10.3f}ms {ref_name:40} {t_ref * 1e3:10.3f}ms {t_run / t_ref:8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
