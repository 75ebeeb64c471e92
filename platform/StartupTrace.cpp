/*
 * Writes a timed line for a milestone the first time the process reaches it, provided the trace
 * variable is exactly "1".
 */
#include "platform/StartupTrace.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace torvane::startup {

void mark(std::string_view milestone) {
    // Read once, so changing the variable after the first call has no effect.
    static const bool enabled = [] {
        const char* value = std::getenv(traceVariable);
        return value && std::string_view(value) == "1";
    }();
    if (!enabled) return;
    static std::mutex mutex;
    static std::set<std::string, std::less<>> seen;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The clock is read before this, so waiting for the lock does not shift the time.
    std::lock_guard lock(mutex);
    if (!seen.emplace(milestone).second) return;
    char line[160];
    // 12 s and 345678900 ns print as 12345.679.
    int length = std::snprintf(line, sizeof line, "torvane-startup %.3f %.*s\n",
                               double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6,
                               int(std::min<std::size_t>(milestone.size(), 100)), milestone.data());
    // One write, so that lines of the two processes sharing the stream do not mix.
    if (length > 0) (void)!::write(STDERR_FILENO, line, std::size_t(std::min<int>(length, int(sizeof line) - 1)));
}

}  // namespace torvane::startup
