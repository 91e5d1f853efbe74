/*
 * Plays the SPI device and the board behind it inside the process. An exchange of one frame runs
 * the physics up to the present, hands out the reply prepared by the exchange before it, and
 * carries out the new request on the register file that board and robot model share. Fault
 * switches and supplied replies alter what is handed out, not the registers. Observers and setters
 * that go through at_present() and changing() work on the robot at the current time, and a
 * recursive mutex lets locked methods call one another.
 */
#include "SimBoard.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BoardRegisters.h"
#include "RobotDescriptionFile.h"
#include "WorldFile.h"
#include "platform/clock.h"

namespace sim {

namespace {
using board::FRAME_SIZE;
constexpr uint8_t COMMAND_READ = 0;
constexpr uint8_t COMMAND_WRITE = 1;
// A read of 16 values puts its checksum at byte 16 + 3 = 19, the last of the frame.
constexpr int MAX_READ_LENGTH = 16;   // the checksum byte must fit in the frame
constexpr int MAX_WRITE_LENGTH = 17;  // 3 header bytes + values

bool is_read_only(int reg) {
    // Identification, encoder counts, IR readings and velocities are the board's own.
    // What the real firmware does with a write to them is not known; the model ignores it.
    return (reg >= 1 && reg <= 25) || (reg >= 54 && reg <= 63) || (reg >= 133 && reg <= 140);
}
// A simulated daemon started with settings it cannot use must not run on with some of them:
// it says what is wrong and ends, as the daemon does on a broken device.
[[noreturn]] void refuse_to_start(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    // _Exit runs no exit handlers or static destructors and need not flush streams, so the message
    // is flushed by hand.
    std::fflush(stderr);
    std::_Exit(1);
}

RobotDescription description_from_environment() {
    // An unset and an empty variable mean the same: the default robot.
    const char* path = std::getenv("KORVANE_SIM_ROBOT");
    if (path == nullptr || *path == '\0') {
        return RobotDescription{};
    }
    try {
        return read_robot_description(path);
    } catch (const RobotDescriptionError& error) {
        refuse_to_start(error.what());
    }
}

World world_from_environment(const RobotDescription& description) {
    const char* path = std::getenv("KORVANE_SIM_WORLD");
    if (path == nullptr || *path == '\0') {
        return World{};
    }
    try {
        return read_world(path, description.body.radius_m);
    } catch (const WorldFileError& error) {
        refuse_to_start(error.what());
    }
}

// The description is read first because the world reader needs the robot's body radius.
RobotModel robot_from_environment() {
    const RobotDescription description = description_from_environment();
    return RobotModel(description, world_from_environment(description));
}

}  // namespace

// The board is not destroyed at exit, so a thread or a static destructor that runs late can still
// use it. The first call builds it and reads the environment; the language makes concurrent first
// calls wait for that.
SimBoard& SimBoard::instance() {
    static SimBoard* board = new SimBoard();
    return *board;
}

SimBoard::SimBoard() : robot(robot_from_environment()) {
    power_on();
    load_settings_from_environment();
}

void SimBoard::load_settings_from_environment() {
    // Switches for whole-process runs of the simulated daemon, where no test code is inside.
    if (const char* value = std::getenv("KORVANE_SIM_RECORD_FRAMES")) {
        char* end = nullptr;
        const unsigned long long capacity = std::strtoull(value, &end, 10);
        // strtoull stops at the first character it cannot use, so `100x` leaves `end` on the x and
        // is refused. An empty value leaves `end` on the terminator and needs the test of its own.
        if (*value == '\0' || *end != '\0') {
            refuse_to_start(std::string("KORVANE_SIM_RECORD_FRAMES is '") + value + "', not a number of frames");
        }
        record_capacity = static_cast<size_t>(capacity);
    }
    if (const char* value = std::getenv("KORVANE_SIM_FAIL_OPEN")) {
        // Just the exact text "1" makes opening fail; other values switch the failure off.
        fault_plan.open_fails = std::string(value) == "1";
    }
    if (const char* value = std::getenv("KORVANE_SIM_FAULT_RATE")) {
        char* end = nullptr;
        const double rate = std::strtod(value, &end);
        // Written as a negated range so that NaN, which strtod accepts, is refused too: it fails
        // both comparisons.
        if (*value == '\0' || *end != '\0' || !(rate >= 0.0 && rate <= 1.0)) {
            refuse_to_start(std::string("KORVANE_SIM_FAULT_RATE is '") + value + "', not a fraction from 0 to 1");
        }
        // A rate of 0.1 becomes 0.05 for checksums and 0.05 for echoes. The two are drawn
        // independently, so one reply can get both. The fixed seed repeats the same draws on the
        // next run.
        set_fault_rates(rate / 2, rate / 2, 1);
    }
    if (const char* path = std::getenv("KORVANE_SIM_FRAMES"); path != nullptr && *path != '\0') {
        frame_log = std::make_unique<FrameLog>(path);
        if (!frame_log->is_open()) {
            refuse_to_start(std::string("Cannot write the frame log ") + path + ": " +
                            std::strerror(frame_log->open_error()));
        }
    }
    // Last: its thread looks at the board from now on.
    if (const char* path = std::getenv("KORVANE_SIM_TRUTH")) {
        try {
            truth_recorder = std::make_unique<TruthRecorder>(path, [this] { return truth(); });
        } catch (const std::runtime_error& error) {
            refuse_to_start(error.what());
        }
    }
}

void SimBoard::inputs_changed() {
    if (truth_recorder) {
        truth_recorder->notice_change();
    }
}

// Clears the register file before the robot writes its power-on values, because the robot also
// reads its inputs back from there. The first exchange afterwards returns zeros, and its request
// counts as the first of a pair. Fault settings, recorded frames and SPI settings are left as they
// are. The caller holds the mutex, except in the constructor.
void SimBoard::power_on() {
    registers.fill(0);
    for (size_t i = 0; i < VERSION.size(); ++i) {
        registers[reg::MODEL_ID + i] = VERSION[i];
    }
    robot.power_on(registers);
    pending_reply.fill(0);
    next_is_repeat = false;
}

int SimBoard::open_device(const char* path, int flags) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (fault_plan.open_fails || std::strcmp(path, DEVICE_PATH) != 0) {
        errno = ENOENT;
        return -1;
    }
    // The mask drops flags such as O_CLOEXEC, so O_RDWR | O_CLOEXEC passes while O_RDONLY is
    // refused.
    if ((flags & O_ACCMODE) != O_RDWR) {
        errno = EACCES;
        return -1;
    }
    if (device_fd < 0) {
        // A real descriptor keeps the number from being handed out to anything else.
        device_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    }
    // Later opens get the same descriptor. If /dev/null could not be opened this is -1, with errno
    // as open left it, and the next call tries again.
    return device_fd;
}

bool SimBoard::should_fail(unsigned long request) {
    if (fault_plan.failing_ioctl_after < 0 || request != fault_plan.failing_ioctl) {
        return false;
    }
    // The count is compared before it goes up: with failing_ioctl_after at 2, two matching calls
    // succeed and the third and later ones fail. A negative value switches this off.
    return failing_ioctl_calls++ >= fault_plan.failing_ioctl_after;
}

int SimBoard::ioctl(int fd, unsigned long request, void* argument) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (fd < 0 || fd != device_fd) {
        errno = EBADF;
        return -1;
    }
    // Checked before the switch, so a request made to fail changes no setting and exchanges no
    // frame.
    if (should_fail(request)) {
        errno = EIO;
        return -1;
    }
    switch (request) {
        // Mode, word size and speed are kept so that reading them back gives what was written;
        // they have no effect on the exchange.
        case SPI_IOC_WR_MODE:
            spi_mode = *static_cast<uint8_t*>(argument);
            return 0;
        case SPI_IOC_RD_MODE:
            *static_cast<uint8_t*>(argument) = spi_mode;
            return 0;
        case SPI_IOC_WR_BITS_PER_WORD:
            bits_per_word = *static_cast<uint8_t*>(argument);
            return 0;
        case SPI_IOC_RD_BITS_PER_WORD:
            *static_cast<uint8_t*>(argument) = bits_per_word;
            return 0;
        case SPI_IOC_WR_MAX_SPEED_HZ:
            max_speed_hz = *static_cast<uint32_t*>(argument);
            return 0;
        case SPI_IOC_RD_MAX_SPEED_HZ:
            *static_cast<uint32_t*>(argument) = max_speed_hz;
            return 0;
        // The number of transfers is part of the request code, so a message of two transfers has
        // another code and ends in the default branch.
        case SPI_IOC_MESSAGE(1): {
            const auto* transfer = static_cast<const spi_ioc_transfer*>(argument);
            // In spidev, 0 stands for the device's own word size.
            if (transfer->bits_per_word != 0 && transfer->bits_per_word != 8) {
                errno = EINVAL;
                return -1;
            }
            // The kernel structure holds its buffer addresses as 64-bit integers; going through
            // uintptr_t keeps the conversion valid where pointers are 32 bits wide.
            return exchange(reinterpret_cast<const void*>(static_cast<uintptr_t>(transfer->tx_buf)),
                            reinterpret_cast<void*>(static_cast<uintptr_t>(transfer->rx_buf)), transfer->len);
        }
        default:
            errno = EINVAL;
            return -1;
    }
}

int SimBoard::exchange(const void* tx, void* rx, uint32_t length) {
    if (length != FRAME_SIZE || tx == nullptr || rx == nullptr) {
        // The board only understands whole 20-byte frames.
        errno = EINVAL;
        return -1;
    }
    const auto now = platform::clock().now();
    // Must come before answer(): a read then returns counts of this moment, and a write acts from
    // now on, with the time before it simulated under the old values.
    robot.advance(now, registers);

    std::array<uint8_t, 20> request{};
    std::memcpy(request.data(), tx, FRAME_SIZE);

    // The reply going out belongs to the previous exchange. When request A is sent twice, the
    // first exchange returns the answer to whatever came before, and the second returns the answer
    // to A.
    std::array<uint8_t, 20> reply = in_reset ? std::array<uint8_t, 20>{} : pending_reply;

    // The daemon sends each request twice and reads the answer of the second exchange; the
    // fault switches aim at that answer.
    const bool is_repeat = next_is_repeat && request == previous_request;
    // A supplied reply goes out as it is and uses up no pending fault; faults are applied just
    // when the queue is empty.
    if (is_repeat && !in_reset) {
        if (!supplied_replies.empty()) {
            reply = supplied_replies.front();
            supplied_replies.pop_front();
        } else {
            apply_faults(reply, request);
        }
    }
    // Keeps identical requests in pairs: in A A A A the second and fourth are repeats, while the
    // third starts a new pair.
    next_is_repeat = !is_repeat;
    previous_request = request;

    // Both requests of a pair are carried out. During reset nothing is read or written, and
    // power_on() clears the old pending reply at the release.
    if (!in_reset) {
        pending_reply = answer(request);
    }
    // The request was copied out above, so tx and rx may be the same buffer.
    std::memcpy(rx, reply.data(), FRAME_SIZE);
    record(request, reply);
    // As with spidev, a successful message returns the number of bytes transferred.
    return FRAME_SIZE;
}

// Carries out one request of command, first register and length, and builds its reply. A command
// other than read or write gets its first two bytes echoed and zeros after them.
std::array<uint8_t, 20> SimBoard::answer(const std::array<uint8_t, 20>& request) {
    std::array<uint8_t, 20> reply{};
    const uint8_t command = request[0];
    const int first = request[1];
    const int length = request[2];
    reply[0] = command;
    reply[1] = static_cast<uint8_t>(first);

    if (command == COMMAND_READ) {
        const int count = std::min(length, MAX_READ_LENGTH);
        for (int i = 0; i < count; ++i) {
            const int reg = first + i;
            // What the real firmware answers past the end of the map is not known: zeros here.
            reply[2 + i] = reg < static_cast<int>(registers.size()) ? registers[reg] : 0;
        }
        // The sum covers the bytes before it: for a read of 2, values stand at bytes 2 and 3, byte
        // 4 stays zero, and byte 5 holds the sum of bytes 0 to 4 modulo 256. A longer read than
        // fits gets its first 16 values and no checksum.
        if (length <= MAX_READ_LENGTH) {
            unsigned sum = 0;
            for (int i = 0; i < length + 3; ++i) {
                sum += reply[i];
            }
            reply[length + 3] = static_cast<uint8_t>(sum % 256);
        }
    } else if (command == COMMAND_WRITE) {
        const int count = std::min(length, MAX_WRITE_LENGTH);
        for (int i = 0; i < count; ++i) {
            const int reg = first + i;
            // Writes past the map or to read-only registers are dropped silently. Since an equal
            // value is skipped, the second request of a write pair normally reports no further
            // change.
            if (reg < static_cast<int>(registers.size()) && !is_read_only(reg) && registers[reg] != request[3 + i]) {
                registers[reg] = request[3 + i];
                inputs_changed();
            }
        }
        reply[2] = static_cast<uint8_t>(length);
    }
    return reply;
}

void SimBoard::apply_faults(std::array<uint8_t, 20>& reply, const std::array<uint8_t, 20>& request) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // A counted fault goes before the random ones. With a count pending or a rate of zero no
    // random number is drawn, so these settings also decide which draws later replies get.
    const bool corrupt_checksum = fault_plan.checksums_to_corrupt > 0 ||
                                  (fault_plan.checksum_rate > 0 && unit(fault_random) < fault_plan.checksum_rate);
    const bool corrupt_echo =
        fault_plan.echoes_to_corrupt > 0 || (fault_plan.echo_rate > 0 && unit(fault_random) < fault_plan.echo_rate);

    if (corrupt_checksum) {
        if (fault_plan.checksums_to_corrupt > 0) {
            --fault_plan.checksums_to_corrupt;
        }
        // The length comes from the request and may be as large as 255; clipping it to 16 keeps
        // the index at 19 or below.
        const int length = std::min<int>(request[2], MAX_READ_LENGTH);
        reply[length + 3] = static_cast<uint8_t>(reply[length + 3] + 1);
        ++faults.checksums_corrupted;
    }
    if (corrupt_echo) {
        if (fault_plan.echoes_to_corrupt > 0) {
            --fault_plan.echoes_to_corrupt;
        }
        // Flips the top bit of the echoed register number, so 100 comes back as 228. The checksum
        // is not computed again and no longer matches in a read reply.
        reply[1] = static_cast<uint8_t>(reply[1] ^ 0x80);
        ++faults.echoes_corrupted;
    }
}

// The names are from the board's side: `received` is the request, `sent` the reply as it went out,
// with faults applied. The frame log and the total count run on even when no frames are kept in
// memory.
void SimBoard::record(const std::array<uint8_t, 20>& received, const std::array<uint8_t, 20>& sent) {
    ++total_frames;
    if (frame_log) {
        frame_log->write(received.data(), sent.data());
    }
    if (record_capacity == 0) {
        return;
    }
    SpiFrame frame;
    frame.received = received;
    frame.sent = sent;
    frame.time = platform::clock().now();
    recorded.push_back(frame);
    while (recorded.size() > record_capacity) {
        recorded.pop_front();
    }
}

void SimBoard::set_reset_line(bool high) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // The line resets while low. Just the changes of level act: a repeated low or high does
    // nothing more.
    if (!high) {
        if (!in_reset) {
            // A board held in reset drives no outputs: the motors coast and the emitters go dark
            // from the falling edge, not from the release.
            robot.advance(platform::clock().now(), registers);
            robot.power_on(registers);
            inputs_changed();
        }
        in_reset = true;
        return;
    }
    if (in_reset) {
        in_reset = false;
        // The wheels have coasted since the falling edge; this brings them up to the release
        // before power_on() sets the counts to zero.
        robot.advance(platform::clock().now(), registers);
        power_on();
        ++resets;
        inputs_changed();
    }
}

uint64_t SimBoard::reset_count() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return resets;
}

uint8_t SimBoard::register_value(uint8_t reg) {
    return at_present([&] { return registers[reg]; });
}

void SimBoard::set_register(uint8_t reg, uint8_t value) {
    // The physics must run up to now under the old values, or a new duty would act from the
    // last exchange or observation on.
    changing([&] { registers[reg] = value; });
}

void SimBoard::set_registers(uint8_t first_reg, const std::vector<uint8_t>& values) {
    // The block is written within one changing() call, so a 16-bit duty does not act with a new
    // high byte and an old low byte in between. Values past the end of the map are dropped.
    changing([&] {
        for (size_t i = 0; i < values.size() && first_reg + i < registers.size(); ++i) {
            registers[first_reg + i] = values[i];
        }
    });
}

// Shrinking the capacity drops the oldest frames; 0 ends the recording and discards what was kept.
void SimBoard::record_frames(size_t capacity) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    record_capacity = capacity;
    while (recorded.size() > record_capacity) {
        recorded.pop_front();
    }
    if (record_capacity == 0) {
        // A deque keeps its blocks after clear(); swapping with an empty one gives them back.
        std::deque<SpiFrame>().swap(recorded);
    }
}

std::vector<SpiFrame> SimBoard::frames() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return std::vector<SpiFrame>(recorded.begin(), recorded.end());
}

uint64_t SimBoard::frame_count() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return total_frames;
}

// The total starts again from zero as well, while capacity, frame log and fault counts stay.
void SimBoard::clear_frames() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    recorded.clear();
    total_frames = 0;
}

// Replaces the number still pending instead of adding to it. One is used up per repeated request
// that gets no supplied reply.
void SimBoard::corrupt_next_checksums(int count) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    fault_plan.checksums_to_corrupt = count;
}

void SimBoard::corrupt_next_echoes(int count) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    fault_plan.echoes_to_corrupt = count;
}

// Seeding restarts the random sequence, so the same seed, rates and requests give the same faults.
void SimBoard::set_fault_rates(double checksum_rate, double echo_rate, uint32_t seed) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    fault_plan.checksum_rate = checksum_rate;
    fault_plan.echo_rate = echo_rate;
    fault_random.seed(seed);
}

// Replies still queued from an earlier call are discarded. One is taken for each repeated request
// outside reset.
void SimBoard::supply_next_replies(const std::vector<std::array<uint8_t, 20>>& replies) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    supplied_replies.assign(replies.begin(), replies.end());
}

size_t SimBoard::supplied_replies_pending() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return supplied_replies.size();
}

FaultCounts SimBoard::fault_counts() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return faults;
}

void SimBoard::fail_open(bool fail) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    fault_plan.open_fails = fail;
}

// The calls are counted from here on, so an earlier plan leaves nothing behind.
void SimBoard::fail_ioctl(unsigned long request, int after_calls) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    fault_plan.failing_ioctl = request;
    fault_plan.failing_ioctl_after = after_calls;
    failing_ioctl_calls = 0;
}

Pose SimBoard::true_pose() {
    return at_present([&] { return robot.true_pose(); });
}

TruthSample SimBoard::truth() {
    // Pose, speeds and rest state are taken within one at_present() call and so belong to the same
    // instant.
    return at_present([&] {
        TruthSample sample;
        sample.pose = robot.true_pose();
        // The right wheel is mounted mirrored: its forward speed counts down on its port.
        // With the drive ports swapped, each port carries the other side's wheel.
        const bool swapped = robot.faults().drive_ports_swapped;
        const int left_port = swapped ? RobotModel::RIGHT_WHEEL_PORT : RobotModel::LEFT_WHEEL_PORT;
        const int right_port = swapped ? RobotModel::LEFT_WHEEL_PORT : RobotModel::RIGHT_WHEEL_PORT;
        sample.left_wheel_rad_s = robot.motor_state(left_port, registers).wheel_speed_rad_s;
        sample.right_wheel_rad_s = -robot.motor_state(right_port, registers).wheel_speed_rad_s;
        sample.at_rest = robot.drive_wheels_at_rest();
        return sample;
    });
}

void SimBoard::set_world(const World& world) {
    changing([&] { robot.set_world(world); });
}

// Takes no step of the physics, since the world does not change with time; the copy is made under
// the lock.
World SimBoard::world() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return robot.world();
}

double SimBoard::body_radius_m() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return robot.body_radius_m();
}

void SimBoard::set_pose(const Pose& pose) {
    changing([&] { robot.set_pose(pose); });
}

MotorState SimBoard::motor_state(int port) {
    return at_present([&] { return robot.motor_state(port, registers); });
}

void SimBoard::stall_wheel(int port, bool stalled) {
    changing([&] { robot.stall_wheel(port, stalled); });
}

RobotFaults SimBoard::robot_faults() {
    return at_present([&] { return robot.faults(); });
}

void SimBoard::set_robot_faults(const RobotFaults& faults) {
    changing([&] { robot.set_faults(faults); });
}

// Changes one flag in a copy and hands the whole set back, because the model must book the turned
// ticks under the old faults before the new ones hold. A port outside the array makes at() throw
// before anything has changed.
void SimBoard::set_port_fault(int port, bool PortFaults::*fault, bool on) {
    changing([&] {
        RobotFaults faults = robot.faults();
        faults.ports.at(static_cast<size_t>(port)).*fault = on;
        robot.set_faults(faults);
    });
}

void SimBoard::reverse_encoder(int port, bool reversed) {
    set_port_fault(port, &PortFaults::encoder_reversed, reversed);
}

void SimBoard::kill_encoder(int port, bool dead) {
    set_port_fault(port, &PortFaults::encoder_dead, dead);
}

void SimBoard::jam_wheel(int port, bool jammed) {
    set_port_fault(port, &PortFaults::wheel_jammed, jammed);
}

void SimBoard::reverse_motor(int port, bool reversed) {
    set_port_fault(port, &PortFaults::motor_reversed, reversed);
}

void SimBoard::swap_drive_ports(bool swapped) {
    changing([&] {
        RobotFaults faults = robot.faults();
        faults.drive_ports_swapped = swapped;
        robot.set_faults(faults);
    });
}

// Replaces the whole model, so world, pose, faults, held wheels and the lifted state return to
// what the description and the defaults give. The old robot is not run up to now first, as nothing
// of it is kept.
void SimBoard::use_robot(const RobotDescription& description) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    robot = RobotModel(description);
    power_on();
    inputs_changed();
}

void SimBoard::lift_drive_wheels(bool lifted) {
    changing([&] { robot.lift_drive_wheels(lifted); });
}

}  // namespace sim
