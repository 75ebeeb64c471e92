#pragma once
// Test programs that talk to the sample server over verified HTTPS re-run
// themselves inside isolated-run.sh, where the test CA is trusted, and only
// then run their tests. Listing the tests needs no namespace.
//
// The code is built once (torvane_test_isolation); each test program states
// its options with torvane_isolated_test() in tests/CMakeLists.txt, which
// generates the program's `isolationOptions`.

namespace torvane::testing {

struct IsolationOptions {
    // Extra /etc/hosts lines inside the namespace (names of stand-in servers
    // resolved to loopback), or null.
    const char* hosts = nullptr;
    // "WxH": the tests get an X server of their own (own-x-server.sh) with a screen
    // of that size; null for none.
    const char* ownScreen = nullptr;
    // Processes detached by the tests' children (the toast process) are
    // re-parented to the test.
    bool subreaper = false;
};

// This program's options.
extern const IsolationOptions isolationOptions;

// Re-runs this program, with the same arguments, in the namespace; returns
// true at once when already there or when only listing the tests. Otherwise
// the program is replaced, and false means re-running failed.
bool runIsolated(int argc, char** argv);

}  // namespace torvane::testing
