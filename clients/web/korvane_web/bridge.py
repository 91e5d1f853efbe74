"""The dashboard's side of the daemon: sampling, commands, motions and health updates.

Every request but a motion is one short TCP exchange with its own timeout, so that a slow
or absent daemon shows on the page instead of freezing it. The daemon's TCP server answers
one connection at a time, and a distance or turn holds its connection until the motion is
over; the motions therefore go over the local socket, which leaves TCP free for the live
view, the health updates and STOP while the robot moves.
"""

import asyncio
import collections
import concurrent.futures
import logging
import math
import threading
import time

import korvane
from korvane.path import PathTracker

from .simulator import SimulatorControl, SimulatorUnavailable

REQUEST_TIMEOUT_S = 1.0
# Well inside the watchdog's 500 ms, with room for one late exchange.
HEALTH_PERIOD_S = 0.2
PATH_POINTS = 5000
PATH_STEP_M = 0.002
MOTOR_PORTS = (0, 1, 2, 3)
# A page refreshes a held drive every 150 ms; one that has sent none for this long has hung or
# lost its key-up, and its drive is stopped. The socket may stay up, the health updates with it.
DRIVE_DEADMAN_S = 0.5
DRIVE_WHEEL_PORTS = (0, 3)

log = logging.getLogger("korvane_web")


class CommandRefused(Exception):
    """A page asked for something the bridge will not send; the text says why."""


# What a page may ask for: (least, greatest, unit, signed); a signed value is held to them by its
# magnitude. The page gets them in its hello and holds its fields to them; the bridge holds every
# command to them again, for a page is not to be trusted. A teleop speed of 0 is its halt. A
# motion's speed is a magnitude and the sign of its distance or angle gives the direction: a
# negative speed would reverse the motion unseen. The daemon turns the shorter way, so an angle
# beyond half a revolution would not turn as asked.
LIMITS = {
    "linear": (0.0, 0.5, "m/s", True),
    "angular": (0.0, 6.0, "rad/s", True),
    "distance": (0.01, 3.0, "m", True),
    "drive_speed": (0.01, 0.5, "m/s", False),
    "angle": (1.0, 180.0, "degrees", True),
    "turn_speed": (0.1, 6.0, "rad/s", False),
}


def _number(message, key, limit):
    value = message.get(key)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise CommandRefused("%s must be a finite number, not %r" % (key, value))
    value = float(value)
    least, greatest, unit, signed = LIMITS[limit]
    if not least <= (abs(value) if signed else value) <= greatest:
        bounds = "%g to %g %s" % (least, greatest, unit) if least else "at most %g %s" % (greatest, unit)
        raise CommandRefused("%s must be %s%s, not %g" % (key, bounds, " either way" if signed else "", value))
    return value


def _motion_values(kind, message, *fields):
    try:
        return [_number(message, key, limit) for key, limit in fields]
    except CommandRefused as refusal:
        raise CommandRefused("%s refused: %s" % (kind, refusal)) from None


class RobotBridge:
    """Talks to one daemon for every page that the web server has open.

    `publish(message)` is called on the event loop with each message for all pages.
    """

    def __init__(self, host, port, socket_path, sample_hz, motion_timeout_s, publish, sim_control=None):
        self.host = host
        self.port = port
        self.socket_path = socket_path
        self.sample_period_s = 1.0 / sample_hz
        self.motion_timeout_s = motion_timeout_s
        self.publish = publish
        self.armed_pages = set()
        self.health_error = None
        # The sampling thread moves the tracker on while the event loop hands out its path.
        self._tracker_lock = threading.Lock()
        self.tracker = None
        self.samples = 0
        # With korvane_sim's control socket: the world it loaded, once it has answered, the
        # robot's true path, and its true pose where the counted path began (the counts know
        # nothing of the floor).
        self.simulator = SimulatorControl(sim_control) if sim_control else None
        self._world = None
        self.truth_trail = collections.deque(maxlen=PATH_POINTS)
        self.path_origin = None
        self.motion = None
        self.motion_page = None
        self._deadman = None
        # One worker each, so that a slow reading never delays a health update or a STOP.
        self._sampler = concurrent.futures.ThreadPoolExecutor(1, "korvane-web-sample")
        self._commands = concurrent.futures.ThreadPoolExecutor(1, "korvane-web-command")
        self._health = concurrent.futures.ThreadPoolExecutor(1, "korvane-web-health")
        self._motions = concurrent.futures.ThreadPoolExecutor(1, "korvane-web-motion")
        self._simulation = concurrent.futures.ThreadPoolExecutor(1, "korvane-web-simulator")
        self._tasks = []

    def describe(self):
        return "%s:%d" % (self.host, self.port)

    def _tcp(self):
        return korvane.Client.tcp(self.host, self.port, timeout=REQUEST_TIMEOUT_S)

    async def _run(self, executor, function, *args):
        return await asyncio.get_running_loop().run_in_executor(executor, function, *args)

    # --- life ---------------------------------------------------------------------------

    def start(self):
        self._tasks = [asyncio.create_task(self._sample_loop()), asyncio.create_task(self._health_loop())]

    async def close(self):
        self._release_drive()
        for task in self._tasks:
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        for executor in (self._sampler, self._commands, self._health, self._motions, self._simulation):
            executor.shutdown(wait=False, cancel_futures=True)

    # --- live view ----------------------------------------------------------------------

    def _take_sample(self):
        robot = self._tcp()
        positions = robot.read_positions()
        velocities = robot.read_velocities()
        ir = robot.read_ir()
        pose = robot.read_odometry()
        truth = self._read_truth()
        with self._tracker_lock:
            if self.tracker is None:
                self.tracker = PathTracker(positions, max_points=PATH_POINTS, min_step_m=PATH_STEP_M)
                self.path_origin = truth
            else:
                self.tracker.add(positions)
            path_pose = {"x": self.tracker.x, "y": self.tracker.y, "heading": self.tracker.heading}
            if truth is not None:
                self._extend_truth_trail(truth)
            path_origin = self.path_origin
        self.samples += 1
        top_view = {}
        if self.simulator is not None:
            top_view = {"truth": truth, "path_origin": path_origin}
        return {
            **top_view,
            "type": "state",
            "sample": self.samples,
            "time": time.time(),
            "positions": positions,
            "velocities": velocities,
            "ir": ir,
            "odometry": {"x": pose.x, "y": pose.y, "orientation": pose.orientation},
            "path_pose": path_pose,
        }

    async def _sample_loop(self):
        loop = asyncio.get_running_loop()
        while True:
            started = loop.time()
            try:
                state = await self._run(self._sampler, self._take_sample)
            except korvane.KorvaneError as error:
                state = {"type": "state", "error": str(error)}
            state["health"] = self._health_state()
            state["motion"] = self.motion
            self.publish(state)
            await asyncio.sleep(max(0.0, self.sample_period_s - (loop.time() - started)))

    def path(self):
        with self._tracker_lock:
            return list(self.tracker.points) if self.tracker is not None else []

    def reset_path(self):
        # The next sample starts a new tracker at the robot's counts of that moment, and a new
        # true path where the robot stands then.
        with self._tracker_lock:
            self.tracker = None
            self.truth_trail.clear()
            self.path_origin = None

    # --- the simulator's top view -------------------------------------------------------

    def _read_truth(self):
        """The true pose {x, y, theta} in metres and radians on the floor, or None."""
        if self.simulator is None:
            return None
        try:
            truth = self.simulator.truth()
        except SimulatorUnavailable:
            return None
        return {"x": truth["x_m"], "y": truth["y_m"], "theta": truth["theta_rad"]}

    def _extend_truth_trail(self, truth):
        if not self.truth_trail or math.hypot(truth["x"] - self.truth_trail[-1][0],
                                              truth["y"] - self.truth_trail[-1][1]) >= PATH_STEP_M:
            self.truth_trail.append((truth["x"], truth["y"]))

    def _fetch_world(self):
        if self._world is None:
            self._world = self.simulator.world()
        return self._world

    async def world(self):
        """The world korvane_sim loaded; raises SimulatorUnavailable without a control socket
        or when it does not answer. Asked once: a simulator's world does not change."""
        if self.simulator is None:
            raise SimulatorUnavailable("no simulator control socket (--sim-control or KORVANE_SIM_CONTROL)")
        return await self._run(self._simulation, self._fetch_world)

    async def truth(self):
        if self.simulator is None:
            raise SimulatorUnavailable("no simulator control socket (--sim-control or KORVANE_SIM_CONTROL)")
        return await self._run(self._simulation, self.simulator.truth)

    async def top_view(self):
        """What a newly opened page draws its top view from, or None when there is none."""
        try:
            world = await self.world()
        except SimulatorUnavailable:
            return None
        with self._tracker_lock:
            return {"world": world, "truth_trail": list(self.truth_trail), "path_origin": self.path_origin}

    # --- safety -------------------------------------------------------------------------

    def _health_state(self):
        if not self.armed_pages:
            return "off"
        return "failing: %s" % self.health_error if self.health_error else "sending"

    async def _send_health_update(self):
        try:
            await self._run(self._health, lambda: self._tcp().health_update())
            self.health_error = None
        except korvane.KorvaneError as error:
            self.health_error = str(error)

    async def _health_loop(self):
        while True:
            if self.armed_pages:
                await self._send_health_update()
            await asyncio.sleep(HEALTH_PERIOD_S)

    async def arm(self, page):
        """From now on health updates flow until the page disarms or goes away."""
        self.armed_pages.add(page)
        # Before any drive of this page, so that the watchdog never sees a command without one.
        await self._send_health_update()
        if self.health_error:
            self.armed_pages.discard(page)
            raise CommandRefused("cannot arm: %s" % self.health_error)

    async def disarm(self, page):
        """No more health updates for the page; a motion it started is stopped."""
        self.armed_pages.discard(page)
        if self.motion is not None and self.motion_page is page:
            # The watchdog's stop does not end a motion, which goes on steering the wheels.
            try:
                await self.stop()
                log.info("STOP sent: the page of '%s' is gone or disarmed", self.motion)
            except CommandRefused as refusal:
                log.warning("STOP for '%s' failed: %s", self.motion, refusal)

    # --- commands -----------------------------------------------------------------------

    def _require_armed(self, page):
        if page not in self.armed_pages:
            raise CommandRefused("arm teleop first")

    async def _request(self, function):
        try:
            await self._run(self._commands, function)
        except korvane.KorvaneError as error:
            raise CommandRefused(str(error)) from error

    def _hold_drive(self, page):
        """Stops the wheels unless the page refreshes its drive within the dead-man time."""
        loop = asyncio.get_running_loop()
        refreshed = loop.time()
        self._release_drive()

        def lapse():
            self._deadman = None
            waited_ms = (loop.time() - refreshed) * 1000
            asyncio.create_task(self._deadman_stop(page, waited_ms))

        self._deadman = loop.call_later(DRIVE_DEADMAN_S, lapse)

    def _release_drive(self):
        if self._deadman is not None:
            self._deadman.cancel()
            self._deadman = None

    async def _deadman_stop(self, page, waited_ms):
        try:
            await self.stop()
            log.warning("STOP sent: page %s has not refreshed its drive for %.0f ms", page.address, waited_ms)
        except CommandRefused as refusal:
            log.warning("STOP for the drive of page %s failed: %s", page.address, refusal)

    async def drive(self, page, message):
        self._require_armed(page)
        linear = _number(message, "linear", "linear")
        angular = _number(message, "angular", "angular")
        if linear == 0 and angular == 0:
            self._release_drive()
            # Held at speed 0, the wheels creep on while the speed loop unwinds its integral;
            # power 0 stands them still.
            await self._request(lambda: self._tcp().set_power({port: 0 for port in DRIVE_WHEEL_PORTS}))
        else:
            # Armed before the request, so that a request held up in the queue is still covered.
            self._hold_drive(page)
            await self._request(lambda: self._tcp().drive(linear, angular))

    async def stop(self):
        """Power 0 on every port in one request: it also ends a running motion."""
        self._release_drive()
        await self._request(lambda: self._tcp().set_power({port: 0 for port in MOTOR_PORTS}))

    async def set_ir(self, message):
        robot = self._tcp()
        await self._request(robot.enable_ir if message.get("on") is True else robot.disable_ir)

    async def run_motion(self, page, message):
        """Runs a distance or a turn to its end and returns the text of its answer."""
        self._require_armed(page)
        if message.get("type") == "drive_distance":
            distance, speed = _motion_values("drive", message, ("distance", "distance"), ("speed", "drive_speed"))
            description = "drive %g m at %g m/s" % (distance, speed)

            def motion(robot):
                robot.drive_distance(distance, speed)
        else:
            angle, speed = _motion_values("turn", message, ("angle", "angle"), ("speed", "turn_speed"))
            description = "turn %g degrees at %g rad/s" % (angle, speed)

            def motion(robot):
                robot.turn_degrees(angle, speed)

        if self.motion is not None:
            raise CommandRefused("%s: %s is still running" % (description, self.motion))
        # The motion steers the wheels now; a lapsed teleop drive must not stop it.
        self._release_drive()

        def run():
            with korvane.Client(self.socket_path, timeout=REQUEST_TIMEOUT_S, motion_timeout=self.motion_timeout_s) as robot:
                motion(robot)

        self.motion = description
        self.motion_page = page
        started = time.monotonic()
        try:
            await self._run(self._motions, run)
        except korvane.RequestFailed as error:
            raise CommandRefused("%s refused: %s" % (description, error.error_message)) from error
        except korvane.KorvaneError as error:
            raise CommandRefused("%s: %s" % (description, error)) from error
        finally:
            self.motion = None
            self.motion_page = None
        return "%s: done in %.1f s" % (description, time.monotonic() - started)
