#pragma once
// The device's pages and API endpoints on the management server, and the
// scripts that press a page's buttons. Pure functions of their arguments.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/Url.h"

namespace torvane::DevicePages {

extern const std::set<std::string, std::less<>> validPages;
inline constexpr std::string_view defaultPage = "self-service";

// base + "/device/" + token + "/" + page, with "?category_id=" when given; the
// token and page are percent-encoded as path text.
std::optional<Url> deviceURL(std::string_view baseURL, std::string_view token, std::string_view page,
                             const std::optional<std::string>& categoryId);

// base + "/api/v1/torvane/device/" + token + "/" + endpoint.
std::optional<std::string> apiURL(std::string_view baseURL, std::string_view token, std::string_view endpoint);

// The first "category_id" query item (name case-insensitive) when it is all
// ASCII digits; no value otherwise.
std::optional<std::string> categoryID(const Url& from);

// Scripts that press the self-service page's buttons after its next load.
std::string updateAllScript();
std::string installAllScript();

}  // namespace torvane::DevicePages
