#pragma once
// For programs that hold passwords and private keys in memory: no core file
// and no ptrace or /proc/PID/mem access by other processes of the same user.
namespace torvane {

// Sets the process non-dumpable (PR_SET_DUMPABLE 0) and its core-file limit to
// 0, soft and hard. Call first thing in main, before any secret is read; it
// lasts until exec. False when either call failed (the other still applies).
bool keepSecretsOutOfDumps();

}  // namespace torvane
