/*
 * Starts child programs with their output on pipes, waits for them with bounds, and reads process
 * trees from /proc. runProcess and BackgroundProcess both go through spawn, which sets up the
 * child's environment and descriptors; the first collects both streams and reaps the child before
 * it returns, the second keeps the pipe and the pid for later calls. The pipes are close-on-exec,
 * so the child keeps just the copies that spawn makes for it. In BackgroundProcess a positive pid_
 * stands for a child not yet reaped, and waitForExit and the destructor both depend on that.
 */
#include "tests/support/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "platform/SpawnActions.h"

extern char** environ;

namespace torvane::testing {
namespace {

// Going through a map leaves one entry per name. Removals come before additions, so a name in both
// unsetEnv and setEnv ends up set. An entry splits at its first "=": "A=b=c" gives the name A and
// the value "b=c".
std::vector<std::string> buildEnvironment(const ProcessOptions& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& name : options.unsetEnv) env.erase(name);
    for (const auto& [k, v] : options.setEnv) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// The result points into the given strings and ends with the null that exec expects; it is valid
// only while they live unchanged.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

int spawn(const std::vector<std::string>& argv, const ProcessOptions& options, int outFD, int errFD) {
    SpawnActions actions;
    if (actions.status() != 0) throw std::runtime_error("posix_spawn_file_actions_init");
    if (options.closeStdin) {
        posix_spawn_file_actions_addclose(actions.get(), STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(actions.get(), outFD, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), errFD, STDERR_FILENO);
    // Duplicating a descriptor onto itself as a spawn action clears its close-on-exec flag in the
    // child, while the parent's own descriptor keeps the flag.
    for (int fd : options.inherit) posix_spawn_file_actions_adddup2(actions.get(), fd, fd);
    auto args = argv;
    auto env = buildEnvironment(options);
    auto cargs = cStrings(args);
    auto cenv = cStrings(env);
    pid_t pid = -1;
    // The program is looked up in this process's PATH, not in one given through setEnv. Failure
    // comes back as an error number in rc, not in errno.
    int rc = posix_spawnp(&pid, args[0].c_str(), actions.get(), nullptr, cargs.data(), cenv.data());
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    UniqueFd ends[2][2];  // read and write end of the output and the error pipe
    for (auto& end : ends) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        end[0].reset(fds[0]);
        end[1].reset(fds[1]);
    }
    pid_t pid = spawn(argv, options, ends[0][1].get(), ends[1][1].get());
    // The parent must drop its write ends, or the pipes would never report end of file and the
    // loop below would run until the bound.
    ends[0][1].reset();
    ends[1][1].reset();

    ProcessResult result;
    auto deadline = std::chrono::steady_clock::now() + options.bound;
    pollfd fds[2] = {{ends[0][0].get(), POLLIN, 0}, {ends[1][0].get(), POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // Both pipes are watched together, because a child blocked on a full error pipe would
        // otherwise never finish its standard output, or the reverse.
        int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r <= 0) {
                ends[i][0].reset();
                // poll skips negative descriptors, so a finished stream no longer wakes the loop
                // while the other is still open.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(r));
            }
        }
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
    // At most one of these two applies: exit code 3 gives status 3 and signal 0, a death by
    // SIGKILL leaves status at -1 and sets signal to 9.
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
    return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    out_.reset(out[0]);
    // This copy closes when the constructor ends, so readLine can see end of file once the child's
    // side is closed.
    UniqueFd writeEnd(out[1]);
    UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    pid_ = spawn(argv, options, writeEnd.get(), null.get());
}

BackgroundProcess::~BackgroundProcess() {
    if (pid_ > 0) {
        // A polite end first: servers and wrappers in a namespace pass it on.
        ::kill(pid_, SIGTERM);
        // A successful wait has already reaped the child; only the timeout path needs the blocking
        // waitpid below.
        if (!waitForExit(std::chrono::seconds(5))) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
        }
    }
}

std::optional<int> BackgroundProcess::waitForExit(std::chrono::milliseconds bound) {
    if (pid_ <= 0) return std::nullopt;
    // A pidfd becomes readable when its process ends, which lets poll wait for the exit with a
    // bound.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (pidfd) {
        pollfd p{pidfd.get(), POLLIN, 0};
        while (::poll(&p, 1, static_cast<int>(bound.count())) < 0 && errno == EINTR) {}
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    // Once reaped, the pid may be given to another process, so it is forgotten here to keep the
    // destructor from signalling a stranger. A child ended by SIGTERM (15) is returned as 143.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<std::string> BackgroundProcess::readLine(std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            // Bytes after the newline stay for the next call: if one read brings "a\nb\n", this
            // call returns "a" and the next returns "b" without polling.
            buffer_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_.get(), POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        char buf[1024];
        ssize_t r = ::read(out_.get(), buf, sizeof buf);
        // At end of file an unfinished last line is not returned; it stays in buffer_.
        if (r <= 0) return std::nullopt;
        buffer_.append(buf, static_cast<size_t>(r));
    }
}

std::vector<ProcessEntry> processTreeEntries(int root) {
    struct Entry {
        int parent;
        std::string name;
        bool zombie;
    };
    std::map<int, Entry> entries;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = item.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(item.path() / "stat");
        std::string line;
        // A process can vanish between the directory listing and this read; it is then left out.
        if (!std::getline(stat, line)) continue;
        // The name is in parentheses and may hold anything; state and parent follow the last ")".
        auto open = line.find('(');
        auto close = line.rfind(')');
        // The state is two characters after the last parenthesis and a space must follow it. In
        // "12 (a) b) S 1" the name is "a) b", the state S and the parent 1.
        if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int parent = 0;
        rest >> state >> parent;
        entries[std::stoi(name)] = Entry{parent, line.substr(open + 1, close - open - 1), state == 'Z'};
    }
    std::vector<ProcessEntry> tree;
    std::vector<int> pending{root};
    while (!pending.empty()) {
        int pid = pending.back();
        pending.pop_back();
        auto found = entries.find(pid);
        if (found == entries.end()) continue;
        // A zombie is not listed, but its children are still looked for. A root that is missing
        // from the snapshot gives an empty tree.
        if (!found->second.zombie) tree.push_back({pid, found->second.parent, found->second.name});
        for (const auto& [candidate, entry] : entries) {
            if (entry.parent == pid) pending.push_back(candidate);
        }
    }
    return tree;
}

std::vector<int> processTree(int root) {
    std::vector<int> pids;
    for (const auto& entry : processTreeEntries(root)) pids.push_back(entry.pid);
    return pids;
}

std::string threadStacks(int pid) {
    ProcessOptions bounded;
    bounded.bound = std::chrono::seconds(60);
    auto stacks = runProcess({"gdb", "-batch", "-p", std::to_string(pid), "-ex", "thread apply all bt 30"}, bounded);
    // The error stream is included so that gdb's own messages, such as a refusal to attach, show
    // up in the diagnostics.
    return stacks.out + stacks.err;
}

}  // namespace torvane::testing
