"""korvanectl against korvane_sim: a daemon of the test's own on held time where the test only
waits for the robot, one on real time where korvanectl's own timers run or the test needs it
fresh from its start, a faster one where it waits for a motion to end, and the module's shared
daemon for the tests that leave every port at rest and the emitters off."""

import json
import math
import os
import re
import signal
import socket
import subprocess
import termios
import threading
import time

import pytest

from conftest import OUTCOME_BOUND_S, HealthUpdates, await_watchdog_stop, health_frame

KORVANECTL = os.environ.get("KORVANECTL", "korvanectl")
TICKS_PER_METRE = 2770 / (math.pi * 0.071)

TRANSPORTS = {
    "unix-default": [],
    "unix-explicit": ["--socket", "/tmp/korvane"],
    "tcp-default-port": ["--tcp", "127.0.0.1"],
    "tcp-host-port": ["--tcp", "localhost:9090"],
    # Without a host, --tcp means this machine, and the command after it is not taken as one.
    "tcp-no-host": ["--tcp"],
    "tcp-equals": ["--tcp=127.0.0.1"],
}


def run(*args, timeout=60):
    return subprocess.run([KORVANECTL, *args], capture_output=True, text=True, timeout=timeout)


def json_of(result):
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


# Over TCP, which stays free while a motion holds the local socket.
def positions():
    return json_of(run("--tcp", "--json", "positions"))["positions"]


SPEEDUP = 4


@pytest.fixture
def fast_daemon(monkeypatch, request):
    """A daemon of the test's own whose robot runs SPEEDUP times faster than real time, for tests
    that only wait for it to move: nothing in them keeps the watchdog fed or times a reply."""
    monkeypatch.setenv("KORVANE_SIM_SPEEDUP", str(SPEEDUP))
    return request.getfixturevalue("daemon")


# --- reads: text and JSON ---------------------------------------------------------------------

READS = [
    # (arguments, response type, JSON field, count, text line pattern)
    (["positions"], "Korvane.EncoderReadPositionsResponse", "positions", 4, r"port [0-3]: -?\d+ ticks"),
    (["velocities"], "Korvane.EncoderReadVelocitiesResponse", "velocities", 4, r"port [0-3]: -?\d+\.\d{3} rad/s"),
    (["ir", "read"], "Korvane.IRSensorsReadAllResponse", "data", 5, r"sensor [0-4]: \d+"),
]


@pytest.mark.parametrize("transport", TRANSPORTS.values(), ids=TRANSPORTS.keys())
@pytest.mark.parametrize("args,response_type,field,count,pattern", READS, ids=[" ".join(r[0]) for r in READS])
def test_read_prints_text_and_json(shared_daemon, transport, args, response_type, field, count, pattern):
    text = run(*transport, *args)
    assert text.returncode == 0, text.stderr
    lines = text.stdout.splitlines()
    assert len(lines) == count
    for index, line in enumerate(lines):
        assert re.fullmatch(pattern, line), line
        assert line.split(":")[0].endswith(str(index))

    answer = json_of(run(*transport, "--json", *args))
    assert answer["header"]["message_type"] == response_type
    assert answer["status"] == {"successful": True, "error_message": ""}
    assert len(answer[field]) == count


@pytest.mark.parametrize("transport", TRANSPORTS.values(), ids=TRANSPORTS.keys())
def test_odometry_prints_pose(shared_daemon, transport):
    text = run(*transport, "odometry")
    assert text.returncode == 0, text.stderr
    assert re.fullmatch(
        r"x: -?\d+\.\d{4} m\ny: -?\d+\.\d{4} m\norientation: -?\d+\.\d{4} rad \(-?\d+\.\d degrees\)\n", text.stdout
    ), text.stdout
    answer = json_of(run(*transport, "--json", "odometry"))
    assert answer["header"]["message_type"] == "Korvane.OdometryReadResponse"
    assert answer["status"]["successful"] is True
    for field in ("x_position", "y_position", "orientation"):
        assert isinstance(answer[field], (int, float))


# --- commands that are acknowledged -----------------------------------------------------------


@pytest.fixture
def shared_daemon_put_back_to_rest(shared_daemon):
    """The shared daemon, left as the next test expects it after commands that drive the ports or
    switch the emitters on."""
    yield shared_daemon
    assert run("stop").returncode == 0
    assert run("ir", "off").returncode == 0


ACKNOWLEDGED = [
    ["ir", "on"],
    ["ir", "off"],
    ["power", "0=20", "3=-20"],
    ["speed", "0=-2", "3=2"],
    ["drive", "0.05", "-0.2"],
    ["drive-distance", "0.02", "--speed", "0.1"],
    ["turn", "10", "-s", "1.5"],
    ["health"],
]


@pytest.mark.parametrize("transport", [TRANSPORTS["unix-default"], TRANSPORTS["tcp-default-port"]], ids=["unix", "tcp"])
@pytest.mark.parametrize("args", ACKNOWLEDGED, ids=[" ".join(a) for a in ACKNOWLEDGED])
def test_acknowledged_command_is_silent_in_text_and_reports_in_json(shared_daemon_put_back_to_rest, transport, args):
    text = run(*transport, *args)
    assert (text.returncode, text.stdout, text.stderr) == (0, "", "")
    answer = json_of(run(*transport, "--json", *args))
    assert answer == {
        "header": {"message_type": "Korvane.GenericResponse"},
        "status": {"successful": True, "error_message": ""},
    }


# --- commands have their effect on the robot --------------------------------------------------


def stepped_to_its_end(stepped, process, fed=True):
    """Steps `stepped` on until `process` has ended; its exit status, output and errors."""
    try:
        assert stepped.step_until(lambda: process.poll() is not None, ms=100, limit_ms=30000, fed=fed), \
            "it never ended"
    finally:
        if process.poll() is None:
            process.kill()
        out, err = process.communicate(timeout=10)
    return process.returncode, out, err


def wait_for(condition, seconds=5.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    return condition()


def counts_moved_over(stepped, ms, fed=True):
    return stepped.moved_over(positions, ms, fed)


def rad_s(ticks, seconds):
    return ticks * 2 * math.pi / 2770 / seconds


def test_power_turns_the_chosen_wheels_in_the_given_directions(stepped_daemon):
    assert run("power", "0=50", "3=-50").returncode == 0
    moved = counts_moved_over(stepped_daemon, 500)
    assert moved[0] > 500 and moved[3] < -500 and moved[1] == moved[2] == 0, moved
    assert run("power", "0=0", "3=0").returncode == 0
    stepped_daemon.step(300, fed=True)
    assert counts_moved_over(stepped_daemon, 200) == [0, 0, 0, 0]


def test_speed_is_held_at_the_target(stepped_daemon):
    assert run("--tcp", "127.0.0.1", "speed", "0=-4", "3=4").returncode == 0
    # The loop closes in on the target over seconds.
    stepped_daemon.step(2500, fed=True)
    moved = counts_moved_over(stepped_daemon, 500)
    assert rad_s(moved[0], 0.5) == pytest.approx(-4, abs=0.8), moved
    assert rad_s(moved[3], 0.5) == pytest.approx(4, abs=0.8), moved


def ir_mean_once():
    return sum(json_of(run("--tcp", "--json", "ir", "read"))["data"]) / 5


def mean_ir_reading():
    return sum(ir_mean_once() for _ in range(5)) / 5


def test_ir_on_brightens_the_readings_and_off_dims_them_again(stepped_daemon):
    # The sensors see ambient light with the emitters off, and their own reflection on top.
    dark = mean_ir_reading()
    assert run("ir", "on").returncode == 0
    stepped_daemon.step(20, fed=True)
    lit = mean_ir_reading()
    assert lit > dark + 15, (dark, lit)
    assert run("ir", "off").returncode == 0
    stepped_daemon.step(20, fed=True)
    assert mean_ir_reading() < lit - 15, lit


def test_watchdog_stops_the_wheels_and_the_emitters_once_a_silence_passes_its_limit(stepped_daemon):
    lit_above = mean_ir_reading() + 15
    assert run("ir", "on").returncode == 0
    assert run("power", "0=40", "3=-40").returncode == 0
    assert run("health").returncode == 0
    # 400 ms after the last update no check can have found it 500 ms old.
    moved = counts_moved_over(stepped_daemon, 400, fed=False)
    assert moved[0] > 0 and moved[3] < 0, moved
    assert mean_ir_reading() > lit_above
    # At 1 s the check that found the limit passed is behind: one stop, of wheels and emitters.
    stepped_daemon.step(600)
    assert counts_moved_over(stepped_daemon, 500, fed=False) == [0, 0, 0, 0]
    assert mean_ir_reading() < lit_above
    # Once per silence: what a client sets while it goes on is not stopped again.
    assert run("power", "0=40", "3=-40").returncode == 0
    moved = counts_moved_over(stepped_daemon, 1000, fed=False)
    assert moved[0] > 0 and moved[3] < 0, moved


@pytest.mark.parametrize(
    "args,left_metres,right_metres",
    [
        (["drive-distance", "0.2", "--speed", "0.2"], 0.2, 0.2),
        (["drive-distance", "-0.15", "--speed", "0.2"], -0.15, -0.15),
        # A left turn of 90 degrees: each wheel travels a quarter of the track's circle.
        (["turn", "90", "--speed", "2"], -0.07 * math.pi / 2, 0.07 * math.pi / 2),
    ],
    ids=["forward", "reverse", "turn-left"],
)
def test_motion_moves_the_wheels_by_the_expected_travel(stepped_daemon, args, left_metres, right_metres):
    before = positions()
    motion = subprocess.Popen([KORVANECTL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert stepped_to_its_end(stepped_daemon, motion) == (0, "", "")
    after = positions()
    left = (after[3] - before[3]) / TICKS_PER_METRE
    right = -(after[0] - before[0]) / TICKS_PER_METRE
    assert left == pytest.approx(left_metres, abs=0.025)
    assert right == pytest.approx(right_metres, abs=0.025)


def test_odometry_follows_a_running_motion(stepped_daemon):
    # The motion holds the TCP server, so the watchdog is not fed: it stops once, and the
    # motion goes on.
    motion = subprocess.Popen([KORVANECTL, "--tcp", "127.0.0.1", "drive-distance", "0.4", "--speed", "0.15"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    seen = stepped_daemon.step_until(lambda: (lambda pose: pose if pose["x_position"] > 0.05 else None)(
        json_of(run("--json", "odometry"))), ms=100)
    ended = stepped_to_its_end(stepped_daemon, motion, fed=False)
    assert seen, "odometry never moved during the motion"
    assert seen["x_position"] < 0.41
    assert seen["y_position"] == pytest.approx(0.0, abs=0.03)
    assert ended == (0, "", "")


# --- failures ---------------------------------------------------------------------------------

REFUSED = [
    (["drive-distance", "0.2", "--speed", "0"], "velocity_m_s must be a non-zero, finite speed"),
    (["turn", "90", "--speed", "0"], "velocity_rad_s must be a non-zero, finite speed"),
]


@pytest.mark.parametrize("json_output", [False, True], ids=["text", "json"])
@pytest.mark.parametrize("args,message", REFUSED, ids=["zero-drive-speed", "zero-turn-speed"])
def test_refused_request_prints_the_daemon_message_and_exits_1(shared_daemon, args, message, json_output):
    result = run(*(["--json"] if json_output else []), *args)
    assert result.returncode == 1
    assert result.stderr == "korvanectl: %s\n" % message
    if json_output:
        assert json.loads(result.stdout)["status"] == {"successful": False, "error_message": message}
    else:
        assert result.stdout == ""


def test_second_motion_while_one_runs_is_refused(stepped_daemon):
    first = subprocess.Popen([KORVANECTL, "--tcp", "127.0.0.1", "drive-distance", "0.4", "--speed", "0.15"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert stepped_daemon.step_until(lambda: json_of(run("--json", "odometry"))["x_position"] > 0.01, fed=True)
    second = run("turn", "90")
    assert second.returncode == 1
    assert second.stderr.startswith("korvanectl: ")
    assert "motion" in second.stderr
    assert stepped_to_its_end(stepped_daemon, first) == (0, "", "")


NOT_RUNNING = [
    ([], "korvanectl: cannot connect to /tmp/korvane: No such file or directory\n"),
    (["--socket", "/tmp/elsewhere"], "korvanectl: cannot connect to /tmp/elsewhere: No such file or directory\n"),
    (["--tcp", "127.0.0.1"], "korvanectl: cannot connect to 127.0.0.1:9090: Connection refused\n"),
    (["--tcp", "127.0.0.1:9191"], "korvanectl: cannot connect to 127.0.0.1:9191: Connection refused\n"),
]


@pytest.mark.parametrize("transport,message", NOT_RUNNING, ids=["default", "socket", "tcp", "tcp-port"])
@pytest.mark.parametrize("args", [["positions"], ["health", "--every", "100"], ["drive", "0"]])
def test_no_daemon_gives_one_line_and_exit_2(no_daemon, transport, message, args):
    result = run(*transport, *args)
    assert (result.returncode, result.stdout, result.stderr) == (2, "", message)


def test_socket_that_nobody_serves_is_refused(no_daemon):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as stale:
        stale.bind("/tmp/korvane")  # bound but not listening, like a socket file left behind
        result = run("positions")
    assert (result.returncode, result.stderr) == (2, "korvanectl: cannot connect to /tmp/korvane: Connection refused\n")


def test_daemon_that_closes_without_answering_is_reported(no_daemon):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as server:
        server.bind("/tmp/korvane")
        server.listen(1)

        def hang_up():
            connection, _ = server.accept()
            connection.recv(256)
            connection.close()

        thread = threading.Thread(target=hang_up)
        thread.start()
        result = run("positions")
        thread.join()
    assert (result.returncode, result.stderr) == (2, "korvanectl: /tmp/korvane closed the connection without a reply\n")


USAGE_ERRORS = [
    [],
    ["bogus"],
    ["ir"],
    ["power"],
    ["power", "4=10"],
    ["power", "0=101"],
    ["power", "0=-100.5"],
    ["power", "0=abc"],
    ["power", "0=50x"],
    ["power", "0=1", "0=2"],
    ["power", "=1"],
    ["power", "1"],
    ["speed", "0=nan"],
    ["speed", "3=inf"],
    ["drive"],
    ["drive", "abc"],
    ["drive", "0.1", "nan"],
    ["drive-distance"],
    ["drive-distance", "0.2", "--speed", "fast"],
    ["turn", "inf"],
    ["health", "--every", "0"],
    ["health", "--every", "-5"],
    ["--socket", "/tmp/x", "--tcp", "127.0.0.1", "positions"],
    ["--tcp", ":9090", "positions"],
    ["--tcp", "127.0.0.1:0", "positions"],
    ["--tcp", "127.0.0.1:70000", "positions"],
    ["--tcp", "127.0.0.1:http", "positions"],
    ["positions", "extra"],
    ["drive", "0.2", "--for", "0"],
    ["power", "0=10", "--for", "-1"],
    ["speed", "0=1", "--for", "inf"],
    ["drive", "0.1", "--for", "abc"],
    ["positions", "--for", "1"],
    ["teleop", "--speed", "0"],
    ["teleop", "--turn", "nan"],
    ["watch", "positions", "--count", "1.5"],
    ["--timeout", "abc", "positions"],
]


@pytest.mark.parametrize("args", USAGE_ERRORS, ids=[" ".join(a) or "nothing" for a in USAGE_ERRORS])
def test_command_line_error_exits_64_without_contacting_the_daemon(no_daemon, args):
    # No daemon runs here: a client that tried to connect would exit 2 instead.
    result = run(*args)
    assert result.returncode == 64, (result.stdout, result.stderr)
    assert result.stderr.strip()


def test_help_lists_every_command():
    result = run("--help")
    assert result.returncode == 0
    assert result.stdout.startswith("Command korvane_server")
    assert "Usage: korvanectl [OPTIONS] SUBCOMMAND" in result.stdout
    for name in ("positions", "velocities", "ir", "power", "speed", "drive", "drive-distance", "turn", "odometry",
                 "health", "--socket", "--tcp", "--json", "Exit status"):
        assert name in result.stdout


@pytest.mark.parametrize(
    "args,usage",
    [
        (["positions"], "korvanectl positions"),
        (["ir", "read"], "korvanectl ir read"),
        (["power"], "korvanectl power [OPTIONS] PORT=PERCENT..."),
        (["speed"], "korvanectl speed [OPTIONS] PORT=RAD_S..."),
        (["drive"], "korvanectl drive [OPTIONS] LINEAR [ANGULAR]"),
        (["drive-distance"], "korvanectl drive-distance [OPTIONS] METRES"),
        (["turn"], "korvanectl turn [OPTIONS] DEGREES"),
        (["health"], "korvanectl health [OPTIONS]"),
    ],
)
def test_command_help_shows_its_usage(args, usage):
    result = run(*args, "--help")
    assert result.returncode == 0, result.stderr
    assert "Usage: " + usage in result.stdout


def test_version():
    result = run("--version")
    assert result.returncode == 0
    assert re.fullmatch(r"korvanectl \d+\.\d+\.\d+\n", result.stdout)


# --- repeated health updates ------------------------------------------------------------------


def await_the_watchdogs_stop():
    """The IR mean above which the emitters are lit, once the watchdog has made a stop and is
    quiet until the next update."""
    return await_watchdog_stop(lambda: run("ir", "on").returncode == 0, mean_ir_reading)


@pytest.mark.parametrize("transport", [TRANSPORTS["unix-default"], TRANSPORTS["tcp-default-port"]], ids=["unix", "tcp"])
def test_repeated_health_keeps_the_robot_going_until_ctrl_c(daemon, transport):
    lit_above = await_the_watchdogs_stop()
    assert run("ir", "on").returncode == 0
    updates = StreamedLines(*transport, "--json", "health", "--every", "100")
    try:
        assert wait_for(lambda: updates.lines, OUTCOME_BOUND_S), "no update was answered"
        # The updates let go of the local socket between sends, so other clients get through.
        assert run("power", "0=40", "3=40").returncode == 0
        answered = len(updates.lines)
        # Three watchdog limits' worth of updates, counted as they are answered: a stop among
        # them would have put the emitters out and left the wheels at rest, for nothing sets
        # them again.
        assert wait_for(lambda: len(updates.lines) >= answered + 15, OUTCOME_BOUND_S), updates.lines
        assert mean_ir_reading() > lit_above
        assert not wheels_at_rest()
    finally:
        status, err = updates.interrupt()
    assert (status, err) == (0, "")
    assert all(json.loads(line)["status"]["successful"] for line in updates.lines)
    # With the updates gone, the watchdog stops the wheels and puts the emitters out.
    assert wait_for(wheels_at_rest, OUTCOME_BOUND_S), positions()
    assert wait_for(lambda: mean_ir_reading() < lit_above, OUTCOME_BOUND_S)


class StreamedLines:
    """A korvanectl that prints a line per answer until Ctrl-C, its lines gathered as they come."""

    def __init__(self, *args):
        self.process = subprocess.Popen([KORVANECTL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.lines = []
        self.reader = threading.Thread(target=lambda: self.lines.extend(self.process.stdout))
        self.reader.start()

    def interrupt(self):
        """Ctrl-C; then (exit status, standard error)."""
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=5)
        finally:
            self.process.kill()
            self.reader.join()
            err = self.process.stderr.read()
            self.process.stdout.close()
            self.process.stderr.close()
        return self.process.returncode, err


def test_repeated_health_in_json_prints_one_line_per_update(shared_daemon):
    updates = StreamedLines("--json", "health", "--every", "50")
    try:
        # Every 50 ms: five within the first second.
        assert wait_for(lambda: len(updates.lines) >= 5, 1.0), updates.lines
    finally:
        status, err = updates.interrupt()
    assert status == 0, err
    assert all(json.loads(line)["status"]["successful"] for line in updates.lines)


# --- stop -------------------------------------------------------------------------------------


def wheels_at_rest(seconds=0.3):
    """True when no encoder count moves over `seconds`: the velocities are rate-limited."""
    before = positions()
    time.sleep(seconds)
    return positions() == before


def wait_for_moving_wheels(seconds=10):
    assert wait_for(lambda: not wheels_at_rest(0.1), seconds), "the wheels never turned"


@pytest.mark.parametrize("transport,taken_by", [
    (TRANSPORTS["unix-default"], "stopped over /tmp/korvane\n"),
    (TRANSPORTS["tcp-no-host"], "stopped over TCP 127.0.0.1:9090\n"),
], ids=["unix", "tcp"])
def test_stop_sets_every_port_to_rest(shared_daemon_put_back_to_rest, transport, taken_by):
    with HealthUpdates():
        assert run("power", "0=40", "1=-40", "2=30", "3=-30").returncode == 0
        wait_for_moving_wheels()
        result = run(*transport, "stop")
        assert (result.returncode, result.stdout, result.stderr) == (0, taken_by, "")
        assert wait_for(wheels_at_rest, 5), positions()
        # Held at rest, not merely slowed, while the watchdog stays quiet.
        time.sleep(0.5)
        assert wheels_at_rest()


def test_stop_during_a_motion_ends_it(fast_daemon):
    motion = subprocess.Popen([KORVANECTL, "drive-distance", "2.0", "--speed", "0.1"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for_moving_wheels()
        assert run("--tcp", "stop").returncode == 0
        assert wait_for(wheels_at_rest, 5), positions()
        motion.wait(timeout=10)
    finally:
        motion.kill()
        motion.communicate()


STOP_OUTPUTS = {
    "text": ([], lambda out: out == "stopped over TCP 127.0.0.1:9090\n"),
    "json": (["--json"], lambda out: json.loads(out)["status"]["successful"] is True),
}


@pytest.mark.parametrize("args,printed", STOP_OUTPUTS.values(), ids=STOP_OUTPUTS.keys())
def test_stop_while_a_local_motion_holds_the_socket_goes_over_tcp(fast_daemon, args, printed):
    motion = subprocess.Popen([KORVANECTL, "drive-distance", "2.0", "--speed", "0.1"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for_moving_wheels()
        result = run(*args, "stop")
        out, err = motion.communicate(timeout=10)
    finally:
        if motion.poll() is None:
            motion.kill()
            motion.communicate()
    assert result.returncode == 0, result.stderr
    assert printed(result.stdout), result.stdout
    assert result.stderr == ""
    assert (motion.returncode, out, err) == (1, "", "korvanectl: Motion interrupted by a motor command\n")
    assert wait_for(wheels_at_rest, 5), positions()


def test_stop_over_tcp_leaves_no_stop_queued_on_the_local_socket(daemon):
    with HealthUpdates():
        with LocalSocketHolder():
            result = run("stop")
            assert (result.returncode, result.stdout) == (0, "stopped over TCP 127.0.0.1:9090\n"), result.stderr
            assert run("--tcp", "power", "0=40", "3=-40").returncode == 0
        # Served after whatever the stop left queued on the local socket.
        assert run("positions").returncode == 0
        moving = not wheels_at_rest()
        assert run("stop").returncode == 0
    assert moving, "a stop queued on the local socket came late and stopped the wheels"


def test_stop_without_a_daemon_names_both_transports(no_daemon):
    result = run("stop")
    assert result.returncode == 2
    assert result.stderr == ("korvanectl: cannot stop: cannot connect to /tmp/korvane: No such file or directory; "
                             "cannot connect to 127.0.0.1:9090: Connection refused\n")


# --- timeouts ---------------------------------------------------------------------------------


class LocalSocketHolder:
    """A client that is being served on the local socket and does not let go of it."""

    def __enter__(self):
        self.connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.connection.connect("/tmp/korvane")
        self.connection.sendall(health_frame())
        assert self.connection.recv(64), "the daemon did not answer the holder"
        return self

    def __exit__(self, *exc_info):
        self.connection.close()


@pytest.mark.parametrize("args,limit_s", [(["--timeout", "0.5"], 0.5), ([], 3.0)], ids=["given", "default"])
def test_held_local_socket_times_out_with_advice(shared_daemon, args, limit_s):
    with LocalSocketHolder():
        started = time.monotonic()
        result = run(*args, "positions")
        elapsed = time.monotonic() - started
        # TCP is served meanwhile, as the advice says.
        assert run("--tcp", "positions").returncode == 0
    assert result.returncode == 2
    assert result.stderr == ("korvanectl: /tmp/korvane did not answer within %g s; another client may hold "
                             "/tmp/korvane; try --tcp\n" % limit_s)
    assert limit_s <= elapsed < limit_s + 2.0


def test_motion_waits_past_the_timeout_for_its_answer(shared_daemon):
    # About 3 s of driving against a timeout of 1 s: the answer comes when the robot arrives.
    started = time.monotonic()
    result = run("--timeout", "1", "drive-distance", "0.3", "--speed", "0.1")
    assert result.returncode == 0, result.stderr
    assert time.monotonic() - started > 2.0


def test_held_local_socket_stops_a_motion_from_starting(daemon):
    with LocalSocketHolder():
        result = run("--timeout", "0.5", "drive-distance", "0.3")
        assert wheels_at_rest()
    assert result.returncode == 2
    assert "another client may hold /tmp/korvane" in result.stderr


# --- watch ------------------------------------------------------------------------------------

WATCHED = [
    # (what, values per line, value pattern)
    ("positions", 4, r"port [0-3]: -?\d+ ticks"),
    ("velocities", 4, r"port [0-3]: -?\d+\.\d{3} rad/s"),
    ("ir", 5, r"sensor [0-4]: \d+"),
    ("odometry", 3, r"(x|y|orientation): .*"),
]


@pytest.mark.parametrize("what,count,pattern", WATCHED, ids=[w[0] for w in WATCHED])
def test_watch_prints_one_timed_line_per_reading(shared_daemon, what, count, pattern):
    started = time.monotonic()
    result = run("watch", what, "--rate", "10", "--count", "5")
    elapsed = time.monotonic() - started
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 5
    times = []
    for line in lines:
        stamp, values = line.split(" s: ", 1)
        times.append(float(stamp))
        parts = values.split(", ")
        assert len(parts) == count and all(re.fullmatch(pattern, part) for part in parts), line
    assert times == sorted(times) and times[0] < 0.5
    # Four pauses of 0.1 s between five readings.
    assert 0.4 <= elapsed < 5


def test_watch_streams_json_until_ctrl_c_and_leaves_the_local_socket_free(shared_daemon):
    watch = StreamedLines("--json", "watch", "odometry", "--rate", "20")
    first_second_ends = time.monotonic() + 1.0
    try:
        assert wait_for(lambda: watch.lines, 1.0), "the watch printed nothing"
        assert run("positions").returncode == 0
        # 20 a second: five within the first second, the other client's turn included.
        assert wait_for(lambda: len(watch.lines) >= 5, first_second_ends - time.monotonic()), watch.lines
    finally:
        status, err = watch.interrupt()
    assert (status, err) == (0, "")
    answers = [json.loads(line) for line in watch.lines]
    assert all(answer["header"]["message_type"] == "Korvane.OdometryReadResponse" for answer in answers)
    # Seconds since the watch started, 20 readings a second.
    times = [answer["t_s"] for answer in answers]
    assert times == sorted(times) and times[0] < 0.5 and times[-1] >= 0.05 * (len(times) - 1)


# --- motions with --keepalive and Ctrl-C ------------------------------------------------------


def test_keepalive_with_tcp_is_a_usage_error(no_daemon):
    result = run("--tcp", "drive-distance", "0.2", "--keepalive")
    assert result.returncode == 64
    assert "--keepalive" in result.stderr


INTERRUPTED_AND_STOPPED = "korvanectl: interrupted; the motors are stopped (over TCP 127.0.0.1:9090)\n"


def lit_until_it_ended(process, lit_above):
    """Whether the emitters were lit at the last look taken before `process` ended. Only the
    watchdog's stop puts them out in these tests and nothing lights them again, so that look
    tells whether the watchdog stopped at any time while it ran."""
    last = None
    while process.poll() is None:
        lit = ir_mean_once() > lit_above
        if process.poll() is None:
            last = lit
        time.sleep(0.05)
    assert last is not None, "it ended before a look"
    return last


def test_keepalive_keeps_the_watchdog_quiet_while_a_motion_runs(daemon):
    lit_above = await_the_watchdogs_stop()
    assert run("ir", "on").returncode == 0
    before = positions()
    # The motion's first update arms the watchdog; only its own updates can keep it quiet.
    motion = subprocess.Popen([KORVANECTL, "drive-distance", "0.3", "--speed", "0.15", "--keepalive"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lit = lit_until_it_ended(motion, lit_above)
    out, err = motion.communicate(timeout=10)
    assert (motion.returncode, out, err) == (0, "", "")
    assert (positions()[3] - before[3]) / TICKS_PER_METRE == pytest.approx(0.3, abs=0.025)
    assert lit, "the watchdog put the emitters out during the motion"


def test_watchdog_stops_a_motion_without_keepalive_once_and_the_motion_goes_on(stepped_daemon):
    lit_above = mean_ir_reading() + 15
    assert run("ir", "on").returncode == 0
    before = positions()
    motion = subprocess.Popen([KORVANECTL, "drive-distance", "0.3", "--speed", "0.15"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Fed until the motion has begun: the request comes on real time.
        assert stepped_daemon.step_until(lambda: positions()[3] != before[3], fed=True), "the motion never began"
        # A second past the last update: the watchdog has stopped once, and the motion's next
        # speed command put the wheels back under speed control.
        stepped_daemon.step(1000)
        assert mean_ir_reading() < lit_above, "the watchdog did not put the emitters out"
        assert motion.poll() is None, "the motion ended early"
        moved = counts_moved_over(stepped_daemon, 200, fed=False)
        assert moved[3] > 0 and moved[0] < 0, moved
    finally:
        ended = stepped_to_its_end(stepped_daemon, motion, fed=False)
    assert ended == (0, "", "")
    assert (positions()[3] - before[3]) / TICKS_PER_METRE == pytest.approx(0.3, abs=0.025)


@pytest.mark.parametrize("keepalive", [True, False], ids=["keepalive", "without"])
def test_ctrl_c_during_a_motion_leaves_the_wheels_at_rest(daemon, keepalive):
    motion = subprocess.Popen([KORVANECTL, "drive-distance", "2.0", "--speed", "0.1",
                               *(["--keepalive"] if keepalive else [])],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_for_moving_wheels()
    motion.send_signal(signal.SIGINT)
    out, err = motion.communicate(timeout=10)
    assert (motion.returncode, out, err) == (130, "", INTERRUPTED_AND_STOPPED)
    assert wait_for(wheels_at_rest, OUTCOME_BOUND_S), positions()
    # The motion is over, not held off by a stop: a new one is not refused as a second.
    second = run("--tcp", "drive-distance", "0.01", "--speed", "0.1")
    assert (second.returncode, second.stderr) == (0, "")
    assert wait_for(wheels_at_rest, OUTCOME_BOUND_S), positions()


BAD_VALUES = [
    (["--timeout", "abc", "positions"], "korvanectl: --timeout: 'abc' is not a number of seconds from 0 to 3600"),
    (["--timeout", "-1", "positions"], "korvanectl: --timeout: '-1' is not a number of seconds from 0 to 3600"),
    (["drive", "0.2", "--for", "0"], "korvanectl: --for: '0' is not a positive number of seconds"),
    (["power", "0=10", "--for", "nan"], "korvanectl: --for: 'nan' is not a positive number of seconds"),
    (["health", "--every", "1.5"],
     "korvanectl: --every: '1.5' is not a whole number of milliseconds from 1 to 3600000"),
    (["watch", "ir", "--rate", "fast"],
     "korvanectl: --rate: 'fast' is not a number of readings per second from 0.1 to 100"),
    (["watch", "ir", "-n", "0"], "korvanectl: --count: '0' is not a whole number of readings from 1"),
    (["teleop", "--turn", "-1"], "korvanectl: --turn: '-1' is not a positive turn rate in rad/s"),
    (["drive", "abc"], "korvanectl: LINEAR: 'abc' is not a speed in m/s"),
    (["turn", "90", "--speed", "x"], "korvanectl: --speed: 'x' is not a turn rate in rad/s"),
]


@pytest.mark.parametrize("args,message", BAD_VALUES, ids=[" ".join(b[0]) for b in BAD_VALUES])
def test_bad_option_value_names_the_option_and_what_it_takes(no_daemon, args, message):
    result = run(*args)
    assert result.returncode == 64
    assert result.stderr.splitlines()[0] == message


# --- command names ----------------------------------------------------------------------------

SLIPS = [
    (["posiitons"], "korvanectl: unknown command 'posiitons'; did you mean 'positions'?"),
    (["--json", "tunr", "90"], "korvanectl: unknown command 'tunr'; did you mean 'turn'?"),
    (["drivedistance", "1"], "korvanectl: unknown command 'drivedistance'; did you mean 'drive-distance'?"),
    (["ir", "raed"], "korvanectl: unknown command 'ir raed'; did you mean 'ir read'?"),
    (["xyzzy"], "korvanectl: unknown command 'xyzzy'"),
    (["positions", "--jsn"], "korvanectl: unknown option '--jsn'; did you mean '--json'?"),
    (["--timout", "1", "positions"], "korvanectl: unknown option '--timout'; did you mean '--timeout'?"),
    (["drive-distance", "0.2", "--sped=0.1"], "korvanectl: unknown option '--sped'; did you mean '--speed'?"),
    (["drive", "0.2", "--fro", "1"], "korvanectl: unknown option '--fro'; did you mean '--for'?"),
    (["positions", "--zzzzzz"], "korvanectl: unknown option '--zzzzzz'"),
]


@pytest.mark.parametrize("args,message", SLIPS, ids=[" ".join(s[0]) for s in SLIPS])
def test_unknown_command_or_option_is_named_with_the_nearest_one(no_daemon, args, message):
    result = run(*args)
    assert result.returncode == 64
    assert result.stderr.splitlines()[0] == message


# --- shell completion and man page ------------------------------------------------------------

COMMANDS = ["positions", "velocities", "ir", "power", "speed", "stop", "drive", "drive-distance", "turn", "odometry",
            "health", "watch", "teleop", "status", "doctor"]

COMPLETIONS = [
    # (words on the line, the last one being completed; expected candidates)
    ([""], COMMANDS),
    (["po"], ["positions", "power"]),
    (["--tcp", "ir", ""], ["on", "off", "read"]),
    (["--timeout", "3", "tu"], ["turn"]),
    (["--json", "watch", ""], ["positions", "velocities", "ir", "odometry"]),
    (["drive-distance", "--"], ["--help", "--speed", "--keepalive"]),
    (["drive", "--"], ["--help", "--for"]),
    (["teleop", "--"], ["--help", "--speed", "--turn"]),
    (["--ti"], ["--timeout"]),
]


@pytest.mark.parametrize("words,expected", COMPLETIONS, ids=[" ".join(c[0]) or "empty" for c in COMPLETIONS])
def test_bash_completion_offers_the_commands_and_options(words, expected):
    script = """
        source /usr/share/bash-completion/bash_completion
        source "$KORVANECTL_COMPLETION"
        COMP_WORDS=(korvanectl "$@"); COMP_CWORD=$#; COMP_LINE="korvanectl $*"; COMP_POINT=${#COMP_LINE}
        _korvanectl korvanectl
        printf '%s\\n' "${COMPREPLY[@]}"
    """
    environment = dict(os.environ, PATH=os.path.dirname(os.path.abspath(KORVANECTL)) + ":" + os.environ["PATH"])
    result = subprocess.run(["bash", "-c", script, "complete", *words], capture_output=True, text=True,
                            env=environment, timeout=30)
    assert result.returncode == 0, result.stderr
    assert sorted(result.stdout.split()) == sorted(expected)


def test_man_page_holds_every_command_and_the_exit_statuses():
    page = subprocess.run(["man", "-l", "-P", "cat", os.environ["KORVANECTL_MAN_PAGE"]], capture_output=True,
                          text=True, env=dict(os.environ, MANWIDTH="100"), timeout=30)
    assert page.returncode == 0, page.stderr
    text = re.sub(r".\x08", "", page.stdout)
    for heading in ("NAME", "SYNOPSIS", "EXAMPLES", "SAFETY", "FILES"):
        assert re.search(r"^%s$" % heading, text, re.MULTILINE), heading
    for command in COMMANDS:
        assert re.search(r"^\s+%s\s" % re.escape(command), text, re.MULTILINE), command
    assert re.search(r"Exit\s+status:\s+0\s+on\s+success", text)


# --- power, speed and drive --for -------------------------------------------------------------

TIMED = [["power", "0=40", "3=-40"], ["speed", "0=-4", "3=4"], ["drive", "0.2", "0"]]


def ports_moving():
    """The ports whose counts move over 0.3 s."""
    before = positions()
    time.sleep(0.3)
    return [port for port, (a, b) in enumerate(zip(before, positions())) if a != b]


@pytest.mark.parametrize("args", TIMED, ids=[a[0] for a in TIMED])
def test_for_keeps_the_watchdog_fed_while_it_runs(daemon, args):
    lit_above = await_the_watchdogs_stop()
    assert run("ir", "on").returncode == 0
    # Its first update arms the watchdog: only its own updates keep it quiet for three seconds.
    timed = subprocess.Popen([KORVANECTL, *args, "--for", "3"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        wait_for_moving_wheels()
        assert ports_moving() == [0, 3]
        lit = lit_until_it_ended(timed, lit_above)
    finally:
        out, err = timed.communicate(timeout=15)
    assert (timed.returncode, out, err) == (0, "", "")
    assert lit, "the watchdog put the emitters out while the command ran"


@pytest.mark.parametrize("args,left_moving", [(TIMED[0], [1]), (TIMED[1], [1]), (TIMED[2], [])],
                         ids=[a[0] for a in TIMED])
def test_for_stops_what_it_started_when_the_time_is_up(shared_daemon_put_back_to_rest, args, left_moving):
    # The updates keep the watchdog quiet, so only the command's own stop can stop the wheels.
    with HealthUpdates():
        assert run("power", "1=30").returncode == 0
        result = run(*args, "--for", "0.5")
        assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
        assert wait_for(lambda: ports_moving() == left_moving, 5), ports_moving()
        time.sleep(0.5)
        assert ports_moving() == left_moving


@pytest.mark.parametrize("transport,over", [([], "/tmp/korvane"), (["--tcp"], "TCP 127.0.0.1:9090")],
                         ids=["unix", "tcp"])
def test_ctrl_c_during_for_stops_at_once_and_exits_130(shared_daemon_put_back_to_rest, transport, over):
    with HealthUpdates():
        timed = subprocess.Popen([KORVANECTL, *transport, "drive", "0.2", "0", "--for", "60"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            wait_for_moving_wheels()
        finally:
            timed.send_signal(signal.SIGINT)
            out, err = timed.communicate(timeout=10)
        assert (timed.returncode, out, err) == (130, "", "korvanectl: interrupted; the motors are stopped (over %s)\n"
                                                % over)
        assert wait_for(wheels_at_rest, 5), positions()


# --- teleop -----------------------------------------------------------------------------------


class Teleop:
    """korvanectl teleop on a pseudo-terminal of its own; `repeat` types a key as a keyboard's
    auto-repeat does, every 40 ms, until `release`."""

    def __init__(self, *args):
        self.master, self.slave = os.openpty()
        self.saved = termios.tcgetattr(self.slave)
        self.process = subprocess.Popen([KORVANECTL, "teleop", *args], stdin=self.slave, stdout=self.slave,
                                        stderr=subprocess.PIPE, text=True)
        self.screen = b""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.repeating = None

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 1024)
            except OSError:
                return
            if not data:
                return
            self.screen += data

    def type(self, keys):
        os.write(self.master, keys)

    def repeat(self, key):
        self.release()
        stop = threading.Event()

        def loop():
            while not stop.is_set():
                self.type(key)
                stop.wait(0.04)

        thread = threading.Thread(target=loop)
        thread.start()
        self.repeating = (stop, thread)

    def release(self):
        if self.repeating:
            self.repeating[0].set()
            self.repeating[1].join()
            self.repeating = None

    def wait(self):
        """Exit status and standard error, once it has ended."""
        self.release()
        try:
            self.process.wait(timeout=10)
        finally:
            if self.process.poll() is None:
                self.process.kill()
        return self.process.returncode, self.process.stderr.read()

    def close(self):
        self.release()
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stderr.close()
        os.close(self.slave)
        os.close(self.master)


@pytest.fixture
def teleop(shared_daemon_put_back_to_rest):
    with HealthUpdates():
        session = Teleop()
        try:
            assert wait_for(lambda: b"q quits" in session.screen, 10), session.screen
            yield session
        finally:
            session.close()


def counts_change(sign_0, sign_3):
    """True when port 0 and port 3 move over 0.3 s in the directions given (+1 or -1)."""
    before = positions()
    time.sleep(0.3)
    after = positions()
    return (after[0] - before[0]) * sign_0 > 0 and (after[3] - before[3]) * sign_3 > 0


# Forward turns the left wheel (port 3) up and the right one (port 0) down; a left turn both down.
KEYS = [
    (b"w", -1, 1), (b"\x1b[A", -1, 1),
    (b"s", 1, -1), (b"\x1b[B", 1, -1),
    (b"a", -1, -1), (b"\x1b[D", -1, -1),
    (b"d", 1, 1), (b"\x1b[C", 1, 1),
]


@pytest.mark.parametrize("key,sign_0,sign_3", KEYS, ids=["w", "up", "s", "down", "a", "left", "d", "right"])
def test_teleop_drives_while_a_key_repeats_and_stops_when_it_does_not(teleop, key, sign_0, sign_3):
    assert termios.tcgetattr(teleop.slave)[3] & (termios.ICANON | termios.ECHO) == 0, "not in raw mode"
    teleop.repeat(key)
    assert wait_for(lambda: counts_change(sign_0, sign_3), 10), positions()
    teleop.release()
    # Still running, with the watchdog fed: the release alone stops the wheels.
    assert wait_for(wheels_at_rest, 5), positions()
    assert teleop.process.poll() is None
    teleop.type(b"q")
    assert teleop.wait() == (0, "")
    assert termios.tcgetattr(teleop.slave) == teleop.saved
    assert wheels_at_rest()


def test_teleop_space_stops(teleop):
    teleop.repeat(b"w")
    wait_for_moving_wheels()
    # One space among the repeats stops, and the next repeat drives again: the state line says
    # so in that order, where the release could not have come between them.
    teleop.type(b" ")
    assert wait_for(lambda: b"\rstopped\x1b[K\rforward\x1b[K" in teleop.screen, 5), teleop.screen[-80:]
    teleop.repeat(b" ")
    assert wait_for(wheels_at_rest, 5), positions()
    assert teleop.screen.endswith(b"\rstopped\x1b[K"), teleop.screen[-40:]


def test_teleop_takes_other_escape_sequences_whole(teleop):
    # Ctrl+Up, F1 and Escape alone: none of their letters is a W, A, S or D.
    teleop.type(b"\x1b[1;5A\x1bOP\x1b\x1bq")
    assert teleop.wait() == (0, "")
    assert not any(state in teleop.screen for state in (b"\rforward", b"\rback", b"\rturning")), teleop.screen


ENDINGS = {
    "q": (lambda session: session.type(b"q"), 0),
    "ctrl-c": (lambda session: session.type(b"\x03"), 130),
    "ctrl-d": (lambda session: session.type(b"\x04"), 0),
    "sigterm": (lambda session: session.process.send_signal(signal.SIGTERM), 130),
    "sighup": (lambda session: session.process.send_signal(signal.SIGHUP), 130),
}


@pytest.mark.parametrize("end,status", ENDINGS.values(), ids=ENDINGS.keys())
def test_teleop_stops_the_wheels_and_restores_the_terminal_on_every_exit(teleop, end, status):
    teleop.repeat(b"w")
    wait_for_moving_wheels()
    end(teleop)
    assert teleop.wait() == (status, "")
    assert termios.tcgetattr(teleop.slave) == teleop.saved
    assert wait_for(wheels_at_rest, 5), positions()


def test_teleop_stops_the_wheels_when_the_daemon_is_lost(daemon):
    session = Teleop()
    try:
        assert wait_for(lambda: b"q quits" in session.screen, 10), session.screen
        session.repeat(b"w")
        wait_for_moving_wheels()
        daemon.process.terminate()
        daemon.process.wait(timeout=10)
        status, err = session.wait()
        assert status == 2
        assert "lost the daemon" in err or "cannot connect" in err, err
        assert termios.tcgetattr(session.slave) == session.saved
    finally:
        session.close()


def test_teleop_refuses_without_a_terminal(no_daemon):
    result = subprocess.run([KORVANECTL, "teleop"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=30)
    assert (result.returncode, result.stderr) == (
        64, "korvanectl: teleop reads keys from a terminal, and standard input is not one\n")


# --- status -----------------------------------------------------------------------------------


def test_status_shows_the_transports_and_what_each_port_does(shared_daemon_put_back_to_rest):
    with HealthUpdates():
        assert run("power", "0=40", "3=-40").returncode == 0
        wait_for_moving_wheels()
        text = run("status")
        answer = json_of(run("--json", "status"))
    assert text.returncode == 0, text.stderr
    lines = text.stdout.splitlines()
    assert re.fullmatch(r"local socket /tmp/korvane: answered in \d+\.\d ms", lines[0]), lines
    assert re.fullmatch(r"TCP 127\.0\.0\.1:9090: answered in \d+\.\d ms", lines[1]), lines
    assert lines[2].startswith("board version: not reported")
    assert re.fullmatch(r"port 0: moving, -?\d+ ticks \([+-]\d+ in 0\.25 s\), -?\d+\.\d{3} rad/s", lines[3]), lines
    assert re.fullmatch(r"port 1: at rest, -?\d+ ticks, -?\d+\.\d{3} rad/s", lines[4]), lines
    assert lines[7].startswith("IR sensors 0-4: ") and len(lines[7].split(": ")[1].split()) == 5
    assert lines[8].startswith("odometry: x ")
    assert {name: entry["answered"] for name, entry in answer["transports"].items()} == {"local": True, "tcp": True}
    assert [port["moving"] for port in answer["ports"]] == [True, False, False, True]
    # The counts tell; a speed read is rate-limited and may still show an earlier one.
    assert all(isinstance(port["velocity_rad_s"], (int, float)) for port in answer["ports"])
    assert answer["ports"][0]["moved_ticks"] > 0 and answer["ports"][3]["moved_ticks"] < 0
    assert answer["board_version"] is None and len(answer["ir"]) == 5 and "x_position" in answer["odometry"]


def test_status_with_the_local_socket_held_answers_over_tcp(shared_daemon):
    with LocalSocketHolder():
        answer = json_of(run("--timeout", "0.5", "--json", "status"))
    assert answer["transports"]["local"]["answered"] is False
    assert "another client may hold it" in answer["transports"]["local"]["error"]
    assert answer["transports"]["tcp"]["answered"] is True
    assert len(answer["ports"]) == 4


def test_status_without_a_daemon_exits_2(no_daemon):
    result = run("status")
    assert result.returncode == 2
    assert result.stdout == ("local socket /tmp/korvane: no answer: cannot connect to /tmp/korvane: No such file or "
                             "directory\nTCP 127.0.0.1:9090: no answer: cannot connect to 127.0.0.1:9090: Connection "
                             "refused\n")
