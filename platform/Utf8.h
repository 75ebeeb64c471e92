#pragma once
#include <string>
#include <string_view>

namespace torvane {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool isValidUTF8(std::string_view bytes);
// The text with every ill-formed UTF-8 sequence replaced by U+FFFD, as the
// process arguments are read.
std::string repairedUTF8(std::string_view bytes);

}  // namespace torvane
