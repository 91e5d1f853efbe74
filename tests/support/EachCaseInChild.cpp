/*
 * Runs a gtest program's selected cases one per process. The listener counts the cases the filter
 * left: with more than one, the process forks and re-executes its own binary for each, gathers the
 * wait statuses, prints a summary and exits before gtest runs any case here. A child passes
 * through the same listener with a filter for a single case, which ends the recursion, and
 * isolates itself before that case starts.
 */
#include "EachCaseInChild.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvane_test {
namespace {

bool is_filter_flag(const std::string& argument) {
    return argument.rfind("--gtest_filter=", 0) == 0;
}

// Any earlier filter is dropped so that just the new one counts: {prog, --gtest_filter=A.*,
// --gtest_repeat=2} for A.x gives {prog, --gtest_repeat=2, --gtest_filter=A.x}.
std::vector<std::string> child_arguments(const std::vector<std::string>& original_arguments,
                                         const std::string& test_case) {
    std::vector<std::string> arguments;
    for (const auto& argument : original_arguments) {
        if (!is_filter_flag(argument)) {
            arguments.push_back(argument);
        }
    }
    arguments.push_back("--gtest_filter=" + test_case);
    return arguments;
}

// The wait status of the child, or -1 if it could not be started.
int run_child(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        // The pointers borrow from `arguments`, which must stay unchanged until execv has copied
        // them.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    // The child writes to the same streams, so text still buffered here would otherwise appear
    // after the child's output.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        ::execv("/proc/self/exe", argv.data());
        // Reached only when execv failed, as it does not return on success.
        std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait while the child is still running, so EINTR means wait again.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

std::string describe_failure(int status) {
    if (status == -1) {
        return "could not be started";
    }
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    }
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

std::vector<std::string> selected_test_cases(const ::testing::UnitTest& unit_test) {
    std::vector<std::string> cases;
    for (int i = 0; i < unit_test.total_test_suite_count(); ++i) {
        const auto& suite = *unit_test.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const auto& info = *suite.GetTestInfo(j);
            if (info.should_run()) {
                cases.push_back(std::string(info.test_suite_name()) + "." + info.name());
            }
        }
    }
    return cases;
}

int run_each_case_in_child(const std::vector<std::string>& cases, const std::vector<std::string>& original_arguments) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::vector<std::string> failures;
    for (const auto& test_case : cases) {
        const int status = run_child(child_arguments(original_arguments, test_case));
        // Zero means a normal exit with code 0; death by a signal gives a nonzero status too.
        if (status != 0) {
            failures.push_back(test_case + " (" + describe_failure(status) + ")");
        }
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);

    std::printf("\n[==========] %zu tests ran, each in a process of its own. (%lld ms total)\n", cases.size(),
                static_cast<long long>(elapsed.count()));
    std::printf("[  PASSED  ] %zu tests.\n", cases.size() - failures.size());
    if (!failures.empty()) {
        std::printf("[  FAILED  ] %zu tests, listed below:\n", failures.size());
        for (const auto& failure : failures) {
            std::printf("[  FAILED  ] %s\n", failure.c_str());
        }
    }
    return failures.empty() ? 0 : 1;
}

}  // namespace

EachCaseInChild::EachCaseInChild(std::vector<std::string> original_arguments, bool (*isolate)())
    : original_arguments(std::move(original_arguments)), isolate(isolate) {}

void EachCaseInChild::OnTestProgramStart(const ::testing::UnitTest& unit_test) {
    const auto cases = selected_test_cases(unit_test);
    if (cases.size() > 1) {
        const int status = run_each_case_in_child(cases, original_arguments);
        // _Exit neither flushes stdio nor runs static destructors, so the summary has to be
        // flushed by hand.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    }
    if (!isolate()) {
        std::fflush(stderr);
        std::_Exit(2);
    }
}

}  // namespace korvane_test
