#include <gtest/gtest.h>

#include "Isolation.h"

// Every test program starts here: isolation first, while the process has one thread.
int main(int argc, char** argv) {
    if (!korvane_test::isolate_process()) {
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
