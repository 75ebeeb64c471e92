// The daemon's replies as pam_torvane.so reads them (its own small parser,
// psso/pam/pam_reply.c): any bytes are parsed or refused, never read past.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "psso/pam/pam_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so reading one byte past the end is caught.
    std::vector<char> text(data, data + size);
    torvane_reply reply{};
    torvane_parse_reply(text.data(), text.size(), &reply);
    return 0;
}
