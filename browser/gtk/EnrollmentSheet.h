#pragma once
// The enrollment page in a sheet: a modal window transient for the main
// window, placed under its title bar, with its own web view on the window's
// web context (the same session), a separator and a "Close" button (also
// Escape). A page script in an isolated script world reports the height of the
// page's main content, and the sheet sizes itself to it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/Url.h"
#include "platform/gtk/GRef.h"

namespace torvane::gtk {

class EnrollmentSheet {
public:
    EnrollmentSheet(std::string torvaneHost, WebKitWebContext* context, WebKitSettings* settings);
    ~EnrollmentSheet();
    EnrollmentSheet(const EnrollmentSheet&) = delete;
    EnrollmentSheet& operator=(const EnrollmentSheet&) = delete;

    // Called once when the sheet has ended.
    std::function<void()> onClose;
    // Opens a URL with the user's default handler.
    std::function<void(const Url&)> openOutside;
    // The web view's main-frame loads: started, response committed, ended (failed or finished).
    std::function<void()> onLoadStarted, onLoadCommitted, onLoadEnded;

    // application: the one the parent belongs to, so its shortcuts (reload,
    // quit, the editing commands) work while the modal sheet has the focus.
    void present(GtkWindow* parent, GtkApplication* application, const Url& url);
    void load(const Url& url);
    void reload();
    void stopLoading();
    void close();
    void parentDidResize();
    // Shows the sheet again over its window (after the window was mapped anew).
    void bringForward();

    WebKitWebView* webView() const { return view_.get(); }
    GtkWindow* panel() const { return GTK_WINDOW(panel_); }
    std::optional<double> contentHeight() const { return contentHeight_; }

private:
    void buildContent();
    void fit();
    void didEnd();

    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void loadChanged(WebKitWebView*, WebKitLoadEvent, gpointer);
    static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, const char*, GError*, gpointer);
    static void heightMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);

    std::string torvaneHost_;
    GRefPtr<WebKitUserContentManager> contentManager_;
    GRefPtr<WebKitWebView> view_;
    GRefPtr<GtkWidget> panelReference_;
    GtkWidget* panel_ = nullptr;
    GtkWidget* buttonBar_ = nullptr;
    GtkWindow* parent_ = nullptr;  // weak: cleared when it goes
    std::optional<double> contentHeight_;
    bool closed_ = false;
    bool provisional_ = false;  // a main-frame load started and not yet committed
};

}  // namespace torvane::gtk
