// A desktop session's environment block (/proc/PID/environ of its leader, a
// process of the session's user): what survives is only display variables,
// each within bounds, without control characters, as the first of its name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/SessionEnvironment.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view block(reinterpret_cast<const char*>(data), size);
    auto variables = torvane::SessionEnvironment::parse(block);
    for (const auto& [name, value] : variables) {
        bool wanted = false;
        for (const char* known : torvane::SessionEnvironment::displayVariables) wanted = wanted || name == known;
        if (!wanted || value.empty() || value.size() > torvane::SessionEnvironment::maxValueBytes) __builtin_trap();
        for (char c : value) {
            auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7f) __builtin_trap();
        }
        // The first entry of that name in the block.
        std::string entry = name + "=";
        std::size_t at = 0;
        while (at < block.size()) {
            std::size_t end = block.find('\0', at);
            std::string_view current = block.substr(at, end == std::string_view::npos ? end : end - at);
            if (current.starts_with(entry)) {
                std::string_view firstValue = current.substr(entry.size());
                bool usable = !firstValue.empty() && firstValue.size() <= torvane::SessionEnvironment::maxValueBytes;
                for (char c : firstValue) usable = usable && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
                if (usable) {
                    if (firstValue != value) __builtin_trap();
                    break;
                }
            }
            if (end == std::string_view::npos) break;
            at = end + 1;
        }
    }
    return 0;
}
