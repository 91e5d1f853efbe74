/*
 * Plane geometry for a round body and for sensor rays in a walled arena. contacts() turns walls,
 * boxes and posts into normals and gaps; push_out() follows those normals until no overlap is left
 * or its rounds run out, and overlaps() looks for a negative gap. Rays go another way: cast()
 * starts from the wall ahead and lets nearer obstacles replace it. Boxes are worked out in their
 * own turned frame, where their sides lie along the axes.
 */
#include "World.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sim {

namespace {
constexpr double INF = std::numeric_limits<double>::infinity();
// Rounds of pushing out; a body wedged between two obstacles settles in two or three.
constexpr int PUSH_OUT_ROUNDS = 8;

struct BoxFrame {
    double cos_yaw;
    double sin_yaw;
    double half_width;
    double half_depth;
};

BoxFrame frame_of(const Box& box) {
    return {std::cos(box.yaw_rad), std::sin(box.yaw_rad), box.width_m / 2.0, box.depth_m / 2.0};
}

Contact box_contact(const Box& box, double x_m, double y_m, double radius_m) {
    const BoxFrame f = frame_of(box);
    const double dx = x_m - box.x_m;
    const double dy = y_m - box.y_m;
    const double local_x = f.cos_yaw * dx + f.sin_yaw * dy;
    const double local_y = -f.sin_yaw * dx + f.cos_yaw * dy;
    const double off_x = local_x - std::clamp(local_x, -f.half_width, f.half_width);
    const double off_y = local_y - std::clamp(local_y, -f.half_depth, f.half_depth);
    const double off = std::hypot(off_x, off_y);
    double normal_x;
    double normal_y;
    double gap;
    if (off > 0.0) {
        normal_x = off_x / off;
        normal_y = off_y / off;
        gap = off - radius_m;
    } else {
        // The centre is inside: out through the nearest face.
        const double depth_x = f.half_width - std::fabs(local_x);
        const double depth_y = f.half_depth - std::fabs(local_y);
        // With half sizes 0.1 and 0.2 and a centre at local (0.05, 0), the depths are 0.05 and
        // 0.2, so the way out is +x; radius 0.1 makes the gap -0.15, the whole move until body and
        // face just touch.
        if (depth_x < depth_y) {
            normal_x = local_x < 0 ? -1.0 : 1.0;
            normal_y = 0.0;
            gap = -depth_x - radius_m;
        } else {
            normal_x = 0.0;
            normal_y = local_y < 0 ? -1.0 : 1.0;
            gap = -depth_y - radius_m;
        }
    }
    return {f.cos_yaw * normal_x - f.sin_yaw * normal_y, f.sin_yaw * normal_x + f.cos_yaw * normal_y, gap};
}

Contact cylinder_contact(const Cylinder& cylinder, double x_m, double y_m, double radius_m) {
    const double dx = x_m - cylinder.x_m;
    const double dy = y_m - cylinder.y_m;
    const double distance = std::hypot(dx, dy);
    // Equal centres give no direction and 0 / 0 would be NaN, so +x is taken.
    if (distance == 0.0) {
        return {1.0, 0.0, -cylinder.radius_m - radius_m};
    }
    return {dx / distance, dy / distance, distance - cylinder.radius_m - radius_m};
}

// Keeps the stretch of the ray that lies between both pairs of faces, from the later entry to the
// earlier exit. From local (-1, -0.75) along (0.8, 0.6), half sizes 0.1 and 0.2 give 1.125 to
// 1.375 on x and about 0.92 to 1.58 on y: a hit at 1.125 with cosine 0.8.
std::optional<RayHit> box_hit(const Box& box, double x_m, double y_m, double dir_x, double dir_y) {
    const BoxFrame f = frame_of(box);
    const double dx = x_m - box.x_m;
    const double dy = y_m - box.y_m;
    const double origin[2] = {f.cos_yaw * dx + f.sin_yaw * dy, -f.sin_yaw * dx + f.cos_yaw * dy};
    const double direction[2] = {f.cos_yaw * dir_x + f.sin_yaw * dir_y, -f.sin_yaw * dir_x + f.cos_yaw * dir_y};
    const double half[2] = {f.half_width, f.half_depth};
    double enter = -INF;
    double leave = INF;
    int enter_axis = 0;
    for (int axis = 0; axis < 2; ++axis) {
        // A ray parallel to these faces is between them all along or never; dividing by 0 could
        // give NaN.
        if (direction[axis] == 0.0) {
            if (std::fabs(origin[axis]) > half[axis]) {
                return std::nullopt;
            }
            continue;
        }
        double near = (-half[axis] - origin[axis]) / direction[axis];
        double far = (half[axis] - origin[axis]) / direction[axis];
        if (near > far) {
            std::swap(near, far);
        }
        if (near > enter) {
            enter = near;
            enter_axis = axis;
        }
        leave = std::min(leave, far);
    }
    if (enter > leave || leave < 0.0) {
        return std::nullopt;
    }
    if (enter <= 0.0) {
        return RayHit{0.0, 1.0};
    }
    // The direction has length 1, so its part along the entered axis is the cosine to that face's
    // normal.
    return RayHit{enter, std::fabs(direction[enter_axis])};
}

// Solves t*t + 2*half_b*t + c = 0 for the distance t, which needs a direction of length 1. A post
// of radius 0.1 centred 1 m straight ahead gives half_b -1, c 0.99 and discriminant 0.01: a hit at
// 0.9.
std::optional<RayHit> cylinder_hit(const Cylinder& cylinder, double x_m, double y_m, double dir_x, double dir_y) {
    const double dx = x_m - cylinder.x_m;
    const double dy = y_m - cylinder.y_m;
    const double half_b = dx * dir_x + dy * dir_y;
    const double c = dx * dx + dy * dy - cylinder.radius_m * cylinder.radius_m;
    if (c <= 0.0) {
        return RayHit{0.0, 1.0};
    }
    const double discriminant = half_b * half_b - c;
    if (discriminant < 0.0) {
        return std::nullopt;
    }
    const double distance = -half_b - std::sqrt(discriminant);
    // With the origin outside, both roots have the same sign, so a negative one here puts the post
    // behind.
    if (distance < 0.0) {
        return std::nullopt;
    }
    const double normal_x = (dx + distance * dir_x) / cylinder.radius_m;
    const double normal_y = (dy + distance * dir_y) / cylinder.radius_m;
    return RayHit{distance, std::clamp(-(normal_x * dir_x + normal_y * dir_y), 0.0, 1.0)};
}
}  // namespace

std::vector<Contact> World::contacts(double x_m, double y_m, double radius_m, double margin_m) const {
    std::vector<Contact> found;
    const auto keep = [&](const Contact& contact) {
        // A gap equal to the margin is kept, so a margin of 0 also returns surfaces that are just
        // touched.
        if (contact.gap_m <= margin_m) {
            found.push_back(contact);
        }
    };
    const double half_width = width_m / 2.0;
    const double half_depth = depth_m / 2.0;
    keep({1.0, 0.0, x_m - radius_m + half_width});
    keep({-1.0, 0.0, half_width - x_m - radius_m});
    keep({0.0, 1.0, y_m - radius_m + half_depth});
    keep({0.0, -1.0, half_depth - y_m - radius_m});
    for (const Box& box : boxes) {
        keep(box_contact(box, x_m, y_m, radius_m));
    }
    for (const Cylinder& cylinder : cylinders) {
        keep(cylinder_contact(cylinder, x_m, y_m, radius_m));
    }
    return found;
}

void World::push_out(double& x_m, double& y_m, double radius_m) const {
    for (int round = 0; round < PUSH_OUT_ROUNDS; ++round) {
        // Gaps are measured once a round, so a second push in it works from where the body was
        // before the first; the next round measures again.
        const auto overlapping = contacts(x_m, y_m, radius_m, 0.0);
        bool moved = false;
        for (const Contact& contact : overlapping) {
            if (contact.gap_m < 0.0) {
                x_m -= contact.normal_x * contact.gap_m;
                y_m -= contact.normal_y * contact.gap_m;
                moved = true;
            }
        }
        if (!moved) {
            break;
        }
    }
    // Exactly at the walls, whatever rounding the pushes left: nothing leaves the arena.
    const double limit_x = width_m / 2.0 - radius_m;
    const double limit_y = depth_m / 2.0 - radius_m;
    // std::clamp needs a lower limit no greater than the upper, so the body must fit the arena.
    // Obstacles play no part in this step.
    x_m = std::clamp(x_m, -limit_x, limit_x);
    y_m = std::clamp(y_m, -limit_y, limit_y);
}

bool World::overlaps(double x_m, double y_m, double radius_m) const {
    for (const Contact& contact : contacts(x_m, y_m, radius_m, 0.0)) {
        if (contact.gap_m < 0.0) {
            return true;
        }
    }
    return false;
}

std::optional<RayHit> World::cast(double x_m, double y_m, double angle_rad, double range_m) const {
    const double half_width = width_m / 2.0;
    const double half_depth = depth_m / 2.0;
    if (std::fabs(x_m) >= half_width || std::fabs(y_m) >= half_depth) {
        return RayHit{0.0, 1.0};
    }
    const double dir_x = std::cos(angle_rad);
    const double dir_y = std::sin(angle_rad);
    // From inside, the ray leaves through the nearer of the walls ahead on each axis.
    RayHit best{INF, 1.0};
    // At pi/2 the cosine comes out near 6e-17, not 0, which puts the x wall some 3e16 m off; the y
    // wall then replaces it.
    if (dir_x != 0.0) {
        const double wall = dir_x > 0 ? half_width : -half_width;
        best = {(wall - x_m) / dir_x, std::fabs(dir_x)};
    }
    if (dir_y != 0.0) {
        const double wall = dir_y > 0 ? half_depth : -half_depth;
        const double distance = (wall - y_m) / dir_y;
        if (distance < best.distance_m) {
            best = {distance, std::fabs(dir_y)};
        }
    }
    const auto take = [&best](const std::optional<RayHit>& hit) {
        if (hit && hit->distance_m < best.distance_m) {
            best = *hit;
        }
    };
    for (const Box& box : boxes) {
        take(box_hit(box, x_m, y_m, dir_x, dir_y));
    }
    for (const Cylinder& cylinder : cylinders) {
        take(cylinder_hit(cylinder, x_m, y_m, dir_x, dir_y));
    }
    if (best.distance_m >= range_m) {
        return std::nullopt;
    }
    return best;
}

}  // namespace sim
