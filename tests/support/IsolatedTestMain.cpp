// Test entry point for tests that talk to the sample server over verified
// HTTPS: the binary re-runs itself inside isolated-run.sh, where the test CA
// is trusted, and only then runs its tests. Listing the tests needs no
// namespace.
//
// Compile-time options of a test binary:
//   TORVANE_TEST_HOSTS       extra /etc/hosts lines inside the namespace (names
//                            of stand-in servers resolved to loopback)
//   TORVANE_TEST_OWN_SCREEN  "WxH": the tests get an X server of their own
//                            (xvfb-run) with a screen of that size
//   TORVANE_TEST_SUBREAPER   processes detached by the tests' children (the
//                            toast process) are re-parented to the test
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
    if (!listing && !std::getenv("TORVANE_TEST_ISOLATED")) {
        const std::string ca = TORVANE_TEST_CA_DIR;
        const std::string makeCA = "/bin/sh '" TORVANE_SOURCE_DIR "/scripts/make-test-ca.sh' '" + ca + "'";
        if (std::system(makeCA.c_str()) != 0) {
            std::fprintf(stderr, "cannot make the test CA in %s\n", ca.c_str());
            return 1;
        }
        char self[PATH_MAX];
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return 1;
        self[n] = '\0';
        ::setenv("TORVANE_TEST_ISOLATED", "1", 1);
        ::setenv("TORVANE_TEST_CA_DIR", ca.c_str(), 1);
        std::vector<std::string> args = {"/bin/sh", TORVANE_SOURCE_DIR "/tests/support/isolated-run.sh", "--bundle",
                                         ca + "/ca-bundle.crt"};
#ifdef TORVANE_TEST_HOSTS
        const std::string hosts = ca + "/hosts";
        std::ofstream(hosts) << "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n" TORVANE_TEST_HOSTS
                                "\n";
        args.insert(args.end(), {"--hosts", hosts});
#endif
        args.emplace_back("--");
#ifdef TORVANE_TEST_OWN_SCREEN
        args.insert(args.end(), {"xvfb-run", "-a", "-s", "-screen 0 " TORVANE_TEST_OWN_SCREEN "x24"});
#endif
        args.emplace_back(self);
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        std::vector<char*> raw;
        for (auto& a : args) raw.push_back(a.data());
        raw.push_back(nullptr);
        ::execv(raw[0], raw.data());
        std::perror("execv isolated-run.sh");
        return 1;
    }
#ifdef TORVANE_TEST_SUBREAPER
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
