"""Framed request/response exchange with korvane_server, one method per request type."""

import collections
import math
import socket

from ._messages import pb

DEFAULT_SOCKET_PATH = "/tmp/korvane"
DEFAULT_TCP_PORT = 9090

# The length byte in front of every message can announce no more than this.
MAX_FRAME_BODY = 255

Pose = collections.namedtuple("Pose", ["x", "y", "orientation"])


class KorvaneError(Exception):
    """Base of every error this package raises."""


class ConnectionFailed(KorvaneError, ConnectionError):
    """The daemon cannot be reached, or it went away in the middle of an exchange."""


class ProtocolError(KorvaneError):
    """The daemon answered with something that is not the expected response."""


class RequestFailed(KorvaneError):
    """The daemon answered the request with an unsuccessful status.

    `error_message` is the daemon's text, `request_type` the full name of the request.
    """

    def __init__(self, request_type, error_message):
        super().__init__("%s failed: %s" % (request_type, error_message))
        self.request_type = request_type
        self.error_message = error_message


def _request(message_class):
    message = message_class()
    message.header.message_type = message_class.DESCRIPTOR.full_name
    return message


def _check_ports(values, what, limit=None):
    """Turns {port: value} (or pairs) into a checked list of (port, value)."""
    pairs = list(values.items()) if isinstance(values, dict) else list(values)
    seen = set()
    for port, value in pairs:
        if not isinstance(port, int) or isinstance(port, bool) or not 0 <= port <= 3:
            raise ValueError("motor port must be 0, 1, 2 or 3, not %r" % (port,))
        if port in seen:
            raise ValueError("motor port %d given twice" % port)
        seen.add(port)
        if not math.isfinite(value):
            raise ValueError("%s of port %d must be finite, not %r" % (what, port, value))
        if limit is not None and abs(value) > limit:
            raise ValueError("%s of port %d must lie within +-%g, not %r" % (what, port, limit, value))
    return pairs


class Client:
    """A connection to the daemon.

    The local socket (the default) keeps one connection for all requests; note that the
    daemon serves one local client at a time, so close the client when done. Over TCP the
    daemon answers one request per connection, so every call connects anew.

    `timeout` (seconds, None for none) bounds connecting and each wait for an answer; a
    distance or turn motion is answered only when the motion is over.
    """

    def __init__(self, socket_path=DEFAULT_SOCKET_PATH, timeout=None):
        self._unix_path = socket_path
        self._tcp_address = None
        self._timeout = timeout
        self._socket = None

    @classmethod
    def tcp(cls, host, port=DEFAULT_TCP_PORT, timeout=None):
        client = cls(socket_path=None, timeout=timeout)
        client._tcp_address = (host, port)
        return client

    def describe(self):
        if self._tcp_address is not None:
            return "%s:%d" % self._tcp_address
        return self._unix_path

    # --- connection -------------------------------------------------------------------------

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def close(self):
        if self._socket is not None:
            self._socket.close()
            self._socket = None

    def _connect(self):
        try:
            if self._tcp_address is not None:
                return socket.create_connection(self._tcp_address, timeout=self._timeout)
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.settimeout(self._timeout)
                sock.connect(self._unix_path)
            except BaseException:
                sock.close()
                raise
            return sock
        except socket.timeout as error:
            raise ConnectionFailed("cannot connect to %s: timed out" % self.describe()) from error
        except OSError as error:
            reason = error.strerror or str(error)
            raise ConnectionFailed("cannot connect to %s: %s" % (self.describe(), reason)) from error

    def _read_exactly(self, sock, count):
        data = b""
        while len(data) < count:
            chunk = sock.recv(count - len(data))
            if not chunk:
                raise ConnectionFailed("%s closed the connection without a reply" % self.describe())
            data += chunk
        return data

    def _exchange(self, request):
        body = request.SerializeToString()
        if not 0 < len(body) <= MAX_FRAME_BODY:
            raise ValueError("a request of %d bytes does not fit in one frame" % len(body))
        one_shot = self._tcp_address is not None
        sock = self._socket if not one_shot else None
        if sock is None:
            sock = self._connect()
            if not one_shot:
                self._socket = sock
        try:
            sock.sendall(bytes([len(body)]) + body)
            length = self._read_exactly(sock, 1)[0]
            return self._read_exactly(sock, length)
        except (OSError, ConnectionFailed) as error:
            # A broken local connection is useless afterwards; the next call connects anew.
            sock.close()
            if sock is self._socket:
                self._socket = None
            if isinstance(error, ConnectionFailed):
                raise
            reason = "timed out" if isinstance(error, socket.timeout) else (error.strerror or str(error))
            raise ConnectionFailed("exchange with %s failed: %s" % (self.describe(), reason)) from error
        finally:
            if one_shot:
                sock.close()

    def call(self, request, response_class):
        """Sends `request` and returns the decoded response of type `response_class`."""
        body = self._exchange(request)
        generic = pb.GenericResponse()
        try:
            generic.ParseFromString(body)
        except Exception as error:  # the runtime's DecodeError has no stable home
            raise ProtocolError("the response of %s does not decode" % self.describe()) from error
        request_type = request.DESCRIPTOR.full_name
        if not generic.status.successful:
            raise RequestFailed(request_type, generic.status.error_message)
        if generic.header.message_type != response_class.DESCRIPTOR.full_name:
            raise ProtocolError(
                "%s was answered with %r, expected %s"
                % (request_type, generic.header.message_type, response_class.DESCRIPTOR.full_name)
            )
        response = response_class()
        response.ParseFromString(body)
        return response

    def _acknowledged(self, request):
        self.call(request, pb.GenericResponse)

    # --- one method per request type --------------------------------------------------------

    def read_positions(self):
        """Encoder counts of ports 0 to 3 (ticks; 2770 per wheel turn)."""
        return list(self.call(_request(pb.EncoderReadPositionsRequest), pb.EncoderReadPositionsResponse).positions)

    def read_velocities(self):
        """Wheel speeds of ports 0 to 3 in rad/s."""
        return list(
            self.call(_request(pb.EncoderReadVelocitiesRequest), pb.EncoderReadVelocitiesResponse).velocities
        )

    def enable_ir(self):
        self._acknowledged(_request(pb.IRSensorsEnableRequest))

    def disable_ir(self):
        self._acknowledged(_request(pb.IRSensorsDisableRequest))

    def read_ir(self):
        """Readings of the five IR sensors."""
        return list(self.call(_request(pb.IRSensorsReadAllRequest), pb.IRSensorsReadAllResponse).data)

    def set_power(self, powers):
        """Open-loop power per port, in percent: {port: power} or [(port, power), ...]."""
        request = _request(pb.MotorsSetPowerRequest)
        for port, power in _check_ports(powers, "power", limit=100.0):
            element = request.requests.add()
            element.port = port
            element.power = power
        self._acknowledged(request)

    def set_speed(self, speeds):
        """Wheel speed per port in rad/s, held by the daemon: {port: speed} or pairs."""
        request = _request(pb.MotorsSetSpeedRequest)
        for port, speed in _check_ports(speeds, "speed"):
            element = request.requests.add()
            element.port = port
            element.speed = speed
        self._acknowledged(request)

    def drive(self, linear_m_s, angular_rad_s=0.0):
        """Drives with a linear and an angular velocity until told otherwise."""
        request = _request(pb.DriveRequest)
        request.linear_velocity_m_s = linear_m_s
        request.angular_velocity_rad_s = angular_rad_s
        self._acknowledged(request)

    def drive_distance(self, distance_m, velocity_m_s):
        """Drives straight for `distance_m`; returns once the robot has arrived."""
        request = _request(pb.DriveDistanceRequest)
        request.distance_m = distance_m
        request.velocity_m_s = velocity_m_s
        self._acknowledged(request)

    def turn_degrees(self, angle_degrees, velocity_rad_s):
        """Turns on the spot, left positive; returns once the turn is done."""
        request = _request(pb.TurnDegreesRequest)
        request.angle_degrees = angle_degrees
        request.velocity_rad_s = velocity_rad_s
        self._acknowledged(request)

    def read_odometry(self):
        """The pose integrated from the encoders: Pose(x, y, orientation) in m and rad."""
        response = self.call(_request(pb.OdometryReadRequest), pb.OdometryReadResponse)
        return Pose(response.x_position, response.y_position, response.orientation)

    def health_update(self):
        """Tells the watchdog the client is alive; without one for 500 ms it stops the robot."""
        self._acknowledged(_request(pb.HealthUpdateRequest))
