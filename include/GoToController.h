#pragma once

/// Motions of the robot body through the two drive wheels' speeds, with odometry as feedback.
class GoToController {
public:
    /// A client's body velocity (m/s forward, rad/s left) to wheel speeds; returns at once,
    /// speeds stay. Throws std::invalid_argument, commanding neither wheel, when either wheel
    /// speed is not finite. Ends a running motion, as any client command for a drive wheel does.
    static void diff_drive_inverse_kinematics(double v_m_s, double w_rad_s);
    /// Drives straight by `distance_m` at up to |v_m_s|, holding the heading; blocks until done.
    /// A negative distance or speed drives backwards. Throws std::invalid_argument for a zero or
    /// non-finite speed or a non-finite distance, and std::runtime_error while another motion
    /// runs. Once under way it throws std::runtime_error "Motion stalled" when the remaining
    /// distance has not shrunk by 1 mm in 2 s, "Motion interrupted by a motor command" when a
    /// client commands a drive wheel, "Motion stopped: wheel N does not follow its target" when
    /// drive wheel N was set to power 0 for that (ClosedLoopMotorController), and
    /// std::invalid_argument when a wheel speed it computes is not finite. Every ending runs the
    /// stop sequence on the wheels no client has taken and leaves odometry as it was found.
    static void drive_distance(double distance_m, double v_m_s);
    /// Turns on the spot by `angle_deg` (left positive) at up to |v_rad_s|; blocks until done.
    /// Throws and ends as drive_distance does; it has stalled when the remaining angle has not
    /// shrunk by half a degree in 2 s.
    static void turn_degrees(double angle_deg, double v_rad_s);

private:
    GoToController() = delete;
};
