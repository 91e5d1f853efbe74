// The daemon under many clients at once on both servers, with the watchdog running, with and
// without a board that garbles a few percent of its replies; and bad frames of every kind.
// Every loop here is bounded in count and in time, and talks to loopback only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ClosedLoopMotorController.h"
#include "DaemonHarness.h"
#include "FramedClient.h"
#include "Korvane.pb.h"
#include "ServedRequests.h"
#include "SimBoard.h"

using namespace korvane_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int TCP_CLIENTS = 8;
constexpr int TCP_REQUESTS_PER_CLIENT = 1500;
constexpr int UNIX_CLIENTS = 2;
constexpr int UNIX_REQUESTS_PER_CLIENT = 4000;
constexpr int UNIX_REQUESTS_PER_CONNECTION = 50;
// Sanitizer builds on two cores are many times slower; the clients stop sending after this
// and the test checks what was sent.
constexpr auto SEND_BUDGET = std::chrono::seconds(60);
constexpr int REPLY_TIMEOUT_MS = 15000;

// A request as a client sends it, and what must come back.
struct Kind {
    std::string name;
    std::string body;
    const google::protobuf::Descriptor* response;
    int repeated_values;  // entries the response must carry (positions, velocities, IR data)
    bool motion;          // may be refused while another motion runs
};

template <typename T>
std::string serialized(const T& message) {
    return message.SerializeAsString();
}

// A kind of request; what must come back is the response the served-request table names.
template <typename Request>
Kind kind_of(const std::string& name, const Request& request, int repeated_values = 0, bool motion = false) {
    const auto* served = served_requests::find(Request::descriptor()->full_name());
    EXPECT_NE(served, nullptr) << name << " is not a served request type";
    return {name, serialized(request), served != nullptr ? served->response : nullptr, repeated_values, motion};
}

std::vector<Kind> request_kinds() {
    std::vector<Kind> kinds;
    kinds.push_back(kind_of("EncoderReadPositions", make_request<Korvane::EncoderReadPositionsRequest>(), 4));
    kinds.push_back(kind_of("EncoderReadVelocities", make_request<Korvane::EncoderReadVelocitiesRequest>(), 4));
    kinds.push_back(kind_of("IRSensorsEnable", make_request<Korvane::IRSensorsEnableRequest>()));
    kinds.push_back(kind_of("IRSensorsReadAll", make_request<Korvane::IRSensorsReadAllRequest>(), 5));
    kinds.push_back(kind_of("IRSensorsDisable", make_request<Korvane::IRSensorsDisableRequest>()));
    kinds.push_back(kind_of("HealthUpdate", make_request<Korvane::HealthUpdateRequest>()));

    // Ports 1 and 2 carry no wheel: the speed loop drives them for the whole run, so its
    // iterations show that it keeps running under the load.
    auto speed = make_request<Korvane::MotorsSetSpeedRequest>();
    for (uint32_t port : {1u, 2u}) {
        auto* entry = speed.add_requests();
        entry->set_port(port);
        entry->set_speed(port == 1 ? 3.0 : -2.0);
    }
    kinds.push_back(kind_of("MotorsSetSpeed", speed));

    auto power = make_request<Korvane::MotorsSetPowerRequest>();
    for (uint32_t port : {0u, 3u}) {
        auto* entry = power.add_requests();
        entry->set_port(port);
        entry->set_power(port == 0 ? -20.0 : 20.0);
    }
    kinds.push_back(kind_of("MotorsSetPower", power));

    auto drive = make_request<Korvane::DriveRequest>();
    drive.set_linear_velocity_m_s(0.05);
    drive.set_angular_velocity_rad_s(0.3);
    kinds.push_back(kind_of("Drive", drive));
    kinds.push_back(kind_of("OdometryRead", make_request<Korvane::OdometryReadRequest>()));
    kinds.push_back(kind_of("HealthUpdate", make_request<Korvane::HealthUpdateRequest>()));
    return kinds;
}

// Motions whose target lies within the tolerance: the whole stop sequence runs (about 50 ms)
// without driving anywhere, so they stay short whatever the physics does.
std::vector<Kind> motion_kinds() {
    auto distance = make_request<Korvane::DriveDistanceRequest>();
    distance.set_distance_m(0.004);
    distance.set_velocity_m_s(0.1);
    auto turn = make_request<Korvane::TurnDegreesRequest>();
    turn.set_angle_degrees(0.2);
    turn.set_velocity_rad_s(1.0);
    return {kind_of("DriveDistance", distance, 0, true), kind_of("TurnDegrees", turn, 0, true)};
}

TEST(LoadKinds, CoverEveryServedRequestType) {
    std::set<std::string> loaded;
    for (const auto& kinds : {request_kinds(), motion_kinds()}) {
        for (const auto& k : kinds) {
            Korvane::GenericRequest generic;
            generic.ParseFromString(k.body);
            loaded.insert(generic.header().message_type());
        }
    }
    std::set<std::string> served;
    for (const auto& type : served_requests::types()) {
        served.insert(type.request->full_name());
    }
    EXPECT_EQ(loaded, served);
}

// What all clients saw; mismatches keep their first few descriptions for the failure message.
struct Tally {
    std::atomic<long> sent{0};
    std::atomic<long> answered_right{0};
    std::atomic<long> lost{0};
    std::atomic<long> wrong{0};
    std::atomic<long> motions_refused{0};
    std::mutex mutex;
    std::vector<std::string> problems;

    void problem(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        if (problems.size() < 10) {
            problems.push_back(text);
        }
    }
};

void check_reply(const Kind& kind, const std::optional<std::string>& reply, Tally& tally) {
    if (!reply) {
        ++tally.lost;
        tally.problem("no reply to " + kind.name);
        return;
    }
    Korvane::GenericResponse generic;
    if (!generic.ParseFromString(*reply) || generic.header().message_type() != kind.response->full_name()) {
        ++tally.wrong;
        tally.problem(kind.name + " answered with " + generic.header().message_type());
        return;
    }
    if (!generic.status().successful()) {
        if (kind.motion && generic.status().error_message() == "Another motion is in progress") {
            ++tally.motions_refused;
            ++tally.answered_right;
            return;
        }
        ++tally.wrong;
        tally.problem(kind.name + " failed: " + generic.status().error_message());
        return;
    }
    if (kind.repeated_values > 0) {
        // Positions, velocities and IR data are field 3 of their responses.
        std::unique_ptr<google::protobuf::Message> response(
            google::protobuf::MessageFactory::generated_factory()->GetPrototype(kind.response)->New());
        response->ParseFromString(*reply);
        const auto* field = kind.response->FindFieldByNumber(3);
        const int size = response->GetReflection()->FieldSize(*response, field);
        if (size != kind.repeated_values) {
            ++tally.wrong;
            tally.problem(kind.name + " carried " + std::to_string(size) + " values");
            return;
        }
    }
    ++tally.answered_right;
}

const Kind& pick(const std::vector<Kind>& kinds, const std::vector<Kind>& motions, int client, int i) {
    // One motion in every 400 requests of a client, at a different phase per client.
    if ((i + 97 * client) % 400 == 0) {
        return motions[static_cast<size_t>(i / 400 + client) % motions.size()];
    }
    return kinds[static_cast<size_t>(i + client) % kinds.size()];
}

void tcp_client(int client, Clock::time_point deadline, Tally& tally) {
    const auto kinds = request_kinds();
    const auto motions = motion_kinds();
    for (int i = 0; i < TCP_REQUESTS_PER_CLIENT && Clock::now() < deadline; ++i) {
        const Kind& kind = pick(kinds, motions, client, i);
        auto connection = FramedClient::try_tcp();
        ++tally.sent;
        if (!connection.connected() || !connection.send_frame(kind.body)) {
            ++tally.lost;
            tally.problem("TCP connection or send failed for " + kind.name);
            continue;
        }
        check_reply(kind, connection.read_frame(REPLY_TIMEOUT_MS), tally);
    }
}

void unix_client(int client, Clock::time_point deadline, Tally& tally) {
    const auto kinds = request_kinds();
    const auto motions = motion_kinds();
    int i = 0;
    while (i < UNIX_REQUESTS_PER_CLIENT && Clock::now() < deadline) {
        auto connection = FramedClient::try_unix_socket();
        if (!connection.connected()) {
            ++tally.lost;
            tally.problem("local connection failed");
            ++i;
            continue;
        }
        for (int n = 0; n < UNIX_REQUESTS_PER_CONNECTION && i < UNIX_REQUESTS_PER_CLIENT; ++n, ++i) {
            const Kind& kind = pick(kinds, motions, client + TCP_CLIENTS, i);
            ++tally.sent;
            if (!connection.send_frame(kind.body)) {
                ++tally.lost;
                tally.problem("local send failed for " + kind.name);
                break;
            }
            check_reply(kind, connection.read_frame(REPLY_TIMEOUT_MS), tally);
        }
    }
}

struct LoadCase {
    const char* name;
    double checksum_fault_rate;
    double echo_fault_rate;
};

void PrintTo(const LoadCase& row, std::ostream* out) {
    *out << row.name;
}

class LoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadTest, EveryRequestOfManyClientsOnBothServersIsAnsweredWithItsOwnResponseType) {
    const LoadCase& load = GetParam();
    LogCapture log;
    start_daemon({true, true, true});
    auto& board = sim::SimBoard::instance();
    board.set_fault_rates(load.checksum_fault_rate, load.echo_fault_rate, 7);
    const auto faults_before = board.fault_counts();
    auto& controller = ClosedLoopMotorController::getInstance();

    Tally tally;
    const auto deadline = Clock::now() + SEND_BUDGET;
    std::atomic<bool> clients_done{false};

    // The speed loop must keep iterating under the load: the longest stretch in which its
    // count did not move is a deadlock detector, not a speed figure.
    std::chrono::milliseconds longest_stall{0};
    std::thread monitor([&] {
        uint64_t last_count = controller.speed_loop_iterations();
        auto last_change = Clock::now();
        while (!clients_done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const uint64_t count = controller.speed_loop_iterations();
            const auto now = Clock::now();
            if (count != last_count) {
                last_count = count;
                last_change = now;
            }
            longest_stall =
                std::max(longest_stall, std::chrono::duration_cast<std::chrono::milliseconds>(now - last_change));
        }
    });

    const uint64_t iterations_before = controller.speed_loop_iterations();
    std::vector<std::thread> clients;
    for (int c = 0; c < TCP_CLIENTS; ++c) {
        clients.emplace_back(tcp_client, c, deadline, std::ref(tally));
    }
    for (int c = 0; c < UNIX_CLIENTS; ++c) {
        clients.emplace_back(unix_client, c, deadline, std::ref(tally));
    }
    for (auto& client : clients) {
        client.join();
    }
    clients_done = true;
    monitor.join();
    const uint64_t iterations_during = controller.speed_loop_iterations() - iterations_before;

    // Stop injecting, then let the transaction in flight (if any) finish its log line.
    board.set_fault_rates(0.0, 0.0);
    const auto faults = board.fault_counts();
    const long checksum_faults = static_cast<long>(faults.checksums_corrupted - faults_before.checksums_corrupted);
    const long echo_faults = static_cast<long>(faults.echoes_corrupted - faults_before.echoes_corrupted);
    const auto settle = Clock::now() + std::chrono::seconds(3);
    while (log.count("SPI error during read/write of register") < echo_faults && Clock::now() < settle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const long echo_lines = log.count("SPI error during read/write of register");
    const long checksum_lines = log.count("Received invalid checksum");

    std::printf(
        "load[%s]: %ld requests sent, %ld answered with the right type (%ld motions refused while "
        "another ran), %ld lost, %ld wrong; %ld checksum and %ld echo faults injected, %ld and %ld "
        "logged; %llu speed-loop iterations, longest stall %lld ms\n",
        load.name, tally.sent.load(), tally.answered_right.load(), tally.motions_refused.load(), tally.lost.load(),
        tally.wrong.load(), checksum_faults, echo_faults, checksum_lines, echo_lines,
        static_cast<unsigned long long>(iterations_during), static_cast<long long>(longest_stall.count()));

    std::string problems;
    for (const auto& text : tally.problems) {
        problems += "\n  " + text;
    }
    EXPECT_GT(tally.sent.load(), 1000) << "the clients barely got going";
    EXPECT_EQ(tally.lost.load(), 0) << problems;
    EXPECT_EQ(tally.wrong.load(), 0) << problems;
    EXPECT_EQ(tally.answered_right.load(), tally.sent.load()) << problems;
    EXPECT_GT(iterations_during, 0u);
    EXPECT_LT(longest_stall, std::chrono::milliseconds(5000)) << "the speed loop stopped iterating";

    if (load.echo_fault_rate > 0) {
        EXPECT_GT(echo_faults, 0);
        EXPECT_EQ(echo_lines, echo_faults) << "every wrong echo is logged once";
    } else {
        EXPECT_EQ(echo_lines, 0);
    }
    if (load.checksum_fault_rate > 0) {
        EXPECT_GT(checksum_faults, 0);
        // A wrong checksum on a write's reply is not looked at, so reads log some of them only.
        EXPECT_GT(checksum_lines, 0);
        EXPECT_LE(checksum_lines, checksum_faults);
    } else {
        EXPECT_EQ(checksum_lines, 0);
    }

    // Nothing keeps driving after the run.
    controller.stop_all();
}

INSTANTIATE_TEST_SUITE_P(Boards, LoadTest,
                         ::testing::Values(LoadCase{"clean_board", 0.0, 0.0}, LoadCase{"faulty_board", 0.02, 0.02}),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

enum class Transport { UNIX, TCP };

FramedClient connect_to(Transport transport) {
    return transport == Transport::UNIX ? FramedClient::try_unix_socket() : FramedClient::try_tcp();
}

std::string health_body() {
    return make_request<Korvane::HealthUpdateRequest>().SerializeAsString();
}

// One kind of bad client behaviour, done once on a fresh connection.
struct BadClient {
    const char* name;
    std::function<void(Transport, std::mt19937&)> act;
    int rounds = 25;
};

void send_and_close(Transport transport, const std::string& bytes) {
    auto connection = connect_to(transport);
    ASSERT_TRUE(connection.connected());
    connection.send_raw(bytes);
    // Whatever the daemon answers (if anything) is left unread.
    connection.close();
}

std::vector<BadClient> bad_clients() {
    return {
        {"length_zero", [](Transport t, std::mt19937&) { send_and_close(t, std::string(1, '\0')); }},
        {"length_above_128",
         [](Transport t, std::mt19937& random) {
             std::string body(200, '\0');
             for (auto& byte : body) {
                 byte = static_cast<char>(random());
             }
             send_and_close(t, korvane_client::frame_of(body));
         }},
        {"length_255_valid_request_padded",
         [](Transport t, std::mt19937&) {
             // A real request followed by unknown fields up to the largest frame.
             std::string body = health_body();
             while (body.size() + 3 <= 255) {
                 body += std::string("\x7a\x01", 2) + "x";  // field 15, length 1
             }
             send_and_close(t, korvane_client::frame_of(body));
         }},
        {"truncated_body",
         [](Transport t, std::mt19937& random) {
             const std::string whole = korvane_client::frame_of(health_body());
             send_and_close(t, whole.substr(0, 1 + random() % (whole.size() - 1)));
         }},
        {"length_byte_only", [](Transport t, std::mt19937&) { send_and_close(t, std::string(1, '\x40')); }},
        {"random_bytes",
         [](Transport t, std::mt19937& random) {
             std::string bytes(1 + random() % 300, '\0');
             for (auto& byte : bytes) {
                 byte = static_cast<char>(random());
             }
             send_and_close(t, bytes);
         }},
        {"vanishes_before_the_reply",
         [](Transport t, std::mt19937&) {
             // A short motion keeps the reply back for about 50 ms; the peer is gone by then,
             // so the daemon writes into a closed connection.
             auto motion = make_request<Korvane::DriveDistanceRequest>();
             motion.set_distance_m(0.004);
             motion.set_velocity_m_s(0.1);
             send_and_close(t, korvane_client::frame_of(motion.SerializeAsString()));
         }},
        {"vanishes_after_many_requests_unread",
         [](Transport t, std::mt19937&) {
             std::string stream;
             for (int i = 0; i < 100; ++i) {
                 stream +=
                     korvane_client::frame_of(make_request<Korvane::EncoderReadPositionsRequest>().SerializeAsString());
             }
             send_and_close(t, stream);
         }},
        {"opens_and_closes_at_once",
         [](Transport t, std::mt19937&) {
             auto connection = connect_to(t);
             ASSERT_TRUE(connection.connected());
         }},
        {"flood_of_connections",
         [](Transport t, std::mt19937&) {
             // Many clients at once that connect and leave; one that connected and stayed
             // silent would hold a server that serves one client at a time, by design.
             std::atomic<int> connected{0};
             std::vector<std::thread> flood;
             for (int thread = 0; thread < 8; ++thread) {
                 flood.emplace_back([t, &connected] {
                     for (int i = 0; i < 25; ++i) {
                         if (connect_to(t).connected()) {
                             ++connected;
                         }
                     }
                 });
             }
             for (auto& thread : flood) {
                 thread.join();
             }
             EXPECT_EQ(connected.load(), 8 * 25);
         },
         // Beyond the listen backlog the kernel drops connection attempts and the clients
         // retry after a second or more, so a flood is costly to repeat.
         1},
    };
}

struct BadFrameCase {
    BadClient client;
    Transport transport;
};

void PrintTo(const BadFrameCase& row, std::ostream* out) {
    *out << row.client.name << (row.transport == Transport::UNIX ? " on the local socket" : " over TCP");
}

class BadFrameTest : public ::testing::TestWithParam<BadFrameCase> {};

TEST_P(BadFrameTest, DaemonStaysUpAndAnswersTheNextWellFormedRequest) {
    const BadFrameCase& bad = GetParam();
    start_daemon({true, true, false});
    std::mt19937 random(12345);

    const int rounds = bad.client.rounds;
    int answered = 0;
    for (int round = 0; round < rounds; ++round) {
        bad.client.act(bad.transport, random);
        // The next well-formed request, on the same server and on the other one.
        for (Transport transport :
             {bad.transport, bad.transport == Transport::UNIX ? Transport::TCP : Transport::UNIX}) {
            auto connection = connect_to(transport);
            ASSERT_TRUE(connection.connected()) << "round " << round;
            ASSERT_TRUE(connection.send_frame(health_body()));
            const auto reply = connection.read_frame(REPLY_TIMEOUT_MS);
            ASSERT_TRUE(reply.has_value()) << "round " << round;
            Korvane::GenericResponse response;
            ASSERT_TRUE(response.ParseFromString(*reply));
            EXPECT_EQ(response.header().message_type(), "Korvane.GenericResponse");
            EXPECT_TRUE(response.status().successful());
            ++answered;
        }
    }
    EXPECT_EQ(answered, 2 * rounds);
}

std::vector<BadFrameCase> bad_frame_cases() {
    std::vector<BadFrameCase> cases;
    for (const auto& client : bad_clients()) {
        cases.push_back({client, Transport::UNIX});
        cases.push_back({client, Transport::TCP});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Clients, BadFrameTest, ::testing::ValuesIn(bad_frame_cases()),
                         [](const ::testing::TestParamInfo<BadFrameCase>& info) {
                             return std::string(info.param.client.name) +
                                    (info.param.transport == Transport::UNIX ? "_unix" : "_tcp");
                         });

}  // namespace
