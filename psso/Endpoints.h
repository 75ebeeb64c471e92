#pragma once
// The management server's base URL from the profile and the sign-on endpoints under it.
#include <optional>
#include <string>
#include <string_view>

#include "platform/PropertyList.h"
#include "platform/Url.h"

namespace torvane::psso {

inline constexpr std::string_view endpointPrefix = "api/mdm/apple/psso/";

// "BaseURL" of the extension data when it is text, parses, has a host and the
// https scheme (in any letter case); the URL as written.
std::optional<Url> torvaneBaseURL(const PropertyListValue& extensionData);

// The base URL with "api/mdm/apple/psso/" + name appended as path, exactly one
// slash after the base path. The base URL's query and fragment are dropped:
// they belong to the page the base names, not to the endpoints.
std::string pssoEndpointURL(const Url& baseURL, std::string_view name);

}  // namespace torvane::psso
