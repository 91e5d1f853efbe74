"""Timeouts, stop() and keepalive() of the korvane package against a korvane_sim per test."""

import math
import socket
import time

import pytest

import korvane


def wait_for(condition, seconds=5.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


@pytest.fixture
def monitor(daemon):
    """A client over TCP, free while another one holds the local socket."""
    return korvane.Client.tcp("127.0.0.1", timeout=5)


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
    with korvane.Client(timeout=1, motion_timeout=0.5) as robot:
        with pytest.raises(korvane.TimedOut):
            robot.drive_distance(0.3, 0.1)
    # The daemon finishes the motion on its own; wait for it before the next test.
    assert wait_for(lambda: wheels_at_rest(monitor), 10)


# --- stop -------------------------------------------------------------------------------------


@pytest.mark.parametrize("transport", ["unix", "tcp"])
def test_stop_brings_every_port_to_rest(monitor, transport):
    robot = korvane.Client() if transport == "unix" else korvane.Client.tcp("127.0.0.1")
    with robot, monitor.keepalive(stop_on_exit=False):
        robot.set_power({0: 40, 1: -40, 2: 30, 3: -30})
        assert wait_for(lambda: not wheels_at_rest(monitor, 0.1))
        robot.stop()
        assert wait_for(lambda: wheels_at_rest(monitor))
        time.sleep(0.5)
        assert wheels_at_rest(monitor)


# --- keepalive --------------------------------------------------------------------------------


@pytest.mark.parametrize("stop_on_exit", [True, False], ids=["stop-on-exit", "watchdog-stops"])
def test_keepalive_keeps_the_watchdog_quiet_and_the_robot_stops_after_it(monitor, stop_on_exit):
    with korvane.Client() as robot:
        with robot.keepalive(stop_on_exit=stop_on_exit) as keepalive:
            robot.set_power({0: 40, 3: 40})
            assert wait_for(lambda: not wheels_at_rest(monitor, 0.1))
            # Three watchdog limits: open-loop power would be stopped by the watchdog, and
            # nothing would start it again.
            time.sleep(1.5)
            assert not wheels_at_rest(monitor, 0.1)
        assert keepalive.failures == []
        assert wait_for(lambda: wheels_at_rest(monitor), 5)


def mean_ir(monitor):
    return sum(sum(monitor.read_ir()) for _ in range(5)) / 25


def test_keepalive_carries_a_motion_on_the_local_socket(monitor):
    # The emitters are switched off by the watchdog's stop and by nothing else here; one
    # update arms the watchdog, so only the keepalive can hold that stop off.
    dark = mean_ir(monitor)
    monitor.health_update()
    monitor.enable_ir()
    assert wait_for(lambda: mean_ir(monitor) > dark + 5)
    lit = mean_ir(monitor)
    with korvane.Client() as robot, robot.keepalive() as keepalive:
        robot.drive_distance(0.3, 0.15)
        assert mean_ir(monitor) > (dark + lit) / 2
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


def test_whole_and_fractional_numbers_are_taken(daemon, monitor):
    with korvane.Client() as robot:
        robot.set_power({0: 0, 3: 0.0})
        robot.drive(0, 0.0)
    assert math.isfinite(monitor.read_odometry().x)
