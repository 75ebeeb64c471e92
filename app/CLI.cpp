#include "app/CLI.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "app/ExitCode.h"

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

namespace {
// Length of the well-formed UTF-8 sequence at the start of bytes, or 0.
size_t sequenceLength(std::string_view bytes) {
    auto c = static_cast<unsigned char>(bytes[0]);
    if (c < 0x80) return 1;
    size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (len > bytes.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(bytes[k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are ill-formed.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        return 0;
    }
    return len;
}
}  // namespace

bool isValidUTF8(std::string_view bytes) {
    while (!bytes.empty()) {
        size_t len = sequenceLength(bytes);
        if (len == 0) return false;
        bytes.remove_prefix(len);
    }
    return true;
}

std::string repairedUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        size_t len = sequenceLength(bytes);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            len = 1;
        } else {
            out.append(bytes.substr(0, len));
        }
        bytes.remove_prefix(len);
    }
    return out;
}

}  // namespace torvane::CLI
