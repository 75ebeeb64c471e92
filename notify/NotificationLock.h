#pragma once
// One toast per user: an advisory whole-file lock on a file in the user's
// temporary directory. Only a held lock counts, never the file's existence.
#include <string>
#include <variant>

#include "platform/UniqueFd.h"

namespace torvane::NotificationLock {

std::string path();

// The lock lasts as long as the descriptor: keep it for the life of the process.
struct Held {
    UniqueFd fd;
};
struct Busy {};
struct Failed {
    int error;
};

std::variant<Held, Busy, Failed> acquire(const std::string& path);

// Gives the lock up while keeping the descriptor: a child that reports a
// failure has shown nothing, and a caller retrying at once must find the lock
// free although the child has not ended yet.
void release(int fd);

}  // namespace torvane::NotificationLock
