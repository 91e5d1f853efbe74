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
        # The simulated robot's true pose, written by korvane_sim every 20 ms.
        self.truth_path = truth_path

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()


@pytest.fixture
def daemon(tmp_path):
    binary = os.environ.get("KORVANE_SIM")
    if not binary:
        pytest.fail("KORVANE_SIM must name the korvane_sim program")
    log_path = tmp_path / "korvane_sim.log"
    truth_path = tmp_path / "truth.csv"
    with open(log_path, "wb") as log:
        process = subprocess.Popen([binary], stdout=log, stderr=subprocess.STDOUT,
                                   env=dict(os.environ, KORVANE_SIM_TRUTH=str(truth_path)))
    # The probe connections above are plain connects; the local one is closed at once, so
    # it does not hold the single local client slot.
    deadline = time.monotonic() + 20
    while not _listening():
        if process.poll() is not None:
            pytest.fail("korvane_sim ended with status %d:\n%s" % (process.returncode, log_path.read_text()))
        if time.monotonic() > deadline:
            process.kill()
            pytest.fail("korvane_sim did not listen within 20 s")
        time.sleep(0.05)
    yield Daemon(process, log_path, truth_path)
    stop_process(process)


@pytest.fixture
def no_daemon():
    """No daemon, and no socket file left behind by one that ran before."""
    if os.path.exists(SOCKET_PATH):
        os.remove(SOCKET_PATH)
    assert not _listening()
