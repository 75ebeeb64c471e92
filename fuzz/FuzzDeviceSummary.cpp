// The device summary the server answers to every poll.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/DesktopResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    torvane::DesktopResponse::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
