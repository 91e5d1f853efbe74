// The floor a speed loop holding two wheels is measured against: a thread that sleeps 4 ms and
// then puts on the bus what the daemon's loop must put there in each turn with ports 0 and 3
// under speed control (one velocity read, then duty and mode for each port, every transaction
// two exchanges of one frame), with none of the daemon's own work: no PID, no lock, no log.
// What the daemon costs beyond this is its own; this costs what the bus costs where it runs.
//
//   build-dir/bench/bus_loop_bench          on the simulated board, in this process (as
//                                           korvane_sim's board runs in the daemon's process)
//   korvane_board -- build-dir/bench/bus_loop_bench_spidev
//                                           on /dev/spidev1.2, here the emulated one
// Both run until they are killed.

#include <fcntl.h>
#include <linux/spi/spidev.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "BoardRegisters.h"
#include "platform/spiDevice.h"

namespace {

using Frame = std::array<uint8_t, board::FRAME_SIZE>;

constexpr uint8_t COMMAND_READ = 0;
constexpr uint8_t COMMAND_WRITE = 1;
// A duty of about 20 %, forward on port 3 and backward on port 0, as the loop drives the two
// wheels at 10 rad/s.
constexpr uint16_t DUTY = 13000;
constexpr uint8_t FORWARD = 1;
constexpr uint8_t BACKWARD = 2;

Frame request(uint8_t command, uint8_t reg, std::vector<uint8_t> data) {
    Frame frame{};
    frame[0] = command;
    frame[1] = reg;
    frame[2] = static_cast<uint8_t>(command == COMMAND_READ ? data.front() : data.size());
    if (command == COMMAND_WRITE) {
        for (size_t i = 0; i < data.size(); ++i) {
            frame[3 + i] = data[i];
        }
    }
    return frame;
}

std::vector<Frame> one_turn() {
    const uint8_t duty_high = DUTY >> 8;
    const uint8_t duty_low = DUTY & 0xFF;
    return {
        request(COMMAND_READ, board::MOTOR_1_VEL_H, {8}),
        request(COMMAND_WRITE, board::MOTOR_1_PWM_H, {duty_high, duty_low}),
        request(COMMAND_WRITE, board::PWM_1_CTRL, {BACKWARD}),
        request(COMMAND_WRITE, board::MOTOR_1_PWM_H + 6, {duty_high, duty_low}),
        request(COMMAND_WRITE, board::PWM_1_CTRL + 3, {FORWARD}),
    };
}

}  // namespace

int main() {
    const int fd = platform::spi_open("/dev/spidev1.2", O_RDWR);
    if (fd < 0) {
        std::perror("bus_loop_bench: /dev/spidev1.2");
        return 1;
    }
    const std::vector<Frame> frames = one_turn();
    Frame answer{};
    while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
        for (const Frame& frame : frames) {
            spi_ioc_transfer message{};
            message.tx_buf = reinterpret_cast<uintptr_t>(frame.data());
            message.rx_buf = reinterpret_cast<uintptr_t>(answer.data());
            message.len = board::FRAME_SIZE;
            message.speed_hz = 2000000;
            message.bits_per_word = 8;
            for (int exchange = 0; exchange < 2; ++exchange) {
                if (platform::spi_ioctl(fd, SPI_IOC_MESSAGE(1), &message) < 0) {
                    std::perror("bus_loop_bench: exchange");
                    return 1;
                }
            }
        }
    }
}
