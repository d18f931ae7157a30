"""Set-up shared by the benchmark modules: Django when a module runs alone, the bench
terminal and known persons of the upload benchmarks, where their rounds continue, and the
table a module prints when run alone.

Not a workload module itself (bench/run.py loads only bench_*.py). Django is imported
inside the functions, so importing this module configures nothing.
"""
import os
import pathlib
import sys
import tempfile

from timing import time_pair

HERE = pathlib.Path(__file__).resolve().parent
# A data folder in the build tree that runs alone can keep between runs.
BUILD_VAR_DIR = str(HERE.parent / "build" / "bench-var")


def host_source_paths():
    """The host package of this checkout, as a list for the import path, when it holds the
    built modules (scripts/dev-build links them there); else none, and the package that
    scripts/install put into the virtual environment is imported."""
    host = HERE.parent / "host"
    built = list((host / "mysite" / "quillo").glob("tallydesk*.so"))
    return [str(host)] if built else []


def use_host_sources():
    """Puts the host sources first on the import path when they hold the built modules."""
    for path in reversed(host_source_paths()):
        sys.path.insert(0, path)


def setup_django_alone(**env):
    """Django for a module run on its own: the host package of this checkout on the path,
    the host's settings, the given environment defaults, and a temporary data folder unless
    QUILLO_VAR_DIR is set (in the environment or in `env`)."""
    use_host_sources()
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "mysite.settings")
    for key, value in env.items():
        os.environ.setdefault(key, value)
    if "QUILLO_VAR_DIR" not in os.environ:
        os.environ["QUILLO_VAR_DIR"] = tempfile.mkdtemp(prefix="quillo-bench-")
    import django

    django.setup()


def ensure_django(**env):
    """Sets Django up as setup_django_alone does, unless a runner already did."""
    if "django" in sys.modules:
        from django.apps import apps

        if apps.ready:
            return
    setup_django_alone(**env)


def upload_bench(serial, area_name, pins, **terminal_fields):
    """Migrates the database and makes sure of the bench terminal `serial` in its own area
    and of a person for every PIN of `pins`; returns what the upload benchmarks use: the
    upload view module, a request factory, the connection, the terminal and each PIN's
    person id."""
    from django.core.management import call_command
    from django.db import connection
    from django.test import RequestFactory

    from mysite.personnel.models import Area, Employee
    from mysite.quillo import tallydesk
    from mysite.quillo.models import Terminal

    call_command("migrate", verbosity=0)
    area, _ = Area.objects.get_or_create(area_name=area_name, is_default=False)
    device, _ = Terminal.objects.get_or_create(
        sn=serial, defaults=dict({"alias": serial, "area": area, "state": 1}, **terminal_fields))
    pins = list(pins)
    existing = set(Employee.objects.filter(emp_code__in=pins).values_list("emp_code", flat=True))
    Employee.objects.bulk_create([Employee(emp_code=p) for p in pins if p not in existing])
    return dict(tallydesk=tallydesk, factory=RequestFactory(), connection=connection, device=device,
                emp_ids=dict(Employee.objects.filter(emp_code__in=pins).values_list("emp_code", "id")))


def first_free_round(serial, start):
    """The first round whose day (`start` + round days) holds no punch of terminal `serial`:
    the rounds of earlier runs stay in the database, and a new run continues after them."""
    from django.db.models import Max

    from mysite.quillo.models import Transaction

    latest = Transaction.objects.filter(terminal_sn=serial).aggregate(m=Max("punch_time"))["m"]
    return 1 if latest is None else (latest - start).days + 1


def print_timings(workloads, name_width, ref_width, ratio_places=2):
    """Times each (name, run, reference_name, reference[, number]) as bench/run.py does and
    prints one line per workload, in columns of the given widths."""
    print(f"{'workload':{name_width}} {'time':>11} {'reference':{ref_width}} {'ref time':>11} {'ratio':>7}")
    for name, run, ref_name, ref, *opts in workloads:
        t_run, t_ref = time_pair(run, ref, *opts)
        print(f"{name:{name_width}} {t_run * 1e3:9.3f}ms {ref_name:{ref_width}} {t_ref * 1e3:9.3f}ms "
              f"{t_run / t_ref:7.{ratio_places}f}")
