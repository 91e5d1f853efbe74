// korvane_tune: the robot's own board over /dev/spidev1.2. Nothing else may drive it at the
// same time, and the wheels turn only once the owner has said they are off the floor.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "ExitStatus.h"
#include "TuneBoard.h"
#include "communication/TCPSocketServer.h"
#include "communication/UnixSocketServer.h"
#include "platform/spiDevice.h"
#include "reset.h"

namespace {

constexpr const char* SPI_DEVICE_PATH = "/dev/spidev1.2";

// The daemon, whichever of its transports answers.
const char* serving_daemon_transport() {
    if (UnixSocketServer::another_instance_serves()) {
        return "/tmp/korvane";
    }
    if (TCPSocketServer::another_instance_serves()) {
        return "TCP 127.0.0.1:9090";
    }
    return nullptr;
}

// Whether the owner, asked at the terminal, said yes.
bool owner_says_wheels_are_free() {
    std::cerr << "korvane_tune: the drive wheels will turn. Are they off the floor? [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        std::cerr << "\n";
        return false;
    }
    const auto first = answer.find_first_not_of(" \t");
    return first != std::string::npos && std::tolower(static_cast<unsigned char>(answer[first])) == 'y';
}

}  // namespace

namespace tuneBoard {

TuneTarget target() {
    return TuneTarget::ROBOT;
}

int claim(const TuneOptions& options) {
    // Two programs driving the same board would each undo what the other commands.
    if (const char* transport = serving_daemon_transport()) {
        std::cerr << "korvane_tune: korvane_server is running (it answers on " << transport
                  << "); stop it first: systemctl stop korvane-server\n";
        return exitStatus::FAILED;
    }
    // Opened once to say why it cannot be: the transport itself only says that it failed.
    const int probe = platform::spi_open(SPI_DEVICE_PATH, O_RDWR);
    if (probe < 0) {
        std::cerr << "korvane_tune: cannot open " << SPI_DEVICE_PATH << ": " << std::strerror(errno)
                  << "; nothing was moved (korvane_tune drives the robot's own board)\n";
        return exitStatus::FAILED;
    }
    ::close(probe);
    if (options.yes) {
        return exitStatus::SUCCESS;
    }
    if (isatty(STDIN_FILENO) != 1) {
        std::cerr << "korvane_tune: the run turns the wheels and asks first, but there is no terminal to ask; "
                     "give --yes once the drive wheels are off the floor\n";
        return exitStatus::USAGE;
    }
    if (!owner_says_wheels_are_free()) {
        std::cerr << "korvane_tune: nothing was moved\n";
        return exitStatus::USAGE;
    }
    return exitStatus::SUCCESS;
}

void start(const TuneOptions& /*options*/) {
    // As the daemon starts it: the board comes out of its reset with every port at rest.
    Reset::reset_robot();
}

spdlog::sink_ptr true_speed_sink(const std::filesystem::path& /*file*/) {
    // The board reports what its encoders counted; nothing on the robot knows better.
    return nullptr;
}

}  // namespace tuneBoard
