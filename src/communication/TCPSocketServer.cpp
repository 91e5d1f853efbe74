#include "communication/TCPSocketServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "communication/FrameConnection.h"
#include "processExit.h"

namespace {
constexpr uint16_t TCP_PORT = 9090;
// How long a probe of the port waits for a listener that does not answer at once.
constexpr int PROBE_WAIT_MS = 300;

using Clock = FrameConnection::Clock;

// The kernel caps a backlog at net.core.somaxconn; asking for all of it lets a burst of
// clients queue rather than retry their SYNs.
int listen_backlog() {
    std::ifstream limit("/proc/sys/net/core/somaxconn");
    int backlog = 0;
    if (limit >> backlog && backlog > 0) {
        return backlog;
    }
    return SOMAXCONN;
}

struct WholeRequest {
    std::unique_ptr<FrameConnection> connection;
    std::string body;
};

// A fixed set of detached threads, each answering one whole request at a time and then
// closing its connection.
class RequestWorkers {
public:
    explicit RequestWorkers(int count) : idle_workers(count) {
        for (int i = 0; i < count; ++i) {
            std::thread(&RequestWorkers::work, this).detach();
        }
    }
    RequestWorkers(const RequestWorkers&) = delete;
    RequestWorkers& operator=(const RequestWorkers&) = delete;

    /// Waits for an idle worker and gives it the request.
    void hand_over(WholeRequest request) {
        std::unique_lock<std::mutex> lock(mutex);
        worker_idle.wait(lock, [this] { return idle_workers > 0; });
        --idle_workers;
        waiting.push_back(std::move(request));
        request_waiting.notify_one();
    }

private:
    void work() {
        while (true) {
            WholeRequest request;
            {
                std::unique_lock<std::mutex> lock(mutex);
                request_waiting.wait(lock, [this] { return !waiting.empty(); });
                request = std::move(waiting.front());
                waiting.pop_front();
            }
            if (request.connection->answer(request.body) == FrameConnection::AnswerResult::TIMED_OUT) {
                spdlog::warn("Closing a TCP connection: the client did not take its reply within 2 s");
            }
            request.connection.reset();
            std::lock_guard<std::mutex> lock(mutex);
            ++idle_workers;
            worker_idle.notify_one();
        }
    }

    std::mutex mutex;
    std::condition_variable request_waiting;
    std::condition_variable worker_idle;
    std::deque<WholeRequest> waiting;
    int idle_workers;
};

struct ConnectionReading {
    std::unique_ptr<FrameConnection> connection;
    std::string received;
    Clock::time_point deadline;
};

// Until the earliest deadline, or for ever with nothing being read.
int poll_timeout_ms(const std::vector<ConnectionReading>& reading) {
    if (reading.empty()) {
        return -1;
    }
    const auto earliest = std::min_element(reading.begin(), reading.end(), [](const auto& a, const auto& b) {
                              return a.deadline < b.deadline;
                          })->deadline;
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(remaining.count(), 0));
}

// Accepts what waits in the backlog while there is room among the connections being read.
void accept_waiting(int socket_file_descriptor, std::vector<ConnectionReading>& reading) {
    while (reading.size() < static_cast<size_t>(TCPSocketServer::MOST_CONNECTIONS_READING)) {
        const int client_file_descriptor = ::accept4(socket_file_descriptor, nullptr, nullptr, SOCK_CLOEXEC);
        if (client_file_descriptor < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                spdlog::error("TCP accept failed!");
            }
            return;
        }
        // The whole frame is due within the limit of the accept, so that a client that sends
        // part of one and holds the connection costs no more than that.
        reading.push_back({std::make_unique<FrameConnection>(client_file_descriptor), std::string(),
                           Clock::now() + FrameConnection::STALL_LIMIT});
    }
}

}  // namespace

TCPSocketServer::TCPSocketServer() {
    server_thread = std::thread(&TCPSocketServer::server_loop);
    server_thread.detach();
}

TCPSocketServer::~TCPSocketServer() = default;

bool TCPSocketServer::another_instance_serves() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(TCP_PORT);
    bool served = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    if (!served && errno == EINPROGRESS) {
        // Nobody listening answers at once with a reset; a listener answers, or lets the
        // connection wait while its backlog is full.
        pollfd entry{probe, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof(error);
        served = ::poll(&entry, 1, PROBE_WAIT_MS) == 0 ||
                 (::getsockopt(probe, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0);
    }
    ::close(probe);
    return served;
}

void TCPSocketServer::server_loop() {
    const int socket_file_descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket_file_descriptor < 0) {
        spdlog::error("TCP socket initialization failed!");
        processExit::end_process(1);
    }

    int opt = 1;
    const int err = ::setsockopt(socket_file_descriptor, SOL_SOCKET, SO_REUSEADDR, &opt, sizeof(opt));
    if (err != 0) {
        spdlog::error("TCP setsockopt failed! Err: {}", err);
        processExit::end_process(1);
    }

    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = INADDR_ANY;
    address.sin_port = htons(TCP_PORT);
    if (::bind(socket_file_descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
        spdlog::error("TCP bind failed!");
        processExit::end_process(1);
    }
    if (::listen(socket_file_descriptor, listen_backlog()) < 0) {
        spdlog::error("TCP listen failed!");
        processExit::end_process(1);
    }

    // Lives as long as this loop, which is as long as the process: the workers use it until
    // the very end.
    RequestWorkers workers(WORKER_COUNT);
    std::vector<ConnectionReading> reading;
    std::vector<pollfd> entries;
    while (true) {
        entries.clear();
        // A negative descriptor is left out of the poll: a full set accepts nothing more.
        const bool room = reading.size() < static_cast<size_t>(MOST_CONNECTIONS_READING);
        entries.push_back({room ? socket_file_descriptor : -1, POLLIN, 0});
        for (const auto& connection : reading) {
            entries.push_back({connection.connection->descriptor(), POLLIN, 0});
        }
        if (::poll(entries.data(), entries.size(), poll_timeout_ms(reading)) < 0) {
            continue;
        }

        const auto now = Clock::now();
        // From the back, so that a finished connection can be swapped out with the last one.
        for (size_t i = reading.size(); i-- > 0;) {
            auto& connection = reading[i];
            auto result = FrameConnection::ReadResult::INCOMPLETE;
            std::string body;
            if (entries[i + 1].revents != 0) {
                result = connection.connection->read_arrived(connection.received, body);
            }
            if (result == FrameConnection::ReadResult::REQUEST || result == FrameConnection::ReadResult::EMPTY) {
                workers.hand_over({std::move(connection.connection), std::move(body)});
            } else if (result == FrameConnection::ReadResult::INCOMPLETE && now >= connection.deadline) {
                spdlog::warn("Closing a TCP connection: no whole frame within 2 s of accepting it");
                result = FrameConnection::ReadResult::TIMED_OUT;
            }
            if (result != FrameConnection::ReadResult::INCOMPLETE) {
                if (i + 1 != reading.size()) {
                    connection = std::move(reading.back());
                }
                reading.pop_back();
            }
        }
        if ((entries[0].revents & POLLIN) != 0) {
            accept_waiting(socket_file_descriptor, reading);
        }
    }
}
