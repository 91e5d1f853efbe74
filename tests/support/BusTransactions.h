#pragma once

#include <array>
#include <chrono>
#include <cstdint>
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

/// The simulated board's record as transactions; fails the test if an exchange lacks its repeat.
inline std::vector<Transaction> transactions() {
    const auto frames = sim::SimBoard::instance().frames();
    std::vector<Transaction> result;
    for (size_t i = 0; i + 1 < frames.size(); i += 2) {
        EXPECT_EQ(frames[i].received, frames[i + 1].received) << "exchange " << i << " is not a repeated request";
        result.push_back({frames[i + 1].received, frames[i + 1].sent, frames[i + 1].time});
    }
    EXPECT_EQ(frames.size() % 2, 0u) << "an exchange without its repeat";
    return result;
}

using korvane_harness::frame;
using korvane_harness::read_reply;
using korvane_harness::reply_checksum;
using korvane_harness::write_reply;

}  // namespace korvane_test
