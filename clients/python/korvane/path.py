"""The robot's path on the floor, reckoned from its encoder counts alone."""

import collections
import math

TICKS_PER_TURN = 2770
WHEEL_DIAMETER_M = 0.071
TRACK_WIDTH_M = 0.14
LEFT_PORT = 3
RIGHT_PORT = 0  # counts negative when its wheel turns forward


class PathTracker:
    """Dead reckoning from encoder counts: the pose follows each pair of wheel travels.

    The pose starts at (0, 0) heading along x, from the counts given. `points` holds the
    path; `max_points` bounds it (the oldest points go first) for trackers that run for
    hours, and a point closer than `min_step_m` to the last one is not added.
    """

    def __init__(self, positions, max_points=None, min_step_m=0.0):
        self.last_left = positions[LEFT_PORT]
        self.last_right = positions[RIGHT_PORT]
        self.x = self.y = self.heading = 0.0
        self.min_step_m = min_step_m
        self.points = collections.deque([(0.0, 0.0)], maxlen=max_points)

    def add(self, positions):
        metres_per_tick = math.pi * WHEEL_DIAMETER_M / TICKS_PER_TURN
        left = (positions[LEFT_PORT] - self.last_left) * metres_per_tick
        right = -(positions[RIGHT_PORT] - self.last_right) * metres_per_tick
        self.last_left = positions[LEFT_PORT]
        self.last_right = positions[RIGHT_PORT]
        travel = (left + right) / 2
        turn = (right - left) / TRACK_WIDTH_M
        # Midpoint heading: exact for an arc, and the samples are short.
        self.x += travel * math.cos(self.heading + turn / 2)
        self.y += travel * math.sin(self.heading + turn / 2)
        self.heading += turn
        last_x, last_y = self.points[-1]
        if math.hypot(self.x - last_x, self.y - last_y) >= self.min_step_m:
            self.points.append((self.x, self.y))
