"""The korvane Python package against a korvane_sim started for each test: what moves the robot,
what needs a fresh start, and what runs with no daemon at all."""

import math
import os
import socket
import threading
import time

import pytest

import korvane
from conftest import OUTCOME_BOUND_S, _start_daemon, await_watchdog_stop, stop_process, wait_for
from korvane._messages import pb

TICKS_PER_METRE = 2770 / (math.pi * 0.071)
# For tests that only wait for the robot to move: their daemon runs this many times as fast.
SPEEDUP = 4
sped_up = pytest.mark.parametrize("speedup", [SPEEDUP], ids=["sped-up"])


@pytest.fixture
def speedup():
    """How many times as fast as real time the test's daemon runs; `sped_up` tests raise it."""
    return 1


@pytest.fixture
def daemon(tmp_path, speedup):
    """A daemon of the test's own, fresh from its start."""
    started = _start_daemon(tmp_path, **({"KORVANE_SIM_SPEEDUP": str(speedup)} if speedup > 1 else {}))
    yield started
    stop_process(started.process)


@pytest.fixture(params=["unix", "tcp"])
def client(request, daemon):
    robot = korvane.Client() if request.param == "unix" else korvane.Client.tcp("127.0.0.1")
    with robot:
        yield robot


@pytest.fixture
def monitor(daemon):
    """A second client over TCP, free while the first one waits for a motion."""
    return korvane.Client.tcp("127.0.0.1", timeout=5)


# --- commands and their effect --------------------------------------------------------------


@pytest.fixture(params=["unix", "tcp"])
def stepped_client(request, stepped_daemon):
    """A client of a daemon on held time, and the daemon; a second client over TCP reads the
    counts."""
    robot = korvane.Client() if request.param == "unix" else korvane.Client.tcp("127.0.0.1")
    with robot:
        yield robot, stepped_daemon, korvane.Client.tcp("127.0.0.1", timeout=5)


def wheel_rad_s(ticks, seconds):
    return ticks * 2 * math.pi / 2770 / seconds


def test_set_power_turns_the_chosen_wheels(stepped_client):
    robot, stepped, monitor = stepped_client
    robot.set_power({0: 50, 3: -50})
    moved = stepped.moved_over(monitor.read_positions, 500)
    assert moved[0] > 500 and moved[3] < -500 and moved[1] == moved[2] == 0, moved
    robot.set_power([(0, 0), (3, 0)])
    stepped.step(300, fed=True)
    assert stepped.moved_over(monitor.read_positions, 200) == [0, 0, 0, 0]


def test_set_speed_is_held(stepped_client):
    robot, stepped, monitor = stepped_client
    robot.set_speed({0: -4.0, 3: 4.0})
    # The loop closes in on the target over seconds.
    stepped.step(2500, fed=True)
    moved = stepped.moved_over(monitor.read_positions, 500)
    assert wheel_rad_s(moved[0], 0.5) == pytest.approx(-4, abs=0.8), moved
    assert wheel_rad_s(moved[3], 0.5) == pytest.approx(4, abs=0.8), moved


def test_drive_turns_the_wheels_with_the_inverse_kinematics(stepped_client):
    robot, stepped, monitor = stepped_client
    # Straight ahead at 0.1 m/s: each wheel at 2v/d rad/s, the right one counted negative.
    robot.drive(0.1)
    wheel = 2 * 0.1 / 0.071
    stepped.step(2500, fed=True)
    moved = stepped.moved_over(monitor.read_positions, 500)
    assert wheel_rad_s(moved[3], 0.5) == pytest.approx(wheel, abs=0.6), moved
    assert wheel_rad_s(moved[0], 0.5) == pytest.approx(-wheel, abs=0.6), moved
    robot.drive(0.0, 0.0)


def test_ir_enable_brightens_the_readings(stepped_client):
    robot, stepped, _ = stepped_client

    def mean():
        return sum(sum(robot.read_ir()) for _ in range(5)) / 25

    dark = mean()
    robot.enable_ir()
    stepped.step(20, fed=True)
    lit = mean()
    assert lit > dark + 15, (dark, lit)
    robot.disable_ir()
    stepped.step(20, fed=True)
    assert mean() < lit - 15, lit


def returned_on_held_time(stepped, call):
    """What `call()` returns, run in a thread while `stepped` is stepped on until it has. The
    watchdog is not fed: a motion over TCP holds the TCP server, and a motion goes on after the
    watchdog's stop."""
    outcome = {}

    def target():
        try:
            outcome["returned"] = call()
        except Exception as error:  # raised again below, on the test's thread
            outcome["raised"] = error

    thread = threading.Thread(target=target)
    thread.start()
    assert stepped.step_until(lambda: not thread.is_alive(), ms=100, limit_ms=30000), "it never returned"
    thread.join()
    if "raised" in outcome:
        raise outcome["raised"]
    return outcome["returned"]


@pytest.mark.parametrize(
    "motion,arguments,left_metres,right_metres",
    [
        ("drive_distance", (0.2, 0.2), 0.2, 0.2),
        ("drive_distance", (-0.1, 0.2), -0.1, -0.1),
        ("turn_degrees", (-90, 2.0), 0.07 * math.pi / 2, -0.07 * math.pi / 2),
    ],
    ids=["forward", "reverse", "turn-right"],
)
def test_motion_returns_when_the_wheels_have_travelled(stepped_client, motion, arguments, left_metres, right_metres):
    robot, stepped, monitor = stepped_client
    before = monitor.read_positions()
    returned_on_held_time(stepped, lambda: getattr(robot, motion)(*arguments))
    after = monitor.read_positions()
    assert (after[3] - before[3]) / TICKS_PER_METRE == pytest.approx(left_metres, abs=0.025)
    assert -(after[0] - before[0]) / TICKS_PER_METRE == pytest.approx(right_metres, abs=0.025)


@sped_up
def test_odometry_follows_a_motion_from_the_other_transport(daemon, speedup):
    done = threading.Event()
    errors = []

    def drive():
        try:
            korvane.Client().drive_distance(0.4, 0.15)
        except korvane.KorvaneError as error:
            errors.append(error)
        done.set()

    thread = threading.Thread(target=drive)
    thread.start()
    monitor = korvane.Client.tcp("127.0.0.1", timeout=5)
    poses = []
    while not done.is_set():
        poses.append(monitor.read_odometry())
        time.sleep(0.05 / speedup)
    thread.join()
    assert not errors
    assert max(pose.x for pose in poses) > 0.1
    assert all(pose.x <= 0.41 and abs(pose.y) < 0.03 for pose in poses)


# --- failures ---------------------------------------------------------------------------------


def test_second_motion_while_one_runs_raises(stepped_daemon):
    monitor = korvane.Client.tcp("127.0.0.1", timeout=5)
    thread = threading.Thread(target=lambda: korvane.Client().drive_distance(0.3, 0.15))
    thread.start()
    try:
        assert stepped_daemon.step_until(lambda: monitor.read_odometry().x > 0.01, fed=True)
        with pytest.raises(korvane.RequestFailed) as failure:
            monitor.turn_degrees(90, 2.0)
        assert "motion" in failure.value.error_message
    finally:
        assert stepped_daemon.step_until(lambda: not thread.is_alive(), ms=100, limit_ms=30000), \
            "the motion never ended"
        thread.join()


@pytest.mark.parametrize(
    "method,arguments",
    [
        ("set_power", ({4: 10},)),
        ("set_power", ({-1: 10},)),
        ("set_power", ({0: 100.5},)),
        ("set_power", ([(0, 10), (0, 20)],)),
        ("set_power", ({True: 10},)),
        ("set_speed", ({0: math.nan},)),
        ("set_speed", ({3: -math.inf},)),
    ],
)
def test_bad_motor_arguments_raise_before_anything_is_sent(no_daemon, method, arguments):
    # No daemon runs: a request that were sent would raise ConnectionFailed instead.
    with pytest.raises(ValueError):
        getattr(korvane.Client(), method)(*arguments)


@pytest.mark.parametrize(
    "make_client,message",
    [
        (lambda: korvane.Client(), "cannot connect to /tmp/korvane: No such file or directory"),
        (lambda: korvane.Client("/tmp/other"), "cannot connect to /tmp/other: No such file or directory"),
        (lambda: korvane.Client.tcp("127.0.0.1"), "cannot connect to 127.0.0.1:9090: Connection refused"),
    ],
    ids=["unix", "unix-path", "tcp"],
)
def test_no_daemon_raises_connection_failed(no_daemon, make_client, message):
    with pytest.raises(korvane.ConnectionFailed) as failure:
        make_client().health_update()
    assert str(failure.value) == message
    assert isinstance(failure.value, ConnectionError)


def test_peer_that_hangs_up_raises_and_the_next_call_reconnects(no_daemon):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as server:
        server.bind("/tmp/korvane")
        server.listen(1)
        robot = korvane.Client(timeout=5)

        def hang_up_then_answer():
            connection, _ = server.accept()
            connection.recv(256)
            connection.close()
            connection, _ = server.accept()
            length = connection.recv(1)[0]
            connection.recv(length)
            reply = pb.GenericResponse()
            reply.header.message_type = pb.GenericResponse.DESCRIPTOR.full_name
            reply.status.successful = True
            body = reply.SerializeToString()
            connection.sendall(bytes([len(body)]) + body)
            connection.close()

        thread = threading.Thread(target=hang_up_then_answer)
        thread.start()
        with pytest.raises(korvane.ConnectionFailed, match="closed the connection without a reply"):
            robot.health_update()
        robot.health_update()
        robot.close()
        thread.join()


def test_missing_generated_module_is_explained(tmp_path):
    import subprocess
    import sys

    environment = dict(os.environ, KORVANE_PYTHON_GENERATED=str(tmp_path))
    result = subprocess.run([sys.executable, "-c", "import korvane"], env=environment, capture_output=True,
                            text=True, cwd=tmp_path)
    assert result.returncode != 0
    assert "cannot import Korvane_pb2" in result.stderr
    assert "KORVANE_PYTHON_GENERATED" in result.stderr


# --- timeouts, stop() and keepalive() --------------------------------------------------------


def wheels_at_rest(monitor, seconds=0.3):
    """True when no encoder count moves over `seconds`: the velocities are rate-limited."""
    before = monitor.read_positions()
    time.sleep(seconds)
    return monitor.read_positions() == before


class LocalSocketHolder:
    """A client that is being served on the local socket and does not let go of it."""

    def __enter__(self):
        self.client = korvane.Client(timeout=5)
        self.client.health_update()
        return self

    def __exit__(self, *exc_info):
        self.client.close()


# --- timeouts ---------------------------------------------------------------------------------


@pytest.mark.parametrize("make_client,limit_s", [
    (lambda: korvane.Client(timeout=0.5), 0.5),
    (lambda: korvane.Client(), korvane.DEFAULT_TIMEOUT),
], ids=["given", "default"])
def test_held_local_socket_times_out_with_advice(daemon, monitor, make_client, limit_s):
    with LocalSocketHolder():
        started = time.monotonic()
        with pytest.raises(korvane.TimedOut) as failure:
            with make_client() as robot:
                robot.read_positions()
        elapsed = time.monotonic() - started
        assert len(monitor.read_positions()) == 4  # TCP is served meanwhile
    assert str(failure.value) == ("/tmp/korvane did not answer within %g s; another client may hold /tmp/korvane; "
                                  "try Client.tcp()" % limit_s)
    assert isinstance(failure.value, korvane.ConnectionFailed)
    assert limit_s <= elapsed < limit_s + 2.0


def test_motion_is_awaited_past_the_timeout(daemon):
    # About 3 s of driving against a timeout of 1 s: the answer comes when the robot arrives.
    started = time.monotonic()
    with korvane.Client(timeout=1) as robot:
        robot.drive_distance(0.3, 0.1)
    assert time.monotonic() - started > 2.0


def test_motion_timeout_bounds_the_motion(daemon, monitor):
    # About 1.5 s of driving, three times the motion timeout.
    with korvane.Client(timeout=1, motion_timeout=0.5) as robot:
        with pytest.raises(korvane.TimedOut):
            robot.drive_distance(0.15, 0.1)
    # The daemon finishes the motion on its own; wait for it before the next test.
    assert wait_for(lambda: wheels_at_rest(monitor), 10)


# --- stop -------------------------------------------------------------------------------------


@pytest.mark.parametrize("transport", ["unix", "tcp"])
def test_stop_brings_every_port_to_rest(monitor, transport):
    robot = korvane.Client() if transport == "unix" else korvane.Client.tcp("127.0.0.1")
    with robot, monitor.keepalive(stop_on_exit=False):
        robot.set_power({0: 40, 1: -40, 2: 30, 3: -30})
        assert wait_for(lambda: not wheels_at_rest(monitor, 0.1))
        assert robot.stop() == robot.describe()
        assert wait_for(lambda: wheels_at_rest(monitor))
        time.sleep(0.5)
        assert wheels_at_rest(monitor)


class MotionInThread:
    """`robot.drive_distance(2.0, 0.1)` in a thread of its own; `outcome` is what it returned or raised."""

    def __init__(self, robot):
        self.outcome = None
        self.thread = threading.Thread(target=self._drive, args=(robot,))

    def _drive(self, robot):
        try:
            self.outcome = robot.drive_distance(2.0, 0.1)
        except Exception as error:  # what the motion ended with is what the test checks
            self.outcome = error

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc_info):
        # Ended by the test's stop, or else by this one.
        self.thread.join(10)
        if self.thread.is_alive():
            korvane.stop()
            self.thread.join()


def assert_ended_by_the_stop(motion, monitor):
    motion.thread.join(10)
    assert not motion.thread.is_alive(), "the motion went on after the stop"
    assert isinstance(motion.outcome, korvane.RequestFailed), repr(motion.outcome)
    assert motion.outcome.error_message == "Motion interrupted by a motor command"
    assert wait_for(lambda: wheels_at_rest(monitor), 5)


@sped_up
def test_stop_from_another_thread_ends_the_motion_on_the_same_client(daemon, monitor):
    with korvane.Client() as robot:
        with MotionInThread(robot) as motion:
            assert wait_for(lambda: not wheels_at_rest(monitor, 0.1), 10), "the wheels never turned"
            # The motion holds the local socket through this client's own connection.
            assert robot.stop() == "127.0.0.1:9090"
            assert_ended_by_the_stop(motion, monitor)
        # The motion's connection got its answer and serves the next request.
        assert len(robot.read_positions()) == 4


@sped_up
def test_module_stop_ends_a_motion_that_holds_the_local_socket(daemon, monitor):
    with korvane.Client() as robot, MotionInThread(robot) as motion:
        assert wait_for(lambda: not wheels_at_rest(monitor, 0.1), 10), "the wheels never turned"
        assert korvane.stop() == "127.0.0.1:9090"
        assert_ended_by_the_stop(motion, monitor)


@pytest.mark.parametrize("arguments,taken_by", [
    ({}, "/tmp/korvane"),
    ({"socket_path": None}, "127.0.0.1:9090"),
    ({"socket_path": "/tmp/nothing-here"}, "127.0.0.1:9090"),
], ids=["local", "tcp-only", "no-local-socket"])
def test_module_stop_brings_every_port_to_rest(monitor, arguments, taken_by):
    with monitor.keepalive(stop_on_exit=False):
        monitor.set_power({0: 40, 1: -40, 2: 30, 3: -30})
        assert wait_for(lambda: not wheels_at_rest(monitor, 0.1))
        assert korvane.stop(**arguments) == taken_by
        assert wait_for(lambda: wheels_at_rest(monitor))


def test_module_stop_over_tcp_leaves_no_stop_queued_on_the_local_socket(monitor):
    with monitor.keepalive():
        with LocalSocketHolder():
            assert korvane.stop() == "127.0.0.1:9090"
            monitor.set_power({0: 40, 3: -40})
        with korvane.Client() as robot:
            robot.read_positions()  # served after whatever the stop left queued
        assert not wheels_at_rest(monitor), "a stop queued on the local socket came late and stopped the wheels"


def test_module_stop_without_daemon_names_both_transports(no_daemon):
    with pytest.raises(korvane.ConnectionFailed) as failure:
        korvane.stop()
    assert str(failure.value) == ("cannot stop: cannot connect to /tmp/korvane: No such file or directory; "
                                  "cannot connect to 127.0.0.1:9090: Connection refused")


# --- keepalive --------------------------------------------------------------------------------


def mean_ir(monitor):
    return sum(sum(monitor.read_ir()) for _ in range(5)) / 25


# More than the left wheel turns at its top speed, 20.2 rad/s, in three watchdog limits.
THREE_LIMITS_AT_TOP_SPEED_TICKS = 20.2 * 1.5 * 2770 / (2 * math.pi)


@pytest.mark.parametrize("stop_on_exit", [True, False], ids=["stop-on-exit", "watchdog-stops"])
def test_keepalive_keeps_the_watchdog_quiet_and_the_robot_stops_after_it(monitor, stop_on_exit):
    lit_above = await_watchdog_stop(monitor.enable_ir, lambda: mean_ir(monitor))
    monitor.enable_ir()
    with korvane.Client() as robot:
        with robot.keepalive(stop_on_exit=stop_on_exit) as keepalive:
            robot.set_power({0: 80, 3: 80})
            start = monitor.read_positions()[3]
            # A stop among the keepalive's updates would have left the wheel at rest for good
            # and the emitters out: open-loop power is not set again, nor are they switched on.
            assert wait_for(lambda: monitor.read_positions()[3] - start > THREE_LIMITS_AT_TOP_SPEED_TICKS,
                            OUTCOME_BOUND_S), monitor.read_positions()
            assert mean_ir(monitor) > lit_above
        assert keepalive.failures == []
        assert wait_for(lambda: wheels_at_rest(monitor), OUTCOME_BOUND_S)
        # The watchdog's own stop, which also puts the emitters out, follows either way.
        assert wait_for(lambda: mean_ir(monitor) < lit_above, OUTCOME_BOUND_S)


def test_keepalive_carries_a_motion_on_the_local_socket(monitor):
    # The emitters are switched off by the watchdog's stop and by nothing else here; the
    # keepalive's first update arms the watchdog, so only the keepalive can hold that stop off.
    lit_above = await_watchdog_stop(monitor.enable_ir, lambda: mean_ir(monitor))
    monitor.enable_ir()
    with korvane.Client() as robot, robot.keepalive() as keepalive:
        robot.drive_distance(0.3, 0.15)
        assert mean_ir(monitor) > lit_above
    assert keepalive.failures == []


def test_keepalive_without_daemon_fails_at_once(no_daemon):
    with pytest.raises(korvane.ConnectionFailed, match="127.0.0.1:9090"):
        with korvane.Client().keepalive():
            pytest.fail("the block ran without a daemon")


# --- arguments --------------------------------------------------------------------------------

NOT_NUMBERS = [
    ("set_power", ({0: True},)),
    ("set_power", ({0: "50"},)),
    ("set_power", ([(3, None)],)),
    ("set_speed", ({0: False},)),
    ("set_speed", ({3: "4.0"},)),
    ("drive", ("0.1",)),
    ("drive", (0.1, True)),
    ("drive_distance", (True, 0.1)),
    ("drive_distance", (0.2, "fast")),
    ("turn_degrees", ("90", 1.0)),
    ("turn_degrees", (90, False)),
]


@pytest.mark.parametrize("method,arguments", NOT_NUMBERS, ids=["%s%r" % row for row in NOT_NUMBERS])
def test_values_that_are_not_numbers_are_refused_before_anything_is_sent(no_daemon, method, arguments):
    # No daemon runs: a request that were sent would raise ConnectionFailed instead.
    with pytest.raises(TypeError):
        getattr(korvane.Client(), method)(*arguments)
