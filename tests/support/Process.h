#pragma once
// Runs a program to completion with a bound, capturing its output streams.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace torvane::testing {

struct ProcessResult {
    int status = -1;  // exit status, or -1 when killed by a signal or the bound
    int signal = 0;   // the terminating signal, if any
    bool timedOut = false;
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::map<std::string, std::string> setEnv;  // added or replaced
    std::vector<std::string> unsetEnv;
    std::chrono::milliseconds bound = std::chrono::seconds(60);
    // Descriptors to leave open in the program (e.g. a marker that must not leak further).
    std::vector<int> inherit;
    bool closeStdin = false;
};

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A running process (not a zombie) as /proc shows it.
struct ProcessEntry {
    int pid;
    int parent;
    std::string name;  // /proc/PID/comm
};
// The process and every process below it, the process first; zombies left out.
std::vector<ProcessEntry> processTreeEntries(int pid);
std::vector<int> processTree(int pid);

// Where every thread of a running process waits (gdb's backtraces, 30 frames
// each), for a test's diagnostics when something it waited for never came.
std::string threadStacks(int pid);

// A background process (a server, a bus daemon, the program under test) with its
// standard output read line by line. argv[0] is looked up in PATH.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    ~BackgroundProcess();  // SIGTERM, then SIGKILL if it has not ended within 5 s; reaps
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // The next line of standard output, or nothing at end of file or after the bound.
    std::optional<std::string> readLine(std::chrono::milliseconds bound = std::chrono::seconds(10));
    // The exit status (128 + signal when killed) once it has ended, or nothing
    // if it is still running after the bound.
    std::optional<int> waitForExit(std::chrono::milliseconds bound);
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    UniqueFd out_;
    std::string buffer_;
};

}  // namespace torvane::testing
