"""pip installs the package into a fresh virtual environment, where the example runs."""

import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import _start_daemon, stop_process

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_DIR = os.path.dirname(HERE)
SCHEMA_DIR = os.path.join(PACKAGE_DIR, "..", "..", "schema")
# The square only waits for the robot, and the example's --speedup keeps the faster watchdog fed.
# Twice as fast, not more: the closing is judged by the limits of a real-time square, and at
# four times a sanitized daemon's late loop passes bend the path towards them.
SPEEDUP = 2


@pytest.fixture
def fast_daemon(tmp_path):
    started = _start_daemon(tmp_path, KORVANE_SIM_SPEEDUP=str(SPEEDUP))
    yield started
    stop_process(started.process)


def test_pip_install_into_a_venv_then_the_example_drives_its_square(fast_daemon, tmp_path):
    # A copy with the schema beside it as in the source tree: pip builds in place, and the
    # source tree stays clean.
    source = tmp_path / "clients" / "python"
    shutil.copytree(PACKAGE_DIR, source, ignore=shutil.ignore_patterns("__pycache__", "tests", "build", "*.egg-info"))
    shutil.copytree(SCHEMA_DIR, tmp_path / "schema")
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    # Debian's setuptools from the system site packages: nothing is fetched.
    install = subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-build-isolation", str(source)],
                             capture_output=True, text=True, timeout=300)
    assert install.returncode == 0, install.stdout + install.stderr

    # Only what pip installed: no build tree on the path.
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("PYTHONPATH", "KORVANE_PYTHON_GENERATED")}
    probe = subprocess.run([python, "-c", "import korvane, korvane._messages as m, os; print(korvane.__version__, "
                            "m.pb.__name__, os.path.exists(os.path.join(os.path.dirname(korvane.__file__), "
                            "'py.typed')))"], capture_output=True, text=True, env=environment, cwd=tmp_path)
    assert probe.returncode == 0, probe.stderr
    assert probe.stdout.split() == [os.environ["KORVANE_VERSION"], "korvane.Korvane_pb2", "True"]

    plot = tmp_path / "square.png"
    example = subprocess.run([python, str(source / "examples" / "drive_square.py"), "--output", str(plot),
                              "--speedup", str(SPEEDUP)],
                             capture_output=True, text=True, env=environment, timeout=120, cwd=tmp_path)
    assert example.returncode == 0, example.stderr
    assert "side 4 done" in example.stdout
    heading = float(re.search(r"heading (-?\d+\.\d) degrees", example.stdout).group(1))
    # Four left turns of 90 degrees end near heading 0, told as such rather than as 360.
    assert -180.0 <= heading <= 180.0
    assert abs(heading) < 20.0, example.stdout
    # Without --truth the plot shows the counted path alone.
    with open(plot, "rb") as png:
        assert png.read(8) == b"\x89PNG\r\n\x1a\n"
