"""korvane_web's top view of the simulated world, against a korvane_sim with a control socket in
the obstacle course: the simulator's endpoints, who may read them, and the page's two panes in
headless Chromium.

The panes say what they drew in data attributes: the obstacles' centres in canvas pixels and
the marker's pose in metres. The pixels at those centres are read back from the canvas.
"""

import json
import math
import os
import time

import pytest

import conftest
import korvane
from test_dashboard import (CHROMIUM, EVIL, OWN, TOKEN, WEB_PORT, artefacts, browser, chromium, comes_to_rest,
                            open_page, request, set_viewport, start_web, stop_button, wait_for)

CONTROL_PATH = "/tmp/korvane_control"
WORLD_PATH = os.path.join(os.environ.get("KORVANE_SIM_WORLDS", ""), "obstacle_course.yaml")
# simulation/worlds/obstacle_course.yaml
ARENA = {"width_m": 3, "depth_m": 2.5}
START = {"x_m": -1.2, "y_m": -0.9, "theta_rad": 0.3}
BOXES = [(-0.3, -0.6, 0.3, 0.3, 0.4), (0.6, 0.4, 0.6, 0.15, -0.8), (1.1, -0.7, 0.2, 0.5, 0)]
CYLINDERS = [(-0.8, 0.5, 0.1), (0.2, -0.1, 0.05), (1.0, 0.9, 0.08)]
OBSTACLE_RGB = (0x8d, 0x6e, 0x63)

pytestmark = pytest.mark.skipif(not CHROMIUM, reason="chromium is not installed")

# Keeps the flake8 of an editor from calling the imported fixtures unused.
FIXTURES = (artefacts, browser, chromium, start_web)


@pytest.fixture(scope="module")
def sim_daemon(tmp_path_factory):
    started = conftest._start_daemon(tmp_path_factory.mktemp("sim_daemon"), KORVANE_SIM_CONTROL=CONTROL_PATH,
                                     KORVANE_SIM_WORLD=WORLD_PATH)
    # Past the watchdog's start-up stop, so that it cannot stop what a test drives.
    time.sleep(1.0)
    yield started
    conftest.stop_process(started.process)


@pytest.fixture
def web_with(sim_daemon, start_web, monkeypatch):
    """Starts korvane_web with the control socket in KORVANE_SIM_CONTROL (or none), and options."""

    def start(control, *options):
        if control is None:
            monkeypatch.delenv("KORVANE_SIM_CONTROL", raising=False)
        else:
            monkeypatch.setenv("KORVANE_SIM_CONTROL", control)
        return start_web(*options)

    return start


def expected_world():
    return {
        "arena": ARENA, "start": START, "body_radius_m": 0.09,
        "boxes": [dict(zip(("x_m", "y_m", "width_m", "depth_m", "yaw_rad"), box)) for box in BOXES],
        "cylinders": [dict(zip(("x_m", "y_m", "radius_m"), post)) for post in CYLINDERS],
    }


# --- the endpoints -------------------------------------------------------------------------

# (options, [(path, Host, Origin, extra header, status, what the refusal names)])
SIMULATOR_ACCESS = {
    "loopback": ([], [
        ("/sim/world", OWN, None, None, 200, None),
        ("/sim/truth", OWN, None, None, 200, None),
        ("/sim/world", OWN, "http://localhost:%d" % WEB_PORT, None, 200, None),
        ("/sim/world", OWN, "http://evil.example", None, 403, "Origin 'http://evil.example'"),
        ("/sim/truth", OWN, "http://evil.example", None, 403, "Origin 'http://evil.example'"),
        ("/sim/truth", OWN, "null", None, 403, "Origin 'null'"),
        ("/sim/truth", EVIL, None, None, 403, "Host 'evil.example:8080'"),
        ("/sim/world", EVIL, "http://" + EVIL, None, 403, "Host 'evil.example:8080'"),
    ]),
    "token": (["--token", TOKEN], [
        ("/sim/truth?token=" + TOKEN, EVIL, "http://evil.example", None, 200, None),
        ("/sim/world", OWN, "http://evil.example", ("X-Korvane-Token", TOKEN), 200, None),
        ("/sim/world?token=wrong", OWN, "http://evil.example", None, 403, "Origin 'http://evil.example'"),
    ]),
}


@pytest.mark.parametrize("serving", sorted(SIMULATOR_ACCESS))
def test_the_simulator_is_served_to_this_dashboard_only(web_with, serving):
    options, cases = SIMULATOR_ACCESS[serving]
    server = web_with(CONTROL_PATH, *options)
    for path, host, origin, header, status, refused in cases:
        case = (path, host, origin, header)
        got, body = request(path, host, origin, False, header)
        assert got == status, (case, body)
        if refused:
            line = "korvane_web: refused GET %s from 127.0.0.1: %s" % (path.partition("?")[0], refused)
            assert wait_for(lambda: line in server["log"].read_text()), (case, line)
            assert "x_m" not in body, case
        elif path.startswith("/sim/world"):
            assert json.loads(body) == expected_world(), body
        else:
            truth = json.loads(body)
            assert set(truth) == {"t_s", "x_m", "y_m", "theta_rad", "left_wheel_rad_s", "right_wheel_rad_s"}, truth
            # The robot stands in the arena, where the simulator put it.
            assert abs(truth["x_m"]) < ARENA["width_m"] / 2 and abs(truth["y_m"]) < ARENA["depth_m"] / 2, truth
            assert truth["t_s"] > 1.0, truth


# --- the page ------------------------------------------------------------------------------

def pane(page, name):
    element = page.by_id("top-" + name)
    return {
        "obstacles": json.loads(element.get_attribute("data-obstacles") or "[]"),
        "pose": json.loads(element.get_attribute("data-pose") or "null"),
        "marker": json.loads(element.get_attribute("data-marker") or "null"),
        "draws": int(element.get_attribute("data-draws") or 0),
    }


def pixel(page, name, x, y):
    return page.driver.execute_script(
        "return Array.from(document.getElementById(arguments[0]).getContext('2d')"
        ".getImageData(arguments[1], arguments[2], 1, 1).data.slice(0, 3))", "top-" + name, x, y)


def drive_until(robot, moved, seconds=15):
    """Drives forward, the watchdog fed, until `moved()`; then stops the wheels."""
    with robot.keepalive():
        robot.drive(0.15, 0)
        reached = wait_for(moved, seconds)
    assert comes_to_rest(robot)
    return reached


@pytest.mark.parametrize("control", [CONTROL_PATH, None], ids=["control-socket", "none"])
def test_the_top_view_draws_the_world_and_follows_the_robot(web_with, browser, artefacts, control):
    server = web_with(None, *(["--sim-control", control] if control else []))
    page = open_page(browser, server)
    assert wait_for(lambda: page.text("link") == "daemon connected", 15), page.text("link")
    if control is None:
        assert not page.by_id("top-view").is_displayed()
        assert request("/sim/world", OWN)[0] == 404
        return

    assert wait_for(lambda: pane(page, "true")["pose"] and pane(page, "counted")["pose"], 15)
    assert page.by_id("top-view").is_displayed()
    for name in ("true", "counted"):
        drawn = pane(page, name)["obstacles"]
        assert [kind for kind, _, _ in drawn] == ["box"] * len(BOXES) + ["cylinder"] * len(CYLINDERS), drawn
        for kind, x, y in drawn:
            assert pixel(page, name, x, y) == list(OBSTACLE_RGB), (name, kind, x, y)

    robot = korvane.Client.tcp("127.0.0.1", timeout=5)
    before = pane(page, "true")
    assert drive_until(robot, lambda: math.hypot(pane(page, "true")["pose"]["x"] - before["pose"]["x"],
                                                 pane(page, "true")["pose"]["y"] - before["pose"]["y"]) > 0.15)
    # The page goes on drawing the robot at rest: its last frames show where it stopped.
    draws = pane(page, "true")["draws"]
    assert wait_for(lambda: pane(page, "true")["draws"] > draws + 3)
    true_after, counted_after = pane(page, "true"), pane(page, "counted")
    # Forward along its heading of 0.3 rad: right and up on the screen.
    assert true_after["marker"][0] > before["marker"][0] + 10, (before, true_after)
    assert true_after["marker"][1] < before["marker"][1], (before, true_after)
    heading = math.atan2(true_after["pose"]["y"] - before["pose"]["y"], true_after["pose"]["x"] - before["pose"]["x"])
    assert heading == pytest.approx(START["theta_rad"], abs=0.1)
    # The counts, begun where the robot truly stood, follow it within the wheels' slip.
    assert math.hypot(counted_after["pose"]["x"] - true_after["pose"]["x"],
                      counted_after["pose"]["y"] - true_after["pose"]["y"]) < 0.03, (counted_after, true_after)
    page.driver.execute_script("window.scrollTo(0, 0)")
    page.driver.save_screenshot(os.path.join(artefacts, "dashboard-top-view.png"))

    # Cleared, the counted path begins again where the robot truly stands, away from the start.
    page.by_id("reset-path").click()
    assert wait_for(lambda: page.text("path-x") == "0.000" and pane(page, "counted")["pose"] is not None)
    restarted = pane(page, "counted")["pose"]
    assert math.hypot(restarted["x"] - true_after["pose"]["x"], restarted["y"] - true_after["pose"]["y"]) < 0.005, \
        (restarted, true_after)

    # A phone: the panes one above the other within its width, STOP in view over them.
    set_viewport(page.driver, 360, 740)
    page.driver.refresh()
    assert wait_for(lambda: pane(page, "true")["pose"] is not None, 15)
    page.driver.execute_script("document.getElementById('top-counted').scrollIntoView()")
    stop = stop_button(page.driver)
    assert stop["inside"] and stop["onTop"] and stop["sideways"] <= 0, stop
    boxes = [page.by_id("top-" + name).rect for name in ("true", "counted")]
    assert boxes[1]["y"] >= boxes[0]["y"] + boxes[0]["height"], boxes
    assert all(box["x"] >= 0 and box["x"] + box["width"] <= 360 for box in boxes), boxes
    page.driver.save_screenshot(os.path.join(artefacts, "dashboard-top-view-360px.png"))
    page.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def test_a_control_socket_that_does_not_answer_leaves_the_dashboard_as_it_was(web_with, browser):
    server = web_with("/tmp/no_simulator_here")
    page = open_page(browser, server)
    assert wait_for(lambda: page.text("link") == "daemon connected", 15), page.text("link")
    first = page.sample()
    assert wait_for(lambda: page.sample() > first + 5)
    assert not page.by_id("top-view").is_displayed()
    status, body = request("/sim/truth", OWN)
    assert status == 503 and "/tmp/no_simulator_here" in body, (status, body)
