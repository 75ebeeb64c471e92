// Test entry point for tests that talk to the sample server over verified
// HTTPS (tests/support/Isolation.h).
#include <gtest/gtest.h>

#include "tests/support/Isolation.h"

int main(int argc, char** argv) {
    if (!torvane::testing::runIsolated(argc, argv)) return 1;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
