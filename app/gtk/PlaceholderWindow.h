#pragma once
// Stands in for the WebKit browser window until it is built: a plain GTK
// window that names the page it was asked to load (token left out). It keeps
// the service's lifecycle visible and testable by hand.
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "browser/BrowserWindowInterface.h"

namespace torvane {

class PlaceholderWindow final : public BrowserWindowInterface,
                                public std::enable_shared_from_this<PlaceholderWindow> {
public:
    ~PlaceholderWindow() override;

    void preload(const Url& url) override;
    void show(std::string_view title) override;
    void reload(const Url& url) override;
    void reloadCurrent() override {}
    void runOnNextLoad(const std::string& script) override { pendingScript_ = script; }
    bool isAvailable() const override { return loaded_; }
    bool isWindowVisible() const override;

    // The page URL with the device token replaced, fit for the screen.
    static std::string redacted(const Url& url);

private:
    void updateLabel();

    bool loaded_ = false;
    std::optional<std::string> page_;
    std::optional<std::string> pendingScript_;
    GtkWidget* window_ = nullptr;
    GtkWidget* label_ = nullptr;
};

}  // namespace torvane
