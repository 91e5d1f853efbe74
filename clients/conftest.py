"""Shared fixtures of the client tests: a korvane_sim daemon started for each test.

The tests run inside tests/run-isolated.sh, with a loopback and a /tmp of their own, so the
daemon can bind /tmp/korvane and port 9090. KORVANE_SIM names the daemon program.
"""

import os
import socket
import subprocess
import time

import pytest

SOCKET_PATH = "/tmp/korvane"
TCP_PORT = 9090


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


def _start_daemon(directory, **environment):
    """Starts korvane_sim with its log and truth file in `directory` and waits until both of
    its servers listen. `environment` is added to the daemon's, e.g. KORVANE_SIM_SPEEDUP="4"."""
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
        time.sleep(0.01)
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
