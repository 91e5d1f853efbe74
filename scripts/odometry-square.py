#!/usr/bin/python3
"""Drives a square on korvane_sim, on held and stepped time, and prints where it closes.

Each side is a DriveDistance and a TurnDegrees of 90 degrees left, sent to the daemon as a
client does; korvane_simctl moves time on 20 ms at a time, with a health update between steps,
so the run is the same every time. The closing error is given twice: by the simulator's truth,
and by the encoder counts reckoned with the daemon's geometry (what odometry believes).

    clients/tests/run-isolated.sh scripts/odometry-square.py [--build build] [--robot robot.yaml]
        [--side 1.0] [--speed 0.2] [--turn-speed 2.0]

It starts its own korvane_sim on /tmp/korvane and port 9090, hence the isolated namespace.
"""

import argparse
import json
import math
import os
import select
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CONTROL = "/tmp/korvane_control"
STEP_MS = 20
REST_MS = 300


def read_frame(connection):
    """One answer: its length byte, then as many bytes of body."""
    data = b""
    while len(data) < 1 or len(data) < 1 + data[0]:
        chunk = connection.recv(256)
        if not chunk:
            raise RuntimeError("the daemon closed the connection before its answer")
        data += chunk
    return data[1:1 + data[0]]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--robot", help="robot description for KORVANE_SIM_ROBOT")
    parser.add_argument("--side", type=float, default=1.0)
    parser.add_argument("--speed", type=float, default=0.2)
    parser.add_argument("--turn-speed", type=float, default=2.0)
    args = parser.parse_args()

    sys.path.insert(0, os.path.join(HERE, "..", "clients", "python"))
    os.environ.setdefault("KORVANE_PYTHON_GENERATED", os.path.join(args.build, "python"))
    import korvane
    from korvane._messages import pb
    from korvane.path import PathTracker

    simctl_binary = os.path.join(args.build, "korvane_simctl")

    def simctl(*words):
        answer = subprocess.run([simctl_binary, "--json", "--socket", CONTROL, *words], capture_output=True,
                                text=True)
        return json.loads(answer.stdout) if answer.returncode == 0 else None

    environment = dict(os.environ, KORVANE_SIM_CONTROL=CONTROL, KORVANE_SIM_START_PAUSED="1")
    if args.robot:
        environment["KORVANE_SIM_ROBOT"] = args.robot
    daemon = subprocess.Popen([os.path.join(args.build, "korvane_sim")], env=environment,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while simctl("truth") is None:
            if time.monotonic() > deadline or daemon.poll() is not None:
                print("odometry-square: korvane_sim does not come up", file=sys.stderr)
                return 1
            time.sleep(0.02)
        monitor = korvane.Client.tcp("127.0.0.1", timeout=5)
        while True:
            simctl("step", "100")
            try:
                monitor.read_positions()
                break
            except korvane.KorvaneError:
                pass
        # On to 2 s, past the watchdog's stop 0.5 s after the start, whenever the servers came up.
        simctl("step", str(round((2.0 - simctl("truth")["t_s"]) * 1000)))
        start = simctl("truth")
        tracker = PathTracker(monitor.read_positions())

        def stepped(request):
            # The motion's request goes out on a connection of its own, and its answer is
            # looked for after each step: the daemon answers within the step in which the
            # motion ends, so the next motion starts at the same instant on every run.
            request.header.message_type = request.DESCRIPTOR.full_name
            body = request.SerializeToString()
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
                connection.connect("/tmp/korvane")
                connection.sendall(bytes([len(body)]) + body)
                answered = False
                rest_left = REST_MS
                while rest_left > 0:
                    monitor.health_update()
                    simctl("step", str(STEP_MS))
                    tracker.add(monitor.read_positions())
                    if not answered and select.select([connection], [], [], 0)[0]:
                        answered = True
                        answer = pb.GenericResponse()
                        answer.ParseFromString(read_frame(connection))
                        if not answer.status.successful:
                            raise RuntimeError("%s failed: %s" % (request.DESCRIPTOR.full_name,
                                                                  answer.status.error_message))
                    if answered:
                        rest_left -= STEP_MS

        for side in range(4):
            stepped(pb.DriveDistanceRequest(distance_m=args.side, velocity_m_s=args.speed))
            stepped(pb.TurnDegreesRequest(angle_degrees=90, velocity_rad_s=args.turn_speed))
        end = simctl("truth")
    finally:
        daemon.terminate()
        daemon.wait()

    # The truth in the frame the robot started in.
    dx, dy = end["x_m"] - start["x_m"], end["y_m"] - start["y_m"]
    c, s = math.cos(start["theta_rad"]), math.sin(start["theta_rad"])
    true_x, true_y = c * dx + s * dy, -s * dx + c * dy
    true_heading = math.degrees(math.remainder(end["theta_rad"] - start["theta_rad"], 2 * math.pi))
    counted_heading = math.degrees(math.remainder(tracker.heading, 2 * math.pi))
    print("square of %.2f m at %.2f m/s, turns at %.2f rad/s" % (args.side, args.speed, args.turn_speed))
    print("true end:    x=%+.4f m y=%+.4f m heading %+.2f deg, closing error %.4f m" %
          (true_x, true_y, true_heading, math.hypot(true_x, true_y)))
    print("counted end: x=%+.4f m y=%+.4f m heading %+.2f deg, closing error %.4f m" %
          (tracker.x, tracker.y, counted_heading, math.hypot(tracker.x, tracker.y)))
    print("counted - true: %.4f m, %+.2f deg" %
          (math.hypot(tracker.x - true_x, tracker.y - true_y), counted_heading - true_heading))
    return 0


if __name__ == "__main__":
    sys.exit(main())
