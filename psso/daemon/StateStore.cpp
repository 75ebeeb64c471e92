/*
 * Keeps small files under one directory whose descriptor is opened, checked and then held for the
 * store's life. Reads, writes, removals and listings first resolve their name to a directory
 * descriptor and a plain file name, then work relative to that descriptor. Ownership and mode are
 * checked on open descriptors, so what was checked is what gets used. Absence is reported as an
 * ordinary result, while other failures are thrown as StateError with the path in the message.
 */
#include "psso/daemon/StateStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace torvane::psso::daemon {
namespace {

std::string reason() { return std::strerror(errno); }

void checkStat(const std::string& path, const struct stat& st, bool directory) {
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        throw StateError(path + " is not a " + (directory ? "directory" : "regular file"));
    }
    if (st.st_uid != ::geteuid()) throw StateError(path + " belongs to another user");
    // A single permission bit for group or others is enough to refuse: 0600 passes, 0640 does not.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
        throw StateError(path + " is open to other users (mode " + mode + "); allow the owner only");
    }
}

void checkDescriptor(int fd, const std::string& path, bool directory) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw StateError("cannot use " + path + ": " + reason());
    checkStat(path, st, directory);
}

constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string randomSuffix() {
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) throw StateError("no random bytes");
    char text[16];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                  bytes[5]);
    return text;
}

}  // namespace

// Walks the path one component at a time, each opened relative to the one before, because
// O_NOFOLLOW guards only the final component of a path. For "/var/lib/x" it opens "/", "var",
// "lib" and "x"; if missing, the first two names are requested with mode 0755 and "x" with 0700.
// Only the final directory has its owner and mode checked.
StateStore StateStore::open(const std::string& given) {
    std::string path = given;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) throw StateError("the state directory is empty");
    UniqueFd current(::open(path[0] == '/' ? "/" : ".", directoryFlags));
    if (!current) throw StateError("cannot use " + path + ": " + reason());
    std::size_t start = path[0] == '/' ? 1 : 0;
    while (start < path.size()) {
        std::size_t slash = path.find('/', start);
        bool last = slash == std::string::npos;
        std::string component = path.substr(start, last ? std::string::npos : slash - start);
        start = last ? path.size() : slash + 1;
        // Doubled slashes and "." add no level.
        if (component.empty() || component == ".") continue;
        std::string sofar = path.substr(0, last ? path.size() : slash);
        UniqueFd next(::openat(current.get(), component.c_str(), directoryFlags));
        if (!next && errno == ENOENT) {
            // EEXIST means someone else made it since the failed open; the open that follows
            // decides whether it is usable.
            if (::mkdirat(current.get(), component.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) {
                throw StateError("cannot create " + sofar + ": " + reason());
            }
            next.reset(::openat(current.get(), component.c_str(), directoryFlags));
        }
        if (!next) {
            // Saved because fstatat may overwrite errno. The extra look serves only to give a
            // clearer message for links and non-directories.
            int error = errno;
            struct stat st {};
            if (::fstatat(current.get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(st.st_mode)) throw StateError("cannot use " + sofar + ": symbolic links are refused");
                if (!S_ISDIR(st.st_mode)) throw StateError(sofar + " is not a directory");
            }
            errno = error;
            throw StateError("cannot use " + sofar + ": " + reason());
        }
        current = std::move(next);
    }
    checkDescriptor(current.get(), path, true);
    return StateStore(std::move(current), path);
}

// Accepts at most one slash and no ".." anywhere, so "a/b" passes while "a/b/c" and even "a..b"
// are refused. An empty descriptor tells the caller that the subdirectory does not exist, which
// can happen only without `create`.
std::pair<UniqueFd, std::string> StateStore::locate(const std::string& name, bool create) const {
    auto slash = name.find('/');
    if (name.empty() || name.find('/', slash == std::string::npos ? 0 : slash + 1) != std::string::npos ||
        name.find("..") != std::string::npos) {
        throw StateError("not a state file name: " + name);
    }
    // A duplicate, so the caller can close what it gets without closing the store's own
    // descriptor.
    if (slash == std::string::npos) return {UniqueFd(::dup(directory_.get())), name};
    std::string subdirectory = name.substr(0, slash);
    UniqueFd fd(::openat(directory_.get(), subdirectory.c_str(), directoryFlags));
    if (!fd && errno == ENOENT && create) {
        if (::mkdirat(directory_.get(), subdirectory.c_str(), 0700) != 0 && errno != EEXIST) {
            throw StateError("cannot create " + path_ + "/" + subdirectory + ": " + reason());
        }
        fd.reset(::openat(directory_.get(), subdirectory.c_str(), directoryFlags));
    }
    if (!fd) {
        if (errno == ENOENT) return {UniqueFd(), name.substr(slash + 1)};
        throw StateError("cannot use " + path_ + "/" + subdirectory + ": " + reason());
    }
    checkDescriptor(fd.get(), path_ + "/" + subdirectory, true);
    return {std::move(fd), name.substr(slash + 1)};
}

std::optional<std::string> StateStore::read(const std::string& name) const {
    auto [directory, file] = locate(name, false);
    if (!directory) return std::nullopt;
    std::string path = path_ + "/" + name;
    // O_NONBLOCK keeps the open from hanging on a FIFO before the check below can reject it; it
    // does not change reads of regular files.
    UniqueFd fd(::openat(directory.get(), file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        throw StateError("cannot read " + path + ": " + reason());
    }
    checkDescriptor(fd.get(), path, false);
    std::string bytes;
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw StateError("cannot read " + path + ": " + reason());
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // Tested after each chunk, so exactly 1 MiB is accepted and memory use stays within one
        // buffer of the limit.
        if (bytes.size() > 1024 * 1024) throw StateError(path + " is too large");
    }
    return bytes;
}

void StateStore::write(const std::string& name, const std::string& bytes) const {
    auto [directory, file] = locate(name, true);
    std::string path = path_ + "/" + name;
    // Placed in the target's own directory so the rename stays on one filesystem and replaces the
    // old file in a single step. The random suffix keeps concurrent writers apart; the last rename
    // wins.
    std::string temporary = "." + file + ".tmp-" + randomSuffix();
    UniqueFd fd(
        ::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw StateError("cannot write " + path + ": " + reason());
    // Removes the temporary file, then throws, so the steps after a call to it never run. `what`
    // is built before the unlink, which could change errno.
    auto fail = [&](const std::string& what) {
        ::unlinkat(directory.get(), temporary.c_str(), 0);
        throw StateError("cannot write " + path + ": " + what);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(reason());
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd.get()) != 0) fail(reason());
    if (::renameat(directory.get(), temporary.c_str(), directory.get(), file.c_str()) != 0) fail(reason());
    ::fsync(directory.get());
}

bool StateStore::remove(const std::string& name) const {
    auto [directory, file] = locate(name, false);
    if (!directory) return false;
    if (::unlinkat(directory.get(), file.c_str(), 0) == 0) {
        ::fsync(directory.get());
        return true;
    }
    if (errno == ENOENT) return false;
    throw StateError("cannot remove " + path_ + "/" + name + ": " + reason());
}

std::vector<std::string> StateStore::list(const std::string& subdirectory) const {
    // The "/x" is a placeholder that makes locate treat the argument as a subdirectory; that file
    // name is never used.
    auto [directory, ignored] = locate(subdirectory + "/x", false);
    std::vector<std::string> names;
    if (!directory) return names;
    // fdopendir takes the descriptor over.
    DIR* dir = ::fdopendir(directory.release());
    if (!dir) throw StateError("cannot read " + path_ + "/" + subdirectory + ": " + reason());
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_type == DT_REG) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

bool StateStore::lockForThisProcess() {
    UniqueFd fd(::openat(directory_.get(), "daemon.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw StateError("cannot open " + path_ + "/daemon.lock: " + reason());
    checkDescriptor(fd.get(), path_ + "/daemon.lock", false);
    // LOCK_NB makes a held lock return at once instead of waiting. The lock belongs to this open
    // descriptor, so a second call in the same process also gets false while the first lock is
    // held. The kernel drops it when the process ends, so a leftover lock file does not block the
    // next start.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    lock_ = std::move(fd);
    return true;
}

}  // namespace torvane::psso::daemon
