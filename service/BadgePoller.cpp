#include "service/BadgePoller.h"

#include <utility>

#include "platform/Log.h"
#include "service/DesktopResponse.h"
#include "service/DevicePages.h"

namespace torvane {
namespace {

bool isHTTPSuccess(long status) { return status >= 200 && status <= 299; }

}  // namespace

std::shared_ptr<BadgePoller> BadgePoller::create(Platform platform, std::shared_ptr<StateQueue<ServiceState>> state) {
    return std::shared_ptr<BadgePoller>(new BadgePoller(std::move(platform), std::move(state)));
}

BadgePoller::BadgePoller(Platform platform, std::shared_ptr<StateQueue<ServiceState>> state)
    : platform_(std::move(platform)), state_(std::move(state)), followUps_(platform_.background) {}

void BadgePoller::start() {
    refreshTimer_.reset();
    std::weak_ptr<BadgePoller> weak = weak_from_this();
    refreshTimer_ = platform_.mainLoop->repeat(pollInterval, [weak] {
        if (auto self = weak.lock()) {
            if (self->onTick) self->onTick();
            self->fetchDesktopData();
        }
    });
}

void BadgePoller::stop() {
    refreshTimer_.reset();
    followUps_.cancelAll();
}

std::optional<std::string> BadgePoller::apiURL(std::string_view endpoint) {
    auto [base, token] = state_->sync([](ServiceState& s) { return std::pair(s._baseURL, s._currentToken); });
    if (!base || !token) return std::nullopt;
    return DevicePages::apiURL(*base, *token, endpoint);
}

void BadgePoller::send(HttpRequest::Method method, std::string url, std::string_view what, bool quietOnAuthFailure,
                       std::function<void(BadgePoller&, const HttpResponse&)> success) {
    std::weak_ptr<BadgePoller> weak = weak_from_this();
    platform_.http->send(
        HttpRequest{method, std::move(url), requestTimeout},
        [weak, what = std::string(what), quietOnAuthFailure, success = std::move(success)](HttpResult result) {
            if (auto* error = std::get_if<HttpTransportError>(&result)) {
                log::programLine("Torvane Desktop: " + what + " failed: " + error->description);
                return;
            }
            auto& response = std::get<HttpResponse>(result);
            if (!isHTTPSuccess(response.status)) {
                if (quietOnAuthFailure && (response.status == 401 || response.status == 403)) return;
                log::programLine("Torvane Desktop: " + what + " returned HTTP " + std::to_string(response.status));
                return;
            }
            if (auto self = weak.lock()) success(*self, response);
        });
}

void BadgePoller::fetchDesktopData() {
    auto url = apiURL("desktop");
    if (!url) return;
    // A rejected token is picked up by the token re-check of the next tick.
    send(HttpRequest::Method::Get, std::move(*url), "Badge poll", true,
         [](BadgePoller& self, const HttpResponse& response) {
             if (response.body) self.updateBadge(*response.body);
         });
}

void BadgePoller::updateBadge(const std::string& body) {
    auto decoded = DesktopResponse::decode(body);
    if (auto* error = std::get_if<DesktopResponse::DecodeError>(&decoded)) {
        log::programLine("Torvane Desktop: Failed to decode desktop response: " + error->description);
        return;
    }
    auto count = std::get<DesktopResponse>(decoded).displayedCount();
    state_->sync([count](ServiceState& s) {
        s._lastBadgeCount = count;
        if (!s._pageBadgeCount) s._pageBadgeCount = count;
    });
    std::optional<std::int64_t> shown;
    if (count >= 1) shown = count;
    std::weak_ptr<BadgePoller> weak = weak_from_this();
    platform_.mainLoop->post([weak, shown] {
        if (auto self = weak.lock()) self->platform_.badge->setBadgeCount(shown);
    });
}

void BadgePoller::performRefetch() {
    auto url = apiURL("refetch");
    if (!url) {
        log::programLine("Torvane Desktop: Unable to construct refetch URL");
        return;
    }
    send(HttpRequest::Method::Post, std::move(*url), "Refetch", false, [](BadgePoller& self, const HttpResponse&) {
        // The server needs a while to collect the data; these two polls pick up the new count.
        std::weak_ptr<BadgePoller> weak = self.weak_from_this();
        for (auto delay : {firstPollAfterRefetch, secondPollAfterRefetch}) {
            self.followUps_.after(delay, [weak] {
                if (auto poller = weak.lock()) poller->fetchDesktopData();
            });
        }
    });
}

}  // namespace torvane
