"""korvanectl doctor against a simulated robot of the test's own, healthy or built wrong (the
`faults` of a robot description), and against the hardware build on the emulated board."""

import json
import os
import pty
import re
import signal
import subprocess
import time

import pytest

from conftest import OUTCOME_BOUND_S, HealthUpdates, _start_daemon, stop_process, wait_for

KORVANECTL = os.environ.get("KORVANECTL", "korvanectl")
PORT_CHECKS = ["port %d encoder moves with its motor" % port for port in range(4)] + [
    "port 3 counts forward (left wheel, counts up)",
    "port 0 counts forward (right wheel, counts down)",
    "port 1 counts with the sign of its power",
    "port 2 counts with the sign of its power",
]
OTHER_CHECKS = [
    "daemon answers on /tmp/korvane",
    "daemon answers on TCP 127.0.0.1:9090",
    "board answers consistently",
    "IR emitters switch and the readings change",
    "watchdog stops the motors",
    "port 3 speed loop holds 5 rad/s",
    "port 0 speed loop holds 5 rad/s",
    "board answers with good checksums",
]


def robot_daemon(tmp_path, faults=None, **environment):
    if faults is not None:
        description = tmp_path / "robot.yaml"
        description.write_text("faults: {%s}\n" % ", ".join("%s: %d" % item for item in faults.items()))
        environment["KORVANE_SIM_ROBOT"] = str(description)
    return _start_daemon(tmp_path, **environment)


@pytest.fixture
def start_robot(tmp_path):
    started = []

    def start(faults=None, **environment):
        started.append(robot_daemon(tmp_path, faults, **environment))
        return started[-1]

    yield start
    for daemon in started:
        stop_process(daemon.process)


def doctor(daemon, *args, stdin=subprocess.DEVNULL):
    return subprocess.run([KORVANECTL, "doctor", "--log", str(daemon.log_path), *args], stdin=stdin,
                          capture_output=True, text=True, timeout=120)


def report_of(result):
    report = json.loads(result.stdout)
    return {check["name"]: check for check in report["checks"]}, report


def positions():
    result = subprocess.run([KORVANECTL, "--tcp", "--json", "positions"], capture_output=True, text=True, timeout=10)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)["positions"]


def test_human_report_has_one_line_per_check(start_robot):
    daemon = start_robot(faults={"encoder_dead": 0})
    result = doctor(daemon, "--yes")
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert len(lines) == len(PORT_CHECKS + OTHER_CHECKS) + 1
    assert "PASS  port 3 counts forward (left wheel, counts up)" in lines
    # Which wheel a port turns cannot be seen through the daemon; the owner is asked instead.
    assert any(line.startswith("SKIP  drive wheels on ports 3 (left) and 0 (right): not observable") and
               "without --yes" in line for line in lines)
    dead = [line for line in lines if line.startswith("FAIL  port 0 encoder moves with its motor")]
    assert len(dead) == 1 and "port 0: encoder dead" in dead[0] and "\u2014 advice: " in dead[0]


# (faults, the check that fails, what its reason must name)
FAULTS = [
    ({"motor_reversed": 0}, "port 0 counts forward (right wheel, counts down)", "motor reversed"),
    ({"motor_reversed": 3}, "port 3 counts forward (left wheel, counts up)", "motor reversed"),
    ({"encoder_reversed": 3}, "port 3 counts forward (left wheel, counts up)", "encoder counts backwards"),
    ({"encoder_dead": 0}, "port 0 encoder moves with its motor", "port 0: encoder dead"),
]


@pytest.mark.parametrize("faults,failing,named", FAULTS, ids=[next(iter(f[0])) + str(*f[0].values()) for f in FAULTS])
def test_fault_is_named_and_fails_the_doctor(start_robot, faults, failing, named):
    daemon = start_robot(faults=faults)
    result = doctor(daemon, "--yes", "--json")
    assert result.returncode == 1, result.stdout + result.stderr
    checks, report = report_of(result)
    assert report["passed"] is False
    assert checks[failing]["result"] == "fail"
    assert named in checks[failing]["reason"], checks[failing]
    # The port that has the fault is the one that fails; the other drive wheel passes.
    other = "port 3 counts forward (left wheel, counts up)" if "port 0" in failing else (
        "port 0 counts forward (right wheel, counts down)")
    assert checks[other]["result"] == "pass"
    # A wrong port is not held under speed control, where it would run at full duty.
    port = failing.split()[1]
    assert checks["port %s speed loop holds 5 rad/s" % port]["reason"].startswith("not tried")


def ask_through_terminal(daemon, answers):
    """Runs the doctor at a terminal on which the owner types `answers`, one line each."""
    controller, terminal = pty.openpty()
    try:
        os.write(controller, "".join(line + "\n" for line in answers).encode())
        return doctor(daemon, "--json", stdin=terminal)
    finally:
        os.close(terminal)
        os.close(controller)


# (faults, what the owner sees of port 0 and then of port 3 given their forward power: which
# wheel turned and whether forward; the failing check and what it names)
SIGHTINGS = [
    # Swapped plugs: port 0's power for the right wheel forward drives the mirrored left wheel
    # backwards, and port 3's the right wheel backwards.
    ({"drive_ports_swapped": 1}, ["l", "n", "r", "n"], "drive wheels on ports 3 (left) and 0 (right)",
     "drive ports swapped: port 3 turns the right wheel"),
    ({"motor_reversed": 3}, ["r", "y", "l", "n"], "port 3 counts forward (left wheel, counts up)",
     "port 3: motor reversed"),
    ({"encoder_reversed": 3}, ["r", "y", "l", "y"], "port 3 counts forward (left wheel, counts up)",
     "port 3: encoder counts backwards"),
]


@pytest.mark.parametrize("faults,seen,failing,named", SIGHTINGS, ids=[next(iter(s[0])) for s in SIGHTINGS])
def test_owner_at_the_terminal_tells_what_the_counts_cannot(start_robot, faults, seen, failing, named):
    daemon = start_robot(faults=faults)
    result = ask_through_terminal(daemon, ["y", *seen])
    assert result.returncode == 1, result.stdout + result.stderr
    assert "Are they off the floor? [y/N]" in result.stderr
    assert "Which wheel turned" in result.stderr
    checks, _ = report_of(result)
    assert checks[failing]["result"] == "fail"
    assert checks[failing]["reason"].startswith(named), checks[failing]
    # Port 0 is sound, and swapped plugs leave each port's motor and encoder agreeing.
    assert checks["port 0 counts forward (right wheel, counts down)"]["result"] == "pass"
    if "drive_ports_swapped" in faults:
        assert checks["port 3 counts forward (left wheel, counts up)"]["result"] == "pass"


def test_healthy_robot_passes_every_check(start_robot):
    daemon = start_robot()
    result = ask_through_terminal(daemon, ["y", "r", "y", "l", "y"])
    assert result.returncode == 0, result.stdout + result.stderr
    checks, report = report_of(result)
    assert report["passed"] is True
    every_check = PORT_CHECKS + OTHER_CHECKS + ["drive wheels on ports 3 (left) and 0 (right)"]
    assert sorted(checks) == sorted(every_check)
    for name in every_check:
        assert checks[name]["result"] == "pass" and checks[name]["passed"] is True, checks[name]


def test_owner_who_says_no_moves_nothing(no_daemon):
    controller, terminal = pty.openpty()
    try:
        os.write(controller, b"n\n")
        result = subprocess.run([KORVANECTL, "doctor"], stdin=terminal, capture_output=True, text=True, timeout=10)
    finally:
        os.close(terminal)
        os.close(controller)
    assert result.returncode == 64
    assert "nothing was moved" in result.stderr


def test_without_terminal_or_yes_the_doctor_refuses(no_daemon):
    result = subprocess.run([KORVANECTL, "doctor"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=10)
    assert result.returncode == 64
    assert "no terminal" in result.stderr and "--yes" in result.stderr
    assert result.stdout == ""


def test_bad_checksums_fail_the_board_check(start_robot):
    daemon = start_robot(KORVANE_SIM_FAULT_RATE="0.05")
    result = doctor(daemon, "--yes", "--json")
    assert result.returncode == 1, result.stdout + result.stderr
    checks, _ = report_of(result)
    board = checks["board answers with good checksums"]
    assert board["result"] == "fail", board
    counted = re.match(r"(\d+) checksum and (\d+) echo mismatches", board["reason"])
    assert counted and int(counted.group(1)) > 0 and int(counted.group(2)) > 0, board
    # The values come through unharmed: only the log shows the mismatches.
    assert checks["port 3 counts forward (left wheel, counts up)"]["result"] == "pass"


def test_ctrl_c_mid_check_leaves_the_wheels_at_rest(start_robot):
    start_robot()
    start = positions()
    # Only the doctor's own stop can stop a wheel.
    with HealthUpdates():
        process = subprocess.Popen([KORVANECTL, "doctor", "--yes"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        deadline = time.monotonic() + 30
        while positions()[0] == start[0]:
            assert time.monotonic() < deadline, "the doctor never moved port 0"
            time.sleep(0.02)
        process.send_signal(signal.SIGINT)
        _, errors = process.communicate(timeout=20)
        assert process.returncode == 130, errors
        assert "the motors are stopped" in errors
        # At rest by the counts, while the watchdog is still fed.
        assert wait_for(lambda: at_rest_over(1.0), OUTCOME_BOUND_S), positions()


def at_rest_over(seconds):
    before = positions()
    time.sleep(seconds)
    return positions() == before


@pytest.mark.skipif(not os.environ.get("KORVANE_BOARD"), reason="korvane_board is not built (it needs umockdev)")
def test_healthy_robot_passes_on_the_emulated_board(tmp_path):
    log_path = tmp_path / "board.log"
    with open(log_path, "wb") as log:
        process = subprocess.Popen([os.environ["KORVANE_BOARD"], "--", os.environ["KORVANE_SERVER"]], stdout=log,
                                   stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 20
        while subprocess.run([KORVANECTL, "--timeout", "1", "positions"], capture_output=True).returncode != 0:
            assert process.poll() is None, log_path.read_text()
            assert time.monotonic() < deadline, "korvane_server on korvane_board did not answer within 20 s"
            time.sleep(0.1)
        result = subprocess.run([KORVANECTL, "doctor", "--yes", "--json", "--log", str(log_path)],
                                capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stdout + result.stderr + log_path.read_text()
        checks, _ = report_of(result)
        for name in PORT_CHECKS + OTHER_CHECKS:
            assert checks[name]["result"] == "pass", checks[name]
    finally:
        stop_process(process)
