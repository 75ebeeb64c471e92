// A program that holds secrets makes itself non-dumpable with no core file.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/ProcessHardening.h"

namespace torvane {
namespace {

// Runs in a child, so that this test process keeps its own settings; the exit
// status says what the child saw afterwards.
TEST(ProcessHardening, TurnsOffDumpingAndCoreFiles) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Start from a state the call must change.
        rlimit some{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &some);
        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        int status = 0;
        if (!keepSecretsOutOfDumps()) status |= 1;
        if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) status |= 2;
        rlimit after{};
        if (::getrlimit(RLIMIT_CORE, &after) != 0 || after.rlim_cur != 0 || after.rlim_max != 0) status |= 4;
        ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the call reported a failure";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "still dumpable";
    EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "core files still allowed";
}

}  // namespace
}  // namespace torvane
