#pragma once
// Deadlines of one toast, shared by the toast window and the notify processes.
#include <chrono>

namespace torvane::ToastLimits {

using namespace std::chrono_literals;

// The page must be painted this long after the toast starts loading.
inline constexpr std::chrono::seconds loadTimeout = 30s;
// Once shown, the card's first frame must be on the screen within this long.
inline constexpr std::chrono::seconds presentationTimeout = 3s;
// A displayed toast fades out by itself after this long.
inline constexpr std::chrono::seconds displayTimeout = 600s;
// After a page finished loading with content, how long it may still take to post "ready".
inline constexpr std::chrono::milliseconds readyGracePeriod = 1500ms;
// The notify child ends itself after this long whatever the toast does.
inline constexpr std::chrono::seconds watchdogLimit = 635s;

}  // namespace torvane::ToastLimits
