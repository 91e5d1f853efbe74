"""Shared fixtures of the client tests: a korvane_sim daemon started for each test.

The tests run inside tests/run-isolated.sh, with a loopback and a /tmp of their own, so the
daemon can bind /tmp/korvane and port 9090. KORVANE_SIM names the daemon program.
"""

import json
import os
import socket
import subprocess
import threading
import time

import pytest

SOCKET_PATH = "/tmp/korvane"
TCP_PORT = 9090
CONTROL_PATH = "/tmp/korvane_control"
# How long a test waits for what a whole daemon does on real time: many times what it takes on
# a loaded machine, so that only a daemon that does not do it fails.
OUTCOME_BOUND_S = 15.0


def _listening():
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as unix:
            unix.connect(SOCKET_PATH)
        with socket.create_connection(("127.0.0.1", TCP_PORT), timeout=1):
            pass
        return True
    except OSError:
        return False


def wait_for(condition, seconds=5.0):
    """True as soon as `condition()` is; False if it is not within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def health_frame():
    """A HealthUpdateRequest as it travels: a length byte, then the message."""
    name = b"Korvane.HealthUpdateRequest"
    header = b"\x0a" + bytes([len(name)]) + name
    body = b"\x0a" + bytes([len(header)]) + header
    return bytes([len(body)]) + body


def send_health_update():
    """One health update over TCP; True once the daemon has answered it."""
    try:
        with socket.create_connection(("127.0.0.1", TCP_PORT), timeout=2) as connection:
            connection.sendall(health_frame())
            return len(connection.recv(64)) > 0
    except OSError:
        return False


class HealthUpdates:
    """Keeps the watchdog satisfied over TCP while a test drives the motors or the emitters.

    The watchdog stops everything once per silence, about 0.5 s after the daemon's start or
    after the last update an earlier test sent, unless updates come first. The first update is
    therefore sent before the test goes on, and then one check period is let pass: a check that
    found the daemon silent just before it has acted by then, and every later check sees the
    updates.
    """

    CHECK_PERIOD_S = 0.25

    def __init__(self):
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._loop)

    def _loop(self):
        while not self.stop.wait(0.1):
            send_health_update()

    def __enter__(self):
        assert send_health_update(), "the daemon did not take a health update"
        self.thread.start()
        time.sleep(self.CHECK_PERIOD_S + 0.1)
        return self

    def __exit__(self, *exc_info):
        self.stop.set()
        self.thread.join()


def await_watchdog_stop(switch_emitters_on, ir_mean):
    """Has the watchdog make a stop and waits until it has: the emitters are switched on while
    updates come, then the updates end and the stop puts the emitters out. From then on the
    watchdog stays quiet until an update arms it again, so what a test sets next cannot meet
    a stop already on its way. Returns the IR mean above which the emitters count as lit."""
    # Ambient light alone; a lit emitter adds some 30 to each sensor with nothing in range.
    lit_above = ir_mean() + 15
    with HealthUpdates():
        # Switched on again if a stop that was on its way put them out.
        assert wait_for(lambda: switch_emitters_on() is not False and ir_mean() > lit_above, OUTCOME_BOUND_S), \
            "the emitters did not light"
    assert wait_for(lambda: ir_mean() < lit_above, OUTCOME_BOUND_S), "the watchdog did not put the emitters out"
    return lit_above


def stop_process(process):
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Daemon:
    def __init__(self, process, log_path, truth_path):
        self.process = process
        self.log_path = log_path
        # The simulated robot's true pose, written by korvane_sim every 20 ms while it moves.
        self.truth_path = truth_path

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()


def _start_daemon(directory, advance=lambda: time.sleep(0.01), **environment):
    """Starts korvane_sim with its log and truth file in `directory` and waits until both of
    its servers listen, calling `advance` between looks. `environment` is added to the
    daemon's, e.g. KORVANE_SIM_SPEEDUP="4"."""
    binary = os.environ.get("KORVANE_SIM")
    if not binary:
        pytest.fail("KORVANE_SIM must name the korvane_sim program")
    # A daemon still serving here would answer in place of the new one.
    assert not _listening(), "a daemon already serves /tmp/korvane and port 9090"
    log_path = directory / "korvane_sim.log"
    truth_path = directory / "truth.csv"
    with open(log_path, "wb") as log:
        process = subprocess.Popen([binary], stdout=log, stderr=subprocess.STDOUT,
                                   env=dict(os.environ, KORVANE_SIM_TRUTH=str(truth_path), **environment))
    # The probe connections above are plain connects; the local one is closed at once, so
    # it does not hold the single local client slot.
    deadline = time.monotonic() + 20
    while not _listening():
        if process.poll() is not None:
            pytest.fail("korvane_sim ended with status %d:\n%s" % (process.returncode, log_path.read_text()))
        if time.monotonic() > deadline:
            process.kill()
            pytest.fail("korvane_sim did not listen within 20 s")
        advance()
    return Daemon(process, log_path, truth_path)


@pytest.fixture
def daemon(tmp_path):
    """A daemon of the test's own, fresh from its start: the watchdog's start-up stop is still
    ahead of it."""
    started = _start_daemon(tmp_path)
    yield started
    stop_process(started.process)


@pytest.fixture(scope="module")
def _module_daemon(tmp_path_factory):
    started = _start_daemon(tmp_path_factory.mktemp("shared_daemon"))
    # Past the watchdog's start-up stop, which comes 500 to 750 ms after the start, so that it
    # cannot stop what the first test sets.
    time.sleep(1.0)
    yield started
    stop_process(started.process)


@pytest.fixture
def shared_daemon(_module_daemon):
    """One daemon shared by the tests of a module that only read from it, or that leave every
    port at rest and the emitters off as they found them: a start costs the board's reset,
    600 ms, which such tests need not pay each. The daemon is past its start-up stop. Each test
    must close its local connection, as every client does, and the daemon must outlive it."""
    yield _module_daemon
    assert _module_daemon.process.poll() is None, "korvane_sim ended during the test:\n" + _module_daemon.log()


def simctl(*args):
    """korvane_simctl's JSON answer to a command; the test fails if it is refused."""
    result = subprocess.run([os.environ["KORVANE_SIMCTL"], "--socket", CONTROL_PATH, "--json", *args],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, (args, result.stdout, result.stderr)
    return json.loads(result.stdout)


class SteppedDaemon(Daemon):
    """A korvane_sim whose time stands still except when the test steps it, so that what the
    robot and the daemon's loops do between two requests is the same on every run."""

    # Steps fed with a health update before each are this long at most: the watchdog's
    # checks, 250 ms apart, then never find an update 500 ms old.
    FED_STEP_MS = 200

    def step(self, ms, fed=False):
        """Moves simulated time on by `ms`; `fed`, with the watchdog fed all along."""
        if not fed:
            return simctl("step", str(ms))
        while ms > 0:
            assert send_health_update(), "the daemon did not take a health update"
            simctl("step", str(min(ms, self.FED_STEP_MS)))
            ms -= self.FED_STEP_MS
        return simctl("truth")

    def moved_over(self, read_positions, ms, fed=True):
        """How far each port's count, as `read_positions()` gives it, moves over a step of `ms`."""
        before = read_positions()
        self.step(ms, fed)
        return [after - first for after, first in zip(read_positions(), before)]

    def step_until(self, condition, ms=20, limit_ms=10000, fed=False):
        """Steps `ms` at a time until `condition()` holds, at most `limit_ms` of simulated time;
        the condition's last value."""
        for _ in range(limit_ms // ms):
            value = condition()
            if value:
                return value
            self.step(ms, fed)
        return condition()

    def truth(self):
        """The simulated robot's true pose and drive wheel speeds."""
        return simctl("truth")


@pytest.fixture
def stepped_daemon(tmp_path):
    """A daemon of the test's own on held time: started paused, stepped until it answers and on
    to 2 s of its time, past the watchdog's start-up stop, 0.5 to 0.75 s after the start. Only
    the test's steps move it from there."""

    def advance():
        # Until the control socket is up, a step is refused: then only wait for it.
        if subprocess.run([os.environ["KORVANE_SIMCTL"], "--socket", CONTROL_PATH, "step", "100"],
                          capture_output=True).returncode != 0:
            time.sleep(0.02)

    up = _start_daemon(tmp_path, advance, KORVANE_SIM_CONTROL=CONTROL_PATH, KORVANE_SIM_START_PAUSED="1")
    started = SteppedDaemon(up.process, up.log_path, up.truth_path)
    to_go_ms = round((2.0 - started.truth()["t_s"]) * 1000)
    if to_go_ms > 0:
        started.step(to_go_ms)
    yield started
    stop_process(started.process)


@pytest.fixture
def no_daemon():
    """No daemon, and no socket file left behind by one that ran before."""
    if os.path.exists(SOCKET_PATH):
        os.remove(SOCKET_PATH)
    assert not _listening()


def pytest_collection_modifyitems(items):
    """Within each file, the tests on the shared daemon run after the others: every daemon a
    file starts binds /tmp/korvane and port 9090 in the file's one namespace, and the shared one
    lives from its first test to the end of the module, so by then the last daemon of a test's
    own has stopped, and no test that wants no daemon at all comes after it."""
    module_order = {}
    for index, item in enumerate(items):
        module_order.setdefault(getattr(item, "module", None), index)
    # A stable sort: within each file the tests keep their order.
    items.sort(key=lambda item: (module_order[getattr(item, "module", None)], "shared_daemon" in item.fixturenames))
