#!/usr/bin/python3
"""Latencies of the TCP server with other connections busy, against a running korvane_sim.

  - a stop over TCP during a motion over TCP, and during one over the local socket;
  - a health update over TCP while 20 clients hold connections that send nothing or half a frame;
  - health updates over TCP while 8 and 64 processes hammer TCP with velocity reads.

Every client loop is bounded and stops by itself. Run it against a daemon of its own, with its
own loopback and /tmp (as root; otherwise add -r):

  unshare -n -m sh -c 'ip link set lo up && mount -t tmpfs tmpfs /tmp && \
      { build/korvane_sim >/tmp/sim.out & pid=$!; sleep 2; \
        KORVANE_PYTHON_GENERATED=build/python /usr/bin/python3 bench/tcp_concurrency.py; kill $pid; }'
"""

import multiprocessing
import os
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.environ.get("KORVANE_PYTHON_GENERATED", "build/python"))
import Korvane_pb2 as pb  # noqa: E402

TCP = ("127.0.0.1", 9090)
LOCAL = "/tmp/korvane"
TRIES = 20


def request(message_class, **fields):
    message = message_class(**fields)
    message.header.message_type = message_class.DESCRIPTOR.full_name
    return message


def frame(message):
    body = message.SerializeToString()
    return bytes([len(body)]) + body


def connect(where):
    if isinstance(where, str):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    else:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(60)
    sock.connect(where)
    return sock


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("closed before the whole reply")
        data += chunk
    return data


def call(message, response_class=pb.GenericResponse, where=TCP):
    with connect(where) as sock:
        sock.sendall(frame(message))
        size = read_exactly(sock, 1)[0]
        response = response_class()
        response.ParseFromString(read_exactly(sock, size))
        return response


def timed_call(message, response_class=pb.GenericResponse, where=TCP):
    start = time.perf_counter()
    response = call(message, response_class, where)
    return time.perf_counter() - start, response


def stop_request():
    message = request(pb.MotorsSetPowerRequest)
    for port in range(4):
        message.requests.add(port=port, power=0.0)
    return message


def positions():
    return list(call(request(pb.EncoderReadPositionsRequest), pb.EncoderReadPositionsResponse).positions)


def feed_watchdog(until):
    while time.monotonic() < until[0]:
        call(request(pb.HealthUpdateRequest))
        time.sleep(0.2)


def stop_during_motion(motion_where):
    """Seconds from the stop's write to its answer, and to the motion's own answer."""
    reply = {}

    def motion():
        reply["response"] = call(request(pb.DriveDistanceRequest, distance_m=1e6, velocity_m_s=0.2),
                                 where=motion_where)
        reply["at"] = time.perf_counter()

    runner = threading.Thread(target=motion)
    runner.start()
    first = positions()
    deadline = time.monotonic() + 10
    while positions() == first and time.monotonic() < deadline:
        time.sleep(0.01)
    sent = time.perf_counter()
    stop_seconds, stopped = timed_call(stop_request())
    runner.join(60)
    assert stopped.status.successful
    assert reply["response"].status.error_message == "Motion interrupted by a motor command", reply
    return stop_seconds, reply["at"] - sent


def honest_wait_with_stallers(stallers=20):
    half = frame(request(pb.HealthUpdateRequest))
    held = []
    for i in range(stallers):
        sock = connect(TCP)
        if i % 2:
            sock.sendall(half[: len(half) // 2 + 1])
        held.append(sock)
    seconds, response = timed_call(request(pb.HealthUpdateRequest))
    assert response.status.successful
    for sock in held:
        sock.close()
    return seconds


def hammer(reads):
    message = request(pb.EncoderReadVelocitiesRequest)
    for _ in range(reads):
        call(message, pb.EncoderReadVelocitiesResponse)


def health_under_hammering(clients, reads_each=400, updates=400):
    workers = [multiprocessing.Process(target=hammer, args=(reads_each,)) for _ in range(clients)]
    for worker in workers:
        worker.start()
    latencies = []
    for _ in range(updates):
        if workers and not any(worker.is_alive() for worker in workers):
            break
        latencies.append(timed_call(request(pb.HealthUpdateRequest))[0])
    for worker in workers:
        worker.join()
    assert all(worker.exitcode == 0 for worker in workers), "a hammering client failed"
    return latencies


def listen_overflows():
    """Connections this network namespace dropped because a listen backlog was full."""
    with open("/proc/net/netstat") as netstat:
        lines = netstat.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        fields = dict(zip(names.split(), values.split()))
        if "ListenOverflows" in fields:
            return int(fields["ListenOverflows"])
    return -1


def ms(seconds):
    return "%.2f ms" % (seconds * 1000)


def summary(name, values):
    values = sorted(values)
    p99 = values[min(len(values) - 1, int(round(0.99 * (len(values) - 1))))]
    print("%-48s n=%-4d median %-10s p99 %-10s max %s" % (name, len(values), ms(statistics.median(values)),
                                                          ms(p99), ms(values[-1])))


def main():
    until = [time.monotonic() + 3600]
    feeder = threading.Thread(target=feed_watchdog, args=(until,), daemon=True)
    feeder.start()
    time.sleep(0.5)
    for name, where in (("TCP", TCP), ("local socket", LOCAL)):
        stops, ends = [], []
        for _ in range(TRIES):
            stop_seconds, end_seconds = stop_during_motion(where)
            stops.append(stop_seconds)
            ends.append(end_seconds)
            time.sleep(0.2)
        summary("stop over TCP during a motion over %s" % name, stops)
        summary("  that motion's own answer after the stop", ends)
    summary("health update over TCP beside 20 stallers", [honest_wait_with_stallers() for _ in range(TRIES)])
    summary("health update over TCP, nobody else", health_under_hammering(0, updates=400))
    for clients in (8, 64):
        overflows = listen_overflows()
        summary("health update over TCP, %d clients hammering" % clients, health_under_hammering(clients))
        print("  listen backlog overflows meanwhile: %d" % (listen_overflows() - overflows))
    until[0] = 0


if __name__ == "__main__":
    main()
