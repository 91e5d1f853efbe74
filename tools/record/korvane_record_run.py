#!/usr/bin/python3
"""Records a motion of the robot from the daemon and plots its path and wheel speeds.

While the motion runs on the local socket, a second client samples the encoder counts and the
daemon's odometry over TCP. The samples go to DIR/run.csv, the plot to DIR/run.png: the path
(x, y) from the odometry, and the speeds of the drive wheels over time, from the counts. The
daemon integrates the pose only during its own distance and turn motions: with --seconds, the
path shows those that other clients run.

    korvane_record_run --drive-distance 0.5 --speed 0.2
    korvane_record_run --turn 90 --out plots
    korvane_record_run --seconds 10        # while another client drives
"""

import argparse
import csv
import math
import os
import sys
import threading
import time

import korvane

TICKS_PER_TURN = 2770
LEFT_PORT = 3
RIGHT_PORT = 0  # counts negative when its wheel turns forward
FIELDS = ["time_s", "ticks_0", "ticks_1", "ticks_2", "ticks_3", "x_m", "y_m", "orientation_rad"]


class Recorder:
    """Samples counts and pose from a thread until stopped; `rows` follow FIELDS.

    With `sample_at_end`, one more sample is taken as the recording stops.
    """

    def __init__(self, client, period_s, sample_at_end):
        self.client = client
        self.period_s = period_s
        self.sample_at_end = sample_at_end
        self.rows = []
        self.failure = None
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._start = time.monotonic()

    def _sample(self):
        positions = self.client.read_positions()
        pose = self.client.read_odometry()
        self.rows.append([time.monotonic() - self._start, *positions, pose.x, pose.y, pose.orientation])

    def _loop(self):
        while True:
            try:
                self._sample()
            except korvane.KorvaneError as error:
                self.failure = error
                return
            if self._stopping.wait(self.period_s):
                return

    def __enter__(self):
        self._sample()  # where the run starts, and a daemon that does not answer shows here
        self._thread.start()
        return self

    def __exit__(self, *exc_info):
        self._stopping.set()
        self._thread.join()
        if self.sample_at_end and self.failure is None and exc_info[0] is None:
            self._sample()


def without_ended_motion(rows):
    """`rows` up to the end of the motion.

    The daemon integrates the pose only while a go-to motion runs, and reads (0, 0, 0) once it
    has ended, so a sample taken between the motion's end and its answer would close the path
    with a jump back to the start. The wheels are at rest by then.
    """
    pose = slice(FIELDS.index("x_m"), len(FIELDS))
    end = len(rows)
    while end > 1 and not any(rows[end - 1][pose]) and any(rows[end - 2][pose]):
        end -= 1
    return rows[:end]


def wheel_speeds(rows, port, sign):
    """(times, rad/s) of one wheel from the differences of its counts between samples."""
    times, speeds = [], []
    column = FIELDS.index("ticks_%d" % port)
    for before, after in zip(rows, rows[1:]):
        interval = after[0] - before[0]
        if interval <= 0:
            continue
        times.append((before[0] + after[0]) / 2)
        speeds.append(sign * (after[column] - before[column]) * 2 * math.pi / TICKS_PER_TURN / interval)
    return times, speeds


def save_plot(rows, title, path):
    import matplotlib

    matplotlib.use("Agg")  # no display on the robot
    import matplotlib.pyplot as plt

    figure, (path_axes, speed_axes) = plt.subplots(1, 2, figsize=(12, 5.5))
    xs = [row[FIELDS.index("x_m")] for row in rows]
    ys = [row[FIELDS.index("y_m")] for row in rows]
    path_axes.plot(xs, ys, color="tab:blue", label="odometry")
    path_axes.plot(xs[0], ys[0], "o", color="tab:green", label="start")
    path_axes.plot(xs[-1], ys[-1], "x", color="tab:red", markersize=10, label="end")
    path_axes.set_aspect("equal", adjustable="datalim")
    path_axes.set_xlabel("x (m)")
    path_axes.set_ylabel("y (m)")
    path_axes.set_title("Path")
    path_axes.grid(True)
    path_axes.legend(loc="best")

    # Forward counts as positive on both wheels.
    for port, sign, name, colour in ((LEFT_PORT, 1, "left wheel (port 3)", "tab:orange"),
                                     (RIGHT_PORT, -1, "right wheel (port 0)", "tab:purple")):
        speed_axes.plot(*wheel_speeds(rows, port, sign), color=colour, label=name)
    speed_axes.set_xlabel("time (s)")
    speed_axes.set_ylabel("wheel speed, forward positive (rad/s)")
    speed_axes.set_title("Wheel speeds from the encoder counts")
    speed_axes.grid(True)
    speed_axes.legend(loc="best")
    figure.suptitle(title)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


class ArgumentParser(argparse.ArgumentParser):
    """Exits 64 on a bad command line, as korvanectl and korvane_tune do."""

    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(64, "%s: error: %s\n" % (self.prog, message))


def parse_arguments():
    parser = ArgumentParser(prog="korvane_record_run", description=__doc__.splitlines()[0])
    what = parser.add_mutually_exclusive_group(required=True)
    what.add_argument("--drive-distance", type=float, metavar="M", help="drive M metres (negative: back)")
    what.add_argument("--turn", type=float, metavar="DEGREES", help="turn on the spot, left positive")
    what.add_argument("--seconds", type=float, metavar="S", help="only record for S seconds")
    parser.add_argument("--speed", type=float, help="m/s of a drive (default 0.1), rad/s of a turn (default 1.0)")
    parser.add_argument("--rate", type=float, default=20.0, metavar="HZ", help="samples per second (default 20)")
    parser.add_argument("--socket", default=korvane.DEFAULT_SOCKET_PATH, help="local socket of the daemon")
    parser.add_argument("--host", default="127.0.0.1", help="TCP host for the samples (default 127.0.0.1)")
    parser.add_argument("--out", default=".", metavar="DIR", help="directory for run.csv and run.png (default .)")
    args = parser.parse_args()
    if not 0.1 <= args.rate <= 100:
        parser.error("--rate must lie between 0.1 and 100")
    if args.seconds is not None and not 0 < args.seconds <= 3600:
        parser.error("--seconds must lie between 0 and 3600")
    return args


def run_motion(args):
    with korvane.Client(args.socket) as robot, robot.keepalive():
        if args.drive_distance is not None:
            robot.drive_distance(args.drive_distance, 0.1 if args.speed is None else args.speed)
        else:
            robot.turn_degrees(args.turn, 1.0 if args.speed is None else args.speed)


def main():
    args = parse_arguments()
    if args.drive_distance is not None:
        title = "Drive of %g m" % args.drive_distance
    elif args.turn is not None:
        title = "Turn of %g degrees" % args.turn
    else:
        title = "%g s of driving" % args.seconds
    os.makedirs(args.out, exist_ok=True)
    try:
        # After a motion the pose reads (0, 0, 0) again: no sample then.
        with Recorder(korvane.Client.tcp(args.host), 1.0 / args.rate, args.seconds is not None) as recorder:
            if args.seconds is not None:
                time.sleep(args.seconds)
            else:
                run_motion(args)
    except korvane.KorvaneError as error:
        print("korvane_record_run: %s" % error, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("korvane_record_run: interrupted; the motors are stopped", file=sys.stderr)
        return 130
    if recorder.failure is not None:
        print("korvane_record_run: sampling failed: %s" % recorder.failure, file=sys.stderr)
        return 1

    rows = recorder.rows if args.seconds is not None else without_ended_motion(recorder.rows)
    csv_path = os.path.join(args.out, "run.csv")
    png_path = os.path.join(args.out, "run.png")
    with open(csv_path, "w", newline="") as samples:
        writer = csv.writer(samples)
        writer.writerow(FIELDS)
        writer.writerows(rows)
    save_plot(rows, title, png_path)
    print("Samples: %s (%d rows)" % (csv_path, len(rows)))
    print("Plot:    %s" % png_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
