"""Every script an operator may run reads -h and --help: its usage (the comment at its top) on
standard output, status 0, and nothing started, built or written. Each runs from a copy of the
scripts in a folder of the test's own, where nothing it could install or build with is at hand
(no Python to make .venv from, no package manager): a script that took the argument for
anything else would fail there, or leave a file."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from server_harness import free_port

ROOT = Path(__file__).resolve().parents[2]
# The scripts an operator runs (the others in scripts/ are sourced by them).
SCRIPTS = sorted(["scripts/%s" % path.name for path in (ROOT / "scripts").iterdir() if path.suffix != ".sh"]
                 + [".ci/run"])
FAILING = "#!/bin/sh\nexit 1\n"


def snapshot(folder):
    return sorted((str(path.relative_to(folder)), path.lstat().st_size) for path in folder.rglob("*"))


@pytest.mark.parametrize("asked", ["--help", "-h"])
@pytest.mark.parametrize("script", SCRIPTS)
def test_help_is_the_usage_and_runs_nothing(tmp_path, script, asked):
    checkout = tmp_path / "checkout"
    for folder in ("scripts", ".ci"):
        shutil.copytree(ROOT / folder, checkout / folder)
    tools = tmp_path / "tools"
    tools.mkdir()
    for name in ("no-python", "apt-get", "sudo", "cmake", "mariadb-admin", "pg_isready", "pg_ctlcluster"):
        (tools / name).write_text(FAILING)
        (tools / name).chmod(0o755)
    env = dict(os.environ, PATH="%s:%s" % (tools, os.environ["PATH"]), PYTHON=str(tools / "no-python"),
               QUILLO_PYTHON=str(tools / "no-python"), QUILLO_VAR_DIR=str(tmp_path / "var"),
               QUILLO_PORT=str(free_port()), HOME=str(tmp_path))
    before = snapshot(tmp_path)
    done = subprocess.run(["bash", str(checkout / script), asked], cwd=checkout, env=env, capture_output=True,
                          text=True, timeout=60)
    header = [line[2:] if line.startswith("# ") else line[1:]
              for line in (ROOT / script).read_text().splitlines()[1:] if line.startswith("#")]
    assert (done.returncode, done.stderr) == (0, ""), done.stdout + done.stderr
    assert done.stdout.splitlines() == header[:len(done.stdout.splitlines())] and "bash %s" % script in done.stdout
    assert snapshot(tmp_path) == before
