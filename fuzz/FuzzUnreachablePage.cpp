// The window's own page for an unreachable server, with a host as the agent's
// configuration gives it: whatever the host holds, it adds no markup to the page.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "browser/UnreachablePage.h"

namespace {

std::size_t markup(const std::string& text) {
    return std::size_t(
        std::count_if(text.begin(), text.end(), [](char c) { return c == '<' || c == '>' || c == '"'; }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string host(reinterpret_cast<const char*>(data), size);
    auto reason = static_cast<torvane::UnreachableReason>(size % 7);
    static const std::size_t bare = markup(torvane::UnreachablePage::html(torvane::UnreachableReason::other, ""));
    auto page = torvane::UnreachablePage::html(reason, host);
    if (markup(page) != bare) __builtin_trap();
    if (page.find('\0') != std::string::npos) __builtin_trap();
    return 0;
}
