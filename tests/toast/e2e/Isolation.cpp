/*
 * Starts the test program a second time through a shell script, with an environment variable as
 * the mark that the second start is already inside. The first pass makes the test CA and passes on
 * its own path and arguments; a marked or listing pass goes straight to the subreaper setting.
 */
#include "tests/toast/e2e/Isolation.h"

#include <limits.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace torvane::e2e {

bool runIsolated(int argc, char** argv) {
    bool listing = false;
    // Comparing 18 characters covers the bare flag and forms such as --gtest_list_tests=1.
    for (int i = 1; i < argc; ++i) listing |= std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
    if (!listing && !std::getenv("TORVANE_E2E_ISOLATED")) {
        std::string ca = std::string(TORVANE_BINARY_DIR) + "/test-ca";
        std::string make = "sh '" TORVANE_SOURCE_DIR "/scripts/make-test-ca.sh' '" + ca + "'";
        if (std::system(make.c_str()) != 0) return false;
        char self[PATH_MAX];
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return false;
        // readlink writes no terminator; one byte of the buffer was kept free for it.
        self[n] = 0;
        ::setenv("TORVANE_E2E_ISOLATED", "1", 1);
        std::string bundle = ca + "/ca-bundle.crt";
        std::vector<const char*> args{
            "sh", TORVANE_SOURCE_DIR "/tests/support/isolated-run.sh", "--bundle", bundle.c_str(), "--", self};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("sh", const_cast<char**>(args.data()));
        return false;
    }
    // Detached toast children come back to us when their parent ends.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    return true;
}

}  // namespace torvane::e2e
