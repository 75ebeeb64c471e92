#include "service/TorvaneService.h"

#include <cstdlib>
#include <future>
#include <utility>

#include "BuildConfig.h"
#include "platform/Log.h"
#include "platform/Utf8.h"
#include "service/DesktopResponse.h"

namespace torvane {
namespace {

constexpr std::string_view notFoundMessage =
    "Torvane server URL not found. Ensure torvaned is installed and enrolled on this Mac, then contact your "
    "administrator if the problem persists.";
constexpr std::string_view selfServiceURLMessage = "Unable to construct self-service URL. Check Torvane configuration.";

// The characters a URL path may hold unescaped (RFC 3986 pchar plus "/").
constexpr std::string_view pathAllowed =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/";
// The characters a URL query may hold unescaped.
constexpr std::string_view queryAllowed =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/?";

std::string_view trim(std::string_view text, std::string_view characters) {
    auto first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(characters);
    return text.substr(first, last - first + 1);
}

bool isHTTPSuccess(long status) { return status >= 200 && status <= 299; }

// Makes sure a caller waiting for posted work is released even if the work is
// dropped unrun (the main loop went away).
struct CompletionSignal {
    std::shared_ptr<std::promise<void>> promise = std::make_shared<std::promise<void>>();
    void fire() const {
        try {
            promise->set_value();
        } catch (const std::future_error&) {
        }
    }
};

std::string pageActionScript(const std::string& buttonTest) {
    return "(function() {\n"
           "    var attempts = 0;\n"
           "    var limit = 60;\n"
           "    function attempt() {\n"
           "        var buttons = document.querySelectorAll('button');\n"
           "        for (var i = 0; i < buttons.length; i++) {\n"
           "            var button = buttons[i];\n"
           "            var label = (button.textContent || '').trim();\n"
           "            if (" +
           buttonTest +
           " && !button.disabled) {\n"
           "                button.click();\n"
           "                return;\n"
           "            }\n"
           "        }\n"
           "        attempts += 1;\n"
           "        if (attempts < limit) {\n"
           "            setTimeout(attempt, 500);\n"
           "        }\n"
           "    }\n"
           "    attempt();\n"
           "})();";
}

}  // namespace

const std::set<std::string, std::less<>> TorvaneService::validPages = {"self-service", "policies", "software"};

std::shared_ptr<TorvaneService> TorvaneService::create(ConfigPaths paths, Platform platform) {
    return std::shared_ptr<TorvaneService>(new TorvaneService(std::move(paths), std::move(platform)));
}

TorvaneService::TorvaneService(ConfigPaths configPaths, Platform platformIn)
    : platform(std::move(platformIn)),
      paths(std::move(configPaths)),
      mainThread(std::this_thread::get_id()),
      tokenFile(paths.tokenFile),
      stateQueue(std::string(build::AppIdentifier) + ".state") {}

TorvaneService::~TorvaneService() {
    std::map<std::uint64_t, std::unique_ptr<Timer>> pending;
    {
        std::lock_guard lock(delayedMutex);
        pending.swap(delayedWork);
    }
    pending.clear();
    refreshTimer.reset();
    activityToken.reset();
}

std::string TorvaneService::tokenFilePath(const char* rootDir) {
    return std::string(rootDir ? rootDir : "/opt/tarrow") + "/identifier";
}

std::string TorvaneService::tokenFileFromEnvironment() { return tokenFilePath(std::getenv("TARROW_ROOT_DIR")); }

std::string TorvaneService::updateAllScript() { return pageActionScript("label === 'Update all'"); }

std::string TorvaneService::installAllScript() {
    return pageActionScript("label.indexOf('Install all') === 0 && label.indexOf('(') !== -1");
}

TorvaneService::Snapshot TorvaneService::snapshot() {
    return stateQueue.sync([&] {
        return Snapshot{_baseURL,        _currentToken,      _isSettingUp,       _retryCount,
                        _pendingPage,    _pendingRefetch,    _pendingUpdateAll,  _pendingInstallAll,
                        _pendingInstallAllCategoryId,        _userRequestedTorvaneUI,
                        _lastBadgeCount, _pageBadgeCount};
    });
}

// MARK: Configuration

std::optional<std::string> TorvaneService::normalizedTorvaneURL(const PropertyListValue* value) {
    if (!value || !value->string()) return std::nullopt;
    auto trimmed = trim(*value->string(), trimCharacters);
    if (trimmed.empty()) return std::nullopt;
    if (trimmed.starts_with("http")) return std::string(trimmed);
    return "https://" + std::string(trimmed);
}

bool TorvaneService::resolveConfig() {
    std::optional<std::string> url;
    std::string source;
    if (auto preferences = platform.files->readPropertyList(paths.preferencesPath)) {
        url = normalizedTorvaneURL(preferences->find("TorvaneURL"));
        if (url) source = "the TorvaneURL managed preference";
    }
    if (!url) {
        if (auto daemon = platform.files->readPropertyList(paths.launchDaemonPath)) {
            const auto* environment = daemon->find("EnvironmentVariables");
            if (environment && environment->dictionary()) {
                url = normalizedTorvaneURL(environment->find("TARROW_TORVANE_URL"));
                if (url) source = "TARROW_TORVANE_URL in " + paths.launchDaemonPath;
            }
        }
        if (!url) {
            showError(std::string(notFoundMessage));
            return false;
        }
    }

    log::programLine("Torvane Desktop: Using Torvane URL from " + source);

    auto parsed = Url::parse(*url);
    bool valid = parsed && parsed->schemeLower() == "https" && parsed->host() && !parsed->host()->empty();
    if (!valid) {
        showError("The configured Torvane URL must be a valid HTTPS URL.\nCheck " + source + ".");
        return false;
    }

    std::string base = *url;
    if (base.ends_with('/')) base.pop_back();
    stateQueue.sync([&] { _baseURL = base; });

    auto token = readToken();
    if (!token) {
        showError("Device token not found or could not be read at " + tokenFile +
                  ".\nEnsure tarrow is enrolled and the identifier file exists.");
        return false;
    }
    stateQueue.sync([&] { _currentToken = token; });
    return true;
}

std::optional<std::string> TorvaneService::readFileTrimmed(const std::string& path) {
    auto bytes = platform.files->readFile(path);
    if (!bytes || !isValidUTF8(*bytes)) return std::nullopt;
    auto trimmed = trim(*bytes, trimCharacters);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> TorvaneService::readToken() {
    auto token = readFileTrimmed(tokenFile);
    if (!token || token->find_first_not_of(tokenAllowedCharacters) != std::string::npos) return std::nullopt;
    return token;
}

void TorvaneService::showError(const std::string& message) {
    auto present = [alert = platform.alert, application = platform.application, message] {
        alert->show(std::string(BrowserWindowInterface::windowTitle), message);
        application->terminate();
    };
    if (isMainThread()) {
        present();
        return;
    }
    CompletionSignal signal;
    auto done = signal.promise->get_future();
    auto guard = std::shared_ptr<void>(nullptr, [signal](void*) { signal.fire(); });
    platform.mainLoop->post([present, guard]() { present(); });
    guard.reset();
    done.wait();
}

// MARK: Page URLs and deep links

std::optional<Url> TorvaneService::deviceURL(std::string_view page, const std::optional<std::string>& categoryId) {
    auto [base, token] = stateQueue.sync([&] { return std::pair(_baseURL, _currentToken); });
    if (!base || !token) return std::nullopt;
    std::string text = *base + "/device/" + percentEncode(*token, pathAllowed) + "/" + percentEncode(page, pathAllowed);
    if (categoryId) text += "?category_id=" + percentEncode(*categoryId, queryAllowed);
    return Url::parse(text);
}

std::optional<std::string> TorvaneService::categoryID(const Url& from) {
    for (const auto& [name, value] : from.queryItems()) {
        if (asciiLower(name) != "category_id") continue;
        if (!value || value->empty()) return std::nullopt;
        for (char c : *value) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        return value;
    }
    return std::nullopt;
}

void TorvaneService::handleTorvaneURL(const Url& url) {
    bool usable = isWindowUsable();
    if (!usable) stateQueue.sync([&] { _userRequestedTorvaneUI = true; });

    std::optional<std::string> requestedPage;
    if (auto host = url.hostLower()) {
        if (*host == "refetch") {
            bool configured = stateQueue.sync([&] {
                if (_baseURL) return true;
                _pendingRefetch = true;
                return false;
            });
            if (configured) performRefetch();
            run();
            return;
        }
        if (*host == "update_all" || *host == "update-all") {
            if (usable) {
                triggerUpdateAll();
            } else {
                stateQueue.sync([&] { _pendingUpdateAll = true; });
                run();
            }
            return;
        }
        if (*host == "install_all" || *host == "install-all") {
            auto category = categoryID(url);
            if (usable) {
                triggerInstallAll(category);
            } else {
                stateQueue.sync([&] {
                    _pendingInstallAll = true;
                    _pendingInstallAllCategoryId = category;
                });
                run();
            }
            return;
        }
        if (validPages.contains(*host)) requestedPage = *host;
    }

    if (usable) {
        std::optional<Url> pageURL;
        if (requestedPage) pageURL = deviceURL(*requestedPage, std::nullopt);
        std::weak_ptr<BrowserWindowInterface> window = currentWindow();
        if (pageURL) {
            stateQueue.sync([&] { _pageBadgeCount = _lastBadgeCount; });
            platform.mainLoop->post([window, target = *pageURL] {
                if (auto w = window.lock()) {
                    w->reload(target);
                    w->show();
                }
            });
        } else {
            platform.mainLoop->post([window] {
                if (auto w = window.lock()) w->show();
            });
        }
        return;
    }

    stateQueue.sync([&] { _pendingPage = requestedPage; });
    run();
}

void TorvaneService::triggerUpdateAll() { pressPageButton(updateAllScript(), std::nullopt); }

void TorvaneService::triggerInstallAll(const std::optional<std::string>& categoryId) {
    pressPageButton(installAllScript(), categoryId);
}

void TorvaneService::pressPageButton(std::string script, const std::optional<std::string>& categoryId) {
    auto url = deviceURL(defaultPage, categoryId);
    if (!url) return;
    std::weak_ptr<BrowserWindowInterface> window = currentWindow();
    if (window.expired()) return;
    stateQueue.sync([&] { _pageBadgeCount = _lastBadgeCount; });
    platform.mainLoop->post([window, target = *url, script = std::move(script)] {
        if (auto w = window.lock()) {
            w->runOnNextLoad(script);
            w->reload(target);
            w->show();
        }
    });
}

// MARK: Polling

std::optional<std::string> TorvaneService::apiURL(std::string_view endpoint) {
    auto [base, token] = stateQueue.sync([&] { return std::pair(_baseURL, _currentToken); });
    if (!base || !token) return std::nullopt;
    std::string text =
        *base + "/api/v1/torvane/device/" + percentEncode(*token, pathAllowed) + "/" + std::string(endpoint);
    if (!Url::parse(text)) return std::nullopt;
    return text;
}

void TorvaneService::fetchDesktopData() {
    auto url = apiURL("desktop");
    if (!url) return;
    std::weak_ptr<TorvaneService> weak = weak_from_this();
    platform.http->send(HttpRequest{HttpRequest::Method::Get, *url, requestTimeout}, [weak](HttpResult result) {
        if (auto* error = std::get_if<HttpTransportError>(&result)) {
            log::programLine("Torvane Desktop: Badge poll failed: " + error->description);
            return;
        }
        auto& response = std::get<HttpResponse>(result);
        if (!isHTTPSuccess(response.status)) {
            // A rejected token is picked up by the token refresh of the next tick.
            if (response.status == 401 || response.status == 403) return;
            log::programLine("Torvane Desktop: Badge poll returned HTTP " + std::to_string(response.status));
            return;
        }
        if (!response.body) return;
        if (auto self = weak.lock()) self->updateBadge(*response.body);
    });
}

void TorvaneService::updateBadge(const std::string& from) {
    auto decoded = DesktopResponse::decode(from);
    if (auto* error = std::get_if<DesktopResponse::DecodeError>(&decoded)) {
        log::programLine("Torvane Desktop: Failed to decode desktop response: " + error->description);
        return;
    }
    auto count = std::get<DesktopResponse>(decoded).displayedCount();
    std::optional<std::string> label;
    if (count >= 1) label = std::to_string(count);
    stateQueue.sync([&] {
        _lastBadgeCount = count;
        if (!_pageBadgeCount) _pageBadgeCount = count;
    });
    std::weak_ptr<TorvaneService> weak = weak_from_this();
    platform.mainLoop->post([weak, label] {
        if (auto self = weak.lock()) self->platform.badge->setBadgeLabel(label);
    });
}

void TorvaneService::performRefetch() {
    auto url = apiURL("refetch");
    if (!url) {
        log::programLine("Torvane Desktop: Unable to construct refetch URL");
        return;
    }
    std::weak_ptr<TorvaneService> weak = weak_from_this();
    platform.http->send(HttpRequest{HttpRequest::Method::Post, *url, requestTimeout}, [weak](HttpResult result) {
        if (auto* error = std::get_if<HttpTransportError>(&result)) {
            log::programLine("Torvane Desktop: Refetch failed: " + error->description);
            return;
        }
        auto& response = std::get<HttpResponse>(result);
        if (!isHTTPSuccess(response.status)) {
            log::programLine("Torvane Desktop: Refetch returned HTTP " + std::to_string(response.status));
            return;
        }
        // The server needs a while to collect the data; these two polls pick up the new count.
        if (auto self = weak.lock()) {
            self->runDelayed(firstPollAfterRefetch, [](TorvaneService& s) { s.fetchDesktopData(); });
            self->runDelayed(secondPollAfterRefetch, [](TorvaneService& s) { s.fetchDesktopData(); });
        }
    });
}

void TorvaneService::startRefreshTimer() {
    refreshTimer.reset();
    std::weak_ptr<TorvaneService> weak = weak_from_this();
    refreshTimer = platform.mainLoop->repeat(pollInterval, [weak] {
        if (auto self = weak.lock()) {
            self->refreshTokenIfNeeded();
            self->fetchDesktopData();
        }
    });
}

void TorvaneService::runDelayed(std::chrono::milliseconds delay, std::function<void(TorvaneService&)> work) {
    std::weak_ptr<TorvaneService> weak = weak_from_this();
    std::lock_guard lock(delayedMutex);
    auto id = nextDelayedId++;
    auto timer = platform.background->asyncAfter(delay, [weak, id, work = std::move(work)] {
        auto self = weak.lock();
        if (!self) return;
        std::unique_ptr<Timer> finished;
        {
            std::lock_guard doneLock(self->delayedMutex);
            auto it = self->delayedWork.find(id);
            if (it != self->delayedWork.end()) {
                finished = std::move(it->second);
                self->delayedWork.erase(it);
            }
        }
        work(*self);
    });
    delayedWork.emplace(id, std::move(timer));
}

// MARK: Lifecycle

std::shared_ptr<BrowserWindowInterface> TorvaneService::currentWindow() {
    std::lock_guard lock(browserWindowMutex);
    return browserWindow;
}

bool TorvaneService::isWindowUsable() {
    auto window = currentWindow();
    return window && window->isAvailable();
}

void TorvaneService::run() {
    std::weak_ptr<TorvaneService> weak = weak_from_this();
    if (isWindowUsable()) {
        platform.mainLoop->post([weak] {
            auto self = weak.lock();
            if (!self) return;
            self->deferredPresentationFromHeadlessLaunch = false;
            if (auto window = self->currentWindow()) window->show();
        });
        return;
    }
    bool startsSetup = stateQueue.sync([&] {
        if (_isSettingUp) return false;
        _isSettingUp = true;
        return true;
    });
    if (!startsSetup) return;
    platform.background->async([weak] {
        if (auto self = weak.lock()) self->setup();
    });
}

void TorvaneService::setup() {
    if (!resolveConfig()) {
        stateQueue.sync([&] { _isSettingUp = false; });
        return;
    }
    std::weak_ptr<TorvaneService> weak = weak_from_this();
    platform.mainLoop->post([weak] {
        if (auto self = weak.lock()) self->completeSetup();
    });
}

void TorvaneService::completeSetup() {
    struct Pending {
        std::string page;
        bool refetch;
        bool updateAll;
        bool installAll;
        std::optional<std::string> category;
    };
    auto pending = stateQueue.sync([&] {
        Pending p{_pendingPage.value_or(std::string(defaultPage)), _pendingRefetch, _pendingUpdateAll,
                  _pendingInstallAll, _pendingInstallAllCategoryId};
        _pendingPage.reset();
        _pendingRefetch = false;
        _pendingUpdateAll = false;
        _pendingInstallAll = false;
        _pendingInstallAllCategoryId.reset();
        return p;
    });

    if (pending.refetch) performRefetch();

    std::string page = pending.page;
    std::optional<std::string> category;
    if (pending.updateAll || pending.installAll) {
        page = defaultPage;
        if (pending.installAll) category = pending.category;
    }
    auto url = deviceURL(page, category);
    if (!url) {
        stateQueue.sync([&] { _isSettingUp = false; });
        showError(std::string(selfServiceURLMessage));
        return;
    }

    auto window = platform.makeBrowserWindow();
    {
        std::lock_guard lock(browserWindowMutex);
        browserWindow = window;
    }
    std::weak_ptr<TorvaneService> weak = weak_from_this();
    window->onNavigationError = [weak] {
        if (auto self = weak.lock()) self->handleNavigationError();
    };
    window->onWindowShow = [weak] {
        if (auto self = weak.lock()) {
            self->refreshTokenIfNeeded();
            self->reloadIfPoliciesStale();
        }
    };
    if (pending.updateAll) {
        window->runOnNextLoad(updateAllScript());
    } else if (pending.installAll) {
        window->runOnNextLoad(installAllScript());
    }
    window->preload(*url);

    startRefreshTimer();
    if (!activityToken) {
        activityToken = platform.application->beginActivity(activityOptions, std::string(activityReason));
    }
    fetchDesktopData();

    platform.mainLoop->post([weak] {
        if (auto self = weak.lock()) self->presentAfterSetup();
    });
}

void TorvaneService::presentAfterSetup() {
    bool requested = stateQueue.sync([&] { return std::exchange(_userRequestedTorvaneUI, false); });
    if (platform.application->isActive() || requested) {
        if (auto window = currentWindow()) window->show();
        deferredPresentationFromHeadlessLaunch = false;
    } else {
        // Started without the user looking (at login, say): the window waits for the first activation.
        deferredPresentationFromHeadlessLaunch = true;
    }
    stateQueue.sync([&] { _isSettingUp = false; });
}

void TorvaneService::onApplicationDidBecomeActive() {
    std::weak_ptr<TorvaneService> weak = weak_from_this();
    platform.mainLoop->post([weak] {
        auto self = weak.lock();
        if (!self || !self->deferredPresentationFromHeadlessLaunch || !self->platform.application->isActive()) return;
        auto window = self->currentWindow();
        if (window && window->isAvailable() && !window->isWindowVisible()) window->show();
        self->deferredPresentationFromHeadlessLaunch = false;
    });
}

void TorvaneService::reloadCurrentPage() {
    std::weak_ptr<BrowserWindowInterface> window = currentWindow();
    if (window.expired()) return;
    platform.mainLoop->post([window] {
        if (auto w = window.lock()) w->reloadCurrent();
    });
}

void TorvaneService::reloadIfPoliciesStale() {
    auto [last, shown] = stateQueue.sync([&] { return std::pair(_lastBadgeCount, _pageBadgeCount); });
    if (!last || !shown || *last == *shown) return;
    std::weak_ptr<BrowserWindowInterface> window = currentWindow();
    if (window.expired()) return;
    stateQueue.sync([&] { _pageBadgeCount = _lastBadgeCount; });
    platform.mainLoop->post([window] {
        if (auto w = window.lock()) w->reloadCurrent();
    });
}

// MARK: Recovery

void TorvaneService::handleNavigationError() {
    auto current = stateQueue.sync([&] { return _currentToken; });
    auto token = readToken();
    if (token && token != current) {
        stateQueue.sync([&] {
            _currentToken = token;
            _retryCount = 0;
        });
        auto url = deviceURL(defaultPage, std::nullopt);
        if (!url) return;
        std::weak_ptr<BrowserWindowInterface> window = currentWindow();
        if (window.expired()) return;
        platform.mainLoop->post([window, target = *url] {
            if (auto w = window.lock()) w->reload(target);
        });
        return;
    }
    bool recheck = stateQueue.sync([&] {
        if (_retryCount < maximumRechecks) {
            ++_retryCount;
            return true;
        }
        _retryCount = 0;
        return false;
    });
    if (recheck) runDelayed(recheckDelay, [](TorvaneService& s) { s.refreshTokenIfNeeded(); });
}

void TorvaneService::refreshTokenIfNeeded() {
    auto token = readToken();
    if (!token) return;
    std::weak_ptr<BrowserWindowInterface> window = currentWindow();
    if (window.expired()) return;
    bool changed = stateQueue.sync([&] {
        if (token == _currentToken) return false;
        _currentToken = token;
        _retryCount = 0;
        return true;
    });
    if (!changed) return;
    auto url = deviceURL(defaultPage, std::nullopt);
    if (!url) return;
    stateQueue.sync([&] { _pageBadgeCount = _lastBadgeCount; });
    platform.mainLoop->post([window, target = *url] {
        if (auto w = window.lock()) w->reload(target);
    });
}

}  // namespace torvane
