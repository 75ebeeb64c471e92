// Runs a test program inside isolated-run.sh, where the test CA is trusted;
// see Isolation.h.
#include "tests/support/Isolation.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace torvane::testing {

// A normal start passes through here twice: the first pass prepares the CA and replaces the
// process through execv, the second finds TORVANE_TEST_ISOLATED set and goes straight to the end.
// Without that variable the program would re-run itself endlessly.
bool runIsolated(int argc, char** argv) {
    bool listing = false;
    // The 18 characters compared are the whole flag, so a longer argument that begins with it
    // counts as listing too.
    for (int i = 1; i < argc; ++i) listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
    if (!listing && !std::getenv("TORVANE_TEST_ISOLATED")) {
        const std::string ca = TORVANE_TEST_CA_DIR;
        const std::string makeCA = "/bin/sh '" TORVANE_SOURCE_DIR "/scripts/make-test-ca.sh' '" + ca + "'";
        if (std::system(makeCA.c_str()) != 0) {
            std::fprintf(stderr, "cannot make the test CA in %s\n", ca.c_str());
            return false;
        }
        char self[PATH_MAX];
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return false;
        // readlink writes no terminator, which is why one byte of the buffer was held back.
        self[n] = '\0';
        ::setenv("TORVANE_TEST_ISOLATED", "1", 1);
        ::setenv("TORVANE_TEST_CA_DIR", ca.c_str(), 1);
        std::vector<std::string> args = {"/bin/sh", TORVANE_SOURCE_DIR "/tests/support/isolated-run.sh", "--bundle",
                                         ca + "/ca-bundle.crt"};
        if (isolationOptions.hosts) {
            const std::string hosts = ca + "/hosts";
            std::ofstream(hosts) << "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n"
                                 << isolationOptions.hosts << "\n";
            args.insert(args.end(), {"--hosts", hosts});
        }
        args.emplace_back("--");
        // The command to run follows this separator, the X server wrapper ahead of the program it
        // wraps. An ownScreen of "800x600" is passed on as "800x600x24".
        if (isolationOptions.ownScreen) {
            args.insert(args.end(), {TORVANE_SOURCE_DIR "/tests/support/own-x-server.sh",
                                     std::string(isolationOptions.ownScreen) + "x24"});
        }
        args.emplace_back(self);
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        std::vector<char*> raw;
        // These pointers lead into the strings of args, so args must not change from here on.
        for (auto& a : args) raw.push_back(a.data());
        raw.push_back(nullptr);
        ::execv(raw[0], raw.data());
        std::perror("execv isolated-run.sh");
        return false;
    }
    if (isolationOptions.subreaper) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    return true;
}

}  // namespace torvane::testing
