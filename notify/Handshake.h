#pragma once
// The one-line report from the notify child to its parent:
// decimal exit code, one space, the message with line feeds replaced, a line feed.
// Messages may carry a web page's words: every control character becomes a
// space (the parent prints the message on the caller's terminal), and a long
// message is cut at a character boundary so that the line always fits the
// parent's reader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "notify/ExitCode.h"

namespace torvane {

class Handshake {
public:
    explicit Handshake(std::int32_t fd) : fd_(fd) {}

    // The longest line the parent reads, without its terminator.
    static constexpr std::size_t maxLineBytes = 4096;

    std::int32_t fd() const { return fd_; }

    // One write; failures (the parent may be gone) are neither retried nor reported.
    void send(ExitCode code, std::string_view message) const;

    static std::string encode(ExitCode code, std::string_view message);
    static std::optional<std::pair<ExitCode, std::string>> decode(std::string_view line);

private:
    std::int32_t fd_;
};

}  // namespace torvane
