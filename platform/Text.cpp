/*
 * Helpers for writing, parsing and cutting text. The two control-character functions share one
 * scanner, which splits the input into plain runs and single control characters and hands them
 * over in order; they differ only in what they put in a control's place. The scanner and
 * utf8Prefix() work on bytes and rely on valid UTF-8 without checking it, whereas emitLine()
 * refuses text that is not valid.
 */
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
        // Only an interrupted call is repeated; a write that takes part of the line is not
        // continued and returns false.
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
    // The negative range reaches one further: "-2147483648" is accepted, "2147483648" is not.
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                                        : std::numeric_limits<std::int32_t>::max();
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Tested after each digit, so value stays far below the 64-bit limit however long the
        // input is.
        if (value > limit) return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

namespace {

// Calls out(kind, byteLength) for each control character and each run of other
// text. C1 controls are U+0080..U+009F, two bytes in UTF-8 (0xC2 0x80..0x9F).
template <typename Plain, typename Control>
void forEachControl(std::string_view utf8, Plain&& plain, Control&& control) {
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        auto byte = static_cast<unsigned char>(utf8[i]);
        std::size_t length = 0;
        if (byte < 0x20 || byte == 0x7f) {
            length = 1;
        } else if (byte == 0xc2 && i + 1 < utf8.size()) {
            auto next = static_cast<unsigned char>(utf8[i + 1]);
            // Other characters led by 0xC2, such as U+00A0 (0xC2 0xA0), stay in the plain run.
            if (next >= 0x80 && next <= 0x9f) length = 2;
        }
        if (length == 0) {
            ++i;
            continue;
        }
        // The run may be empty, as when two controls are adjacent: "a\n\nb" gives "a", a control,
        // "", a control, "b".
        plain(utf8.substr(start, i - start));
        control(utf8.substr(i, length));
        i += length;
        start = i;
    }
    plain(utf8.substr(start));
}

}  // namespace

std::string replacingControlCharacters(std::string_view utf8) {
    // Enough for the whole result, since a control of one or two bytes becomes a single space.
    std::string out;
    out.reserve(utf8.size());
    forEachControl(
        utf8, [&](std::string_view text) { out += text; }, [&](std::string_view) { out += ' '; });
    return out;
}

std::string escapingControlCharacters(std::string_view utf8) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(utf8.size());
    forEachControl(
        utf8, [&](std::string_view text) { out += text; },
        [&](std::string_view control) {
            if (control.size() == 2) {
                auto code = static_cast<unsigned char>(control[1]);
                out += "\\u00";
                out += hex[code >> 4];
                out += hex[code & 0xf];
                return;
            }
            switch (control[0]) {
                case '\n': out += "\\n"; return;
                case '\r': out += "\\r"; return;
                case '\t': out += "\\t"; return;
                default:
                    // The remaining one-byte controls, DEL included, become two hex digits: 0x1B
                    // gives "\x1b".
                    auto code = static_cast<unsigned char>(control[0]);
                    out += "\\x";
                    out += hex[code >> 4];
                    out += hex[code & 0xf];
            }
        });
    return out;
}

std::string_view utf8Prefix(std::string_view utf8, std::size_t maxBytes) {
    if (utf8.size() <= maxBytes) return utf8;
    // The text is longer than maxBytes here, so utf8[end] is the first byte left out and can be
    // read. For "é" (0xC3 0xA9) and a limit of 1 that byte is a continuation, so end drops to 0
    // and the result is empty.
    std::size_t end = maxBytes;
    // Step back over continuation bytes to the start of the character that does not fit.
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xc0) == 0x80) --end;
    return utf8.substr(0, end);
}

}  // namespace torvane
