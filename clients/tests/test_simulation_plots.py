"""tools/record/simulation_plots.py, which draws docs/SIMULATION.md's plots from korvane_sim runs in
the shipped worlds: both runs end as the figures say and leave their plots."""

import os
import re
import subprocess

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "record", "simulation_plots.py")


def test_the_box_drive_and_the_square_are_run_and_plotted(tmp_path):
    build = os.path.dirname(os.environ["KORVANE_SIM"])
    result = subprocess.run(["/usr/bin/python3", SCRIPT, "--build", build, "--out", str(tmp_path)],
                            capture_output=True, text=True, timeout=240)
    assert result.returncode == 0, result.stdout + result.stderr
    box = re.search(r"box drive: done in [\d.]+ s; the body moved ([\d.]+) m, the counts ([\d.]+) m", result.stdout)
    assert box, result.stdout
    # The body stops against the box 0.31 m ahead; the spinning wheels count the full metre.
    assert abs(float(box.group(1)) - 0.31) < 0.01 and abs(float(box.group(2)) - 1.0) < 0.02, box.group(0)
    square = re.search(r"square: true end ([\d.]+) m from the start, counted end ([\d.]+) m from the true end",
                       result.stdout)
    assert square, result.stdout
    assert float(square.group(1)) < 0.15 and float(square.group(2)) < 0.05, square.group(0)
    for name in ("box_drive.png", "obstacle_square.png"):
        with open(tmp_path / name, "rb") as plot:
            assert plot.read(8) == b"\x89PNG\r\n\x1a\n", name
