#pragma once
// One toast per user: an advisory whole-file lock on a file in the user's
// temporary directory. Only a held lock counts, never the file's existence.
#include <string>
#include <variant>

namespace torvane::NotificationLock {

std::string path();

struct Held {
    int fd;  // kept open for the life of the process
};
struct Busy {};
struct Failed {
    int error;
};

std::variant<Held, Busy, Failed> acquire(const std::string& path);

}  // namespace torvane::NotificationLock
