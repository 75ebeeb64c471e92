/*
 * Starts the toast child as another, non-root user with fork and execve. account() resolves the
 * user and groups; spawn() then builds the argument and environment arrays and both failure lines
 * before the fork, as the child may not allocate. The child sets up its descriptors, switches to
 * the account, enters the home directory and executes the program. A return of 0 means only that
 * the fork worked: later failures reach the parent through the pipe.
 */
#include "notify/SessionSpawn.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "notify/Handshake.h"

namespace torvane::SessionSpawn {
namespace {

// What the forked child may still do: system calls and its own stack. The
// parent may have threads (the bus library's), so nothing that allocates or
// takes a lock runs between fork and exec.
struct Prepared {
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string switchFailure;  // handshake line up to the error number
    std::string spawnFailure;
};

// Prefix "70 Could not spawn the toast process (" with error 13 goes out as "70 Could not spawn
// the toast process (13)." Digits are made by hand, last first, then written in reverse.
[[noreturn]] void report(int fd, const std::string& prefix, int error) {
    char line[512];
    // 16 bytes stay free for at most 11 digits and the three closing characters.
    size_t length = std::min(prefix.size(), sizeof line - 16);
    std::memcpy(line, prefix.data(), length);
    char digits[12];
    int count = 0;
    unsigned value = error < 0 ? 0u : static_cast<unsigned>(error);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value && count < 11);
    while (count) line[length++] = digits[--count];
    line[length++] = ')';
    line[length++] = '.';
    line[length++] = '\n';
    [[maybe_unused]] auto n = ::write(fd, line, length);
    ::_exit(rawValue(ExitCode::internalError));
}

// Gives up root for good: the account's groups, group and user, then proof
// that none of root's identities can be taken back.
int becomeUser(const Account& account) {
    // Groups first and the user last: once setresuid has dropped root, the process may no longer
    // change the others.
    if (::setgroups(account.groups.size(), account.groups.data()) != 0) return errno;
    if (::setresgid(account.gid, account.gid, account.gid) != 0) return errno;
    if (::setresuid(account.uid, account.uid, account.uid) != 0) return errno;
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0) return errno;
    if (ruid != account.uid || euid != account.uid || suid != account.uid || rgid != account.gid ||
        egid != account.gid || sgid != account.gid) {
        return EPERM;
    }
    // Each of these must fail; one that succeeds means root is still within reach.
    if (::setuid(0) == 0 || ::seteuid(0) == 0 || ::setgid(0) == 0 || ::setegid(0) == 0) return EPERM;
    return 0;
}

[[noreturn]] void runChild(const std::string& executable, const Prepared& prepared, int writeFD,
                           const Account& account) {
    int devNull = ::open("/dev/null", O_RDWR);
    if (devNull < 0) report(writeFD, prepared.spawnFailure, errno);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // If stderr was closed, open may return 2 itself: that descriptor is then already in place
        // and is left alone.
        if (fd != devNull && ::dup2(devNull, fd) < 0) report(writeFD, prepared.spawnFailure, errno);
    }
    if (devNull > STDERR_FILENO && devNull != writeFD) ::close(devNull);
    for (int fd = STDERR_FILENO + 1; fd < writeFD; ++fd) ::close(fd);
    if (::fcntl(writeFD, F_SETFD, 0) != 0) report(writeFD, prepared.spawnFailure, errno);
    ::close_range(static_cast<unsigned>(writeFD) + 1, ~0u, 0);

    if (int error = becomeUser(account)) report(writeFD, prepared.switchFailure, error);
    // Done as the account, so its own rights decide; an unreachable home falls back to the root
    // directory.
    if (::chdir(account.home.c_str()) != 0 && ::chdir("/") != 0) report(writeFD, prepared.spawnFailure, errno);
    ::execve(executable.c_str(), prepared.argv.data(), prepared.envp.data());
    report(writeFD, prepared.spawnFailure, errno);
}

std::string linePrefix(const std::string& message) {
    std::string line = Handshake::encode(ExitCode::internalError, message);
    line.pop_back();  // the line feed: the error number and ")." follow
    return line;
}

}  // namespace

std::optional<Account> account(const std::string& name, uid_t uid) {
    if (uid == 0 || name.empty()) return std::nullopt;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc;
    // From 16384 bytes, six doublings reach the 1 MiB ceiling; an entry too large even for that
    // ends as nullopt.
    while ((rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    // An unknown name gives rc 0 with found null, so both are tested.
    if (rc != 0 || !found || found->pw_uid != uid) return std::nullopt;

    Account result{found->pw_name, found->pw_uid, found->pw_gid, {}, found->pw_dir ? found->pw_dir : "/"};
    int count = 32;
    while (true) {
        result.groups.resize(static_cast<size_t>(count));
        int wanted = count;
        // For 40 groups the first call fails and sets wanted to 40; the second fits.
        if (::getgrouplist(found->pw_name, found->pw_gid, result.groups.data(), &wanted) >= 0) {
            result.groups.resize(static_cast<size_t>(wanted));
            break;
        }
        // Without a larger wanted the loop would repeat the same call for ever.
        if (wanted <= count || wanted > 65536) return std::nullopt;
        count = wanted;
    }
    return result;
}

int spawn(const std::string& executable, const std::vector<std::string>& arguments,
          const std::vector<std::string>& environment, int writeFD, const Account& account, pid_t* pidOut) {
    if (account.uid == 0 || executable.empty() || executable.front() != '/') return EINVAL;
    Prepared prepared;
    for (const auto& a : arguments) prepared.argv.push_back(const_cast<char*>(a.c_str()));
    prepared.argv.push_back(nullptr);
    for (const auto& e : environment) prepared.envp.push_back(const_cast<char*>(e.c_str()));
    prepared.envp.push_back(nullptr);
    prepared.switchFailure = linePrefix("Could not switch to the session's user (errno ");
    prepared.spawnFailure = linePrefix("Could not spawn the toast process (");

    pid_t pid = ::fork();
    if (pid < 0) return errno;
    if (pid == 0) runChild(executable, prepared, writeFD, account);
    if (pidOut) *pidOut = pid;
    return 0;
}

}  // namespace torvane::SessionSpawn
