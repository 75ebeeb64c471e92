#pragma once
// Runs a script in a WebKit view's page and hands its result to `done` on the
// main thread: the string the script evaluated to, or nothing (another type,
// an exception, a view that went away).
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/gtk/GRef.h"

namespace torvane::gtk {

inline void evaluateForString(WebKitWebView* view, const std::string& script,
                              std::function<void(std::optional<std::string>)> done) {
    auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(std::optional<std::string>)>> finish(
                static_cast<std::function<void(std::optional<std::string>)>*>(data));
            GErrorOut error;
            auto value =
                adoptGRef(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
            std::optional<std::string> text;
            if (value && jsc_value_is_string(value.get())) {
                GUniquePtr<char> chars(jsc_value_to_string(value.get()));
                if (chars) text = chars.get();
            }
            (*finish)(std::move(text));
        },
        callback);
}

}  // namespace torvane::gtk
