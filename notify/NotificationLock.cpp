#include "notify/NotificationLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "BuildConfig.h"
#include "platform/UserDirectories.h"

namespace torvane::NotificationLock {

std::string path() {
    std::string dir = userTemporaryDirectory();
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir + build::AppIdentifier + ".notify.lock";
}

std::variant<Held, Busy, Failed> acquire(const std::string& lockPath) {
    // O_NOFOLLOW: when the directory is a shared one such as /tmp, a link planted
    // there by another user must not redirect our lock.
    UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return Failed{errno};
    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK) return Busy{};
        return Failed{errno};
    }
    return Held{std::move(fd)};
}

void release(int fd) {
    if (fd >= 0) ::flock(fd, LOCK_UN);
}

}  // namespace torvane::NotificationLock
