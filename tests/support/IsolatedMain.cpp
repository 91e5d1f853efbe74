#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "EachCaseInChild.h"
#include "Isolation.h"
#include "SimBoard.h"

// Present only in a build with LeakSanitizer.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

// Every test program starts here. A test case owns the daemon's singletons, their threads and
// the process's namespaces for the rest of the process, so a program asked for more than one
// case (run whole, or with a filter) runs each in a child of its own, as ctest does. A single
// case isolates itself before it starts, while the process has one thread.
int main(int argc, char** argv) {
    std::vector<std::string> original_arguments(argv, argv + argc);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(
        new korvane_test::EachCaseInChild(std::move(original_arguments), korvane_harness::isolate_process));
    // As in the daemon's main, the logger exists before any daemon thread starts, so no
    // thread's first log line races another's creation of the logger registry.
    spdlog::default_logger();
    // The tests judge the daemon by its bus traffic; the simulated board records it only for them.
    sim::SimBoard::instance().record_frames(sim::SimBoard::TEST_RECORD_CAPACITY);
    int result = RUN_ALL_TESTS();

    // The daemon's detached threads are still running, as in the daemon itself: returning
    // would run static destructors (the logger registry among them) under their feet, so the
    // process leaves the way the daemon does, without destroying anything.
    if (&__lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0) {
        result = 1;
    }
    if (auto logger = spdlog::default_logger_raw()) {
        logger->flush();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(result);
}
