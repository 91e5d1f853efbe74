#!/usr/bin/python3
"""Draws docs/SIMULATION.md's plots of korvane_sim in its shipped worlds.

- box_drive.png: a 1 m drive at 0.2 m/s towards the box of one_box.yaml. The true x of the
  body over time beside the travel counted from the encoders, and both wheels' counts.
- obstacle_square.png: four times a 0.5 m drive and a 90 degree left turn in
  obstacle_course.yaml. The arena and its obstacles, the true path and the path counted from
  the encoders, begun at the true start pose.

Each run starts its own korvane_sim with a control socket, which binds /tmp/korvane and TCP
port 9090: run it where no other daemon does, as scripts/simulation-plots.sh does. Every 20 ms a
sample takes the counts over TCP and the true pose from korvane_simctl; the motions go over the
local socket with health updates beside them.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import threading
import time

import korvane
from korvane.path import LEFT_PORT, RIGHT_PORT, TICKS_PER_TURN, WHEEL_DIAMETER_M, PathTracker

CONTROL_PATH = "/tmp/korvane_control"
SAMPLE_PERIOD_S = 0.02
# The watchdog's start-up stop comes 500 to 750 ms after the daemon starts.
PAST_START_UP_STOP_S = 1.0
METRES_PER_TICK = math.pi * WHEEL_DIAMETER_M / TICKS_PER_TURN


class Simulation:
    """korvane_sim in one world, from its start until the block ends."""

    def __init__(self, sim, simctl, world_path, log_path):
        self.sim, self.simctl, self.world_path, self.log_path = sim, simctl, world_path, log_path

    def ask(self, command):
        answer = subprocess.run([self.simctl, "--json", "--socket", CONTROL_PATH, command], capture_output=True,
                                text=True, timeout=10, check=True)
        return json.loads(answer.stdout)

    def __enter__(self):
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen([self.sim], stdout=log, stderr=subprocess.STDOUT,
                                            env=dict(os.environ, KORVANE_SIM_WORLD=self.world_path,
                                                     KORVANE_SIM_CONTROL=CONTROL_PATH))
        deadline = time.monotonic() + 20
        while True:
            try:
                korvane.Client.tcp("127.0.0.1", timeout=1).read_positions()
                break
            except korvane.KorvaneError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("korvane_sim did not come up; see %s" % self.log_path) from None
                time.sleep(0.05)
        time.sleep(PAST_START_UP_STOP_S)
        self.world = self.ask("world")
        return self

    def __exit__(self, *exc_info):
        self.process.terminate()
        self.process.wait(timeout=10)


class Sampler:
    """Rows of (simulated seconds, x_m, y_m, theta_rad, counts of ports 0 .. 3) from a thread."""

    def __init__(self, simulation):
        self.simulation = simulation
        self.client = korvane.Client.tcp("127.0.0.1", timeout=5)
        self.rows = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop)

    def _sample(self):
        positions = self.client.read_positions()
        truth = self.simulation.ask("truth")
        self.rows.append((truth["t_s"], truth["x_m"], truth["y_m"], truth["theta_rad"], *positions))

    def _loop(self):
        while not self._stop.wait(SAMPLE_PERIOD_S):
            self._sample()

    def __enter__(self):
        self._sample()
        self._thread.start()
        return self

    def __exit__(self, *exc_info):
        self._stop.set()
        self._thread.join()
        # The wheels have come to rest: the last row is where the robot stands.
        time.sleep(0.3)
        self._sample()


def run_motions(simulation, motions):
    """Carries out `motions` (functions of a client) while sampling; returns the rows and answers."""
    answers = []
    with Sampler(simulation) as sampler, korvane.Client(korvane.DEFAULT_SOCKET_PATH, motion_timeout=60) as robot, \
            robot.keepalive():
        for motion in motions:
            started = time.monotonic()
            motion(robot)
            answers.append("done in %.1f s" % (time.monotonic() - started))
    return sampler.rows, answers


def counted_path(rows, origin):
    """The pose counted from the encoders at each row, on the floor from the true pose `origin`."""
    x0, y0, heading0 = origin
    tracker = PathTracker(list(rows[0][4:8]))
    path = [(x0, y0)]
    for row in rows[1:]:
        tracker.add(list(row[4:8]))
        path.append((x0 + tracker.x * math.cos(heading0) - tracker.y * math.sin(heading0),
                     y0 + tracker.x * math.sin(heading0) + tracker.y * math.cos(heading0)))
    return path


def pyplot():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def label(axes, xlabel, ylabel, legend_at, title=None):
    if xlabel:
        axes.set_xlabel(xlabel)
    axes.set_ylabel(ylabel)
    if title:
        axes.set_title(title)
    axes.grid(True)
    axes.legend(loc=legend_at)


def save(plt, figure, path):
    figure.tight_layout()
    figure.savefig(path, dpi=80)
    plt.close(figure)


def plot_box_drive(rows, world, path):
    plt = pyplot()
    start_t, start_x = rows[0][0], rows[0][1]
    times = [row[0] - start_t for row in rows]
    left = [row[4 + LEFT_PORT] - rows[0][4 + LEFT_PORT] for row in rows]
    # Port 0's wheel is mounted mirrored: its forward travel counts down.
    right = [-(row[4 + RIGHT_PORT] - rows[0][4 + RIGHT_PORT]) for row in rows]
    box = world["boxes"][0]
    stop_x = box["x_m"] - box["width_m"] / 2 - world["body_radius_m"]

    figure, (pose_axes, count_axes) = plt.subplots(2, 1, figsize=(8, 6.4), sharex=True)
    pose_axes.plot(times, [row[1] - start_x for row in rows], color="tab:orange", label="true x of the body")
    pose_axes.plot(times, [(l + r) / 2 * METRES_PER_TICK for l, r in zip(left, right)], color="tab:blue",
                   label="travel counted from the encoders")
    pose_axes.axhline(stop_x - start_x, color="grey", linestyle="--", label="body against the box")
    label(pose_axes, None, "metres from the start", "upper left",
          "Drive of 1 m at 0.2 m/s towards a box 0.31 m ahead (one_box.yaml)")
    count_axes.plot(times, left, color="tab:green", label="left wheel (port 3)")
    count_axes.plot(times, right, color="tab:purple", linestyle="--", label="right wheel (port 0, negated)")
    label(count_axes, "time (s)", "encoder counts, forward positive", "upper left")
    save(plt, figure, path)


def plot_square(rows, world, path):
    plt = pyplot()
    from matplotlib.patches import Circle, Polygon, Rectangle

    counted = counted_path(rows, rows[0][1:4])
    figure, axes = plt.subplots(figsize=(8, 6.9))
    width, depth = world["arena"]["width_m"], world["arena"]["depth_m"]
    axes.add_patch(Rectangle((-width / 2, -depth / 2), width, depth, fill=False, color="black", linewidth=2))
    for box in world["boxes"]:
        c, s = math.cos(box["yaw_rad"]), math.sin(box["yaw_rad"])
        corners = [(box["x_m"] + c * u - s * v, box["y_m"] + s * u + c * v)
                   for u, v in ((-1, -1), (1, -1), (1, 1), (-1, 1))
                   for u, v in [(u * box["width_m"] / 2, v * box["depth_m"] / 2)]]
        axes.add_patch(Polygon(corners, color="#8d6e63"))
    for post in world["cylinders"]:
        axes.add_patch(Circle((post["x_m"], post["y_m"]), post["radius_m"], color="#8d6e63"))
    axes.plot([row[1] for row in rows], [row[2] for row in rows], color="tab:orange", label="true path")
    axes.plot(*zip(*counted), color="tab:blue", linestyle="--", label="counted from the encoders")
    axes.plot(rows[0][1], rows[0][2], "o", color="tab:green", label="start")
    axes.plot(rows[-1][1], rows[-1][2], "x", color="tab:red", markersize=10, label="true end")
    axes.set_xlim(-width / 2 - 0.05, width / 2 + 0.05)
    axes.set_ylim(-depth / 2 - 0.05, depth / 2 + 0.05)
    axes.set_aspect("equal")
    label(axes, "x (m)", "y (m)", "upper center", "Four times 0.5 m and 90 degrees left in obstacle_course.yaml")
    save(plt, figure, path)
    return counted


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    source = os.path.normpath(os.path.join(here, "..", ".."))
    parser = argparse.ArgumentParser(prog="simulation_plots", description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(source, "build"), help="the build directory")
    parser.add_argument("--out", default=os.path.join(source, "docs", "images"), help="where the PNGs go")
    args = parser.parse_args()
    sim, simctl = os.path.join(args.build, "korvane_sim"), os.path.join(args.build, "korvane_simctl")
    worlds = os.path.join(source, "simulation", "worlds")
    logs = tempfile.mkdtemp(prefix="simulation_plots-")
    os.makedirs(args.out, exist_ok=True)

    with Simulation(sim, simctl, os.path.join(worlds, "one_box.yaml"), os.path.join(logs, "box.log")) as run:
        rows, answers = run_motions(run, [lambda robot: robot.drive_distance(1.0, 0.2)])
        plot_box_drive(rows, run.world, os.path.join(args.out, "box_drive.png"))
    counted_m = ((rows[-1][4 + LEFT_PORT] - rows[0][4 + LEFT_PORT]) -
                 (rows[-1][4 + RIGHT_PORT] - rows[0][4 + RIGHT_PORT])) / 2 * METRES_PER_TICK
    print("box drive: %s; the body moved %.3f m, the counts %.3f m" % (answers[0], rows[-1][1] - rows[0][1],
                                                                         counted_m))

    side = [lambda robot: robot.drive_distance(0.5, 0.2), lambda robot: robot.turn_degrees(90, 2.0)]
    with Simulation(sim, simctl, os.path.join(worlds, "obstacle_course.yaml"),
                    os.path.join(logs, "square.log")) as run:
        rows, answers = run_motions(run, side * 4)
        counted = plot_square(rows, run.world, os.path.join(args.out, "obstacle_square.png"))
    print("square: true end %.3f m from the start, counted end %.3f m from the true end" % (
        math.hypot(rows[-1][1] - rows[0][1], rows[-1][2] - rows[0][2]),
        math.hypot(counted[-1][0] - rows[-1][1], counted[-1][1] - rows[-1][2])))
    print("plots in %s" % args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
