// The agent's property lists (XML or binary), read as the service reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/PropertyList.h"
#include "service/AgentConfiguration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = torvane::PropertyList::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    torvane::AgentConfiguration::normalizedTorvaneURL(value->find("TorvaneURL"));
    if (const auto* environment = value->find("EnvironmentVariables")) {
        torvane::AgentConfiguration::normalizedTorvaneURL(environment->find("TARROW_TORVANE_URL"));
    }
    return 0;
}
