/*
 * Checks how infrared readings are fetched over the board's serial bus, cached for a short window
 * and served to callers, and how the emitters are switched. A test queues prepared answers on the
 * shared simulated board, calls the sensor class directly or through the message dispatcher, then
 * compares the returned values and the recorded bus transactions. The board is a singleton, so the
 * fixture clears its recorded frames before each test and its queued answers afterwards. Cache
 * tests are timing-dependent: they sleep past the window to force a refresh, and judge a cached
 * read only if it finished inside the window.
 */
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BoardRegisters.h"
#include "BusTransactions.h"
#include "DaemonHarness.h"
#include "FramedClient.h"
#include "IRSensors.h"
#include "Korvane.pb.h"
#include "SimBoard.h"
#include "SimulatedTime.h"
#include "Waiting.h"
#include "communication/MessageProcessor.h"
#include "platform/clock.h"

using korvane_test::LogCapture;
using korvane_test::make_request;
using Clock = platform::Clock;

using korvane_test::frame;
using korvane_test::read_reply;
using korvane_test::Transaction;
using korvane_test::transactions;
using korvane_test::write_reply;

namespace {

constexpr uint8_t IR_1_H = board::IR_1_H;
constexpr uint8_t IR_1_LED = board::IR_1_LED;
// The tests measure the cache lifetime against this value. Their 5 ms sleeps are chosen to outlast
// these 4 ms, so raising it means lengthening those sleeps too.
constexpr auto IR_WINDOW = std::chrono::microseconds(4000);

/// The answer to the ten-register IR read carrying these five readings.
std::array<uint8_t, 20> ir_reply(const std::array<uint16_t, 5>& readings) {
    std::vector<uint8_t> bytes;
    for (uint16_t reading : readings) {
        // High byte first, the order the sensor registers use: 300 becomes 0x01, 0x2C. Five
        // readings fill the ten data bytes of the answer.
        bytes.push_back(static_cast<uint8_t>(reading >> 8));
        bytes.push_back(static_cast<uint8_t>(reading & 0xFF));
    }
    return read_reply(IR_1_H, bytes);
}

std::array<uint16_t, 5> read_sensors() {
    return IRSensors::getInstance().read();
}

class IRSensorsTest : public ::testing::Test {
protected:
    // The simulated robot writes its own IR readings; tests that need given bytes supply the
    // board's answers instead.
    void SetUp() override { board().clear_frames(); }
    // Some tests queue more answers than they consume, and those must not be left to answer the
    // next test's transactions.
    void TearDown() override { board().supply_next_replies({}); }
    static sim::SimBoard& board() { return sim::SimBoard::instance(); }
};

TEST_F(IRSensorsTest, FirstReadIsOneTenRegisterReadFromTheFirstSensor) {
    board().supply_next_replies({ir_reply({1, 2, 3, 4, 5})});
    EXPECT_EQ(read_sensors(), (std::array<uint16_t, 5>{1, 2, 3, 4, 5}));
    const auto bus = transactions();
    ASSERT_EQ(bus.size(), 1u);
    // A read request is 0, the first register and the register count; the write requests further
    // down start with 1 instead.
    EXPECT_EQ(bus[0].request, frame({0, IR_1_H, 10}));
}

TEST_F(IRSensorsTest, SecondReadWithinTheWindowStaysOffTheBus) {
    korvane_test::within_one_window([&] {
        // Outlasts the 4 ms window, so values cached earlier have expired and the first read below
        // has to use the bus.
        platform::clock().sleep_for(std::chrono::milliseconds(5));
        board().clear_frames();
        // The second answer is a decoy: if the second read wrongly went to the bus, it would
        // return nines.
        board().supply_next_replies({ir_reply({1, 2, 3, 4, 5}), ir_reply({9, 9, 9, 9, 9})});
        const auto first = read_sensors();
        const auto second = read_sensors();
        const auto done = platform::clock().now();
        const auto bus = transactions();
        // Once more than 4 ms have passed since the first request, a second refresh would be
        // legitimate and the attempt proves nothing. It returns before any expectation runs, so a
        // slow machine records no failure. The emptiness check also protects bus[0].
        if (bus.empty() || done - bus[0].time > IR_WINDOW) {
            return false;
        }
        EXPECT_EQ(bus.size(), 1u);
        EXPECT_EQ(first, (std::array<uint16_t, 5>{1, 2, 3, 4, 5}));
        EXPECT_EQ(second, first);
        return true;
    });
}

TEST_F(IRSensorsTest, ReadAfterTheWindowGoesToTheBusAgain) {
    board().supply_next_replies({ir_reply({7, 7, 7, 7, 7}), ir_reply({9, 9, 9, 9, 9})});
    EXPECT_EQ(read_sensors()[0], 7);
    platform::clock().sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(read_sensors(), (std::array<uint16_t, 5>{9, 9, 9, 9, 9}));
    const auto bus = transactions();
    ASSERT_EQ(bus.size(), 2u);
    EXPECT_GT(bus[1].time - bus[0].time, IR_WINDOW);
}

struct ReadingCase {
    int sensor;  // 0 .. 4
    uint8_t high;
    uint8_t low;
    uint16_t reading;
};

void PrintTo(const ReadingCase& row, std::ostream* out) {
    *out << "sensor " << row.sensor << ", reading " << row.reading;
}

// The base fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class IRSensorsReadingTest : public IRSensorsTest, public ::testing::WithParamInterface<ReadingCase> {};

TEST_P(IRSensorsReadingTest, DecodesBigEndianUnsigned) {
    const auto param = GetParam();
    // The other sensors stay zero, so a byte decoded into the wrong slot shows up. Sensor 3, for
    // example, owns bytes 6 and 7.
    std::vector<uint8_t> registers(10, 0);
    registers[2 * param.sensor] = param.high;
    registers[2 * param.sensor + 1] = param.low;
    board().supply_next_replies({read_reply(IR_1_H, registers)});

    const auto readings = read_sensors();
    const auto bus = transactions();
    ASSERT_EQ(bus.size(), 1u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(readings[i], i == param.sensor ? param.reading : 0) << "sensor " << i + 1;
    }
}

// 0x01, 0x2C gives 1 * 256 + 44 = 300, while swapped bytes would give 11265. 0x80, 0x00 would come
// out as -32768 if it were treated as signed.
INSTANTIATE_TEST_SUITE_P(Pairs, IRSensorsReadingTest,
                         ::testing::Values(ReadingCase{0, 0x01, 0x2C, 300},
                                           ReadingCase{1, 0xFF, 0xFF, 65535},  // never negative
                                           ReadingCase{2, 0x80, 0x00, 32768}, ReadingCase{3, 0x00, 0xFF, 255},
                                           ReadingCase{4, 0x12, 0x34, 0x1234}),
                         [](const ::testing::TestParamInfo<ReadingCase>& info) {
                             return "Sensor" + std::to_string(info.param.sensor + 1) + "Reads" +
                                    std::to_string(info.param.reading);
                         });

TEST_F(IRSensorsTest, ReadingsComeInSensorOrder) {
    // Five different values, so two swapped sensors cannot go unnoticed: 0x01, 0x00 is 256 and
    // 0xFF, 0xFE is 65534.
    board().supply_next_replies({read_reply(IR_1_H, {0x00, 0x0A, 0x01, 0x00, 0x00, 0x1E, 0xFF, 0xFE, 0x00, 0x32})});
    EXPECT_EQ(read_sensors(), (std::array<uint16_t, 5>{10, 256, 30, 65534, 50}));
}

struct EmitterCase {
    const char* name;
    // A plain function pointer is enough because enable and disable are static members.
    void (*operation)();
    uint8_t state;
};

void PrintTo(const EmitterCase& row, std::ostream* out) {
    *out << row.name;
}

class IREmitterTest : public IRSensorsTest, public ::testing::WithParamInterface<EmitterCase> {};

TEST_P(IREmitterTest, OneFiveByteWriteToTheFirstLedRegister) {
    const auto param = GetParam();
    // Preset the LED registers to the opposite state, so the final register check passes only if
    // the operation really wrote them.
    board().set_registers(IR_1_LED, std::vector<uint8_t>(5, param.state ? 0 : 1));
    board().clear_frames();
    param.operation();
    const auto bus = transactions();
    ASSERT_EQ(bus.size(), 1u);
    const uint8_t s = param.state;
    EXPECT_EQ(bus[0].request, frame({1, IR_1_LED, 5, s, s, s, s, s}));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(board().register_value(IR_1_LED + i), s) << "LED " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Switches, IREmitterTest,
                         ::testing::Values(EmitterCase{"Enable", &IRSensors::enable, 1},
                                           EmitterCase{"Disable", &IRSensors::disable, 0}),
                         [](const ::testing::TestParamInfo<EmitterCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(IRSensorsTest, ReadWithinTheWindowAfterDisableReturnsTheCachedValues) {
    korvane_test::within_one_window([&] {
        platform::clock().sleep_for(std::chrono::milliseconds(5));
        board().clear_frames();
        // Answers are used up in bus order, so the write's acknowledgement sits between the two
        // reads. The all-zero reading is a decoy that appears only if disabling dropped the cache.
        board().supply_next_replies(
            {ir_reply({11, 12, 13, 14, 15}), write_reply(IR_1_LED, 5), ir_reply({0, 0, 0, 0, 0})});
        const auto before = read_sensors();
        IRSensors::disable();
        const auto after = read_sensors();
        const auto done = platform::clock().now();
        const auto bus = transactions();
        if (bus.empty() || done - bus[0].time > IR_WINDOW) {
            return false;
        }
        EXPECT_EQ(before, (std::array<uint16_t, 5>{11, 12, 13, 14, 15}));
        EXPECT_EQ(after, before);
        EXPECT_EQ(bus.size(), 2u) << "disable must not make the next read go to the bus";
        // ASSERT macros return void and cannot be used in this bool lambda, so the size is checked
        // by hand before bus[1] is touched. Returning true ends the attempt with the failure above
        // already recorded.
        if (bus.size() != 2) {
            return true;
        }
        EXPECT_EQ(bus[1].request, frame({1, IR_1_LED, 5, 0, 0, 0, 0, 0}));
        return true;
    });
}

// Readers on several threads: every result is one whole refresh, and refreshes are at least a
// window apart, so no two readers refresh at once.
TEST_F(IRSensorsTest, ConcurrentReadersSeeWholeRefreshesAtMostOncePerWindow) {
    // Each refresh gets the next answer: all five readings k, then k + 1, ...
    std::vector<std::array<uint8_t, 20>> replies;
    // 80 ms of reading at one refresh per 4 ms needs about 20 answers, so 200 leave ample room.
    // Since all five values of an answer are equal, a result mixing two refreshes gives itself
    // away.
    for (uint16_t k = 1; k <= 200; ++k) {
        replies.push_back(ir_reply({k, k, k, k, k}));
    }
    board().supply_next_replies(replies);
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        // The threads use this test's locals by reference, so they must be joined before it
        // returns. They only count; the expectations run afterwards on the main thread.
        readers.emplace_back([&] {
            while (!stop) {
                const auto values = read_sensors();
                for (auto value : values) {
                    if (value != values[0]) {
                        ++mixed;
                    }
                }
                ++reads;
            }
        });
    }
    platform::clock().sleep_for(std::chrono::milliseconds(80));
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }

    EXPECT_EQ(mixed, 0);
    EXPECT_GT(reads, 0);
    const auto bus = transactions();
    // With fewer than two refreshes the spacing loop below would check nothing and pass.
    ASSERT_GE(bus.size(), 2u);
    for (size_t i = 1; i < bus.size(); ++i) {
        EXPECT_TRUE(bus[i].is_read_of(IR_1_H));
        EXPECT_GT(bus[i].time - bus[i - 1].time, IR_WINDOW) << "refreshes " << i - 1 << " and " << i;
    }
}

// --- The three IR commands of the dispatcher ---

std::unique_ptr<google::protobuf::Message> dispatch(const google::protobuf::Message& request) {
    // The processor hands back a raw pointer that the caller owns, so it is wrapped at once.
    return std::unique_ptr<google::protobuf::Message>(MessageProcessor::process_message(request.SerializeAsString()));
}

TEST_F(IRSensorsTest, ReadAllRequestWithABadChecksumIsStillAnsweredWithTheReceivedValues) {
    LogCapture capture;
    auto reply = ir_reply({300, 65535, 0, 1, 4096});
    reply[13] = static_cast<uint8_t>(reply[13] + 1);  // checksum byte of a ten-register read
    board().supply_next_replies({reply});

    const auto response = dispatch(make_request<Korvane::IRSensorsReadAllRequest>());
    const auto* readings = dynamic_cast<const Korvane::IRSensorsReadAllResponse*>(response.get());
    // The cast yields null for another response type, such as a generic error, and the failure
    // text then names the type received.
    ASSERT_NE(readings, nullptr) << response->GetTypeName();
    EXPECT_EQ(readings->header().message_type(), "Korvane.IRSensorsReadAllResponse");
    EXPECT_TRUE(readings->status().successful());
    EXPECT_EQ(std::vector<uint32_t>(readings->data().begin(), readings->data().end()),
              (std::vector<uint32_t>{300, 65535, 0, 1, 4096}));
    // One transaction means the bad checksum caused no retry: it is logged once and the values are
    // used as received.
    EXPECT_EQ(transactions().size(), 1u);
    EXPECT_EQ(capture.count("Received invalid checksum"), 1);
}

struct EmitterCommandCase {
    const char* name;
    // Requests are stored already serialized, so that two different message types fit in one
    // parameter table.
    std::string serialized;
    uint8_t state;
};

void PrintTo(const EmitterCommandCase& row, std::ostream* out) {
    *out << row.name;
}

class IREmitterCommandTest : public IRSensorsTest, public ::testing::WithParamInterface<EmitterCommandCase> {};

TEST_P(IREmitterCommandTest, SwitchesTheEmittersAndAnswersSuccess) {
    const auto param = GetParam();
    std::unique_ptr<google::protobuf::Message> response(MessageProcessor::process_message(param.serialized));
    const auto* generic = dynamic_cast<const Korvane::GenericResponse*>(response.get());
    ASSERT_NE(generic, nullptr) << response->GetTypeName();
    EXPECT_TRUE(generic->status().successful());
    const auto bus = transactions();
    ASSERT_EQ(bus.size(), 1u);
    const uint8_t s = param.state;
    EXPECT_EQ(bus[0].request, frame({1, IR_1_LED, 5, s, s, s, s, s}));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, IREmitterCommandTest,
    ::testing::Values(
        EmitterCommandCase{"Enable", make_request<Korvane::IRSensorsEnableRequest>().SerializeAsString(), 1},
        EmitterCommandCase{"Disable", make_request<Korvane::IRSensorsDisableRequest>().SerializeAsString(), 0}),
    [](const ::testing::TestParamInfo<EmitterCommandCase>& info) { return std::string(info.param.name); });

}  // namespace
