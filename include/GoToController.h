#pragma once

/// Motions of the robot body through the two drive wheels' speeds, with odometry as feedback.
class GoToController {
public:
    /// Body velocity (m/s forward, rad/s left) to wheel speeds; returns at once, speeds stay.
    static void diff_drive_inverse_kinematics(double v_m_s, double w_rad_s);
    /// Drives straight by `distance_m` at up to |v_m_s|, holding the heading; blocks until done.
    /// A negative distance or speed drives backwards. Throws std::invalid_argument for a zero or
    /// non-finite speed and std::runtime_error while another motion runs.
    static void drive_distance(double distance_m, double v_m_s);
    /// Turns on the spot by `angle_deg` (left positive) at up to |v_rad_s|; blocks until done.
    /// Throws as drive_distance does.
    static void turn_degrees(double angle_deg, double v_rad_s);

private:
    GoToController() = delete;
};
