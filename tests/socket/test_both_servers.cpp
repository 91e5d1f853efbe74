// Both servers at once: clients on the local socket and on TCP send requests at the same
// time, so two requests are in the dispatcher together; every one must get its own answer.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DaemonHarness.h"
#include "FramedClient.h"
#include "Korvane.pb.h"

using namespace korvane_test;

namespace {

constexpr int THREADS_PER_SERVER = 4;
constexpr int REQUESTS_PER_THREAD = 75;
constexpr int REQUESTS_PER_LOCAL_CONNECTION = 10;

template <typename Response>
int repeated_count(const std::string& body, int (Response::*size)() const) {
    Response response;
    return response.ParseFromString(body) ? (response.*size)() : -1;
}

int no_repeated_field(const std::string&) {
    return 0;
}

/// One kind of request and what its answer must look like.
struct RequestKind {
    std::string request_body;
    std::string response_type;
    bool successful;
    int (*values_in_response)(const std::string& body);
    int expected_values;
};

template <typename Request>
std::string request_body() {
    return make_request<Request>().SerializeAsString();
}

std::vector<RequestKind> request_kinds() {
    auto unknown = make_request<Korvane::GenericRequest>();
    unknown.mutable_header()->set_message_type("Korvane.NoSuchRequest");
    return {
        {request_body<Korvane::HealthUpdateRequest>(), "Korvane.GenericResponse", true, no_repeated_field, 0},
        {request_body<Korvane::EncoderReadPositionsRequest>(), "Korvane.EncoderReadPositionsResponse", true,
         [](const std::string& body) {
             return repeated_count(body, &Korvane::EncoderReadPositionsResponse::positions_size);
         },
         4},
        {request_body<Korvane::EncoderReadVelocitiesRequest>(), "Korvane.EncoderReadVelocitiesResponse", true,
         [](const std::string& body) {
             return repeated_count(body, &Korvane::EncoderReadVelocitiesResponse::velocities_size);
         },
         4},
        {request_body<Korvane::IRSensorsReadAllRequest>(), "Korvane.IRSensorsReadAllResponse", true,
         [](const std::string& body) { return repeated_count(body, &Korvane::IRSensorsReadAllResponse::data_size); },
         5},
        {request_body<Korvane::OdometryReadRequest>(), "Korvane.OdometryReadResponse", true, no_repeated_field, 0},
        {unknown.SerializeAsString(), "Korvane.GenericResponse", false, no_repeated_field, 0},
    };
}

/// Tallies the answers of all client threads.
class Tally {
public:
    void check(const RequestKind& kind, const std::optional<std::string>& body, const std::string& client) {
        std::string problem;
        Korvane::GenericResponse generic;
        if (!body) {
            problem = "no answer";
        } else if (!generic.ParseFromString(*body)) {
            problem = "an answer that does not parse";
        } else if (generic.header().message_type() != kind.response_type) {
            problem = "a " + generic.header().message_type() + " instead of a " + kind.response_type;
        } else if (generic.status().successful() != kind.successful) {
            problem = "status " + std::string(generic.status().successful() ? "successful" : "failed") + ": " +
                      generic.status().error_message();
        } else if (kind.values_in_response(*body) != kind.expected_values) {
            problem = std::to_string(kind.values_in_response(*body)) + " values instead of " +
                      std::to_string(kind.expected_values);
        }
        if (problem.empty()) {
            ++right;
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (problems.size() < 10) {
            problems.push_back(client + " got " + problem);
        }
    }

    std::atomic<int> right{0};
    std::mutex mutex;
    std::vector<std::string> problems;
};

}  // namespace

TEST(BothServersTest, ConcurrentRequestsOnBothServersAreAllAnsweredWithTheRightResponseTypes) {
    start_daemon({true, true, true});
    const auto kinds = request_kinds();
    Tally tally;

    std::vector<std::thread> clients;
    for (int t = 0; t < THREADS_PER_SERVER; ++t) {
        // The local socket carries many requests per connection; it serves one client at a
        // time, so the connections take turns.
        clients.emplace_back([&, t] {
            const std::string name = "local client " + std::to_string(t);
            for (int done = 0; done < REQUESTS_PER_THREAD;) {
                auto client = FramedClient::unix_socket();
                for (int i = 0; i < REQUESTS_PER_LOCAL_CONNECTION && done < REQUESTS_PER_THREAD; ++i, ++done) {
                    const auto& kind = kinds[(t + done) % kinds.size()];
                    client.send_frame(kind.request_body);
                    tally.check(kind, client.read_frame(10000), name);
                }
            }
        });
        // TCP: one connection per request.
        clients.emplace_back([&, t] {
            const std::string name = "TCP client " + std::to_string(t);
            for (int done = 0; done < REQUESTS_PER_THREAD; ++done) {
                const auto& kind = kinds[(t + 2 * done) % kinds.size()];
                auto client = FramedClient::tcp();
                client.send_frame(kind.request_body);
                tally.check(kind, client.read_frame(10000), name);
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }

    for (const auto& problem : tally.problems) {
        ADD_FAILURE() << problem;
    }
    EXPECT_EQ(tally.right.load(), 2 * THREADS_PER_SERVER * REQUESTS_PER_THREAD);
}
