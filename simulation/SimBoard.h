#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "FrameLog.h"
#include "RegisterFile.h"
#include "RobotModel.h"
#include "TruthRecorder.h"
#include "platform/clock.h"

namespace sim {

/// One SPI exchange as the board saw it: the 20 bytes it received and the 20 it sent back.
struct SpiFrame {
    std::array<uint8_t, 20> received{};
    std::array<uint8_t, 20> sent{};
    std::chrono::steady_clock::time_point time;

    bool is_read() const { return received[0] == 0; }
    bool is_write() const { return received[0] == 1; }
    uint8_t reg() const { return received[1]; }
    uint8_t length() const { return received[2]; }
};

/// Counts of what the fault switches have done so far.
struct FaultCounts {
    uint64_t checksums_corrupted = 0;
    uint64_t echoes_corrupted = 0;
};

/// The simulated co-processor board behind /dev/spidev1.2.
///
/// It speaks the register protocol as the daemon requires of the firmware: every exchange
/// sends back the answer to the request received in the exchange before (so the daemon's
/// repeated request collects its answer in the second exchange), with the register echoed at
/// byte 1, values from byte 2 and, for reads, a checksum at byte length+3 over bytes
/// 0 .. length+2. Writes take effect when received. The physics lives in RobotModel.
///
/// Tests use the other half of the interface: preset registers, read the record of frames,
/// inject faults into replies, make the device fail, look at the true pose and motors.
class SimBoard {
public:
    static constexpr const char* DEVICE_PATH = "/dev/spidev1.2";
    static constexpr uint8_t MODEL_ID = 0x4B;
    static constexpr std::array<uint8_t, 4> VERSION{MODEL_ID, 1, 0, 0};

    /// The one board of the process. Never destroyed, like the daemon's own instances.
    static SimBoard& instance();

    SimBoard(const SimBoard&) = delete;
    SimBoard& operator=(const SimBoard&) = delete;

    // Device side, called through the platform layer in place of open(2) and ioctl(2).
    int open_device(const char* path, int flags);
    int ioctl(int fd, unsigned long request, void* argument);

    // Reset line (GPIO 23): low holds the board in reset, the rising edge restarts it.
    void set_reset_line(bool high);
    uint64_t reset_count();

    // Registers.
    uint8_t register_value(uint8_t reg);
    void set_register(uint8_t reg, uint8_t value);
    void set_registers(uint8_t first_reg, const std::vector<uint8_t>& values);

    // The record of exchanges, oldest first. Off unless asked for: by a test, or for a
    // whole-process run by KORVANE_SIM_RECORD_FRAMES=<capacity>.
    /// What the test programs keep: the newest 200,000 frames, some 40 s of a busy daemon.
    static constexpr size_t TEST_RECORD_CAPACITY = 200000;
    /// Keeps the newest `capacity` exchanges from now on; 0 switches the record off and
    /// drops what it holds.
    void record_frames(size_t capacity);
    std::vector<SpiFrame> frames();
    /// Total exchanges since start (or since clear_frames), including those no longer kept.
    uint64_t frame_count();
    void clear_frames();

    // Fault switches.
    /// The answers of the next `count` transactions carry a wrong checksum.
    void corrupt_next_checksums(int count);
    /// The answers of the next `count` transactions echo a wrong register.
    void corrupt_next_echoes(int count);
    /// Each transaction's answer is corrupted with these probabilities, from a fixed seed.
    void set_fault_rates(double checksum_rate, double echo_rate, uint32_t seed = 1);
    /// The answers of the next transactions are exactly these bytes, one per transaction, in
    /// order, instead of what the registers hold (no fault switch touches them); the board's
    /// own state still follows the requests. Replaces any answers not yet used.
    void supply_next_replies(const std::vector<std::array<uint8_t, 20>>& replies);
    /// Supplied answers not yet used.
    size_t supplied_replies_pending();
    FaultCounts fault_counts();
    /// The next opens of the device fail (ENOENT) while set.
    void fail_open(bool fail);
    /// The ioctl `request` fails (EIO) from its (after_calls + 1)-th call on; after_calls < 0 clears.
    void fail_ioctl(unsigned long request, int after_calls = 0);

    // The robot.
    Pose true_pose();
    /// The true pose with both drive wheels' speeds, forward positive.
    TruthSample truth();
    void set_pose(const Pose& pose);
    /// Puts the robot in another world (walls, obstacles, ambient light), at its start pose.
    void set_world(const World& world);
    /// The world the robot drives in now: the one loaded at start or the last set_world.
    World world();
    double body_radius_m();
    MotorState motor_state(int port);
    void stall_wheel(int port, bool stalled);
    /// The robot on a stand, drive wheels off the floor (RobotModel::lift_drive_wheels).
    void lift_drive_wheels(bool lifted);
    /// Powers the board on again on another robot: for a test program, whose board exists
    /// before its case can name the robot (a whole process reads KORVANE_SIM_ROBOT).
    void use_robot(const RobotDescription& description);

    // Faults of the robot itself, which a real one has from a wiring mistake or a broken part
    // (RobotFaults). They start from the robot description's `faults` section, hold from the
    // moment they are switched until switched back, and outlive a reset. Each names a port
    // 0 .. 3 (std::out_of_range otherwise); a fault on port 0 or 3 is one of a drive wheel.
    /// The port's count and velocity registers count with the wrong sign from now on; the
    /// count goes on from where it stands.
    void reverse_encoder(int port, bool reversed);
    /// The port's count register stays where it stands and its velocity register reads 0.
    void kill_encoder(int port, bool dead);
    /// The wheel on the port cannot turn, whatever its duty (unlike stall_wheel, which a test
    /// uses as a hand on the wheel, it is part of the robot's faults).
    void jam_wheel(int port, bool jammed);
    /// The motor on the port turns the other way for the duty and mode it is given.
    void reverse_motor(int port, bool reversed);
    /// The two drive motors, each with its encoder, are plugged into each other's ports 0 and 3.
    void swap_drive_ports(bool swapped);
    /// All of them at once, and what is set now.
    void set_robot_faults(const RobotFaults& faults);
    RobotFaults robot_faults();

private:
    void set_port_fault(int port, bool PortFaults::*fault, bool on);
    SimBoard();

    void power_on();
    int exchange(const void* tx, void* rx, uint32_t length);
    std::array<uint8_t, 20> answer(const std::array<uint8_t, 20>& request);
    void apply_faults(std::array<uint8_t, 20>& reply, const std::array<uint8_t, 20>& request);
    void record(const std::array<uint8_t, 20>& received, const std::array<uint8_t, 20>& sent);
    bool should_fail(unsigned long request);
    /// Runs `action` under the board's lock with the physics advanced to now, so that it sees
    /// or changes the robot as it is at this moment.
    template <typename Action>
    auto at_present(Action&& action) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        robot.advance(platform::clock().now(), registers);
        return action();
    }
    /// The same for an action that changes what moves the robot.
    template <typename Action>
    void changing(Action&& action) {
        at_present(std::forward<Action>(action));
        inputs_changed();
    }
    /// Tells the truth recorder, which rests while the robot does.
    void inputs_changed();
    void load_settings_from_environment();

    std::recursive_mutex mutex;
    RegisterFile registers{};
    RobotModel robot;

    std::array<uint8_t, 20> pending_reply{};
    std::array<uint8_t, 20> previous_request{};
    bool next_is_repeat = false;
    bool in_reset = false;
    uint64_t resets = 0;

    int device_fd = -1;
    uint8_t spi_mode = 0;
    uint8_t bits_per_word = 8;
    uint32_t max_speed_hz = 500000;

    std::deque<std::array<uint8_t, 20>> supplied_replies;
    std::deque<SpiFrame> recorded;
    size_t record_capacity = 0;
    uint64_t total_frames = 0;
    std::unique_ptr<TruthRecorder> truth_recorder;
    /// Every exchange as text, for a whole-process run (KORVANE_SIM_FRAMES).
    std::unique_ptr<FrameLog> frame_log;

    /// What the fault switches have set up for the coming exchanges and device calls.
    struct FaultPlan {
        int checksums_to_corrupt = 0;
        int echoes_to_corrupt = 0;
        double checksum_rate = 0.0;
        double echo_rate = 0.0;
        bool open_fails = false;
        unsigned long failing_ioctl = 0;
        /// Calls of failing_ioctl that still succeed; < 0 fails none.
        int failing_ioctl_after = -1;
    };
    FaultPlan fault_plan;
    int failing_ioctl_calls = 0;
    std::mt19937 fault_random{1};
    FaultCounts faults;
};

}  // namespace sim
