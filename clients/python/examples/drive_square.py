#!/usr/bin/python3
"""Drives the robot around a square and plots the path it took, as the encoders saw it.

The motions go over the local socket, which is held for the whole of each motion; health
updates and encoder reads go over TCP, which stays free meanwhile. Run it on the robot (or
next to korvane_sim):

    PYTHONPATH=clients/python KORVANE_PYTHON_GENERATED=build/python \\
        /usr/bin/python3 clients/python/examples/drive_square.py --output square.png

Next to korvane_sim started with KORVANE_SIM_TRUTH=truth.csv, `--truth truth.csv` draws the
simulated robot's true path beside the one from the encoder counts. Next to a korvane_sim
started with KORVANE_SIM_SPEEDUP=N, `--speedup N` sends the health updates and reads the
encoders N times as often, so the faster watchdog stays quiet and the path keeps its detail.
"""

import argparse
import csv
import math
import sys
import threading

import korvane
from korvane.path import PathTracker


HEALTH_UPDATE_PERIOD_S = 0.2
SAMPLE_PERIOD_S = 0.05


def send_health_updates(client, period, stop, failures):
    while not stop.wait(period):
        try:
            client.health_update()
        except korvane.KorvaneError as error:
            failures.append("health update: %s" % error)
            return


def sample_positions(client, tracker, period, lock, stop, failures):
    while not stop.wait(period):
        try:
            positions = client.read_positions()
        except korvane.KorvaneError as error:
            failures.append("encoder read: %s" % error)
            return
        with lock:
            tracker.add(positions)


def read_true_path(path):
    """The true path from korvane_sim's truth CSV, in the frame the robot had in its first row."""
    with open(path, newline="") as truth:
        rows = [(float(row["x_m"]), float(row["y_m"]), float(row["theta_rad"])) for row in csv.DictReader(truth)]
    if not rows:
        return []
    x0, y0, heading0 = rows[0]
    cos0, sin0 = math.cos(heading0), math.sin(heading0)
    return [(cos0 * (x - x0) + sin0 * (y - y0), -sin0 * (x - x0) + cos0 * (y - y0)) for x, y, _ in rows]


def save_plot(points, side_m, path, true_points=None):
    import matplotlib

    matplotlib.use("Agg")  # no display on the robot
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(6, 6))
    square = [(0, 0), (side_m, 0), (side_m, side_m), (0, side_m), (0, 0)]
    axes.plot(*zip(*square), linestyle="--", color="grey", label="commanded square")
    axes.plot(*zip(*points), color="tab:blue", label="path from encoder counts")
    if true_points:
        axes.plot(*zip(*true_points), color="tab:orange", label="true path (simulator)")
    axes.plot(*points[0], "o", color="tab:green", label="start")
    axes.plot(*points[-1], "x", color="tab:red", markersize=10, label="end")
    axes.set_aspect("equal", adjustable="datalim")
    axes.set_xlabel("x (m)")
    axes.set_ylabel("y (m)")
    axes.set_title("Square of %.2f m" % side_m)
    axes.grid(True)
    axes.legend(loc="center")
    figure.savefig(path, dpi=100)
    plt.close(figure)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=float, default=0.3, help="side of the square in m (default 0.3)")
    parser.add_argument("--speed", type=float, default=0.2, help="driving speed in m/s (default 0.2)")
    parser.add_argument("--turn-speed", type=float, default=2.0, help="turn rate in rad/s (default 2.0)")
    parser.add_argument("--socket", default=korvane.DEFAULT_SOCKET_PATH, help="local socket of the daemon")
    parser.add_argument("--host", default="127.0.0.1", help="TCP host for health updates and encoder reads")
    parser.add_argument("--output", default="square.png", help="PNG file for the plot (default square.png)")
    parser.add_argument("--truth", help="korvane_sim's KORVANE_SIM_TRUTH file, to plot the true path too")
    parser.add_argument("--speedup", type=float, default=1.0,
                        help="korvane_sim's KORVANE_SIM_SPEEDUP, if it runs faster than real time (default 1)")
    args = parser.parse_args()
    if not args.speedup >= 1.0:
        parser.error("--speedup must be 1 or more")

    monitor = korvane.Client.tcp(args.host, timeout=5)
    stop = threading.Event()
    failures = []
    lock = threading.Lock()
    try:
        tracker = PathTracker(monitor.read_positions())
        threads = [
            threading.Thread(target=send_health_updates, args=(korvane.Client.tcp(args.host, timeout=5),
                                                               HEALTH_UPDATE_PERIOD_S / args.speedup, stop, failures)),
            threading.Thread(target=sample_positions,
                             args=(monitor, tracker, SAMPLE_PERIOD_S / args.speedup, lock, stop, failures)),
        ]
        for thread in threads:
            thread.start()
        try:
            with korvane.Client(args.socket) as robot:
                for side in range(4):
                    robot.drive_distance(args.side, args.speed)
                    robot.turn_degrees(90, args.turn_speed)
                    with lock:
                        print("side %d done: x=%.3f m, y=%.3f m" % (side + 1, tracker.x, tracker.y))
        finally:
            stop.set()
            for thread in threads:
                thread.join()
        # One last read once the wheels are still, so the plot ends where the robot stopped.
        tracker.add(monitor.read_positions())
    except korvane.KorvaneError as error:
        print("drive_square: %s" % error, file=sys.stderr)
        return 1
    if failures:
        print("drive_square: %s" % failures[0], file=sys.stderr)
        return 1

    true_points = None
    if args.truth:
        # The recorder writes a row every 20 ms; the last one may predate the final stop.
        stop.wait(0.1)
        true_points = read_true_path(args.truth)
        if not true_points:
            print("drive_square: %s holds no rows" % args.truth, file=sys.stderr)
            return 1
    save_plot(tracker.points, args.side, args.output, true_points)
    closing_error = math.hypot(tracker.x, tracker.y)
    # The tracker's heading counts whole turns too; the pose is told in [-180, 180] degrees.
    heading = math.degrees(math.remainder(tracker.heading, 2 * math.pi))
    print("end: x=%.3f m, y=%.3f m, heading %.1f degrees" % (tracker.x, tracker.y, heading))
    print("closing error: %.3f m" % closing_error)
    if true_points:
        true_x, true_y = true_points[-1]
        print("true end: x=%.3f m, y=%.3f m" % (true_x, true_y))
        print("true closing error: %.3f m" % math.hypot(true_x, true_y))
    print("plot: %s" % args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
