// Shared main of every test executable: a "--child=NAME" argument runs that
// child role instead of the tests.
#include <gtest/gtest.h>

#include "support/ChildProcess.h"

int main(int argc, char** argv) {
    int exitCode = 0;
    if (wltest::RunChildIfRequested(&exitCode)) return exitCode;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
