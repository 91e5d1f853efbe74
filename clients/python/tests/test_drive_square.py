"""The drive_square example drives the simulated robot around a square and plots it."""

import os
import re
import subprocess
import sys

import pytest

from conftest import _start_daemon, stop_process

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "examples", "drive_square.py")
# The square only waits for the robot, and the example's --speedup keeps the faster watchdog fed.
# Twice as fast, not more: the closing is judged by the limits of a real-time square, and at
# four times a sanitized daemon's late loop passes bend the path towards them.
SPEEDUP = 2


@pytest.fixture(scope="module")
def square(tmp_path_factory):
    """One square, driven with the true path recorded: the counted and the true closing are
    both judged on it."""
    directory = tmp_path_factory.mktemp("square")
    daemon = _start_daemon(directory, KORVANE_SIM_SPEEDUP=str(SPEEDUP))
    plot = directory / "square.png"
    try:
        result = subprocess.run([sys.executable, EXAMPLE, "--side", "0.3", "--output", str(plot),
                                 "--truth", str(daemon.truth_path), "--speedup", str(SPEEDUP)],
                                capture_output=True, text=True, timeout=120)
    finally:
        stop_process(daemon.process)
    assert result.returncode == 0, result.stderr
    with open(plot, "rb") as png:
        assert png.read(8) == b"\x89PNG\r\n\x1a\n"
    return result


def test_drive_square_closes_the_square_and_saves_a_png(square):
    # Each side ends one side further round the square; the path closes near its start.
    corners = [(0.3, 0.0), (0.3, 0.3), (0.0, 0.3), (0.0, 0.0)]
    sides = re.findall(r"side (\d) done: x=(-?\d+\.\d+) m, y=(-?\d+\.\d+) m", square.stdout)
    assert [int(side) for side, _, _ in sides] == [1, 2, 3, 4]
    for (_, x, y), (corner_x, corner_y) in zip(sides, corners):
        assert abs(float(x) - corner_x) < 0.08 and abs(float(y) - corner_y) < 0.08, square.stdout
    closing = float(re.search(r"^closing error: (\d+\.\d+) m", square.stdout, re.M).group(1))
    assert closing < 0.08


def test_drive_square_plots_the_true_path_beside_the_counted_one(square):
    counted = float(re.search(r"^closing error: (\d+\.\d+) m", square.stdout, re.M).group(1))
    true = float(re.search(r"^true closing error: (\d+\.\d+) m", square.stdout, re.M).group(1))
    # The counts miss the mismatch of the wheels and the slip, so the truth closes less well
    # than they say, yet still near the start.
    assert true < 0.15, square.stdout
    assert true != counted, square.stdout


def test_drive_square_without_daemon_fails_with_a_message(no_daemon, tmp_path):
    plot = tmp_path / "square.png"
    result = subprocess.run([sys.executable, EXAMPLE, "--output", str(plot)], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 1
    assert result.stderr == "drive_square: cannot connect to 127.0.0.1:9090: Connection refused\n"
    assert not plot.exists()
