/*
 * Maps a link's host to one request, testing the commands before the page names; a missing or
 * unknown host falls back to showing the window without choosing a page.
 */
#include "service/DeepLink.h"

#include "service/DevicePages.h"

namespace torvane::DeepLink {

Request parse(const Url& url) {
    auto host = url.hostLower();
    if (!host) return ShowPage{};
    if (*host == "refetch") return Refetch{};
    if (*host == "update_all" || *host == "update-all") return UpdateAll{};
    if (*host == "install_all" || *host == "install-all") return InstallAll{DevicePages::categoryID(url)};
    if (DevicePages::validPages.contains(*host)) return ShowPage{*host};
    return ShowPage{};
}

}  // namespace torvane::DeepLink
