// The command line: arguments separated by NUL bytes, repaired to UTF-8 as
// the program reads them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/CLI.h"
#include "platform/Utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> arguments;
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.push_back(torvane::repairedUTF8(current));
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (!current.empty()) arguments.push_back(torvane::repairedUTF8(current));
    auto route = torvane::CLI::route(arguments);
    if (auto* notify = std::get_if<torvane::CLI::Notify>(&route)) {
        // Whatever reaches the toast is https with a canonical host.
        const auto& url = notify->options.url;
        if (url.schemeLower() != "https" || !url.host() || url.host()->empty()) __builtin_trap();
        auto again = url.withCanonicalHost();
        if (!again || again->absoluteString() != url.absoluteString()) __builtin_trap();
    }
    return 0;
}
