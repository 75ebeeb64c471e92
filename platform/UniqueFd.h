#pragma once
// The sole owner of a file descriptor: closes it once, when dropped or reset.
#include <unistd.h>

#include <utility>

namespace torvane {

class UniqueFd {
public:
    UniqueFd() = default;
    // Adopts the descriptor; -1 (a failed open) makes an empty holder.
    explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Gives the descriptor up without closing it.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

    // Closes the held descriptor, if any, and adopts `fd`. Not retried on
    // EINTR: Linux has released the number by then, and a second close could
    // hit one another thread just opened.
    void reset(int fd = -1) {
        int old = std::exchange(fd_, fd < 0 ? -1 : fd);
        if (old >= 0) ::close(old);
    }

private:
    int fd_ = -1;
};

}  // namespace torvane
