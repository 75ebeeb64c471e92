#include "platform/Text.h"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

#include "platform/Utf8.h"

namespace torvane {

bool emitLine(std::string_view message, bool toStderr) {
    if (!isValidUTF8(message)) return false;
    std::string text(message);
    if (text.empty() || text.back() != '\n') text += '\n';
    ssize_t n;
    do {
        n = ::write(toStderr ? STDERR_FILENO : STDOUT_FILENO, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(text.size());
}

std::optional<std::int32_t> parseInt32(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                                        : std::numeric_limits<std::int32_t>::max();
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > limit) return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace torvane
