#pragma once
// Test programs that talk to the sample server over verified HTTPS re-run
// themselves inside isolated-run.sh, where the test CA is trusted, and only
// then run their tests. Listing the tests needs no namespace.
//
// Compile-time options of a test program (definitions on Isolation.cpp):
//   TORVANE_TEST_CA_DIR      where the test CA is made (required)
//   TORVANE_TEST_HOSTS       extra /etc/hosts lines inside the namespace (names
//                            of stand-in servers resolved to loopback)
//   TORVANE_TEST_OWN_SCREEN  "WxH": the tests get an X server of their own
//                            (xvfb-run) with a screen of that size
//   TORVANE_TEST_SUBREAPER   processes detached by the tests' children (the
//                            toast process) are re-parented to the test

namespace torvane::testing {

// Re-runs this program, with the same arguments, in the namespace; returns
// true at once when already there or when only listing the tests. Otherwise
// the program is replaced, and false means re-running failed.
bool runIsolated(int argc, char** argv);

}  // namespace torvane::testing
