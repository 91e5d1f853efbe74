// The TCP server in this process on the simulated board: one request per connection, the
// empty request, oversized and truncated frames, clients that go away early, and connections
// served side by side: a motion, a stop, clients that stall.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BoardRegisters.h"
#include "DaemonHarness.h"
#include "FramedClient.h"
#include "Korvane.pb.h"
#include "SimBoard.h"
#include "Waiting.h"
#include "WireVectors.h"
#include "communication/TCPSocketServer.h"

using namespace korvane_test;

namespace {

constexpr uint8_t REG_MOTOR_1_PWM_H = board::MOTOR_1_PWM_H;

class TcpSocketServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_daemon({false, true, false}); }
};

/// Sets one motor's power; its duty register shows whether the request was carried out.
Korvane::MotorsSetPowerRequest power_request(const std::vector<std::pair<uint32_t, double>>& powers) {
    auto request = make_request<Korvane::MotorsSetPowerRequest>();
    for (const auto& [port, power] : powers) {
        auto* element = request.add_requests();
        element->set_port(port);
        element->set_power(power);
    }
    return request;
}

uint16_t expected_duty(double percent) {
    return static_cast<uint16_t>(percent * (65535.0 / 100.0));
}

/// Whether any SPI write gave a motor a non-zero duty, as a power request does. (The
/// watchdog's stop writes only zeros, so it cannot be mistaken for one.)
bool any_nonzero_duty_write() {
    for (const auto& frame : sim::SimBoard::instance().frames()) {
        const bool duty = frame.is_write() && frame.length() == 2 && frame.reg() >= REG_MOTOR_1_PWM_H &&
                          frame.reg() < REG_MOTOR_1_PWM_H + 8 && (frame.reg() - REG_MOTOR_1_PWM_H) % 2 == 0;
        if (duty && (frame.received[3] != 0 || frame.received[4] != 0)) {
            return true;
        }
    }
    return false;
}

/// A raw TCP connection for what FramedClient does not do: half-closing and aborting.
class RawConnection {
public:
    RawConnection() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(9090);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawConnection() { close(); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool send_bytes(const std::string& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    void shutdown_write() { ::shutdown(fd, SHUT_WR); }
    /// Closes with a reset instead of an orderly close: the peer is gone at once.
    void abort() {
        linger option{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
        close();
    }
    void close() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    /// Everything the peer sends until it closes; false if it does not close in time.
    bool read_until_closed(std::string& received, int timeout_ms = 3000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        char buffer[512];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0) {
                continue;
            }
            const ssize_t count = ::recv(fd, buffer, sizeof(buffer), 0);
            if (count <= 0) {
                return true;
            }
            received.append(buffer, static_cast<size_t>(count));
        }
        return false;
    }

    bool connected = false;

private:
    int fd;
};

/// The request that shows the server is still serving.
void expect_served() {
    const auto response = tcp_call<Korvane::GenericResponse>(make_request<Korvane::HealthUpdateRequest>());
    EXPECT_TRUE(response.status().successful());
    EXPECT_EQ(response.header().message_type(), "Korvane.GenericResponse");
}

/// An unknown field (number 100, length-delimited) of exactly `total` bytes, which every
/// request type parses and ignores.
std::string padding_field(size_t total) {
    // Tag 100 << 3 | 2 takes two bytes; the length one byte below 128, two from 128 on.
    const size_t length_bytes = total - 3 < 128 ? 1 : 2;
    const size_t content = total - 2 - length_bytes;
    std::string field = wire::bytes({0xa2, 0x06});
    if (content < 128) {
        field += static_cast<char>(content);
    } else {
        field += static_cast<char>(0x80 | (content & 0x7f));
        field += static_cast<char>(content >> 7);
    }
    return field + std::string(content, 'p');
}

constexpr const char* INTERRUPTED = "Motion interrupted by a motor command";
constexpr const char* BUSY = "Another motion is in progress";
// Far beyond any test's length: the motion runs until something ends it.
constexpr double ENDLESS_DISTANCE_M = 1e6;
constexpr int MOTION_REPLY_TIMEOUT_MS = 30000;
constexpr uint8_t RIGHT_WHEEL = 0;
constexpr uint8_t LEFT_WHEEL = 3;

Korvane::DriveDistanceRequest endless_drive() {
    auto request = make_request<Korvane::DriveDistanceRequest>();
    request.set_distance_m(ENDLESS_DISTANCE_M);
    request.set_velocity_m_s(0.2);
    return request;
}

/// A motion over TCP on a thread of its own; its reply (or none) comes back through the future.
std::future<Korvane::GenericResponse> tcp_motion_in_background() {
    return std::async(std::launch::async,
                      [] { return tcp_call<Korvane::GenericResponse>(endless_drive(), MOTION_REPLY_TIMEOUT_MS); });
}

std::array<int32_t, 2> drive_wheel_counts() {
    auto& board = sim::SimBoard::instance();
    return {board.motor_state(RIGHT_WHEEL).count, board.motor_state(LEFT_WHEEL).count};
}

bool drive_wheels_turning() {
    const auto before = drive_wheel_counts();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return drive_wheel_counts() != before;
}

/// Power 0 on all four ports, as korvanectl stop sends it.
Korvane::GenericResponse tcp_stop() {
    return tcp_call<Korvane::GenericResponse>(power_request({{0, 0.0}, {1, 0.0}, {2, 0.0}, {3, 0.0}}), 10000);
}

/// The kernel's count of connections dropped in this network namespace because a listen
/// backlog was full.
long listen_overflows() {
    std::ifstream netstat("/proc/net/netstat");
    std::string names, values;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        std::istringstream name_fields(names), value_fields(values);
        std::string name, value;
        while (name_fields >> name && value_fields >> value) {
            if (name == "ListenOverflows") {
                return std::stol(value);
            }
        }
    }
    ADD_FAILURE() << "no ListenOverflows in /proc/net/netstat";
    return -1;
}

std::vector<std::unique_ptr<RawConnection>> open_connections(int count) {
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (int i = 0; i < count; ++i) {
        connections.push_back(std::make_unique<RawConnection>());
        EXPECT_TRUE(connections.back()->connected) << "connection " << i;
    }
    return connections;
}

}  // namespace

TEST_F(TcpSocketServerTest, StopOverTcpEndsAMotionOverTcp) {
    auto motion = tcp_motion_in_background();
    ASSERT_TRUE(wait_until(drive_wheels_turning)) << "the motion over TCP never moved the wheels";

    const auto stopped = tcp_stop();
    EXPECT_TRUE(stopped.status().successful()) << "the stop over TCP was not answered while a motion ran";

    ASSERT_EQ(motion.wait_for(std::chrono::milliseconds(MOTION_REPLY_TIMEOUT_MS)), std::future_status::ready);
    const auto ended = motion.get();
    EXPECT_FALSE(ended.status().successful());
    EXPECT_EQ(ended.status().error_message(), INTERRUPTED);
    EXPECT_TRUE(wait_until([] { return !drive_wheels_turning(); })) << "the wheels still turn after the stop";
}

TEST_F(TcpSocketServerTest, OfTwoMotionsStartedTogetherOverTcpExactlyOneIsRefused) {
    auto first = tcp_motion_in_background();
    auto second = tcp_motion_in_background();

    // The refused one answers at once; the other runs until the stop.
    std::future<Korvane::GenericResponse>* running = nullptr;
    std::future<Korvane::GenericResponse>* refused = nullptr;
    ASSERT_TRUE(wait_until([&] {
        if (first.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            refused = &first;
            running = &second;
        } else if (second.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            refused = &second;
            running = &first;
        }
        return refused != nullptr;
    })) << "neither motion was answered while both ran over TCP";
    const auto refusal = refused->get();
    EXPECT_FALSE(refusal.status().successful());
    EXPECT_EQ(refusal.status().error_message(), BUSY);
    ASSERT_TRUE(wait_until(drive_wheels_turning)) << "the motion that was not refused does not move the wheels";

    EXPECT_TRUE(tcp_stop().status().successful());
    ASSERT_EQ(running->wait_for(std::chrono::milliseconds(MOTION_REPLY_TIMEOUT_MS)), std::future_status::ready);
    EXPECT_EQ(running->get().status().error_message(), INTERRUPTED);
}

TEST_F(TcpSocketServerTest, ClientsThatStallCostAnHonestClientNothing) {
    constexpr int STALLERS = 20;
    LogCapture log;
    const std::string half_frame = korvane_client::frame_of(power_request({{1, 50.0}}).SerializeAsString());
    std::vector<std::unique_ptr<RawConnection>> stallers;
    for (int i = 0; i < STALLERS; ++i) {
        stallers.push_back(std::make_unique<RawConnection>());
        ASSERT_TRUE(stallers.back()->connected);
        // Half send nothing at all, half stop in the middle of their frame.
        if (i % 2 == 1) {
            ASSERT_TRUE(stallers.back()->send_bytes(half_frame.substr(0, half_frame.size() / 2)));
        }
    }

    const auto response = tcp_call<Korvane::GenericResponse>(make_request<Korvane::HealthUpdateRequest>(), 10000);
    const int closed_before_the_answer = log.count("Closing a TCP connection");
    EXPECT_TRUE(response.status().successful());
    EXPECT_EQ(closed_before_the_answer, 0) << "the honest client was answered only after stalled clients were given up";

    // Each staller is still given up after its 2 s, with the log line.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto& staller : stallers) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        std::string received;
        EXPECT_TRUE(staller->read_until_closed(received, std::max(0, static_cast<int>(left.count()))))
            << "a stalled connection was never closed";
        EXPECT_TRUE(received.empty());
    }
    EXPECT_EQ(log.count("Closing a TCP connection: no whole frame within 2 s of accepting it"), STALLERS);
    EXPECT_EQ(sim::SimBoard::instance().motor_state(1).duty, 0) << "half a frame was carried out";
}

TEST_F(TcpSocketServerTest, ClientsPastTheConnectionsBeingReadWaitInTheBacklogAndAreServed) {
    constexpr int WAITING = 64;
    const long overflows_before = listen_overflows();
    // While these fill the set of connections being read, the server accepts no more.
    auto stallers = open_connections(TCPSocketServer::MOST_CONNECTIONS_READING);
    auto waiting = open_connections(WAITING);
    EXPECT_EQ(listen_overflows(), overflows_before) << "the listen backlog overflowed: clients had to retry";

    stallers.clear();
    const std::string health_update = korvane_client::frame_of(wire::GENERIC_REQUEST_HEALTH_UPDATE);
    for (auto& client : waiting) {
        ASSERT_TRUE(client->send_bytes(health_update));
    }
    for (auto& client : waiting) {
        std::string received;
        EXPECT_TRUE(client->read_until_closed(received, 10000));
        EXPECT_EQ(received, korvane_client::frame_of(wire::GENERIC_RESPONSE_SUCCESS));
    }
}

TEST_F(TcpSocketServerTest, AnswersOneRequestThenClosesAndIgnoresASecondOne) {
    auto client = FramedClient::tcp();
    ASSERT_TRUE(client.send_frame(wire::GENERIC_REQUEST_HEALTH_UPDATE));
    const auto reply = client.read_frame();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, wire::GENERIC_RESPONSE_SUCCESS);
    EXPECT_TRUE(client.closed_by_peer()) << "the server keeps the connection open after its one reply";

    // A second request on the same connection is neither answered nor carried out.
    sim::SimBoard::instance().clear_frames();
    client.send_message(power_request({{1, 50.0}}));
    EXPECT_FALSE(client.read_frame(500).has_value());
    EXPECT_FALSE(any_nonzero_duty_write()) << "the second request on a closed connection was carried out";
    EXPECT_EQ(sim::SimBoard::instance().motor_state(1).duty, 0);
}

TEST_F(TcpSocketServerTest, EmptyRequestIsAnsweredAsAnUnknownTypeThenClosed) {
    auto client = FramedClient::tcp();
    ASSERT_TRUE(client.send_raw(std::string(1, '\0')));
    const auto reply = client.read_frame();
    ASSERT_TRUE(reply.has_value()) << "a length byte of 0 got no reply";
    EXPECT_EQ(reply->size(), 58u);
    EXPECT_EQ(*reply, wire::GENERIC_RESPONSE_UNKNOWN_TYPE);
    EXPECT_TRUE(client.closed_by_peer());
    expect_served();
}

TEST_F(TcpSocketServerTest, ClientsThatConnectAndLeaveAtOnceAreHarmless) {
    for (int i = 0; i < 10; ++i) {
        RawConnection leaving;
        ASSERT_TRUE(leaving.connected);
        if (i % 2 == 0) {
            leaving.close();
        } else {
            leaving.abort();
        }
    }
    expect_served();
}

TEST_F(TcpSocketServerTest, ClientsThatSendAndVanishBeforeTheReplyDoNotEndTheDaemon) {
    // A vanished peer makes the reply fail (a reset, a broken pipe); that must cost the
    // connection only. A signal would end this whole test process.
    const auto request = power_request({{0, 10.0}, {1, 20.0}, {2, 30.0}, {3, 40.0}});
    const std::string frame = std::string(1, static_cast<char>(request.ByteSizeLong())) + request.SerializeAsString();
    for (int i = 0; i < 40; ++i) {
        RawConnection vanishing;
        ASSERT_TRUE(vanishing.connected);
        ASSERT_TRUE(vanishing.send_bytes(frame));
        if (i % 2 == 0) {
            vanishing.abort();
        } else {
            vanishing.close();
        }
    }
    expect_served();
    expect_served();
}

struct TruncatedCase {
    const char* name;
    size_t body_bytes_sent;  // of the power request's body
};

void PrintTo(const TruncatedCase& truncated, std::ostream* out) {
    *out << truncated.name;
}

class TcpTruncatedFrameTest : public TcpSocketServerTest, public ::testing::WithParamInterface<TruncatedCase> {};

TEST_P(TcpTruncatedFrameTest, PeerThatClosesInsideTheFrameGetsNoReplyAndNothingIsCarriedOut) {
    const std::string body = power_request({{2, 60.0}}).SerializeAsString();
    ASSERT_LT(GetParam().body_bytes_sent, body.size());
    sim::SimBoard::instance().clear_frames();

    RawConnection client;
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.send_bytes(korvane_client::frame_of(body).substr(0, 1 + GetParam().body_bytes_sent)));
    client.shutdown_write();
    std::string received;
    ASSERT_TRUE(client.read_until_closed(received)) << "the server did not close the truncated connection";
    EXPECT_TRUE(received.empty()) << "a truncated request got " << received.size() << " bytes back";
    EXPECT_FALSE(any_nonzero_duty_write()) << "a truncated request was carried out";
    expect_served();
}

INSTANTIATE_TEST_SUITE_P(Cuts, TcpTruncatedFrameTest,
                         ::testing::Values(TruncatedCase{"LengthByteOnly", 0}, TruncatedCase{"HalfTheBody", 10},
                                           TruncatedCase{"AllButTheLastByte", 33}),
                         [](const auto& info) { return std::string(info.param.name); });

class TcpLongFrameTest : public TcpSocketServerTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(TcpLongFrameTest, RequestLongerThan128BytesIsReadWholeAndCarriedOut) {
    // The motor settings come last, after the padding, so they are carried out only if the
    // frame was read to its very end.
    const auto powers = power_request({{0, 11.0}, {1, 22.0}, {2, 33.0}, {3, 44.0}});
    std::string settings = powers.SerializeAsString();
    const std::string header = make_request<Korvane::MotorsSetPowerRequest>().SerializeAsString();
    ASSERT_EQ(settings.compare(0, header.size(), header), 0);
    settings.erase(0, header.size());
    const size_t length = GetParam();
    const std::string body = header + padding_field(length - header.size() - settings.size()) + settings;
    ASSERT_EQ(body.size(), length);
    Korvane::MotorsSetPowerRequest parsed;
    ASSERT_TRUE(parsed.ParseFromString(body));
    ASSERT_EQ(parsed.requests_size(), 4);

    auto client = FramedClient::tcp();
    ASSERT_TRUE(client.send_frame(body));
    const auto reply = client.read_frame();
    ASSERT_TRUE(reply.has_value()) << "a " << length << "-byte request got no reply";
    EXPECT_EQ(*reply, wire::GENERIC_RESPONSE_SUCCESS);
    EXPECT_TRUE(client.closed_by_peer());

    auto& board = sim::SimBoard::instance();
    const double percents[4] = {11.0, 22.0, 33.0, 44.0};
    for (int port = 0; port < 4; ++port) {
        EXPECT_EQ(board.motor_state(port).duty, expected_duty(percents[port])) << "port " << port;
    }
    expect_served();
}

INSTANTIATE_TEST_SUITE_P(Lengths, TcpLongFrameTest, ::testing::Values(129u, 200u, 255u),
                         [](const auto& info) { return std::to_string(info.param) + "Bytes"; });
