#pragma once
// How a toast ended.
#include <optional>
#include <string>

namespace torvane {

struct ToastOutcome {
    enum class Kind { primaryAction, dismissed, loadFailed, httpError, contentError, timedOut, noDisplay, notDrawn };

    Kind kind;
    // primaryAction: the action id; dismissed: the reason; loadFailed/contentError: the text.
    std::optional<std::string> text;
    int status = 0;  // httpError only

    static ToastOutcome primaryAction(std::optional<std::string> id) { return {Kind::primaryAction, std::move(id), 0}; }
    static ToastOutcome dismissed(std::optional<std::string> reason) { return {Kind::dismissed, std::move(reason), 0}; }
    static ToastOutcome loadFailed(std::string text) { return {Kind::loadFailed, std::move(text), 0}; }
    static ToastOutcome httpError(int status) { return {Kind::httpError, std::nullopt, status}; }
    static ToastOutcome contentError(std::string text) { return {Kind::contentError, std::move(text), 0}; }
    static ToastOutcome timedOut() { return {Kind::timedOut, std::nullopt, 0}; }
    static ToastOutcome noDisplay() { return {Kind::noDisplay, std::nullopt, 0}; }
    // Shown, but the desktop never put it on the screen.
    static ToastOutcome notDrawn() { return {Kind::notDrawn, std::nullopt, 0}; }

    bool operator==(const ToastOutcome&) const = default;
};

}  // namespace torvane
