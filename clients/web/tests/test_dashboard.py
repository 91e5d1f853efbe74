"""korvane_web in headless Chromium, against the module's korvane_sim.

The browser is driven with Selenium the way an operator uses the page: keys, buttons and
forms. What the robot does is judged by the daemon's own encoder counts and IR readings,
read over TCP beside the dashboard.

One Chromium and one daemon serve the whole module, and each test has a korvane_web and a tab
of its own: a test leaves the wheels at rest and the emitters off, and keeps the watchdog fed
from the moment it arms, so what one test does cannot show in the next. Together they take the
robot less than a metre from the centre of the arena, where no wall is in the emitters' range.

Pages of another origin come from a small HTTP server of the module's on another port.
"""

import base64
import http.client
import http.server
import math
import os
import re
import shutil
import socket
import subprocess
import threading
import time

import pytest

import conftest
import korvane

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
WEB_PORT = 8080
ELSEWHERE_PORT = 8081
TOKEN = "c0rrect-h0rse"
TICKS_PER_METRE = 2770 / (math.pi * 0.071)
RIGHT, LEFT = 0, 3

# scripts/install-deps.sh installs Chromium; only a machine set up otherwise goes without.
pytestmark = pytest.mark.skipif(not CHROMIUM, reason="chromium is not installed")


def wait_for(condition, seconds=10.0):
    """Longer than the other client tests wait: a browser on a loaded machine is slow."""
    return conftest.wait_for(condition, seconds)


@pytest.fixture
def robot(shared_daemon):
    """The test's own view of the daemon, over TCP."""
    return korvane.Client.tcp("127.0.0.1", timeout=5)


@pytest.fixture
def start_web(tmp_path):
    """Starts korvane_web on WEB_PORT with the given options; one at a time."""
    started = []

    def start(*options):
        log_path = tmp_path / "korvane_web.log"
        with open(log_path, "wb") as log:
            process = subprocess.Popen([os.environ["KORVANE_WEB"], "--port", str(WEB_PORT), *options],
                                       stdout=log, stderr=subprocess.STDOUT)
        started.append((process, log_path))

        def serving():
            try:
                with socket.create_connection(("127.0.0.1", WEB_PORT), timeout=1):
                    return True
            except OSError:
                return process.poll() is not None

        assert wait_for(serving, 20), "korvane_web did not listen on port %d" % WEB_PORT
        assert process.poll() is None, "korvane_web ended:\n" + log_path.read_text()
        return {"url": "http://127.0.0.1:%d/" % WEB_PORT, "log": log_path}

    yield start
    for process, log_path in started:
        print(log_path.read_text())  # shown with a failure
        conftest.stop_process(process)


@pytest.fixture
def web_server(start_web):
    return start_web()


@pytest.fixture
def dashboard(shared_daemon, web_server):
    return web_server


@pytest.fixture(scope="module")
def chromium(tmp_path_factory):
    """One browser for the module: its start costs more than a second."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    assert CHROMEDRIVER, "chromedriver is missing: install chromium-driver (scripts/install-deps.sh does)"
    directory = tmp_path_factory.mktemp("chromium")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1400,1250", "--user-data-dir=%s" % (directory / "profile")):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run its sandbox as root
    service = Service(CHROMEDRIVER, log_path=str(directory / "chromedriver.log"))
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(30)
    yield driver
    driver.quit()


@pytest.fixture
def browser(chromium):
    """A new tab of the module's browser. The first tab stays open, so that a test may close its
    own. What a test left held down is let go: the session's keys and buttons outlive its tab."""
    from selenium.webdriver.common.action_chains import ActionChains

    first_tab = chromium.current_window_handle
    chromium.switch_to.new_window("tab")
    tab = chromium.current_window_handle
    yield chromium
    chromium.switch_to.window(first_tab)
    ActionChains(chromium).reset_actions()
    if tab in chromium.window_handles:
        chromium.switch_to.window(tab)
        chromium.close()
        chromium.switch_to.window(first_tab)


@pytest.fixture
def artefacts(tmp_path):
    directory = os.environ.get("KORVANE_WEB_ARTEFACTS") or str(tmp_path)
    os.makedirs(directory, exist_ok=True)
    return directory


# --- the page ------------------------------------------------------------------------------


class Page:
    def __init__(self, driver):
        from selenium.webdriver.common.by import By

        self.driver = driver
        self.by_id = lambda name: driver.find_element(By.ID, name)

    def text(self, name):
        return self.by_id(name).text

    def counts(self):
        texts = [self.text("count-%d" % port) for port in range(4)]
        return [int(text) for text in texts] if all(t.lstrip("-").isdigit() for t in texts) else None

    def sample(self):
        text = self.text("sample")
        return int(text) if text.isdigit() else 0

    def arm(self):
        self.by_id("arm").click()
        assert wait_for(lambda: self.by_id("arm").is_selected()), self.text("message")
        assert wait_for(lambda: self.text("health") == "health updates: sending")

    def hold(self, key):
        from selenium.webdriver.common.action_chains import ActionChains

        ActionChains(self.driver).key_down(key).perform()

    def release(self, key):
        from selenium.webdriver.common.action_chains import ActionChains

        ActionChains(self.driver).key_up(key).perform()

    def run_motion(self, form, values):
        """Fills a motion form, submits it and returns the answer's text."""
        from selenium.webdriver.common.by import By

        answers = len(self.driver.find_elements(By.CSS_SELECTOR, "#answers li"))
        element = self.by_id(form)
        for name, value in values.items():
            field = element.find_element(By.NAME, name)
            field.clear()
            field.send_keys(str(value))
        element.find_element(By.TAG_NAME, "button").click()
        samples_seen = set()
        motion_shown = set()
        odometry_x = set()

        def answered():
            samples_seen.add(self.sample())
            motion_shown.add(self.text("motion"))
            odometry_x.add(self.text("odom-x"))
            return len(self.driver.find_elements(By.CSS_SELECTOR, "#answers li")) > answers

        assert wait_for(answered, 30), "no answer to the %s form" % form
        answer = self.driver.find_elements(By.CSS_SELECTOR, "#answers li")[0]
        return answer.text, answer.get_attribute("class"), samples_seen, motion_shown, odometry_x


def open_page(browser, server):
    browser.get(server["url"])
    return Page(browser)


@pytest.fixture
def page(dashboard, browser):
    shown = open_page(browser, dashboard)
    assert wait_for(lambda: shown.text("link") == "daemon connected", 15), shown.text("link")
    return shown


def comes_to_rest(robot, timeout=10.0, seconds=0.3):
    """True once no count has changed for `seconds`, within `timeout`: the wheels are at rest."""
    deadline = time.monotonic() + timeout
    counts, unchanged_since = robot.read_positions(), time.monotonic()
    while time.monotonic() - unchanged_since < seconds:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
        now = robot.read_positions()
        if now != counts:
            counts, unchanged_since = now, time.monotonic()
    return True


def moving_forward(robot, seconds=0.3):
    before = robot.read_positions()
    time.sleep(seconds)
    after = robot.read_positions()
    return after[LEFT] - before[LEFT] > 50 and after[RIGHT] - before[RIGHT] < -50


def ir_mean(robot):
    return sum(sum(robot.read_ir()) for _ in range(5)) / 25


# --- tests ---------------------------------------------------------------------------------


# First: the module's daemon starts with the first test that asks for it and runs to the end.
def test_a_missing_daemon_is_shown_and_teleop_cannot_be_armed(no_daemon, web_server, browser):
    page = open_page(browser, web_server)
    assert wait_for(lambda: page.text("link").startswith("daemon unreachable: cannot connect to 127.0.0.1:9090"))
    page.by_id("arm").click()
    assert wait_for(lambda: page.text("message").startswith("cannot arm: cannot connect to 127.0.0.1:9090"))
    assert not page.by_id("arm").is_selected()
    assert page.text("health") == "health updates: off"


def test_keys_drive_the_wheels_and_stop_stops_them(page, robot, dashboard, artefacts):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    # Unarmed, a key is refused on the page and the robot stays put.
    at_start = robot.read_positions()
    page.hold(Keys.ARROW_UP)
    assert wait_for(lambda: page.text("message") == "arm teleop first")
    page.release(Keys.ARROW_UP)
    assert robot.read_positions() == at_start

    page.arm()
    # The hint no longer holds.
    assert wait_for(lambda: page.text("message") == "")
    page.hold(Keys.ARROW_UP)
    assert wait_for(lambda: moving_forward(robot))
    # Past the watchdog's half second: only the dashboard's health updates keep it going.
    time.sleep(1.0)
    assert moving_forward(robot)
    page.release(Keys.ARROW_UP)
    assert comes_to_rest(robot)

    # D turns right on the spot: the left wheel forward, the right one backward.
    before = robot.read_positions()
    page.hold("d")
    assert wait_for(lambda: (lambda now: now[LEFT] - before[LEFT] > 200 and now[RIGHT] - before[RIGHT] > 200)(
        robot.read_positions()))
    page.release("d")
    assert comes_to_rest(robot)

    # The on-screen button drives while it is held down.
    button = page.driver.find_element(By.CSS_SELECTOR, "[data-key=forward]")
    ActionChains(page.driver).click_and_hold(button).perform()
    assert wait_for(lambda: moving_forward(robot))
    ActionChains(page.driver).release(button).perform()
    assert comes_to_rest(robot)

    page.hold(Keys.ARROW_UP)
    assert wait_for(lambda: moving_forward(robot))
    page.by_id("stop").click()
    assert comes_to_rest(robot, 5)
    page.release(Keys.ARROW_UP)
    assert page.text("health") == "health updates: sending", "the robot must have stopped for STOP, not the watchdog"
    assert wait_for(lambda: page.text("message") == "stopped: power 0 on ports 0 to 3")
    # Driving again, the robot is no longer stopped, and the page no longer says so.
    page.hold(Keys.ARROW_UP)
    assert wait_for(lambda: page.text("message") == "")
    page.release(Keys.ARROW_UP)
    assert comes_to_rest(robot)

    # At rest, the page shows the daemon's own counts.
    daemon_counts = robot.read_positions()
    assert daemon_counts[LEFT] - at_start[LEFT] > 1000 and daemon_counts[RIGHT] - at_start[RIGHT] < -1000
    assert wait_for(lambda: page.counts() == daemon_counts), (page.counts(), daemon_counts)
    assert float(page.text("path-x")) > 0.05
    # Held keys kept their drive refreshed throughout.
    assert "has not refreshed its drive" not in dashboard["log"].read_text()
    page.driver.save_screenshot(os.path.join(artefacts, "dashboard-teleop.png"))


@pytest.mark.parametrize("leave", ["close", "navigate-away"])
def test_leaving_the_page_lets_the_watchdog_stop_the_robot(page, robot, dashboard, artefacts, leave):
    from selenium.webdriver.common.keys import Keys

    dark = ir_mean(robot)
    page.arm()
    page.by_id("ir-on").click()
    assert wait_for(lambda: ir_mean(robot) > dark + 5)
    lit = ir_mean(robot)
    page.hold(Keys.ARROW_UP)
    assert wait_for(lambda: moving_forward(robot))
    time.sleep(1.0)
    assert moving_forward(robot)
    page.driver.save_screenshot(os.path.join(artefacts, "dashboard-before-%s.png" % leave))

    if leave == "close":
        page.driver.close()
    else:
        page.driver.get("about:blank")
    # The page sends nothing more; the watchdog's stop is the one that also darkens the IR.
    assert comes_to_rest(robot, 5)
    assert wait_for(lambda: ir_mean(robot) < lit - 5)
    assert wait_for(lambda: "disconnected; its health updates stop" in dashboard["log"].read_text())


def page_ir_mean(page):
    return sum(int(value) for value in page.text("ir-values").split(", ")) / 5


def test_motion_forms_answer_while_the_live_view_goes_on(page, robot, artefacts):
    page.arm()
    dark = ir_mean(robot)
    page.by_id("ir-on").click()
    assert wait_for(lambda: page_ir_mean(page) > dark + 5)
    lit = ir_mean(robot)
    before = robot.read_positions()
    text, kind, samples, motions, odometry_x = page.run_motion("drive-form", {"distance": 0.2, "speed": 0.2})
    assert kind == "good" and text.startswith("drive 0.2 m at 0.2 m/s: done in"), text
    after = robot.read_positions()
    assert (after[LEFT] - before[LEFT]) / TICKS_PER_METRE == pytest.approx(0.2, abs=0.025)
    assert -(after[RIGHT] - before[RIGHT]) / TICKS_PER_METRE == pytest.approx(0.2, abs=0.025)
    # The live view went on during the motion, with the daemon's odometry of that motion.
    assert max(samples) - min(samples) >= 5
    assert "drive 0.2 m at 0.2 m/s" in motions
    assert any(abs(float(x)) > 0.02 for x in odometry_x if x != "–")

    text, kind, *_ = page.run_motion("turn-form", {"angle": 90, "speed": 2})
    assert kind == "good" and text.startswith("turn 90 degrees at 2 rad/s: done in"), text
    text, kind, *_ = page.run_motion("drive-form", {"distance": 0.15, "speed": 0.2})
    assert kind == "good", text

    # The path from the counts: out along x, a left turn, then along y.
    assert wait_for(lambda: float(page.text("path-y")) > 0.1)
    assert float(page.text("path-x")) == pytest.approx(0.2, abs=0.04)
    assert float(page.text("path-heading")) == pytest.approx(90, abs=5)
    page.driver.execute_script("window.scrollTo(0, 0)")
    page.driver.save_screenshot(os.path.join(artefacts, "dashboard.png"))

    page.by_id("reset-path").click()
    assert wait_for(lambda: page.text("path-x") == "0.000" and page.text("path-y") == "0.000")

    page.by_id("ir-off").click()
    assert wait_for(lambda: page.text("message") == "IR emitters off")
    assert wait_for(lambda: ir_mean(robot) < (dark + lit) / 2)


# --- who may use the dashboard -------------------------------------------------------------

HOSTNAME = socket.gethostname()
OWN = "127.0.0.1:%d" % WEB_PORT
EVIL = "evil.example:%d" % WEB_PORT


def request(path, host, origin=None, websocket=False, header=None):
    """The status of a GET with exactly these Host and Origin, as no browser would let a page send.
    A Host of another loopback address is also the one the request goes to."""
    address = host.rpartition(":")[0] if host.startswith("127.0.0.") else "127.0.0.1"
    connection = http.client.HTTPConnection(address, WEB_PORT, timeout=5)
    try:
        connection.putrequest("GET", path, skip_host=True)
        headers = [("Host", host)] + ([("Origin", origin)] if origin is not None else [])
        if websocket:
            headers += [("Connection", "Upgrade"), ("Upgrade", "websocket"), ("Sec-WebSocket-Version", "13"),
                        ("Sec-WebSocket-Key", base64.b64encode(os.urandom(16)).decode())]
        for name, value in headers + ([header] if header else []):
            connection.putheader(name, value)
        connection.endheaders()
        response = connection.getresponse()
        return response.status, response.read().decode(errors="replace")
    finally:
        connection.close()


# (options, [(path, Host, Origin, WebSocket, extra header, status, what the refusal names)])
ADDRESSING = {
    "loopback": ([], [
        ("/", OWN, None, False, None, 200, None),
        ("/", "localhost:%d" % WEB_PORT, None, False, None, 200, None),
        ("/static/dashboard.js", "[::1]:%d" % WEB_PORT, None, False, None, 200, None),
        ("/ws", OWN, "http://localhost:%d" % WEB_PORT, True, None, 101, None),
        # A page whose name was rebound to this machine, and its script.
        ("/", EVIL, None, False, None, 403, "Host 'evil.example:8080'"),
        ("/static/dashboard.js", EVIL, None, False, None, 403, "Host 'evil.example:8080'"),
        ("/ws", EVIL, "http://" + EVIL, True, None, 403, "Host 'evil.example:8080'"),
        ("/", "127.0.0.1:9999", None, False, None, 403, "Host '127.0.0.1:9999'"),
        ("/", "%s:%d" % (HOSTNAME, WEB_PORT), None, False, None, 403, "Host '%s:%d'" % (HOSTNAME, WEB_PORT)),
        # Pages of other origins, and programs that send none.
        ("/ws", OWN, "http://evil.example", True, None, 403, "Origin 'http://evil.example'"),
        ("/ws", OWN, "null", True, None, 403, "Origin 'null'"),
        ("/ws", OWN, "http://127.0.0.1:8081", True, None, 403, "Origin 'http://127.0.0.1:8081'"),
        ("/ws", OWN, "https://127.0.0.1:%d" % WEB_PORT, True, None, 403, "Origin 'https://127.0.0.1:8080'"),
        ("/ws", OWN, None, True, None, 403, "Origin ''"),
        # Without --token, no token lets anyone in.
        ("/ws?token=" + TOKEN, OWN, "http://evil.example", True, None, 403, "Origin 'http://evil.example'"),
    ]),
    "every interface": (["--bind", "0.0.0.0"], [
        ("/", "%s:%d" % (HOSTNAME, WEB_PORT), None, False, None, 200, None),
        ("/", OWN, None, False, None, 200, None),
        # The address that the request came in on, which the hostname need not resolve to.
        ("/", "127.0.0.2:%d" % WEB_PORT, None, False, None, 200, None),
        ("/ws", "%s:%d" % (HOSTNAME, WEB_PORT), "http://%s:%d" % (HOSTNAME, WEB_PORT), True, None, 101, None),
        ("/", EVIL, None, False, None, 403, "Host 'evil.example:8080'"),
        ("/ws", OWN, "http://evil.example", True, None, 403, "Origin 'http://evil.example'"),
    ]),
    "token": (["--token", TOKEN], [
        ("/?token=" + TOKEN, EVIL, None, False, None, 200, None),
        ("/static/dashboard.js?token=" + TOKEN, EVIL, None, False, None, 200, None),
        ("/ws?token=" + TOKEN, EVIL, "http://" + EVIL, True, None, 101, None),
        ("/ws", OWN, "null", True, ("X-Korvane-Token", TOKEN), 101, None),
        ("/ws", OWN, "http://localhost:%d" % WEB_PORT, True, None, 101, None),
        ("/?token=" + TOKEN[:-1], EVIL, None, False, None, 403, "Host 'evil.example:8080'"),
        ("/ws?token=wrong", OWN, "http://evil.example", True, None, 403, "Origin 'http://evil.example'"),
        ("/ws", OWN, "null", True, ("X-Korvane-Token", ""), 403, "Origin 'null'"),
    ]),
}


@pytest.mark.parametrize("serving", sorted(ADDRESSING))
def test_only_this_dashboard_and_the_token_get_in(start_web, serving):
    options, cases = ADDRESSING[serving]
    server = start_web(*options)
    for path, host, origin, websocket, header, status, refused in cases:
        case = (path, host, origin, header)
        got, body = request(path, host, origin, websocket, header)
        assert got == status, (case, body)
        if refused:
            line = "korvane_web: refused GET %s from 127.0.0.1: %s" % (path.partition("?")[0], refused)
            assert wait_for(lambda: line in server["log"].read_text()), (case, line)
        if path.startswith("/?token=") and status == 200:
            # The page brought in on the token loads its script and style sheet on it.
            assert 'src="/static/dashboard.js?token=%s"' % TOKEN in body, body
    refusals = [line for line in server["log"].read_text().splitlines() if " refused " in line]
    assert len(refusals) == sum(1 for case in cases if case[-1]), refusals
    warning = "korvane_web: warning: serving on 0.0.0.0, beyond loopback"
    assert (warning in server["log"].read_text()) == (serving == "every interface")


ELSEWHERE_PAGE = b"""<!DOCTYPE html>
<title>elsewhere</title>
<script>
// Opens the dashboard's WebSocket from another origin, arms teleop and drives forward.
const query = new URLSearchParams(location.search);
window.events = [];
const socket = new WebSocket("ws://127.0.0.1:8080/ws" +
                             (query.has("token") ? "?token=" + encodeURIComponent(query.get("token")) : ""));
let refresh = null;
window.halt = () => { clearInterval(refresh); socket.send(JSON.stringify({ type: "drive", linear: 0, angular: 0 })); };
socket.onopen = () => { events.push("open"); socket.send(JSON.stringify({ type: "arm", armed: true })); };
socket.onmessage = (event) => {
  const message = JSON.parse(event.data);
  if (message.type !== "reply") return;
  events.push(message.command + " " + message.ok);
  if (message.command === "arm" && message.ok && refresh === null) {
    refresh = setInterval(() => socket.send(JSON.stringify({ type: "drive", linear: 0.15, angular: 0 })), 150);
  }
};
socket.onclose = () => events.push("closed");
</script>
"""


class ElsewhereHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        if self.path.startswith("/sandboxed"):
            # A sandboxed page's origin is "null".
            self.send_header("Content-Security-Policy", "sandbox allow-scripts")
        self.end_headers()
        self.wfile.write(ELSEWHERE_PAGE)

    def log_message(self, *arguments):
        pass


@pytest.fixture(scope="module")
def elsewhere():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", ELSEWHERE_PORT), ElsewhereHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield "http://127.0.0.1:%d" % ELSEWHERE_PORT
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("options, page_path, origin", [
    ([], "/", "http://127.0.0.1:8081"),
    ([], "/sandboxed", "null"),
    ([], "/?token=" + TOKEN, "http://127.0.0.1:8081"),
    (["--token", TOKEN], "/?token=not-" + TOKEN, "http://127.0.0.1:8081"),
], ids=["another-origin", "null-origin", "a-token-nobody-set", "a-wrong-token"])
def test_a_page_of_another_origin_is_refused(shared_daemon, robot, start_web, elsewhere, browser, options,
                                             page_path, origin):
    server = start_web(*options)
    at_start = robot.read_positions()
    browser.get(elsewhere + page_path)
    assert wait_for(lambda: browser.execute_script("return window.events") == ["closed"]), \
        browser.execute_script("return window.events")
    line = "korvane_web: refused GET /ws from 127.0.0.1: Origin '%s' is not a page of this dashboard" % origin
    assert wait_for(lambda: line in server["log"].read_text()), server["log"].read_text()
    # Longer than the page would take to arm and drive, had it got in.
    time.sleep(1.0)
    assert robot.read_positions() == at_start


def test_a_page_of_another_origin_with_the_token_drives(shared_daemon, robot, start_web, elsewhere, browser):
    start_web("--token", TOKEN)
    browser.get(elsewhere + "/?token=" + TOKEN)
    assert wait_for(lambda: moving_forward(robot)), browser.execute_script("return window.events")
    assert browser.execute_script("return window.events")[:2] == ["open", "arm true"]
    browser.execute_script("window.halt()")
    assert comes_to_rest(robot)


def test_a_page_that_hangs_while_driving_stops_the_wheels(page, robot, dashboard):
    from selenium.webdriver.common.keys import Keys

    dark = ir_mean(robot)
    page.arm()
    page.by_id("ir-on").click()
    assert wait_for(lambda: ir_mean(robot) > dark + 5)
    lit = ir_mean(robot)
    page.hold(Keys.ARROW_UP)
    assert wait_for(lambda: moving_forward(robot))
    # Right after its next refresh, the page's script spins for 10 s: no timer of it runs, while
    # the browser keeps its socket open.
    page.driver.execute_script("""
        const send = socket.send.bind(socket);
        socket.send = (data) => {
          send(data);
          if (JSON.parse(data).type !== "drive") return;
          socket.send = send;
          window.hungAt = Date.now();
          while (Date.now() < window.hungAt + 10000) {}
        };""")
    counts, changed_at = robot.read_positions(), time.time()
    started = time.monotonic()
    while time.time() - changed_at < 0.5:
        assert time.monotonic() - started < 8, "the wheels still turn %.1f s into the hang" % (time.monotonic() - started)
        time.sleep(0.01)
        now = robot.read_positions()
        if now != counts:
            counts, changed_at = now, time.time()
    log = dashboard["log"].read_text()
    lapse = re.search(r"STOP sent: page 127.0.0.1 has not refreshed its drive for (\d+) ms", log)
    assert lapse, log
    # The dead-man's own reckoning, with room for a loaded machine.
    assert 500 <= int(lapse.group(1)) < 2000, lapse.group(0)
    assert "disconnected" not in log, log
    # The watchdog did not stop them: it would have switched the emitters off.
    assert ir_mean(robot) > (dark + lit) / 2
    # Answered once the script is back.
    hung_at = page.driver.execute_script("return window.hungAt") / 1000
    print("the wheels stood still %.0f ms after the page's last drive refresh" % ((changed_at - hung_at) * 1000))
    page.release(Keys.ARROW_UP)
    assert comes_to_rest(robot)
    page.by_id("ir-off").click()
    assert wait_for(lambda: page.text("message") == "IR emitters off")
    assert wait_for(lambda: ir_mean(robot) < (dark + lit) / 2)


# --- a phone's screen, and what the page lets through --------------------------------------


def set_viewport(driver, width, height):
    """The page's viewport as a device of that size shows it; narrower than a tablet, as a phone,
    whose browser lays the page out by its viewport tag."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 1, "mobile": width <= 768})
    assert wait_for(lambda: driver.execute_script("return [innerWidth, innerHeight]") == [width, height]), \
        driver.execute_script("return [innerWidth, innerHeight]")


STOP_IN_VIEW = """
const stop = document.getElementById("stop"), box = stop.getBoundingClientRect();
const x = (box.left + box.right) / 2, y = (box.top + box.bottom) / 2;
const there = document.elementFromPoint(x, y);
return {inside: box.left >= 0 && box.top >= 0 && box.right <= innerWidth && box.bottom <= innerHeight,
        onTop: there !== null && stop.contains(there), x: x, y: y, height: box.height,
        sideways: document.documentElement.scrollWidth - innerWidth};
"""


def stop_button(driver):
    return driver.execute_script(STOP_IN_VIEW)


def record_traffic(driver):
    """From now on window.sent holds what the page sends, window.replies what korvane_web answers;
    window.sendRaw(text) sends text as no page of the dashboard would."""
    driver.execute_script("""
        window.sent = []; window.replies = [];
        const send = window.sendRaw = socket.send.bind(socket);
        socket.send = (data) => { window.sent.push(JSON.parse(data)); send(data); };
        const receive = socket.onmessage;
        socket.onmessage = (event) => {
          const message = JSON.parse(event.data);
          if (message.type === "reply") window.replies.push(message);
          receive(event);
        };""")


# (width, height) of two phones, a tablet and a laptop.
SCREENS = [(360, 740), (412, 915), (768, 1024), (1280, 800)]


@pytest.mark.parametrize("width, height", SCREENS, ids=["%dpx" % width for width, _ in SCREENS])
def test_stop_stays_in_view_and_stops_the_wheels(page, robot, artefacts, width, height):
    from selenium.webdriver.common.actions.action_builder import ActionBuilder
    from selenium.webdriver.common.keys import Keys

    set_viewport(page.driver, width, height)
    page.driver.refresh()
    assert wait_for(lambda: page.text("link") == "daemon connected", 15), page.text("link")
    bottom = page.driver.execute_script("return document.documentElement.scrollHeight - innerHeight")
    assert bottom > 0, "the page fits the window: scrolling is not tried"
    for scrolled in (0, bottom // 2, bottom):
        page.driver.execute_script("window.scrollTo(0, arguments[0])", scrolled)
        assert wait_for(lambda: page.driver.execute_script("return scrollY") == scrolled)
        stop = stop_button(page.driver)
        assert stop["inside"] and stop["onTop"] and stop["sideways"] <= 0, (scrolled, stop)
        # Big enough for a finger.
        assert stop["height"] >= 40, stop
    if width == 412:
        page.driver.execute_script("window.scrollTo(0, 0)")
        page.driver.save_screenshot(os.path.join(artefacts, "dashboard-412px.png"))
    if width != 360:
        return

    # Scrolled to the bottom, STOP is clicked where it shows, with nothing scrolled to it.
    page.arm()
    page.hold(Keys.ARROW_UP)
    assert wait_for(lambda: moving_forward(robot))
    page.driver.execute_script("window.scrollTo(0, document.documentElement.scrollHeight)")
    stop = stop_button(page.driver)
    assert stop["inside"] and stop["onTop"] and page.driver.execute_script("return scrollY") >= bottom, stop
    click = ActionBuilder(page.driver)
    click.pointer_action.move_to_location(int(stop["x"]), int(stop["y"])).click()
    click.perform()
    assert comes_to_rest(robot, 5)
    page.release(Keys.ARROW_UP)
    assert page.text("health") == "health updates: sending", "the robot must have stopped for STOP, not the watchdog"
    assert wait_for(lambda: page.text("message") == "stopped: power 0 on ports 0 to 3")
    page.driver.save_screenshot(os.path.join(artefacts, "dashboard-360px-scrolled.png"))


# What the page refuses in a motion form, by the field's own message: (form, values, message).
REFUSED_MOTIONS = [
    # Chromium keeps the letters out of a number field, and holds no number for one beyond a
    # double's range.
    ("drive-form", {"distance": "abc"}, "drive distance not sent: distance is not a number"),
    ("drive-form", {"distance": ""}, "drive distance not sent: distance is not a number"),
    ("drive-form", {"distance": "1e999"}, "drive distance not sent: distance is not a number"),
    ("drive-form", {"distance": "5"}, "drive distance not sent: distance must be 0.01 to 3 m either way, not 5"),
    ("drive-form", {"distance": "0"}, "drive distance not sent: distance must be 0.01 to 3 m either way, not 0"),
    ("drive-form", {"speed": "0"}, "drive distance not sent: speed must be 0.01 to 0.5 m/s, not 0"),
    ("drive-form", {"speed": "-0.2"}, "drive distance not sent: speed must be 0.01 to 0.5 m/s, not -0.2"),
    ("turn-form", {"angle": "abc"}, "turn not sent: angle is not a number"),
    ("turn-form", {"angle": "-1e999"}, "turn not sent: angle is not a number"),
    ("turn-form", {"angle": "-270"}, "turn not sent: angle must be 1 to 180 degrees either way, not -270"),
    ("turn-form", {"speed": ""}, "turn not sent: speed is not a number"),
    ("turn-form", {"speed": "9"}, "turn not sent: speed must be 0.1 to 6 rad/s, not 9"),
]

MOTION_DEFAULTS = {"drive-form": {"distance": "0.3", "speed": "0.2"}, "turn-form": {"angle": "90", "speed": "2"}}

# What korvane_web refuses of a page that sends it anyway: (command as JSON, the refusal).
REFUSED_COMMANDS = [
    ('{"type": "drive", "linear": 2, "angular": 0}', "linear must be at most 0.5 m/s either way, not 2"),
    ('{"type": "drive", "linear": 0.1, "angular": -7}', "angular must be at most 6 rad/s either way, not -7"),
    ('{"type": "drive", "linear": "fast", "angular": 0}', "linear must be a finite number, not 'fast'"),
    ('{"type": "drive", "linear": NaN, "angular": 0}', "linear must be a finite number, not nan"),
    ('{"type": "drive_distance", "distance": 1e999, "speed": 0.2}',
     "drive refused: distance must be a finite number, not inf"),
    ('{"type": "drive_distance", "distance": 0.2}', "drive refused: speed must be a finite number, not None"),
    ('{"type": "drive_distance", "distance": -4, "speed": 0.2}',
     "drive refused: distance must be 0.01 to 3 m either way, not -4"),
    ('{"type": "drive_distance", "distance": 0.2, "speed": 0}', "drive refused: speed must be 0.01 to 0.5 m/s, not 0"),
    ('{"type": "turn", "angle": 90, "speed": -Infinity}', "turn refused: speed must be a finite number, not -inf"),
    ('{"type": "turn", "angle": 720, "speed": 2}', "turn refused: angle must be 1 to 180 degrees either way, not 720"),
]


def test_bad_numbers_are_refused_and_nothing_moves(page, robot, dashboard):
    from selenium.webdriver.common.by import By

    page.arm()
    record_traffic(page.driver)
    at_start = robot.read_positions()
    for form, values, message in REFUSED_MOTIONS:
        element = page.by_id(form)
        fields = dict(MOTION_DEFAULTS[form], **values)
        for name, value in fields.items():
            field = element.find_element(By.NAME, name)
            field.clear()
            field.send_keys(value)
        element.find_element(By.TAG_NAME, "button").click()
        assert wait_for(lambda: page.text("message") == message), (form, values, page.text("message"))
        bad = element.find_element(By.NAME, next(iter(values)))
        assert "invalid" in bad.get_attribute("class"), (form, values)
    assert page.driver.execute_script("return window.sent") == []
    assert page.driver.find_elements(By.CSS_SELECTOR, "#answers li") == []

    for number, (command, refusal) in enumerate(REFUSED_COMMANDS):
        page.driver.execute_script("window.sendRaw(arguments[0])", command)
        assert wait_for(lambda: len(page.driver.execute_script("return window.replies")) > number), command
        reply = page.driver.execute_script("return window.replies")[number]
        assert (reply["ok"], reply["text"]) == (False, refusal), command
    # A refused drive is shown until a drive goes through.
    page.driver.execute_script("window.sendRaw(arguments[0])", REFUSED_COMMANDS[0][0])
    assert wait_for(lambda: page.text("message") == REFUSED_COMMANDS[0][1])
    page.driver.execute_script("socket.send(JSON.stringify({type: 'drive', linear: 0, angular: 0}))")
    assert wait_for(lambda: page.text("message") == "")
    time.sleep(0.5)  # longer than a command that got through would take to turn a wheel
    assert robot.read_positions() == at_start
    # Nor was a drive let through and then stopped for want of its refresh.
    assert "STOP sent" not in dashboard["log"].read_text()


def test_teleop_speeds_are_held_to_their_fields(page, robot):
    from selenium.webdriver.common.keys import Keys

    page.arm()
    record_traffic(page.driver)
    at_start = robot.read_positions()
    # No number in a speed field: the key drives nothing, and the page says why.
    page.by_id("linear").clear()
    page.by_id("linear").send_keys("abc")
    page.by_id("health").click()  # out of the field, as the keys drive only then
    page.hold(Keys.ARROW_UP)
    assert wait_for(lambda: page.text("message") ==
                    "forward speed is not a number: teleop drives nothing until it is one")
    time.sleep(0.5)
    page.release(Keys.ARROW_UP)
    assert robot.read_positions() == at_start
    assert [c for c in page.driver.execute_script("return window.sent") if c["linear"] != 0] == []

    # Beyond the field's limits: clamped to them, in the field and in what goes out.
    for field, value, clamped in (("linear", "2", "0.5"), ("angular", "60", "6")):
        page.by_id(field).clear()
        page.by_id(field).send_keys(value)
        page.by_id("health").click()
        assert wait_for(lambda: page.by_id(field).get_attribute("value") == clamped), field
        assert page.text("message") == "%s speed %s is beyond its limits: clamped to %s" % (
            "forward" if field == "linear" else "turn", value, clamped)
    # A value the field has not yet seen change, as while it is being typed, is clamped too.
    page.driver.execute_script("document.getElementById('linear').value = '0.9'")
    page.hold(Keys.ARROW_UP)
    assert wait_for(lambda: moving_forward(robot))
    page.release(Keys.ARROW_UP)
    assert comes_to_rest(robot)
    drives = [(c["linear"], c["angular"]) for c in page.driver.execute_script("return window.sent")
              if c["type"] == "drive"]
    assert drives and max(linear for linear, _ in drives) == 0.5, drives
    assert all(reply["ok"] for reply in page.driver.execute_script("return window.replies")), \
        page.driver.execute_script("return window.replies")
