#include "app/CLI.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "app/ExitCode.h"
#include "platform/Utf8.h"

namespace torvane::CLI {
namespace {

Usage usageError(std::string text) {
    return Usage{std::move(text) + "\n" + std::string(usageLine), rawValue(ExitCode::usage)};
}

Route parseNotify(const std::vector<std::string>& args) {
    std::optional<Url> url;
    bool isDetachedChild = false;
    std::optional<std::int32_t> handshakeFD;

    size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        if (arg == "--url" || arg == "--handshake-fd") {
            if (i + 1 >= args.size()) return usageError(arg + " requires a value.");
            const std::string& value = args[i + 1];
            if (arg == "--url") {
                auto parsed = Url::parse(value);
                if (!parsed || parsed->schemeLower() != "https" || !parsed->host() ||
                    parsed->host()->empty()) {
                    return usageError("--url must be an https URL with a host.");
                }
                url = std::move(parsed);
            } else {
                auto fd = parseInt32(value);
                if (!fd || *fd < 0) return usageError("--handshake-fd must be a non-negative integer.");
                handshakeFD = fd;
            }
            i += 2;
        } else if (arg == "--detached-child") {
            isDetachedChild = true;
            i += 1;
        } else {
            return usageError("Unknown option '" + arg + "' for notify.");
        }
    }
    if (!url) return usageError("notify requires --url.");
    if (isDetachedChild && !handshakeFD) return usageError("--detached-child requires --handshake-fd.");
    return Notify{NotifyOptions{std::move(*url), isDetachedChild, handshakeFD}};
}

}  // namespace

Route route(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return RunGUI{};
    const std::string& first = arguments.front();
    if (first == "notify") return parseNotify({arguments.begin() + 1, arguments.end()});
    if (first == "help" || first == "--help" || first == "-h") {
        return Usage{std::string(usageLine), 0};
    }
    if (!first.empty() && first.front() == '-') return RunGUI{};
    return usageError("Unknown subcommand '" + first + "'.");
}

bool emit(std::string_view message, bool toStderr) {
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

}  // namespace torvane::CLI
