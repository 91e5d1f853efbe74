#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BoardReplies.h"
#include "SimBoard.h"

namespace korvane_test {

using korvane_harness::Frame;

/// One bus transaction: the request sent twice and the answer of the second exchange.
struct Transaction {
    Frame request;
    Frame reply;
    std::chrono::steady_clock::time_point time;

    bool is_read_of(uint8_t reg) const { return request[0] == 0 && request[1] == reg; }
    bool is_read_of(uint8_t reg, uint8_t length) const { return is_read_of(reg) && request[2] == length; }
};

/// A record of exchanges as transactions; fails the test if an exchange lacks its repeat. A
/// record of a program that was ended may stop between the two exchanges of its last
/// transaction: `cut_end_allowed` drops such a last exchange.
inline std::vector<Transaction> transactions_of(const std::vector<sim::SpiFrame>& frames,
                                                bool cut_end_allowed = false) {
    std::vector<Transaction> result;
    for (size_t i = 0; i + 1 < frames.size(); i += 2) {
        EXPECT_EQ(frames[i].received, frames[i + 1].received) << "exchange " << i << " is not a repeated request";
        result.push_back({frames[i + 1].received, frames[i + 1].sent, frames[i + 1].time});
    }
    if (!cut_end_allowed) {
        EXPECT_EQ(frames.size() % 2, 0u) << "an exchange without its repeat";
    }
    return result;
}

/// The simulated board's record as transactions; fails the test if an exchange lacks its repeat.
inline std::vector<Transaction> transactions() {
    return transactions_of(sim::SimBoard::instance().frames());
}

/// The exchanges of a frame log as the simulated board writes it (SimBoard::log_frames_to),
/// with their times counted from the board's start; a line cut short by the writer's end is
/// left out. The log names the program's side (what it sent, what it received) and a SpiFrame
/// the board's, so the two columns swap.
inline std::vector<sim::SpiFrame> read_frame_log(const std::string& path) {
    std::vector<sim::SpiFrame> frames;
    std::ifstream log(path);
    std::string line;
    const auto parse_hex = [](const std::string& text, std::array<uint8_t, 20>& bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
        }
    };
    while (std::getline(log, line)) {
        std::istringstream fields(line);
        long long micros = -1;
        std::string sent;
        std::string received;
        if (!(fields >> micros >> sent >> received) || sent.size() != 40 || received.size() != 40) {
            continue;
        }
        sim::SpiFrame frame;
        parse_hex(sent, frame.received);
        parse_hex(received, frame.sent);
        frame.time = std::chrono::steady_clock::time_point(std::chrono::microseconds(micros));
        frames.push_back(frame);
    }
    return frames;
}

using korvane_harness::frame;
using korvane_harness::read_reply;
using korvane_harness::reply_checksum;
using korvane_harness::write_reply;

}  // namespace korvane_test
