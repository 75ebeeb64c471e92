#pragma once
// The toast's web view on WebKitGTK: its own ephemeral web context (nothing
// survives the toast), WebKit's process sandbox, the bridge extension, the
// height reporter, and the navigation and response decisions passed to the toast.
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "platform/gtk/GRef.h"
#include "toast/ToastPlatform.h"

namespace torvane::gtk {

class ToastWebKitView final : public ToastWebView {
public:
    struct Options {
        // Directory holding only the bridge extension.
        std::string extensionDirectory;
        bool sandbox = true;
        // A small card gains nothing from GPU compositing; measured here
        // (bench/toast) it cost about 50 MiB of memory and some start-up time.
        WebKitHardwareAccelerationPolicy accelerationPolicy = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    };

    explicit ToastWebKitView(const Options& options);
    ~ToastWebKitView() override;

    void load(const Url& url) override;
    void stopLoading() override;
    void evaluate(const std::string& script, std::function<void(std::optional<std::string>)> done) override;
    void detach() override;

    GtkWidget* widget() const { return GTK_WIDGET(view_.get()); }

private:
    static gboolean userMessage(WebKitWebView*, WebKitUserMessage* message, gpointer self);
    static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error, gpointer self);
    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
    static GtkWidget* create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);

    GRefPtr<WebKitWebContext> context_;
    GRefPtr<WebKitUserContentManager> contentManager_;
    GRefPtr<WebKitWebView> view_;
    bool detached_ = false;
    bool currentLoadFailed_ = false;  // since the last STARTED
};

}  // namespace torvane::gtk
