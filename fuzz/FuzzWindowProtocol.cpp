// The dock application's window protocol: lines from either end of the socket
// pair, fed in pieces to the reader, parsed, and what parses writes back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "browser/WindowProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace torvane::WindowProtocol;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    LineReader reader;
    // Pieces of uneven length, as reads return them.
    for (std::size_t offset = 0, piece = 1; offset < input.size(); offset += piece, piece = piece * 3 % 17 + 1) {
        reader.append(input.substr(offset, piece));
        while (auto line = reader.nextLine()) {
            if (line->size() > maxLineBytes || line->find('\n') != std::string::npos) __builtin_trap();
            if (auto command = parseCommand(*line)) {
                std::string again = format(*command);
                if (again.back() != '\n') __builtin_trap();
                auto reparsed = parseCommand(std::string_view(again).substr(0, again.size() - 1));
                if (!reparsed || format(*reparsed) != again) __builtin_trap();
            }
            if (auto event = parseEvent(*line)) {
                std::string again = format(*event);
                auto reparsed = parseEvent(std::string_view(again).substr(0, again.size() - 1));
                if (!reparsed || format(*reparsed) != again) __builtin_trap();
            }
        }
    }
    return 0;
}
