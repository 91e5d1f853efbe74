"""The korvane Python package's reads and refusals, all against one korvane_sim of the module:
none of them moves the robot or switches its emitters on."""

import math

import pytest

import korvane
from korvane._messages import pb


@pytest.fixture(params=["unix", "tcp"])
def shared_client(request, shared_daemon):
    robot = korvane.Client() if request.param == "unix" else korvane.Client.tcp("127.0.0.1")
    with robot:
        yield robot


# --- reads --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "method,count,kind",
    [("read_positions", 4, int), ("read_velocities", 4, float), ("read_ir", 5, int)],
)
def test_reads_return_one_value_per_port_or_sensor(shared_client, method, count, kind):
    values = getattr(shared_client, method)()
    assert len(values) == count
    assert all(isinstance(value, kind) for value in values)


def test_odometry_is_a_pose(shared_client):
    pose = shared_client.read_odometry()
    assert isinstance(pose, korvane.Pose)
    assert all(math.isfinite(value) for value in pose)


def test_local_client_keeps_one_connection_for_many_requests(shared_daemon):
    with korvane.Client() as robot:
        for _ in range(20):
            robot.health_update()
        first = robot._socket
        robot.read_positions()
        assert robot._socket is first and first is not None
    assert robot._socket is None


# --- refusals -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "motion,arguments,message",
    [
        ("drive_distance", (0.2, 0.0), "velocity_m_s must be a non-zero, finite speed"),
        ("drive_distance", (0.2, math.nan), "velocity_m_s must be a non-zero, finite speed"),
        ("turn_degrees", (90, 0.0), "velocity_rad_s must be a non-zero, finite speed"),
        ("turn_degrees", (90, math.inf), "velocity_rad_s must be a non-zero, finite speed"),
    ],
)
def test_refused_motion_raises_request_failed_with_the_daemon_text(shared_client, motion, arguments, message):
    with pytest.raises(korvane.RequestFailed) as failure:
        getattr(shared_client, motion)(*arguments)
    assert failure.value.error_message == message
    assert failure.value.request_type.startswith("Korvane.")
    # The connection is still good for the next request.
    assert len(shared_client.read_positions()) == 4


def test_daemon_error_for_a_bad_port_reaches_the_caller(shared_client):
    # Bypass the package's own check to see the daemon's answer to a port it does not have.
    request = pb.MotorsSetPowerRequest()
    request.header.message_type = pb.MotorsSetPowerRequest.DESCRIPTOR.full_name
    element = request.requests.add()
    element.port = 7
    element.power = 10
    with pytest.raises(korvane.RequestFailed) as failure:
        shared_client.call(request, pb.GenericResponse)
    assert failure.value.error_message


def test_unexpected_response_type_is_a_protocol_error(shared_client):
    request = pb.HealthUpdateRequest()
    request.header.message_type = pb.HealthUpdateRequest.DESCRIPTOR.full_name
    with pytest.raises(korvane.ProtocolError, match="Korvane.GenericResponse"):
        shared_client.call(request, pb.EncoderReadPositionsResponse)


def test_whole_and_fractional_numbers_are_taken(shared_daemon):
    with korvane.Client() as robot:
        robot.set_power({0: 0, 3: 0.0})
        robot.drive(0, 0.0)
    assert math.isfinite(korvane.Client.tcp("127.0.0.1", timeout=5).read_odometry().x)
