#pragma once
// BrowserView on WebKitGTK and GTK 3: one ephemeral web context shared with the
// enrollment sheet, the web view in a GtkOverlay (the container, kept across
// windows), the loading overlay, the window with its saved frame, downloads
// into the Downloads folder, and the user's default handlers.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "browser/BrowserView.h"
#include "browser/BrowserWindow.h"
#include "browser/gtk/EnrollmentSheet.h"
#include "platform/gtk/GRef.h"

namespace torvane::gtk {

class WebKitBrowserView final : public BrowserView {
public:
    static constexpr const char* autosaveName = "TorvaneDesktopMainWindow";
    static constexpr const char* logoResource = "/com/torvane/desktop/torvane-logo.png";
    static constexpr const char* applicationIconName = "com.torvane.desktop";
    // Configuration profiles, as the installed MIME package names them.
    static constexpr const char* profileType = "application/x-apple-aspen-config";

    struct Options {
        WebKitHardwareAccelerationPolicy accelerationPolicy = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
        bool sandbox = true;
        std::string frameFile;  // empty: the default under $XDG_CONFIG_HOME
        // The application the window belongs to (its menus and shortcuts); none in tests.
        GtkApplication* application = nullptr;
    };

    WebKitBrowserView(std::weak_ptr<BrowserWindow> owner, Options options);

    // The folder downloads go to: the XDG one, else ~/Downloads; none when neither exists.
    static std::optional<std::string> downloadsFolder();
    ~WebKitBrowserView() override;

    void load(const Url& url) override;
    void reload() override;
    void stopLoading() override;
    std::optional<Url> currentURL() const override;
    void showUnreachablePage(UnreachableReason reason, const std::optional<std::string>& host,
                             const Url& failedURL) override;
    void evaluate(const std::string& script, std::function<void(std::optional<std::string>)> done) override;

    bool hasWindow() const override { return window_ != nullptr; }
    void openWindow(std::string_view title) override;
    void presentWindow() override;
    bool isWindowVisible() const override;
    void setWindowTitle(std::string_view title) override;
    void showOverlay() override;
    void fadeOutOverlay(std::function<void()> done) override;
    void removeOverlay() override;

    bool hasEnrollmentSheet() const override { return sheet_ != nullptr; }
    void presentEnrollmentSheet(const Url& url) override;
    void reloadEnrollmentSheet() override;
    void stopEnrollmentSheetLoading() override;

    void openOutside(const Url& url) override;
    void openProfile(const std::string& path) override;

    // What the tests reach.
    WebKitWebView* webView() const { return view_.get(); }
    GtkWindow* window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
    GtkWidget* overlay() const { return overlay_; }
    EnrollmentSheet* enrollmentSheet() const { return sheet_.get(); }
    // Closes the window as the user does.
    void closeWindow();

private:
    struct Download;

    void windowDestroyed();
    static void loadChanged(WebKitWebView*, WebKitLoadEvent, gpointer);
    static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, const char*, GError*, gpointer);
    static gboolean loadFailedWithTLSErrors(WebKitWebView*, const char*, GTlsCertificate*, GTlsCertificateFlags,
                                            gpointer);
    static void retryMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);
    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void downloadStarted(WebKitWebContext*, WebKitDownload*, gpointer);

    std::weak_ptr<BrowserWindow> owner_;
    Options options_;
    GRefPtr<WebKitWebContext> context_;
    GRefPtr<WebKitSettings> settings_;
    GRefPtr<WebKitWebView> view_;
    GRefPtr<GtkWidget> container_;
    GtkWidget* window_ = nullptr;
    GtkWidget* overlay_ = nullptr;
    guint fadeTick_ = 0;
    std::unique_ptr<EnrollmentSheet> sheet_;
    bool loadFailed_ = false;
    // What WebKit said of the current load's certificate (load-failed-with-tls-errors).
    GTlsCertificateFlags tlsErrors_ = GTlsCertificateFlags(0);
    // Our page for an unreachable server. WebKit may load it in another web
    // process than a load asked for around it, and the two then end in either
    // order. So it is loaded only once no other load is under way (it waits
    // for the failed or stopped load's end), and loads asked for while it is
    // on its way wait until it has ended (the latest one). Every load event
    // in between is our page's own.
    bool loadActive_ = false;     // a load was asked for or started and has not finished
    bool loadStartSeen_ = false;  // since the last load asked for
    bool provisional_ = false;    // a main-frame load started and not yet committed
    bool unreachablePageLoading_ = false;
    std::function<void()> unreachablePageWaiting_;
    std::function<void()> heldLoad_;
    void startOrHold(std::function<void()> load);
    // After a load's end: our page if it waits, else a load held back.
    void loadNext();
};

}  // namespace torvane::gtk
