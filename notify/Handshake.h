#pragma once
// The one-line report from the notify child to its parent:
// decimal exit code, one space, the message with line feeds replaced, a line feed.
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

    std::int32_t fd() const { return fd_; }

    // One write; failures (the parent may be gone) are neither retried nor reported.
    void send(ExitCode code, std::string_view message) const;

    static std::string encode(ExitCode code, std::string_view message);
    static std::optional<std::pair<ExitCode, std::string>> decode(std::string_view line);

private:
    std::int32_t fd_;
};

}  // namespace torvane
