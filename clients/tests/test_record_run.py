"""korvane_record_run records a motion of korvane_sim and plots it.

The recordings share one daemon: a motion starts its pose from (0, 0, 0) and ends at rest, and
a recording alone only reads."""

import csv
import math
import os
import subprocess

import pytest

RECORD_RUN = os.environ.get("KORVANE_RECORD_RUN", "korvane_record_run")


def record(*args, timeout=120):
    return subprocess.run([RECORD_RUN, *args], capture_output=True, text=True, timeout=timeout)


def read_rows(path):
    with open(path, newline="") as samples:
        return list(csv.DictReader(samples))


@pytest.mark.parametrize(
    "args,x_m,orientation_rad",
    [
        (["--drive-distance", "0.3", "--speed", "0.15"], 0.3, 0.0),
        (["--turn", "90", "--speed", "2"], 0.0, math.pi / 2),
    ],
    ids=["drive", "turn"],
)
def test_motion_is_recorded_from_start_to_rest_and_plotted(shared_daemon, tmp_path, args, x_m, orientation_rad):
    result = record(*args, "--rate", "20", "--out", str(tmp_path))
    assert result.returncode == 0, result.stderr
    rows = read_rows(tmp_path / "run.csv")
    assert "Samples: %s (%d rows)" % (tmp_path / "run.csv", len(rows)) in result.stdout
    times = [float(row["time_s"]) for row in rows]
    assert times == sorted(times)
    # At 20 per second over a motion of a second or more.
    assert len(rows) >= 20
    assert float(rows[0]["time_s"]) < 0.2

    # The last sample comes from the motion's final approach, at most one period before its end.
    last = rows[-1]
    assert float(last["x_m"]) == pytest.approx(x_m, abs=0.03)
    assert float(last["orientation_rad"]) == pytest.approx(orientation_rad, abs=0.1)
    # The drive wheels turned; the other two ports did not.
    first = rows[0]
    assert int(last["ticks_3"]) != int(first["ticks_3"]) and int(last["ticks_0"]) != int(first["ticks_0"])
    assert int(last["ticks_1"]) == int(first["ticks_1"]) and int(last["ticks_2"]) == int(first["ticks_2"])

    with open(tmp_path / "run.png", "rb") as png:
        assert png.read(8) == b"\x89PNG\r\n\x1a\n"


def test_recording_alone_samples_for_the_given_time(shared_daemon, tmp_path):
    result = record("--seconds", "1", "--rate", "10", "--out", str(tmp_path))
    assert result.returncode == 0, result.stderr
    rows = read_rows(tmp_path / "run.csv")
    assert 8 <= len(rows) <= 14
    assert float(rows[-1]["time_s"]) >= 1.0


@pytest.mark.parametrize("args", [[], ["--turn", "90", "--seconds", "2"], ["--seconds", "1", "--rate", "0"]],
                         ids=["nothing", "two-things", "zero-rate"])
def test_bad_command_line_exits_64(no_daemon, args):
    result = record(*args)
    assert result.returncode == 64
    assert "usage: korvane_record_run" in result.stderr


def test_no_daemon_fails_with_one_line(no_daemon, tmp_path):
    result = record("--seconds", "1", "--out", str(tmp_path))
    assert (result.returncode, result.stderr) == (1, "korvane_record_run: cannot connect to 127.0.0.1:9090: "
                                                      "Connection refused\n")
    assert not (tmp_path / "run.png").exists()
