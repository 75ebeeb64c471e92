/*
 * Keeps files in a directory whose owner and mode are checked before use. The constructor creates
 * or checks the directory, and the other members build their paths below it. Directories and files
 * pass through the same checkStat, fed by lstat for a path or by fstat for a file already open.
 * Failures surface as StateError with the path and the system's reason, except that reading an
 * absent file yields nothing.
 */
#include "psso/host/StateDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace torvane::psso::host {
namespace {

std::string reason() { return std::strerror(errno); }

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Any permission bit for group or others is enough to refuse: 0700 and 0600 pass, 0750 and 0604 do
// not. The owner is compared with the effective user, the one file access is decided by.
void checkStat(const std::string& path, const struct stat& st, bool directory) {
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        throw StateError(path + " is not a " + (directory ? "directory" : "regular file"));
    }
    if (st.st_uid != ::geteuid()) throw StateError(path + " belongs to another user");
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        throw StateError(path + " is open to other users (mode " + [&] {
            char text[8];
            std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
            return std::string(text);
        }() + "); allow the owner only");
    }
}

// An existing entry is accepted from mkdir but still has to pass the check, so a file or a
// symbolic link in its place is refused.
void makeDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw StateError("cannot create " + path + ": " + reason());
    }
    checkOwnerOnly(path, true);
}

}  // namespace

void checkOwnerOnly(const std::string& path, bool directory) {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link fails the type check even if its target
    // would pass.
    if (::lstat(path.c_str(), &st) != 0) throw StateError("cannot use " + path + ": " + reason());
    checkStat(path, st, directory);
}

StateDirectory::StateDirectory(std::string path) : path_(std::move(path)) {
    while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
    // Trailing slashes are gone by now, since with one lstat would follow a symbolic link.
    // "/a/b//" became "/a/b", while "/" stays as it is.
    if (path_.empty()) throw StateError("the state directory is empty");
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) {
        if (errno != ENOENT) throw StateError("cannot use " + path_ + ": " + reason());
        // Parents as needed; only the last component carries our state.
        for (std::size_t slash = path_.find('/', 1); slash != std::string::npos; slash = path_.find('/', slash + 1)) {
            std::string parent = path_.substr(0, slash);
            // For "/a/b/c" this makes "/a" and then "/a/b"; parents that already exist are taken
            // without a check of owner or mode.
            if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
                throw StateError("cannot create " + parent + ": " + reason());
            }
        }
        makeDirectory(path_);
        return;
    }
    checkStat(path_, st, true);
}

void StateDirectory::makeSubdirectory(const std::string& name) const { makeDirectory(file(name)); }

std::optional<std::string> StateDirectory::read(const std::string& name) const {
    std::string path = file(name);
    // O_NOFOLLOW makes a symbolic link an error, and O_NONBLOCK keeps a FIFO from holding up the
    // open until a writer appears.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw StateError("cannot read " + path + ": " + reason());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw StateError("cannot read " + path + ": " + reason());
    // Checked through the descriptor, so the file examined is the one read even if the name is
    // replaced meanwhile.
    checkStat(path, st, false);
    std::string bytes;
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw StateError("cannot read " + path + ": " + reason());
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

// Readers see the old bytes or the new ones, not a mixture: the temporary file sits beside its
// target, so rename replaces it in one step.
void StateDirectory::write(const std::string& name, const std::string& bytes) const {
    std::string path = file(name);
    std::string temporary = path + ".tmp-XXXXXX";
    std::vector<char> pattern(temporary.begin(), temporary.end());
    pattern.push_back('\0');
    Descriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));  // mode 0600
    if (fd.get() < 0) throw StateError("cannot write " + path + ": " + reason());
    std::string written(pattern.data());
    // Does not return. The reason comes in as finished text because unlink may change errno.
    auto fail = [&](const std::string& what) {
        ::unlink(written.c_str());
        throw StateError("cannot write " + path + ": " + what);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(reason());
        done += static_cast<std::size_t>(n);
    }
    // The bytes must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (::fsync(fd.get()) != 0) fail(reason());
    if (::rename(written.c_str(), path.c_str()) != 0) fail(reason());
    // The rename is a change to the directory, so that is flushed as well.
    Descriptor directory(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0) ::fsync(directory.get());
}

}  // namespace torvane::psso::host
