#pragma once
// Small text helpers shared by the command line and the notify command.
#include <cstdint>
#include <optional>
#include <string_view>

namespace torvane {

// Writes the message (a newline is appended when missing) to standard output
// or standard error with one unbuffered write, so that concurrent writers never
// interleave inside a line. Returns false when nothing could be written or the
// message is not valid UTF-8.
bool emitLine(std::string_view message, bool toStderr);

// Decimal 32-bit signed integer: optional sign, one or more ASCII digits, no overflow.
std::optional<std::int32_t> parseInt32(std::string_view text);

}  // namespace torvane
