#pragma once
// Small text helpers shared by the command line and the notify command.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvane {

// Writes the message (a newline is appended when missing) to standard output
// or standard error with one unbuffered write, so that concurrent writers never
// interleave inside a line. Returns false when nothing could be written or the
// message is not valid UTF-8.
bool emitLine(std::string_view message, bool toStderr);

// Decimal 32-bit signed integer: optional sign, one or more ASCII digits, no overflow.
std::optional<std::int32_t> parseInt32(std::string_view text);

// Text that others control (a web page, a server) on its way to a terminal or
// a log: every C0 and C1 control character and DEL becomes one space, so it
// can neither end a line nor drive the terminal. Expects valid UTF-8.
std::string replacingControlCharacters(std::string_view utf8);

// The same for text that must stay readable: control characters become
// visible escapes ("\n", "\r", "\t", "\x1b", "\u0085").
std::string escapingControlCharacters(std::string_view utf8);

// The longest prefix of at most maxBytes bytes that does not split a UTF-8
// character.
std::string_view utf8Prefix(std::string_view utf8, std::size_t maxBytes);

}  // namespace torvane
