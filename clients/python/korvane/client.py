"""Framed request/response exchange with korvane_server, one method per request type."""

import math
import numbers
import socket
import threading
from typing import Any, Callable, Iterable, List, Mapping, NamedTuple, Optional, Tuple, Type, TypeVar, Union

from google.protobuf.message import Message

from ._messages import pb

DEFAULT_SOCKET_PATH = "/tmp/korvane"
DEFAULT_TCP_PORT = 9090
# Seconds to wait for the daemon to accept and answer, as korvanectl does.
DEFAULT_TIMEOUT = 3.0
# Well inside the watchdog's 500 ms, with room for one late update.
DEFAULT_KEEPALIVE_PERIOD = 0.2
# Where health updates and a stop go while a motion holds the local socket.
LOCAL_TCP_HOST = "127.0.0.1"
# Seconds the local socket has to show that it serves a stop before it goes over TCP: a
# motion holds the local socket for as long as it runs.
LOCAL_STOP_WAIT = 0.3
PORT_COUNT = 4

# The length byte in front of every message can announce no more than this.
MAX_FRAME_BODY = 255

PortValues = Union[Mapping[int, float], Iterable[Tuple[int, float]]]
ResponseT = TypeVar("ResponseT", bound=Message)


class Pose(NamedTuple):
    """The pose integrated from the encoders: metres, and radians left positive."""

    x: float
    y: float
    orientation: float


class KorvaneError(Exception):
    """Base of every error this package raises."""


class ConnectionFailed(KorvaneError, ConnectionError):
    """The daemon cannot be reached, or it went away in the middle of an exchange."""


class TimedOut(ConnectionFailed):
    """The daemon did not accept or answer within the client's timeout."""


class ProtocolError(KorvaneError):
    """The daemon answered with something that is not the expected response."""


class RequestFailed(KorvaneError):
    """The daemon answered the request with an unsuccessful status.

    `error_message` is the daemon's text, `request_type` the full name of the request.
    """

    def __init__(self, request_type: str, error_message: str) -> None:
        super().__init__("%s failed: %s" % (request_type, error_message))
        self.request_type = request_type
        self.error_message = error_message


def _request(message_class: Any) -> Any:
    message = message_class()
    message.header.message_type = message_class.DESCRIPTOR.full_name
    return message


def _number(value: Any, what: str) -> float:
    """`value` as a finite float; True and "50" are refused, not read as 1 and 50."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError("%s must be a number, not %r" % (what, value))
    if not math.isfinite(value):
        raise ValueError("%s must be finite, not %r" % (what, value))
    return float(value)


def _speed(value: Any, what: str) -> float:
    """A motion speed: a number, but NaN and infinity go on to the daemon, which refuses them."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError("%s must be a number, not %r" % (what, value))
    return float(value)



def _check_ports(values: PortValues, what: str, limit: Optional[float] = None) -> List[Tuple[int, float]]:
    """Turns {port: value} (or pairs) into a checked list of (port, value)."""
    pairs = list(values.items()) if isinstance(values, Mapping) else list(values)
    seen = set()
    checked = []
    for port, value in pairs:
        if not isinstance(port, int) or isinstance(port, bool) or not 0 <= port < PORT_COUNT:
            raise ValueError("motor port must be 0, 1, 2 or 3, not %r" % (port,))
        if port in seen:
            raise ValueError("motor port %d given twice" % port)
        seen.add(port)
        number = _number(value, "%s of port %d" % (what, port))
        if limit is not None and abs(number) > limit:
            raise ValueError("%s of port %d must lie within +-%g, not %r" % (what, port, limit, value))
        checked.append((port, number))
    return checked


def _stop_request() -> Any:
    request = _request(pb.MotorsSetPowerRequest)
    for port in range(PORT_COUNT):
        element = request.requests.add()
        element.port = port
        element.power = 0.0
    return request


def stop(socket_path: Optional[str] = DEFAULT_SOCKET_PATH, host: str = LOCAL_TCP_HOST, port: int = DEFAULT_TCP_PORT,
         timeout: Optional[float] = DEFAULT_TIMEOUT, local_wait: float = LOCAL_STOP_WAIT) -> str:
    """Sends one stop (power 0 on all four motor ports) over a connection of its own.

    The local socket `socket_path` takes it when it answers a read within `local_wait`
    seconds; otherwise (a motion holds it, or no daemon listens there) it goes over TCP to
    `host`:`port`, with `timeout` as a client's. None for `socket_path` goes over TCP at
    once. Returns where the stop went: the socket path or "host:port".

    Raises RequestFailed when the daemon refuses it, and ConnectionFailed (naming what
    each transport did) when neither takes it.
    """
    local_failure = None
    if socket_path is not None:
        wait = local_wait if timeout is None else min(local_wait, timeout)
        with Client(socket_path, timeout=wait) as local:
            try:
                # A connection queued behind a motion is taken once the motion is over; what
                # waits in it then is a harmless read, not a stop that would cut short
                # whatever comes next.
                local.read_odometry()
                local._timeout = timeout
                local._acknowledged(_stop_request())
                return local.describe()
            except TimedOut:
                local_failure = "%s is busy with another client" % socket_path
            except ConnectionFailed as error:
                local_failure = str(error)
    remote = Client.tcp(host, port, timeout=timeout)
    try:
        remote._acknowledged(_stop_request())
    except ConnectionFailed as error:
        if local_failure is None:
            raise
        raise type(error)("cannot stop: %s; %s" % (local_failure, error)) from error
    return remote.describe()


class KeepAlive:
    """Health updates from a thread of their own, for as long as the `with` block runs.

    Made by Client.keepalive(). `failures` lists the updates that failed; one missed update
    is not yet a stop, so the thread goes on trying.
    """

    def __init__(self, client: "Client", period: float, stop_on_exit: bool) -> None:
        self._client = client
        self._period = period
        self._stop_on_exit = stop_on_exit
        self._ending = threading.Event()
        self._thread = threading.Thread(target=self._loop, name="korvane-keepalive", daemon=True)
        self.failures: List[KorvaneError] = []

    def _loop(self) -> None:
        while not self._ending.wait(self._period):
            try:
                self._client.health_update()
            except KorvaneError as error:
                self.failures.append(error)

    def __enter__(self) -> "KeepAlive":
        # The first update before the block starts, so an unreachable daemon shows at once.
        self._client.health_update()
        self._thread.start()
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self._ending.set()
        self._thread.join()
        if self._stop_on_exit:
            # The watchdog would stop the robot too, but only half a second or more later.
            self._client.stop()


class Client:
    """A connection to the daemon.

    The local socket (the default) keeps one connection for all requests; note that the
    daemon serves one local client at a time, so close the client when done. Over TCP the
    daemon answers one request per connection, so every call connects anew.

    `timeout` (seconds, None for none) bounds connecting and each wait for an answer. A
    distance or turn motion is answered only when the motion is over: once the daemon has
    answered a read within `timeout`, its answer is awaited for `motion_timeout` seconds
    (None, the default: as long as the motion takes).
    """

    def __init__(self, socket_path: Optional[str] = DEFAULT_SOCKET_PATH, timeout: Optional[float] = DEFAULT_TIMEOUT,
                 motion_timeout: Optional[float] = None) -> None:
        self._unix_path = socket_path
        self._tcp_address: Optional[Tuple[str, int]] = None
        self._timeout = timeout
        self._motion_timeout = motion_timeout
        self._socket: Optional[socket.socket] = None
        # Held while a request is in flight on the local connection, so that a stop from
        # another thread can see that it must not use it.
        self._busy = threading.Lock()

    @classmethod
    def tcp(cls, host: str, port: int = DEFAULT_TCP_PORT, timeout: Optional[float] = DEFAULT_TIMEOUT,
            motion_timeout: Optional[float] = None) -> "Client":
        client = cls(socket_path=None, timeout=timeout, motion_timeout=motion_timeout)
        client._tcp_address = (host, port)
        return client

    def describe(self) -> str:
        if self._tcp_address is not None:
            return "%s:%d" % self._tcp_address
        return str(self._unix_path)

    # --- connection -------------------------------------------------------------------------

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def close(self) -> None:
        if self._socket is not None:
            self._socket.close()
            self._socket = None

    def _timed_out(self) -> TimedOut:
        message = "%s did not answer within %g s" % (self.describe(), self._timeout)
        if self._tcp_address is not None:
            # The TCP server serves one connection after another, motions included.
            return TimedOut(message + "; a motion may be running over TCP")
        return TimedOut("%s; another client may hold %s; try Client.tcp()" % (message, self._unix_path))

    def _connect(self) -> socket.socket:
        try:
            if self._tcp_address is not None:
                return socket.create_connection(self._tcp_address, timeout=self._timeout)
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.settimeout(self._timeout)
                sock.connect(str(self._unix_path))
            except BaseException:
                sock.close()
                raise
            return sock
        except socket.timeout as error:
            raise self._timed_out() from error
        except OSError as error:
            reason = error.strerror or str(error)
            raise ConnectionFailed("cannot connect to %s: %s" % (self.describe(), reason)) from error

    def _read_exactly(self, sock: socket.socket, count: int) -> bytes:
        data = b""
        while len(data) < count:
            chunk = sock.recv(count - len(data))
            if not chunk:
                raise ConnectionFailed("%s closed the connection without a reply" % self.describe())
            data += chunk
        return data

    def _exchange(self, request: Message, answer_timeout: Optional[float]) -> bytes:
        if self._tcp_address is not None:
            return self._exchange_unlocked(request, answer_timeout)
        with self._busy:
            return self._exchange_unlocked(request, answer_timeout)

    def _exchange_unlocked(self, request: Message, answer_timeout: Optional[float]) -> bytes:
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
            sock.settimeout(self._timeout)
            sock.sendall(bytes([len(body)]) + body)
            sock.settimeout(answer_timeout)
            length = self._read_exactly(sock, 1)[0]
            sock.settimeout(self._timeout)
            return self._read_exactly(sock, length)
        except (OSError, ConnectionFailed) as error:
            # A broken local connection is useless afterwards; the next call connects anew.
            sock.close()
            if sock is self._socket:
                self._socket = None
            if isinstance(error, ConnectionFailed):
                raise
            if isinstance(error, socket.timeout):
                raise self._timed_out() from error
            reason = error.strerror or str(error)
            raise ConnectionFailed("exchange with %s failed: %s" % (self.describe(), reason)) from error
        finally:
            if one_shot:
                sock.close()

    def call(self, request: Message, response_class: Type[ResponseT]) -> ResponseT:
        """Sends `request` and returns the decoded response of type `response_class`."""
        return self._call(request, response_class, self._timeout)

    def _call(self, request: Message, response_class: Type[ResponseT], answer_timeout: Optional[float],
              exchange: Optional[Callable[[Message, Optional[float]], bytes]] = None) -> ResponseT:
        body = (exchange or self._exchange)(request, answer_timeout)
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

    def _acknowledged(self, request: Message) -> None:
        self.call(request, pb.GenericResponse)

    def _call_unlocked(self, request: Message) -> None:
        """An acknowledged request, for a caller that already holds the local connection."""
        self._call(request, pb.GenericResponse, self._timeout, self._exchange_unlocked)

    def _motion(self, request: Message) -> None:
        # A read answered within the timeout shows that this client is being served, not
        # queued behind another one; then the motion may take as long as it takes.
        self.read_odometry()
        self._call(request, pb.GenericResponse, self._motion_timeout)

    # --- one method per request type --------------------------------------------------------

    def read_positions(self) -> List[int]:
        """Encoder counts of ports 0 to 3 (ticks; 2770 per wheel turn)."""
        return list(self.call(_request(pb.EncoderReadPositionsRequest), pb.EncoderReadPositionsResponse).positions)

    def read_velocities(self) -> List[float]:
        """Wheel speeds of ports 0 to 3 in rad/s."""
        return list(
            self.call(_request(pb.EncoderReadVelocitiesRequest), pb.EncoderReadVelocitiesResponse).velocities
        )

    def enable_ir(self) -> None:
        self._acknowledged(_request(pb.IRSensorsEnableRequest))

    def disable_ir(self) -> None:
        self._acknowledged(_request(pb.IRSensorsDisableRequest))

    def read_ir(self) -> List[int]:
        """Readings of the five IR sensors."""
        return list(self.call(_request(pb.IRSensorsReadAllRequest), pb.IRSensorsReadAllResponse).data)

    def set_power(self, powers: PortValues) -> None:
        """Open-loop power per port, in percent: {port: power} or [(port, power), ...]."""
        request = _request(pb.MotorsSetPowerRequest)
        for port, power in _check_ports(powers, "power", limit=100.0):
            element = request.requests.add()
            element.port = port
            element.power = power
        self._acknowledged(request)

    def set_speed(self, speeds: PortValues) -> None:
        """Wheel speed per port in rad/s, held by the daemon: {port: speed} or pairs."""
        request = _request(pb.MotorsSetSpeedRequest)
        for port, speed in _check_ports(speeds, "speed"):
            element = request.requests.add()
            element.port = port
            element.speed = speed
        self._acknowledged(request)

    def stop(self) -> str:
        """Power 0 on all four motor ports; this also ends a running motion.

        Safe from any thread. While another thread waits on this client's local connection
        (for a motion, say), the stop goes over a connection of its own, as `korvane.stop()`
        sends it, and the busy connection gets its answer: a motion ended by the stop raises
        RequestFailed with "Motion interrupted by a motor command". Returns where the stop
        went: the socket path or "host:port".
        """
        if self._tcp_address is not None:
            # Every call connects anew over TCP: nothing is shared with another thread.
            self._acknowledged(_stop_request())
            return self.describe()
        if not self._busy.acquire(blocking=False):
            return stop(self._unix_path, timeout=self._timeout)
        try:
            self._call_unlocked(_stop_request())
        finally:
            self._busy.release()
        return self.describe()

    def drive(self, linear_m_s: float, angular_rad_s: float = 0.0) -> None:
        """Drives with a linear and an angular velocity until told otherwise."""
        request = _request(pb.DriveRequest)
        request.linear_velocity_m_s = _number(linear_m_s, "linear_m_s")
        request.angular_velocity_rad_s = _number(angular_rad_s, "angular_rad_s")
        self._acknowledged(request)

    def drive_distance(self, distance_m: float, velocity_m_s: float) -> None:
        """Drives straight for `distance_m`; returns once the robot has arrived."""
        request = _request(pb.DriveDistanceRequest)
        request.distance_m = _number(distance_m, "distance_m")
        # The daemon refuses a zero or non-finite speed with its own message.
        request.velocity_m_s = _speed(velocity_m_s, "velocity_m_s")
        self._motion(request)

    def turn_degrees(self, angle_degrees: float, velocity_rad_s: float) -> None:
        """Turns on the spot, left positive; returns once the turn is done."""
        request = _request(pb.TurnDegreesRequest)
        request.angle_degrees = _number(angle_degrees, "angle_degrees")
        request.velocity_rad_s = _speed(velocity_rad_s, "velocity_rad_s")
        self._motion(request)

    def read_odometry(self) -> Pose:
        """The pose integrated from the encoders: Pose(x, y, orientation) in m and rad."""
        response = self.call(_request(pb.OdometryReadRequest), pb.OdometryReadResponse)
        return Pose(response.x_position, response.y_position, response.orientation)

    def health_update(self) -> None:
        """Tells the watchdog the client is alive; without one for 500 ms it stops the robot."""
        self._acknowledged(_request(pb.HealthUpdateRequest))

    # --- keeping the watchdog quiet ---------------------------------------------------------

    def keepalive(self, period: float = DEFAULT_KEEPALIVE_PERIOD, stop_on_exit: bool = True) -> KeepAlive:
        """Sends health updates every `period` seconds from a thread while the block runs.

            with robot.keepalive():
                robot.drive_distance(1.0, 0.2)

        The updates go over TCP: to this client's host, or to this machine's daemon for a
        local client, whose socket a motion holds while it runs. (A motion over TCP holds the
        TCP server the same way; run motions on the local socket.) When the block ends the
        robot is stopped, unless `stop_on_exit` is false; the watchdog stops it then anyway.
        """
        host, port = self._tcp_address if self._tcp_address is not None else (LOCAL_TCP_HOST, DEFAULT_TCP_PORT)
        return KeepAlive(Client.tcp(host, port, timeout=self._timeout), period, stop_on_exit)

