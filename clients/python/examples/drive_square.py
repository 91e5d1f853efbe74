#!/usr/bin/python3
"""Drives the robot around a square and plots the path it took, as the encoders saw it.

The motions go over the local socket, which is held for the whole of each motion; health
updates and encoder reads go over TCP, which stays free meanwhile. Run it on the robot (or
next to korvane_sim):

    PYTHONPATH=clients/python KORVANE_PYTHON_GENERATED=build/python \\
        /usr/bin/python3 clients/python/examples/drive_square.py --output square.png
"""

import argparse
import math
import sys
import threading

import korvane
from korvane.path import PathTracker


def send_health_updates(client, stop, failures):
    while not stop.wait(0.2):
        try:
            client.health_update()
        except korvane.KorvaneError as error:
            failures.append("health update: %s" % error)
            return


def sample_positions(client, tracker, lock, stop, failures):
    while not stop.wait(0.05):
        try:
            positions = client.read_positions()
        except korvane.KorvaneError as error:
            failures.append("encoder read: %s" % error)
            return
        with lock:
            tracker.add(positions)


def save_plot(points, side_m, path):
    import matplotlib

    matplotlib.use("Agg")  # no display on the robot
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(6, 6))
    square = [(0, 0), (side_m, 0), (side_m, side_m), (0, side_m), (0, 0)]
    axes.plot(*zip(*square), linestyle="--", color="grey", label="commanded square")
    axes.plot(*zip(*points), color="tab:blue", label="path from encoder counts")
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
    args = parser.parse_args()

    monitor = korvane.Client.tcp(args.host, timeout=5)
    stop = threading.Event()
    failures = []
    lock = threading.Lock()
    try:
        tracker = PathTracker(monitor.read_positions())
        threads = [
            threading.Thread(target=send_health_updates, args=(korvane.Client.tcp(args.host, timeout=5), stop, failures)),
            threading.Thread(target=sample_positions, args=(monitor, tracker, lock, stop, failures)),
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

    save_plot(tracker.points, args.side, args.output)
    closing_error = math.hypot(tracker.x, tracker.y)
    # The tracker's heading counts whole turns too; the pose is told in [-180, 180] degrees.
    heading = math.degrees(math.remainder(tracker.heading, 2 * math.pi))
    print("end: x=%.3f m, y=%.3f m, heading %.1f degrees" % (tracker.x, tracker.y, heading))
    print("closing error: %.3f m" % closing_error)
    print("plot: %s" % args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
