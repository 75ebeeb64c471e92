// Test entry point for tests that talk to the sample server over verified
// HTTPS: the binary re-runs itself inside isolated-run.sh, where the test CA
// is trusted, and only then runs its tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (!std::getenv("TORVANE_TEST_ISOLATED")) {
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
        std::vector<std::string> args = {"/bin/sh",  TORVANE_SOURCE_DIR "/tests/support/isolated-run.sh",
                                         "--bundle", ca + "/ca-bundle.crt",
                                         "--",       self};
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        std::vector<char*> raw;
        for (auto& a : args) raw.push_back(a.data());
        raw.push_back(nullptr);
        ::execv(raw[0], raw.data());
        std::perror("execv isolated-run.sh");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
