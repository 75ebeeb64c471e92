#include "platform/UserDirectories.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace torvane {

std::string userTemporaryDirectory() {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* value = std::getenv(name);
        // An environment carried over by su or cron may name a directory that
        // does not exist (or is not ours to use): fall back as when unset.
        struct stat st {};
        if (value && value[0] == '/' && ::stat(value, &st) == 0 && S_ISDIR(st.st_mode)) return value;
    }
    return "/tmp";
}

std::string ownExecutablePath() {
    std::vector<char> buffer(256);
    while (true) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace torvane
