"""Client of korvane_server, the controller daemon of the korvane robot.

    from korvane import Client
    with Client() as robot:                      # the local socket /tmp/korvane
        robot.drive_distance(0.5, 0.2)
    with Client.tcp("robot.local") as robot:     # TCP port 9090
        print(robot.read_positions())
"""

from .client import (
    Client,
    ConnectionFailed,
    KorvaneError,
    Pose,
    ProtocolError,
    RequestFailed,
    DEFAULT_SOCKET_PATH,
    DEFAULT_TCP_PORT,
)

__all__ = [
    "Client",
    "ConnectionFailed",
    "KorvaneError",
    "Pose",
    "ProtocolError",
    "RequestFailed",
    "DEFAULT_SOCKET_PATH",
    "DEFAULT_TCP_PORT",
]
