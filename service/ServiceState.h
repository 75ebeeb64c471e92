#pragma once
// Everything of the device service that more than one thread touches. Its
// members keep the "_" of the design's guarded properties: they live only
// inside the service's StateQueue, so a snapshot is a plain copy.
#include <cstdint>
#include <optional>
#include <string>

namespace torvane {

struct ServiceState {
    std::optional<std::string> _baseURL;  // without a trailing "/"
    std::optional<std::string> _currentToken;
    bool _isSettingUp = false;
    int _retryCount = 0;  // token re-checks after navigation errors
    // Deep-link requests that arrived before the window existed.
    std::optional<std::string> _pendingPage;
    bool _pendingRefetch = false;
    bool _pendingUpdateAll = false;
    bool _pendingInstallAll = false;
    std::optional<std::string> _pendingInstallAllCategoryId;
    bool _userRequestedTorvaneUI = false;
    // The latest polled failing count, and the count when the page was last loaded.
    std::optional<std::int64_t> _lastBadgeCount;
    std::optional<std::int64_t> _pageBadgeCount;
};

}  // namespace torvane
