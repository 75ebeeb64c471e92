#pragma once
// Start-up milestones, for the start-up benchmark's time budget. With
// TORVANE_STARTUP_TRACE=1 in the environment each milestone is written once
// per process to standard error as "torvane-startup MS WHAT", MS being the
// monotonic clock in milliseconds (the clock the benchmark reads too);
// otherwise nothing is written. Milestones carry no addresses or tokens.
#include <string_view>

namespace torvane::startup {

inline constexpr const char* traceVariable = "TORVANE_STARTUP_TRACE";

void mark(std::string_view milestone);

}  // namespace torvane::startup
