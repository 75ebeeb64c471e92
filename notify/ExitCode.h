/*
 * Ties each outcome of a toast to a fixed number, with a plain cast one way and a checked lookup
 * the other.
 */
#pragma once
// Exit statuses of the notify command; the raw value also travels in the handshake line.
#include <cstdint>
#include <optional>

namespace torvane {

enum class ExitCode : std::int32_t {
    displayed = 0,
    usage = 2,
    loadFailed = 30,
    httpError = 31,
    screenLocked = 41,
    noDisplay = 42,
    anotherDisplayed = 50,
    internalError = 70,
};

constexpr std::int32_t rawValue(ExitCode code) { return static_cast<std::int32_t>(code); }

// The cases repeat the enumerators by hand: a new code needs a case here too, or Handshake::decode
// rejects the child's line carrying it.
constexpr std::optional<ExitCode> exitCodeFromRaw(std::int64_t raw) {
    switch (raw) {
        case 0: return ExitCode::displayed;
        case 2: return ExitCode::usage;
        case 30: return ExitCode::loadFailed;
        case 31: return ExitCode::httpError;
        case 41: return ExitCode::screenLocked;
        case 42: return ExitCode::noDisplay;
        case 50: return ExitCode::anotherDisplayed;
        case 70: return ExitCode::internalError;
        default: return std::nullopt;
    }
}

}  // namespace torvane
