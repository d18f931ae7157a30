"""scripts/progress.sh, the helper that keeps a long build step quiet but alive: a line every
QUILLO_PROGRESS_INTERVAL seconds while the step runs, the step's exit status kept, the tail
of its output and the path of its log when it fails; its other half, which shows a step's
output as it comes with a line after each interval of silence; and scripts/install,
scripts/setup-system and scripts/test wired through them (run against stand-ins that log
each call and fail where told)."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import types
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def caller(tmp_path, step, interval, helper="progress_run"):
    """The command and environment of a caller with set -euo pipefail that runs ``step``
    (bash) through ``helper`` and prints "after" once the step is done. The step's log
    goes to ``tmp_path``."""
    script = (f"set -euo pipefail\nsource {ROOT}/scripts/progress.sh\n"
              f"step() {{\n{step}\n}}\n{helper} demo 'doing the demo' step\necho after\n")
    return ["bash", "-c", script], dict(os.environ, QUILLO_PROGRESS_INTERVAL=str(interval), TMPDIR=str(tmp_path))


def run_caller(tmp_path, step, interval=1, helper="progress_run"):
    command, env = caller(tmp_path, step, interval, helper)
    return subprocess.run(command, capture_output=True, text=True, env=env, timeout=60)


def logs(tmp_path):
    return sorted(tmp_path.glob("quillo-demo.*.log"))


@pytest.mark.parametrize("exit_status", [1, 7, 255])
def test_failing_step_keeps_its_status_and_shows_the_tail_of_its_output(tmp_path, exit_status):
    done = run_caller(tmp_path, f"for i in $(seq 1 100); do echo \"line $i\"; done; exit {exit_status}")
    assert done.returncode == exit_status
    assert "after" not in done.stdout  # set -e of the caller stops it at the failed step
    assert "line" not in done.stdout  # the output goes to stderr, and only when the step fails
    [log] = logs(tmp_path)  # kept, whole
    assert log.read_text().splitlines() == [f"line {i}" for i in range(1, 101)]
    head, *tail = done.stderr.splitlines()
    assert head == (f"demo: doing the demo failed (exit status {exit_status}); the last 80 lines of its output "
                    f"follow, all of it is in {log}")
    assert tail == [f"line {i}" for i in range(21, 101)]


def test_a_failing_command_inside_the_step_stops_the_step(tmp_path):
    # The caller's set -e reaches the step run in the background: it ends at its first
    # failing command, with that command's status.
    done = run_caller(tmp_path, "echo before; (exit 3); echo 'still running'")
    assert done.returncode == 3
    assert done.stderr.splitlines()[1:] == ["before"]


def test_step_that_succeeds_is_quiet_and_leaves_no_log(tmp_path):
    done = run_caller(tmp_path, "echo chatter; echo more chatter >&2", interval=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "after\n", "")
    assert logs(tmp_path) == []


def test_a_line_while_the_step_runs_names_the_last_build_step(tmp_path):
    done = run_caller(tmp_path, 'for i in 1 2 3 4; do echo "[$i/9] Building CXX object x$i.o"; sleep 0.8; done')
    lines = done.stdout.splitlines()
    assert done.returncode == 0 and lines[-1] == "after"
    ticks = lines[:-1]
    assert ticks, "no line while the step ran"
    assert ticks[0].startswith("demo: still doing the demo, 1 s so far (build step [")
    assert all(t.startswith("demo: still doing the demo, ") for t in ticks)
    assert ticks[-1].endswith("/9])")


def test_a_line_before_any_build_step_has_no_step(tmp_path):
    done = run_caller(tmp_path, "echo Collecting things; sleep 1.5")
    assert done.stdout.splitlines()[0] == "demo: still doing the demo, 1 s so far"


def test_the_output_ends_with_the_step_not_with_the_interval(tmp_path):
    # Nothing of the helper keeps the caller's output open once the step ended: a reader of
    # the pipe (a log collector, `| ts`) sees its end at once, not an interval later.
    started = time.monotonic()
    done = run_caller(tmp_path, "sleep 0.2", interval=60)
    assert done.returncode == 0
    assert time.monotonic() - started < 20


def test_a_question_of_the_step_fails_at_once_instead_of_waiting_unseen(tmp_path):
    # The caller's input is a pipe that stays open: a step reading it would wait for ever.
    command, env = caller(tmp_path, "read -r answer", interval=60)
    proc = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        assert proc.wait(timeout=20) == 1
    finally:
        proc.kill()
        proc.stdin.close()


# (what stops the caller, whether the step stops too): Ctrl-C sends SIGINT to the whole
# foreground group; a plain kill stops the caller alone, which leaves a running step as it
# did before the helper.
@pytest.mark.parametrize("group,signum,step_stops", [(True, signal.SIGINT, True), (False, signal.SIGTERM, False)])
def test_lines_end_with_a_stopped_caller(tmp_path, group, signum, step_stops):
    beats = tmp_path / "beats"
    command, env = caller(tmp_path, f"while :; do echo x >> {beats}; sleep 0.1; done", interval=1)
    proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        time.sleep(2.5)
        (os.killpg if group else os.kill)(proc.pid, signum)
        # The output ends: nothing of the helper goes on printing.
        out, err = proc.communicate(timeout=20)
        assert proc.returncode == -signum
        assert out.startswith("demo: still doing the demo, 1 s so far\n") and "after" not in out
        # Ctrl-C is said as a stop, naming the log kept; a plain kill ends the caller at once.
        [log] = logs(tmp_path)
        assert err == ("demo: stopped (Ctrl-C) while doing the demo (its output so far is in %s)\n" % log
                       if signum == signal.SIGINT else "")
        size = beats.stat().st_size
        time.sleep(1)
        assert (beats.stat().st_size == size) == step_stops
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)  # the step a plain kill left
        except ProcessLookupError:
            pass


TICK = r"demo: still doing the demo, \d+ s so far\n"


# (the step, its output with the helper's lines where it was silent, its exit status): a row
# of dots left open is ended before a line of the helper's, and goes on after it.
SHOW_CASES = [
    ("printf '..'; sleep 2.5; echo '. [100%]'; echo '3 passed'",
     r"\.\.\n(%s)+\. \[100%%\]\n3 passed\nafter\n" % TICK, 0),
    ("echo collected; sleep 2.5; printf 'last line without its end'; exit 4",
     r"collected\n(%s)+last line without its end" % TICK, 4),
    ("echo quick", r"quick\nafter\n", 0),
]


@pytest.mark.parametrize("step, shown, status", SHOW_CASES)
def test_shown_step_passes_its_output_on_with_a_line_after_each_silence(tmp_path, step, shown, status):
    done = run_caller(tmp_path, step, helper="progress_show")
    assert done.returncode == status
    assert re.fullmatch(shown, done.stdout), done.stdout
    assert done.stdout.count("still doing") <= 4  # only after the silence, once a second
    assert logs(tmp_path) == []


def test_a_shown_step_ends_though_a_process_it_left_holds_the_output(tmp_path):
    # A server a test started and left running keeps the step's output open: the helper
    # passes on what came and returns all the same.
    command, env = caller(tmp_path, "sleep 120 & echo started", interval=60, helper="progress_show")
    proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            start_new_session=True)
    try:
        began = time.monotonic()
        out = ""
        while "after" not in out:
            line = proc.stdout.readline()
            assert line, "the output ended without the caller's line"
            out += line
        assert out == "started\nafter\n" and time.monotonic() - began < 40
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(timeout=20)
        proc.stdout.close()


# A pytest that takes its time before its first test's dot (and the Python the sanitizer
# build asks where pybind11 is).
SLOW_PYTEST = """case "$*" in *pybind11*) exit 0 ;; esac
sleep 2.5; printf '..'; sleep 2.5; echo '. [100%]'; echo '3 passed'
"""


def test_the_test_command_is_never_silent_while_its_steps_run(tmp_path):
    """scripts/test with stand-ins for what it runs (its install steps done, no database
    server): the output of each step is shown, and a line of its own comes after each
    interval in which a step printed nothing."""
    tree = tmp_path / "tree"
    (tree / "scripts").mkdir(parents=True)
    for name in ("test", "progress.sh", "usage.sh"):
        shutil.copy(ROOT / "scripts" / name, tree / "scripts" / name)
    stand_ins = {"scripts/setup-system": "", "scripts/install": "", "scripts/test-assets": "",
                 "scripts/postgres-up": "exit 1", "scripts/mariadb-up": "exit 1",
                 "scripts/fuzz-smoke": "echo fuzzed", ".venv/bin/python": SLOW_PYTEST,
                 "bin/ctest": "echo '100% tests passed'", "bin/cmake": "", "bin/clang++": ""}
    for name, text in stand_ins.items():
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        (tree / name).write_text("#!/usr/bin/env bash\n" + text + "\n")
        (tree / name).chmod(0o755)
    env = dict(os.environ, PATH=f"{tree / 'bin'}:{os.environ['PATH']}", QUILLO_PROGRESS_INTERVAL="1")
    done = subprocess.run(["bash", str(tree / "scripts" / "test")], capture_output=True, text=True, env=env,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    pytest_lines = lines[lines.index("== Python tests on SQLite") + 1:lines.index("3 passed") + 1]
    ticks = [n for n, line in enumerate(pytest_lines)
             if re.fullmatch(r"test: still running the Python tests, \d+ s so far", line)]
    # before the first dot, and between the dots, which go on after the line
    assert ticks and ticks[0] == 0
    assert [line for n, line in enumerate(pytest_lines) if n not in ticks] == ["..", ". [100%]", "3 passed"]
    assert "100% tests passed" in lines and "fuzzed" in lines


FAKE_PYTHON = """#!/usr/bin/env bash
echo "$*" >> "$(dirname "$0")/calls"
case "$*" in
  -c*) echo django; echo pytest ;;
  *"${SLOW_ON:-no call}"*)
    # A build that runs until the file $GATE is there, and takes Ctrl-C as pip does.
    trap 'echo "ERROR: Operation cancelled by user"; exit 1' INT
    echo began >> "$(dirname "$0")/calls"
    for i in $(seq 1 1200); do [ -e "$GATE" ] && break; sleep 0.1; done
    echo ended >> "$(dirname "$0")/calls" ;;
  *"$FAIL_ON"*) for i in $(seq 1 100); do echo "pip says $i"; done; exit "$FAIL_STATUS" ;;
  *) echo "[1/2] Building CXX object a.o"; echo "chatter" >&2 ;;
esac
"""


@pytest.fixture
def install_tree(tmp_path):
    """A copy of scripts/install and its helpers beside a stand-in .venv/bin/python."""
    tree = tmp_path / "tree"
    (tree / "scripts").mkdir(parents=True)
    for name in ("install", "progress.sh", "build-stamp.sh", "usage.sh"):
        shutil.copy(ROOT / "scripts" / name, tree / "scripts" / name)
    python = tree / ".venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text(FAKE_PYTHON)
    python.chmod(0o755)
    return tree


# (arguments, the call that fails, its status, the calls made: each ends the install there)
INSTALL_CASES = [
    ([], "--upgrade pip", 5, ["-m pip install -q --upgrade pip"]),
    ([], "scikit-build-core", 2, ["-m pip install -q --upgrade pip",
                                  "-m pip install -q scikit-build-core>=0.10 pybind11>=2.13,<4"]),
    (["-Cx=y"], "--no-build-isolation", 1, None),
    (["--deps-only"], "django pytest", 9, None),
    ([], "nothing fails", 0, None),
    (["--deps-only"], "nothing fails", 0, None),
]


@pytest.mark.parametrize("args,fail_on,status,calls", INSTALL_CASES)
def test_install_keeps_the_status_of_the_failing_call(install_tree, tmp_path, args, fail_on, status, calls):
    env = dict(os.environ, FAIL_ON=fail_on, FAIL_STATUS=str(status), TMPDIR=str(tmp_path),
               QUILLO_PROGRESS_INTERVAL="60")
    done = subprocess.run(["bash", str(install_tree / "scripts" / "install"), *args],
                          capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == status
    # What it does, then that it is done; no pip chatter, and nothing took an interval.
    first, *last = done.stdout.splitlines()
    if args == ["--deps-only"]:
        assert first == "install: installing the build tools and the dependencies into .venv"
    else:
        assert first == ("install: building and installing into .venv (the first build takes 13 to 20 minutes on "
                         "a busy two-core machine)")
    assert [re.fullmatch(r"install: done in [0-9]+ s", line) is not None for line in last] == ([] if status else [True])
    made = (install_tree / ".venv" / "bin" / "calls").read_text().splitlines()
    if calls is not None:
        assert made == calls
    elif args == ["--deps-only"]:
        assert made[-1] == "-m pip install -q django pytest"
    else:
        assert made[-1] == " ".join(["-m pip install -v --no-build-isolation -Cbuild-dir=build/pip", *args, ".[test]"])
    if status:
        assert "pip says 100" in done.stderr and "pip says 20\n" not in done.stderr
        assert done.stderr.startswith("install: ")
        assert f"failed (exit status {status})" in done.stderr.splitlines()[0]
    else:
        assert done.stderr == ""
        assert list(tmp_path.glob("quillo-install.*.log")) == []


def test_serve_says_what_it_does_around_the_install(install_tree, fake_apt, tmp_path):
    # scripts/serve's own lines stand as they were, the install's first and last around
    # the build; outside a git checkout it always builds.
    for name in ("serve", "setup-system"):
        shutil.copy(ROOT / "scripts" / name, install_tree / "scripts" / name)
    (install_tree / "scripts" / "start").write_text('echo "start runs"\n')
    env = dict(os.environ, PATH=f"{fake_apt}:{os.environ['PATH']}", MISSING="", FAIL_ON="nothing fails",
               FAIL_STATUS="0", TMPDIR=str(tmp_path), QUILLO_PROGRESS_INTERVAL="60", QUILLO_PORT="8123")
    done = subprocess.run(["bash", str(install_tree / "scripts" / "serve")], capture_output=True, text=True,
                          env=env, timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
    lines = done.stdout.splitlines()
    assert re.fullmatch(r"install: done in [0-9]+ s", lines[3])
    assert lines[:3] + lines[4:] == [
        "serve: checking system packages, building into .venv when the sources changed (the first build takes "
        "13 to 20 minutes on a busy two-core machine), then serving on port 8123",
        "serve: building and installing into .venv",
        "install: building and installing into .venv (the first build takes 13 to 20 minutes on a busy two-core "
        "machine)",
        "start runs",
    ]


def test_an_install_is_the_build_the_next_serve_finds(install_tree, fake_apt, tmp_path):
    # An update by hand: scripts/install while the server still serves, then scripts/serve,
    # which starts on that build instead of building the same sources again. Sources changed
    # since, or an install that failed, make it build.
    for name in ("serve", "setup-system"):
        shutil.copy(ROOT / "scripts" / name, install_tree / "scripts" / name)
    (install_tree / "scripts" / "start").write_text('echo "start runs"\n')
    source = install_tree / "host" / "mysite" / "__init__.py"
    source.parent.mkdir(parents=True)
    source.write_text("")
    subprocess.run(["git", "init", "-q", str(install_tree)], check=True, capture_output=True)
    calls = install_tree / ".venv" / "bin" / "calls"

    def run(script, fail_on="nothing fails"):
        """(exit status, whether the package was built, the script's lines)."""
        env = dict(os.environ, PATH=f"{fake_apt}:{os.environ['PATH']}", MISSING="", FAIL_ON=fail_on,
                   FAIL_STATUS="1", TMPDIR=str(tmp_path), QUILLO_PROGRESS_INTERVAL="60")
        calls.unlink(missing_ok=True)
        done = subprocess.run(["bash", str(install_tree / "scripts" / script)], capture_output=True, text=True,
                              env=env, timeout=60)
        built = calls.exists() and "--no-build-isolation" in calls.read_text()
        return done.returncode, built, done.stdout.splitlines()

    assert run("install")[:2] == (0, True)
    status, built, lines = run("serve")
    assert (status, built) == (0, False)
    assert lines[1:] == ["serve: the installed build is up to date with the sources", "start runs"]

    source.write_text("changed = True\n")
    assert run("serve")[:2] == (0, True)
    assert run("serve")[:2] == (0, False)   # the build that serve ran is stamped too

    assert run("install", fail_on="--no-build-isolation")[:2] == (1, True)
    assert run("serve")[:2] == (0, True)


@pytest.fixture
def serve_tree(install_tree, fake_apt, tmp_path):
    """The copy of scripts/install made a git checkout that scripts/serve serves from, with a
    stand-in scripts/start, the module that names a lock's holders, and the environment of
    its scripts: their build runs until the file ``GATE`` is there, and takes Ctrl-C as pip
    does."""
    for name in ("serve", "setup-system"):
        shutil.copy(ROOT / "scripts" / name, install_tree / "scripts" / name)
    (install_tree / "scripts" / "start").write_text('echo "start runs"\n')
    upkeep = install_tree / "host" / "mysite" / "upkeep"
    upkeep.mkdir(parents=True)
    for name in ("__init__.py", "upkeep/__init__.py", "upkeep/data_folder.py"):
        shutil.copy(ROOT / "host" / "mysite" / name, install_tree / "host" / "mysite" / name)
    subprocess.run(["git", "init", "-q", str(install_tree)], check=True, capture_output=True)
    env = dict(os.environ, PATH=f"{fake_apt}:{os.environ['PATH']}", MISSING="", FAIL_ON="nothing fails",
               FAIL_STATUS="1", TMPDIR=str(tmp_path), QUILLO_PROGRESS_INTERVAL="60", SLOW_ON="--no-build-isolation",
               GATE=str(tmp_path / "gate"))
    return types.SimpleNamespace(path=install_tree, env=env, gate=tmp_path / "gate")


def launch(tree, script):
    """scripts/``script`` of ``tree`` in a session of its own (as a shell's Ctrl-C reaches
    every process of the foreground job), its output and error output in files beside the
    tree, read by said()."""
    out = tempfile.NamedTemporaryFile("w+", dir=tree.path.parent, prefix=script + "-", suffix=".out", delete=False)
    err = tempfile.NamedTemporaryFile("w+", dir=tree.path.parent, prefix=script + "-", suffix=".err", delete=False)
    proc = subprocess.Popen(["bash", str(tree.path / "scripts" / script)], env=tree.env, stdout=out, stderr=err,
                            start_new_session=True)
    proc.said = lambda: (Path(out.name).read_text(), Path(err.name).read_text())
    out.close()
    err.close()
    return proc


def stop(procs):
    """Every process the scripts ``procs`` left (the build of one stopped in the middle)."""
    for proc in procs:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


def build_calls(tree):
    """The builds' lines among the calls of the stand-in .venv/bin/python: began, ended."""
    calls = tree.path / ".venv" / "bin" / "calls"
    return [line for line in calls.read_text().splitlines() if line in ("began", "ended")] if calls.exists() else []


def wait_for(condition, what, seconds=60):
    """Waits until ``condition()`` holds, at most ``seconds``; ``what()`` says what did not come."""
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, what()
        time.sleep(0.1)


def test_a_build_stopped_with_ctrl_c_says_it_was_stopped_not_that_it_failed(serve_tree):
    serve = launch(serve_tree, "serve")
    try:
        wait_for(lambda: build_calls(serve_tree) == ["began"], lambda: "the build did not begin")
        os.killpg(serve.pid, signal.SIGINT)
        serve.wait(timeout=60)
    finally:
        stop([serve])
    out, err = serve.said()
    # The install's stop line, the status of a stop; the server does not start.
    assert serve.returncode == -signal.SIGINT
    assert out.splitlines()[1:] == ["serve: building and installing into .venv",
                                    "install: building and installing into .venv (the first build takes 13 to 20 "
                                    "minutes on a busy two-core machine)"]
    [log] = serve_tree.path.parent.glob("quillo-install.*.log")
    assert err == ("install: stopped (Ctrl-C) while building and installing into .venv: the build was not finished, "
                   "and the next bash scripts/serve builds again (its output so far is in %s)\n" % log)
    assert "ERROR: Operation cancelled by user" in log.read_text()
    assert not (serve_tree.path / ".venv" / ".serve-build-stamp").exists()


BUILDING = ("install: building and installing into .venv (the first build takes 13 to 20 minutes on a busy two-core "
            "machine)")
CURRENT = "serve: the installed build is up to date with the sources"

# (the script started first, the script started while it builds, what the second says once
# it has its turn, the builds made): builds of one checkout take turns; a second serve finds
# the first one's build current, an install builds after it.
TURNS = [
    ("serve", "serve", [CURRENT, "start runs"], ["began", "ended"]),
    ("serve", "install", [BUILDING], ["began", "ended", "began", "ended"]),
    ("install", "serve", [CURRENT, "start runs"], ["began", "ended"]),
]


@pytest.mark.parametrize("first, second, then, builds", TURNS)
def test_a_build_started_during_another_waits_for_it(serve_tree, first, second, then, builds):
    started = [launch(serve_tree, first)]
    try:
        wait_for(lambda: build_calls(serve_tree) == ["began"], lambda: "the first build did not begin")
        started.append(launch(serve_tree, second))
        # The second waits, and says so naming the first, until the first's build ends.
        waits = ("%s: another build of this checkout is running (process %d (bash %s)): this one waits for it to end"
                 % (second, started[0].pid, serve_tree.path / "scripts" / first))
        wait_for(lambda: "another build" in started[1].said()[0], lambda: "it did not wait: %r" % (started[1].said(),))
        assert build_calls(serve_tree) == ["began"]
        serve_tree.gate.touch()
        for proc in started:
            proc.wait(timeout=60)
    finally:
        stop(started)
    assert [proc.returncode for proc in started] == [0, 0], [proc.said() for proc in started]
    out, err = started[1].said()
    lines = [line for line in out.splitlines() if not line.startswith(("install: done in ", "serve: checking"))]
    assert (lines, err) == ([waits] + then, "")
    assert build_calls(serve_tree) == builds
    assert (serve_tree.path / ".venv" / ".serve-build-stamp").exists()


def test_a_serve_that_cannot_take_a_turn_starts_on_the_build_in_place(serve_tree):
    # A checkout the server's user cannot write to (a clone of root's that a service user
    # serves from), here a file where the lock's folder would be: nothing is built there, and
    # a current build is served as before.
    serve_tree.gate.touch()
    assert subprocess.run(["bash", str(serve_tree.path / "scripts" / "install")], env=serve_tree.env,
                          capture_output=True, timeout=60).returncode == 0
    shutil.rmtree(serve_tree.path / "build", ignore_errors=True)
    (serve_tree.path / "build").write_text("")
    done = subprocess.run(["bash", str(serve_tree.path / "scripts" / "serve")], env=serve_tree.env,
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout.splitlines()[1:], done.stderr) == (0, [CURRENT, "start runs"], "")


FAKE_DPKG_QUERY = """#!/usr/bin/env bash
case " $MISSING " in *" ${@: -1} "*) exit 1 ;; esac
printf 'install ok installed'
"""

FAKE_APT_GET = """#!/usr/bin/env bash
echo "DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-} $*" >> "$(dirname "$0")/calls"
refusals="$(dirname "$0")/refusals"
case "$*" in
  *"${LOCKED_ON:-no call}"*)
    if [ "$(cat "$refusals" 2>/dev/null || echo 0)" -gt 0 ]; then
      echo $(($(cat "$refusals") - 1)) > "$refusals"
      echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
      echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
      exit 100
    fi ;;
esac
case "$*" in
  *"$FAIL_ON"*) for i in $(seq 1 100); do echo "apt says $i"; done; exit "$FAIL_STATUS" ;;
  *) echo "Unpacking things"; echo "debconf: delaying package configuration" >&2 ;;
esac
"""


@pytest.fixture
def fake_apt(tmp_path):
    """A folder that goes first on PATH, with a dpkg-query that finds installed every package
    but those named in $MISSING and an apt-get that logs each call and fails where told: as
    apt-get does while another process holds its lock, for the number of calls written in
    the folder's file "refusals" of those that match $LOCKED_ON, else with $FAIL_STATUS on
    those that match $FAIL_ON."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, text in (("dpkg-query", FAKE_DPKG_QUERY), ("apt-get", FAKE_APT_GET)):
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    return bin_dir


# (the call that fails, its status, the calls made)
SETUP_CASES = [
    ("update", 100, ["DEBIAN_FRONTEND= update -qq"]),
    ("install", 4, ["DEBIAN_FRONTEND= update -qq",
                    "DEBIAN_FRONTEND=noninteractive install -y -qq --no-install-recommends cmake clang"]),
    ("nothing fails", 0, ["DEBIAN_FRONTEND= update -qq",
                          "DEBIAN_FRONTEND=noninteractive install -y -qq --no-install-recommends cmake clang"]),
]


@pytest.mark.skipif(os.geteuid() != 0, reason="apt-get runs through sudo for any other user")
@pytest.mark.parametrize("fail_on,status,calls", SETUP_CASES)
def test_setup_system_keeps_the_status_of_apt_get(fake_apt, tmp_path, fail_on, status, calls):
    env = dict(os.environ, PATH=f"{fake_apt}:{os.environ['PATH']}", MISSING="cmake clang", FAIL_ON=fail_on,
               FAIL_STATUS=str(status), TMPDIR=str(tmp_path), QUILLO_PROGRESS_INTERVAL="60")
    env.pop("DEBIAN_FRONTEND", None)
    done = subprocess.run(["bash", str(ROOT / "scripts" / "setup-system")], capture_output=True, text=True,
                          env=env, timeout=60)
    assert done.returncode == status
    assert done.stdout == "installing system packages: cmake clang\n"
    assert (fake_apt / "calls").read_text().splitlines() == calls
    if status:
        assert done.stderr.startswith(f"setup-system: installing system packages failed (exit status {status})")
        assert done.stderr.splitlines()[1:] == [f"apt says {i}" for i in range(21, 101)]
    else:
        assert done.stderr == ""
        assert list(tmp_path.glob("quillo-setup-system.*.log")) == []


UPDATE, INSTALL = SETUP_CASES[-1][2]
WAITING = ("setup-system: waiting for the package manager's lock, at most 2 s: E: Could not get lock "
           "/var/lib/apt/lists/lock. It is held by process 4242 (apt-get)")


# (the calls refused for the lock, how many, the status, the calls made): a call refused
# for the lock is tried again once the lock may be free, within QUILLO_PACKAGE_LOCK_WAIT
# seconds of waiting for both calls together.
LOCK_CASES = [
    ("update", 1, 0, [UPDATE, UPDATE, INSTALL]),
    ("install", 1, 0, [UPDATE, INSTALL, INSTALL]),
    ("update", 5, 100, [UPDATE, UPDATE]),
]


@pytest.mark.skipif(os.geteuid() != 0, reason="apt-get runs through sudo for any other user")
@pytest.mark.parametrize("locked_on, refusals, status, calls", LOCK_CASES)
def test_setup_system_waits_for_the_package_manager_s_lock(fake_apt, tmp_path, locked_on, refusals, status, calls):
    (fake_apt / "refusals").write_text(str(refusals))
    env = dict(os.environ, PATH=f"{fake_apt}:{os.environ['PATH']}", MISSING="cmake clang", LOCKED_ON=locked_on,
               FAIL_ON="nothing fails", FAIL_STATUS="1", TMPDIR=str(tmp_path), QUILLO_PROGRESS_INTERVAL="60",
               QUILLO_PACKAGE_LOCK_WAIT="2")
    env.pop("DEBIAN_FRONTEND", None)
    done = subprocess.run(["bash", str(ROOT / "scripts" / "setup-system")], capture_output=True, text=True,
                          env=env, timeout=60)
    assert done.returncode == status
    assert done.stdout.splitlines() == ["installing system packages: cmake clang", WAITING]
    assert (fake_apt / "calls").read_text().splitlines() == calls
    if status:
        assert done.stderr.splitlines()[1:] == [
            "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)",
            "E: Unable to lock directory /var/lib/apt/lists/",
            "setup-system: the package manager's lock was still held after 2 s of waiting"]
    else:
        assert done.stderr == ""
    assert list(tmp_path.glob("quillo-apt-get.*")) == []


def test_setup_system_with_every_package_installed_does_nothing(fake_apt, tmp_path):
    env = dict(os.environ, PATH=f"{fake_apt}:{os.environ['PATH']}", MISSING="", TMPDIR=str(tmp_path))
    done = subprocess.run(["bash", str(ROOT / "scripts" / "setup-system")], capture_output=True, text=True,
                          env=env, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert not (fake_apt / "calls").exists()
