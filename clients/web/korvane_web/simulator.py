"""korvane_sim's control socket (KORVANE_SIM_CONTROL), for the top view: the world the simulator
loaded and the robot's true pose in it.

One request line per connection, answered by three lines: "ok" or "refused", the answer as
JSON, the answer as text; korvane_simctl speaks the same.
"""

import json
import socket

REQUEST_TIMEOUT_S = 1.0
MAX_ANSWER_BYTES = 1 << 20


class SimulatorUnavailable(Exception):
    """The control socket cannot be reached, or did not answer as korvane_sim does."""


class SimulatorControl:
    def __init__(self, path, timeout=REQUEST_TIMEOUT_S):
        self.path = path
        self.timeout = timeout

    def _ask(self, command):
        answer = b""
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
                connection.settimeout(self.timeout)
                connection.connect(self.path)
                connection.sendall(command.encode() + b"\n")
                while len(answer) < MAX_ANSWER_BYTES:
                    chunk = connection.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
        except OSError as error:
            raise SimulatorUnavailable("%s: %s" % (self.path, error.strerror or error)) from error
        lines = answer.decode(errors="replace").split("\n")
        if len(lines) < 3 or lines[0] not in ("ok", "refused"):
            raise SimulatorUnavailable("%s: no answer to '%s'" % (self.path, command))
        if lines[0] != "ok":
            raise SimulatorUnavailable("%s refused '%s': %s" % (self.path, command, lines[2]))
        try:
            return json.loads(lines[1])
        except ValueError as error:
            raise SimulatorUnavailable("%s: '%s' answered no JSON" % (self.path, command)) from error

    def world(self):
        """{"arena": {width_m, depth_m}, "start": {x_m, y_m, theta_rad}, "body_radius_m",
        "boxes": [{x_m, y_m, width_m, depth_m, yaw_rad}], "cylinders": [{x_m, y_m, radius_m}]}"""
        return self._ask("world")

    def truth(self):
        """{"t_s", "x_m", "y_m", "theta_rad", "left_wheel_rad_s", "right_wheel_rad_s"}"""
        return self._ask("truth")
