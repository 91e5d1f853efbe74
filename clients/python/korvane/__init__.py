"""Client of korvane_server, the controller daemon of the korvane robot.

    from korvane import Client, stop
    with Client() as robot:                      # the local socket /tmp/korvane
        robot.drive_distance(0.5, 0.2)
    with Client.tcp("robot.local") as robot:     # TCP port 9090
        print(robot.read_positions())
    with Client() as robot, robot.keepalive():   # health updates while the motion runs
        robot.turn_degrees(90, 2.0)
    stop()                                       # from any thread or process, even mid-motion
"""

# The project's version; pyproject.toml reads it from here.
__version__ = "1.0.0"

from .client import (
    Client,
    ConnectionFailed,
    KeepAlive,
    KorvaneError,
    Pose,
    ProtocolError,
    RequestFailed,
    TimedOut,
    stop,
    DEFAULT_KEEPALIVE_PERIOD,
    DEFAULT_SOCKET_PATH,
    DEFAULT_TCP_PORT,
    DEFAULT_TIMEOUT,
)

__all__ = [
    "Client",
    "ConnectionFailed",
    "KeepAlive",
    "KorvaneError",
    "Pose",
    "ProtocolError",
    "RequestFailed",
    "TimedOut",
    "stop",
    "DEFAULT_KEEPALIVE_PERIOD",
    "DEFAULT_SOCKET_PATH",
    "DEFAULT_TCP_PORT",
    "DEFAULT_TIMEOUT",
    "__version__",
]
