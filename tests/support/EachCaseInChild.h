#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane_test {

/// Decides, once gtest has applied its filter, how this test program runs. When more than one
/// case is selected it runs each as a child process of this program, one after another, with
/// the original command line and a filter naming that case alone; the children share stdout
/// and stderr, so their output appears as they run; then it prints a summary and ends the
/// process with 0 when every child passed. When one case (or none) is selected, the case runs
/// here, in namespaces of its own: it calls `isolate` and ends the process with 2 if that fails.
class EachCaseInChild : public ::testing::EmptyTestEventListener {
public:
    EachCaseInChild(std::vector<std::string> original_arguments, bool (*isolate)());

    void OnTestProgramStart(const ::testing::UnitTest& unit_test) override;

private:
    std::vector<std::string> original_arguments;
    bool (*isolate)();
};

}  // namespace korvane_test
