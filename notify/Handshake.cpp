/*
 * Builds, writes and parses the report line, so the child's encoder and the parent's decoder agree
 * on its form.
 */
#include "notify/Handshake.h"

#include <unistd.h>

#include "platform/Text.h"
#include "platform/Utf8.h"

namespace torvane {

std::string Handshake::encode(ExitCode code, std::string_view message) {
    std::string line = std::to_string(rawValue(code));
    line += ' ';
    // The code and space count towards the limit: after "70 " the message keeps at most 4093
    // bytes. The line feed comes on top.
    line += utf8Prefix(replacingControlCharacters(message), maxLineBytes - line.size());
    line += '\n';
    return line;
}

void Handshake::send(ExitCode code, std::string_view message) const {
    if (!isValidUTF8(message)) return;
    std::string line = encode(code, message);
    [[maybe_unused]] auto n = ::write(fd_, line.data(), line.size());
}

std::optional<std::pair<ExitCode, std::string>> Handshake::decode(std::string_view line) {
    size_t space = line.find(' ');
    std::string_view first = line.substr(0, space);
    if (first.empty()) return std::nullopt;
    auto raw = parseInt32(first);
    if (!raw) return std::nullopt;
    auto code = exitCodeFromRaw(*raw);
    if (!code) return std::nullopt;
    // "41" alone decodes with an empty message; " text" was refused above.
    std::string message = space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1));
    return std::pair{*code, std::move(message)};
}

}  // namespace torvane
