#pragma once
// What a "torvane:" link asks for, read from its host (case-insensitive) and
// query. The caller has checked the scheme.
#include <optional>
#include <string>
#include <variant>

#include "platform/Url.h"

namespace torvane::DeepLink {

// Show the window; on one of the device pages when it names one.
struct ShowPage {
    std::optional<std::string> page;
};
// Ask the server to collect the device's data again.
struct Refetch {};
// Press "Update all" on the self-service page.
struct UpdateAll {};
// Press "Install all (N)" on the self-service page, for a category when given.
struct InstallAll {
    std::optional<std::string> categoryId;
};

using Request = std::variant<ShowPage, Refetch, UpdateAll, InstallAll>;

Request parse(const Url& url);

}  // namespace torvane::DeepLink
