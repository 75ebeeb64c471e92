#pragma once
// The toast's end-to-end test programs run inside a private mount namespace
// that trusts the test CA (tests/support/isolated-run.sh).

namespace torvane::e2e {

// Re-runs this program, with the same arguments, in that namespace; returns
// at once when already there or when only listing the tests, and nothing
// (the program is replaced) otherwise. False when re-running failed. Toast
// children detached by the program under test come back to this process.
bool runIsolated(int argc, char** argv);

}  // namespace torvane::e2e
