// The simulated daemon as a whole process: what happens to it when port 9090 is taken, and
// that a restarted daemon binds the port again while the previous run's connections close.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DaemonHarness.h"
#include "FramedClient.h"
#include "Korvane.pb.h"

extern char** environ;

using namespace korvane_test;

namespace {

/// The simulated daemon in a child process, its standard output in a file. The child
/// shares this test's private network and /tmp, and dies with the test if the test dies.
class DaemonProcess {
public:
    explicit DaemonProcess(const std::string& stdout_path) : stdout_path(stdout_path) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            environment.emplace_back(*entry);
        }
        // A bound on its life, should this test be killed before it can end the child.
        environment.emplace_back("KORVANE_SIM_LIFETIME_MS=60000");
        std::vector<char*> envp;
        for (auto& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::string binary = KORVANE_SIM_BINARY;
        char* argv[] = {binary.data(), nullptr};

        const int out = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) {
            ADD_FAILURE() << "cannot create " << stdout_path;
            return;
        }
        pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(out, STDOUT_FILENO);
            ::execve(binary.c_str(), argv, envp.data());
            ::_exit(127);
        }
        ::close(out);
        if (pid < 0) {
            ADD_FAILURE() << "fork failed";
        }
    }

    ~DaemonProcess() { kill(); }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    /// The wait status once the process has ended, or nothing if it still runs after `timeout`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) {
        if (status) {
            return status;
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid > 0) {
            int wait_status = 0;
            const pid_t result = ::waitpid(pid, &wait_status, WNOHANG);
            if (result == pid) {
                status = wait_status;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status;
    }

    bool running() { return pid > 0 && !wait_for_exit(std::chrono::milliseconds(0)); }

    /// Ends the daemon at once, as a crash or a power cut would: no clean-up of any kind.
    void kill() {
        if (running()) {
            ::kill(pid, SIGKILL);
            wait_for_exit(std::chrono::seconds(10));
        }
    }

    std::string output() const {
        std::ifstream in(stdout_path);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

private:
    std::string stdout_path;
    pid_t pid = -1;
    std::optional<int> status;
};

/// A listening socket of another program on port 9090.
class ForeignListener {
public:
    ForeignListener(const char* address_text, bool reuse_address)
        : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        int one = 1;
        if (reuse_address) {
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(9090);
        ::inet_pton(AF_INET, address_text, &address.sin_addr);
        listening = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd, 5) == 0;
    }
    ~ForeignListener() { ::close(fd); }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    bool listening = false;

private:
    int fd;
};

/// Sockets of this network namespace on local port 9090 in TIME_WAIT.
int time_wait_sockets_on_9090() {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // column names
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // Addresses are hex "ADDR:PORT"; 9090 is 0x2382, TIME_WAIT is state 06.
        if (local.size() > 5 && local.substr(local.size() - 5) == ":2382" && state == "06") {
            ++count;
        }
    }
    return count;
}

bool has_line_matching(const std::string& text, const std::regex& pattern) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, pattern)) {
            return true;
        }
    }
    return false;
}

struct TakenPortCase {
    const char* name;
    const char* address;
    bool reuse_address;
};

void PrintTo(const TakenPortCase& taken, std::ostream* out) {
    *out << taken.name;
}

class TcpBindFailureTest : public ::testing::TestWithParam<TakenPortCase> {};

}  // namespace

TEST_P(TcpBindFailureTest, DaemonLogsTheBindFailureAndExitsWithStatus1) {
    ForeignListener other(GetParam().address, GetParam().reuse_address);
    ASSERT_TRUE(other.listening) << "the test could not take port 9090 itself";

    DaemonProcess daemon("/tmp/daemon.out");
    const auto status = daemon.wait_for_exit(std::chrono::seconds(15));
    ASSERT_TRUE(status.has_value()) << "the daemon still runs with port 9090 taken; output:\n" << daemon.output();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);

    const std::string output = daemon.output();
    EXPECT_TRUE(has_line_matching(output, std::regex(R"(\d\d:\d\d:\d\d\.\d{3} error   : TCP bind failed!)")))
        << "no error line \"TCP bind failed!\" in:\n"
        << output;
    EXPECT_TRUE(
        has_line_matching(output, std::regex(R"(\d\d:\d\d:\d\d\.\d{3} info    : Starting korvane_server\.\.\.)")))
        << output;
}

INSTANTIATE_TEST_SUITE_P(Listeners, TcpBindFailureTest,
                         ::testing::Values(TakenPortCase{"AnyAddress", "0.0.0.0", false},
                                           // Address reuse does not let a second socket bind beside a listening one.
                                           TakenPortCase{"AnyAddressWithReuse", "0.0.0.0", true},
                                           TakenPortCase{"LoopbackOnly", "127.0.0.1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TcpRestartTest, RestartedDaemonBindsAgainWhileThePreviousConnectionsClose) {
    std::optional<FramedClient> idle_client;
    {
        DaemonProcess first("/tmp/first.out");
        wait_for_tcp_port();
        ASSERT_FALSE(HasFatalFailure());
        for (int i = 0; i < 5; ++i) {
            auto client = FramedClient::tcp();
            const auto response = client.call<Korvane::GenericResponse>(make_request<Korvane::HealthUpdateRequest>());
            ASSERT_TRUE(response.status().successful());
            // The server closes first, so the connection lingers in TIME_WAIT on its port.
            ASSERT_TRUE(client.closed_by_peer());
        }
        // One client still connected when the daemon goes: its connection is left closing too.
        idle_client.emplace(FramedClient::tcp());
        ASSERT_TRUE(idle_client->connected());
        first.kill();
        ASSERT_TRUE(first.wait_for_exit(std::chrono::milliseconds(0)).has_value());
    }
    ASSERT_GT(time_wait_sockets_on_9090(), 0) << "no connection of the first run is closing: nothing tested";

    DaemonProcess second("/tmp/second.out");
    wait_for_tcp_port();
    ASSERT_FALSE(HasFatalFailure()) << second.output();
    const auto response = tcp_call<Korvane::GenericResponse>(make_request<Korvane::HealthUpdateRequest>());
    EXPECT_TRUE(response.status().successful());
    EXPECT_TRUE(second.running()) << second.output();
    EXPECT_EQ(second.output().find("TCP bind failed!"), std::string::npos) << second.output();
}
