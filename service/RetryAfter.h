#pragma once
// Reads a server's Retry-After value: delta-seconds ("120") or an HTTP-date in
// any of the three forms a recipient must accept (IMF-fixdate, the obsolete
// RFC 850 form and asctime). The value is server input: anything malformed is
// ignored rather than guessed at.
#include <chrono>
#include <optional>
#include <string_view>

namespace torvane::RetryAfter {

// The longest wait a server can impose; a larger value is cut to this.
inline constexpr std::chrono::seconds maximumWait{3600};

// An HTTP-date as a point in time; nullopt when the text is not one. The
// century of a two-digit year is the one that puts the date nearest `now`.
std::optional<std::chrono::sys_seconds> parseHTTPDate(std::string_view text, std::chrono::sys_seconds now);

// How long to wait from `now`; nullopt for a value that is neither form. A date
// in the past means no wait; a wait above maximumWait is cut to it.
std::optional<std::chrono::seconds> parse(std::string_view value, std::chrono::sys_seconds now);

}  // namespace torvane::RetryAfter
