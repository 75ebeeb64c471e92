/*
 * Runs the enrollment page in a modal window and keeps that window sized and placed against its
 * parent. The constructor wires up the web view, the page script and the panel; present then shows
 * the panel and starts the load. EnrollmentSheetRules decides whether a navigation stays in the
 * sheet, and a height reported by the page script is stored and passed on to fit. The Close
 * button, Escape and the window's close request all lead through close to didEnd, which runs
 * onClose last because that may delete the sheet.
 */
#include "browser/gtk/EnrollmentSheet.h"

#include "browser/BrowserTerms.h"
#include "browser/EnrollmentSheetRules.h"
#include "browser/WindowFrame.h"
#include "browser/gtk/WebKitNavigation.h"
#include "platform/Translation.h"

namespace torvane::gtk {
namespace {}  // namespace

EnrollmentSheet::EnrollmentSheet(std::string torvaneHost, WebKitWebContext* context, WebKitSettings* settings)
    : torvaneHost_(std::move(torvaneHost)) {
    contentManager_ = adoptGRef(webkit_user_content_manager_new());
    WebKitUserScript* script = webkit_user_script_new_for_world(
        EnrollmentSheetRules::pageScript(torvaneHost_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, EnrollmentSheetRules::scriptWorldName, nullptr, nullptr);
    webkit_user_content_manager_add_script(contentManager_.get(), script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so that no message can arrive while nothing
    // listens. The signal's detail, after "::", is the handler's name.
    g_signal_connect(contentManager_.get(),
                     (std::string("script-message-received::") + EnrollmentSheetRules::heightMessageName).c_str(),
                     G_CALLBACK(heightMessage), this);
    webkit_user_content_manager_register_script_message_handler_in_world(
        contentManager_.get(), EnrollmentSheetRules::heightMessageName, EnrollmentSheetRules::scriptWorldName);

    // The floating reference is sunk and kept here; the panel adds its own.
    view_ = sinkGRef(WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                                  contentManager_.get(), "settings", settings, nullptr)));
    g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(decidePolicy), this);
    g_signal_connect(view_.get(), "create", G_CALLBACK(create), this);
    g_signal_connect(view_.get(), "load-changed", G_CALLBACK(loadChanged), this);
    g_signal_connect(view_.get(), "load-failed", G_CALLBACK(loadFailed), this);

    // GTK owns toplevels; our reference keeps the pointer valid until we destroy it.
    panelReference_ = GRefPtr<GtkWidget>::retain(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    panel_ = panelReference_.get();
    gtk_window_set_title(GTK_WINDOW(panel_), tr("Enrollment"));
    gtk_window_set_type_hint(GTK_WINDOW(panel_), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_modal(GTK_WINDOW(panel_), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(panel_), int(SheetFrame::initialSize.width),
                                int(SheetFrame::initialSize.height));
    buildContent();
    // TRUE stops GTK from destroying the panel itself: closing only hides it, and the destructor
    // destroys it. close() may release the sheet, so nothing after it uses self.
    g_signal_connect(panel_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<EnrollmentSheet*>(self)->close();
                         return TRUE;
                     }),
                     this);
    g_signal_connect(panel_, "key-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
                         // FALSE passes other keys on to the page; Escape is taken before the page
                         // sees it.
                         if (event->keyval != GDK_KEY_Escape) return FALSE;
                         static_cast<EnrollmentSheet*>(self)->close();
                         return TRUE;
                     }),
                     this);
}

EnrollmentSheet::~EnrollmentSheet() {
    // The handlers go first, since destroying the panel, or a web view that outlives this object,
    // could otherwise still call into it.
    g_signal_handlers_disconnect_by_data(view_.get(), this);
    g_signal_handlers_disconnect_by_data(contentManager_.get(), this);
    if (panel_) {
        g_signal_handlers_disconnect_by_data(panel_, this);
        gtk_widget_destroy(panel_);
    }
    // GObject holds the address of parent_ to write null there when the parent goes, so it must
    // forget that address before this memory is freed.
    if (parent_) g_object_remove_weak_pointer(G_OBJECT(parent_), reinterpret_cast<gpointer*>(&parent_));
}

// Needs view_ and panel_ in place. The view takes all spare height; the separator sits inside the
// bar so that fit measures it together with the button.
void EnrollmentSheet::buildContent() {
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_vexpand(GTK_WIDGET(view_.get()), TRUE);
    gtk_box_pack_start(GTK_BOX(content), GTK_WIDGET(view_.get()), TRUE, TRUE, 0);
    buttonBar_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(buttonBar_), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 0);
    GtkWidget* button = gtk_button_new_with_label(tr("Close"));
    gtk_widget_set_halign(button, GTK_ALIGN_END);
    gtk_widget_set_margin_top(button, 12);
    gtk_widget_set_margin_bottom(button, 12);
    gtk_widget_set_margin_end(button, 20);
    g_signal_connect(button, "clicked",
                     G_CALLBACK(+[](GtkButton*, gpointer self) { static_cast<EnrollmentSheet*>(self)->close(); }),
                     this);
    gtk_box_pack_start(GTK_BOX(buttonBar_), button, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), buttonBar_, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(panel_), content);
}

// To be called once, with a window that exists: each call registers parent_ as a weak pointer, and
// the destructor removes one registration.
void EnrollmentSheet::present(GtkWindow* parent, GtkApplication* application, const Url& url) {
    parent_ = parent;
    if (application) gtk_window_set_application(GTK_WINDOW(panel_), application);
    g_object_add_weak_pointer(G_OBJECT(parent_), reinterpret_cast<gpointer*>(&parent_));
    gtk_window_set_transient_for(GTK_WINDOW(panel_), parent);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(panel_), TRUE);
    // Comes before fit, because a button bar not yet shown would report a height of 0.
    gtk_widget_show_all(panel_);
    fit();
    gtk_window_present(GTK_WINDOW(panel_));
    load(url);
}

void EnrollmentSheet::bringForward() {
    // gtk_window_present also shows a hidden window, so without the closed_ check a sheet that has
    // ended would come back.
    if (closed_ || !parent_) return;
    gtk_window_present(GTK_WINDOW(panel_));
}

void EnrollmentSheet::load(const Url& url) { webkit_web_view_load_uri(view_.get(), url.absoluteString().c_str()); }

void EnrollmentSheet::reload() { reloadPage(view_.get(), provisional_); }

void EnrollmentSheet::stopLoading() { webkit_web_view_stop_loading(view_.get()); }

void EnrollmentSheet::loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<EnrollmentSheet*>(data);
    // A redirect leaves the load uncommitted, so the flag stays set through it; commit and finish
    // clear it.
    self->provisional_ = event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED;
    // The last arm is a temporary, so the whole expression yields a copy of the chosen callback,
    // which stays alive even if the call releases the sheet. A redirect picks the empty function
    // and calls nothing.
    const auto& callback = event == WEBKIT_LOAD_STARTED     ? self->onLoadStarted
                           : event == WEBKIT_LOAD_COMMITTED ? self->onLoadCommitted
                           : event == WEBKIT_LOAD_FINISHED  ? self->onLoadEnded
                                                            : std::function<void()>();
    if (callback) callback();
}

gboolean EnrollmentSheet::loadFailed(WebKitWebView*, WebKitLoadEvent, const char*, GError*, gpointer data) {
    auto* self = static_cast<EnrollmentSheet*>(data);
    // WebKit follows a failure with WEBKIT_LOAD_FINISHED, which clears provisional_ and runs
    // onLoadEnded again, so the callback must accept two calls for one failed load.
    if (self->onLoadEnded) self->onLoadEnded();
    // The sheet shows what the platform shows for a failed page.
    return FALSE;
}

void EnrollmentSheet::close() {
    if (closed_) return;
    didEnd();
}

void EnrollmentSheet::parentDidResize() { fit(); }

void EnrollmentSheet::fit() {
    if (!parent_ || closed_) return;
    int parentWidth = 0, parentHeight = 0;
    gtk_window_get_size(parent_, &parentWidth, &parentHeight);
    // The parent's content area: its top in root coordinates, and the bottom of the work area below it.
    int contentX = 0, contentY = 0;
    // A parent not yet realized has no GdkWindow: its origin then counts as 0, 0 and the primary
    // monitor is used.
    GdkWindow* parentWindow = gtk_widget_get_window(GTK_WIDGET(parent_));
    if (parentWindow) gdk_window_get_origin(parentWindow, &contentX, &contentY);
    double screenBottom = 0;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(parent_));
    GdkMonitor* monitor = parentWindow ? gdk_display_get_monitor_at_window(display, parentWindow) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (monitor) {
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        // The work area is in the same root coordinates as contentY. An area starting at 32 and
        // 1048 high ends at 1080, so a content top at 132 leaves 948 of room.
        screenBottom = area.y + area.height;
    }
    int barHeight = 0;
    gtk_widget_get_preferred_height(buttonBar_, nullptr, &barHeight);
    Size size = SheetFrame::fit({double(parentWidth), double(parentHeight)}, contentHeight_, screenBottom - contentY,
                                barHeight);
    gtk_window_resize(GTK_WINDOW(panel_), int(size.width), int(size.height));
    // Centred on the parent, its top at the parent's content top, growing downwards.
    gtk_window_move(GTK_WINDOW(panel_), contentX + parentWidth / 2 - int(size.width) / 2, contentY);
}

void EnrollmentSheet::didEnd() {
    if (closed_) return;
    // Set before the steps below, so that a signal or callback they raise cannot start a second
    // ending or another fit.
    closed_ = true;
    webkit_web_view_stop_loading(view_.get());
    webkit_user_content_manager_unregister_script_message_handler_in_world(
        contentManager_.get(), EnrollmentSheetRules::heightMessageName, EnrollmentSheetRules::scriptWorldName);
    gtk_widget_hide(panel_);
    if (onClose) {
        // onClose releases this object: take the callback out first.
        auto callback = std::move(onClose);
        // A moved-from std::function may still hold something, so it is emptied explicitly. The
        // local one keeps the closure alive while it deletes the sheet; no member may be used
        // after the call.
        onClose = nullptr;
        callback();
    }
}

gboolean EnrollmentSheet::decidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<EnrollmentSheet*>(data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* current = webkit_web_view_get_uri(view);
            auto result =
                EnrollmentSheetRules::decideAction(self->torvaneHost_, requestURL(action), navigationType(action),
                                                   current ? BrowserTerms::parseWebURL(current) : std::nullopt);
            if (result.verdict == NavigationActionDecision::Verdict::allow) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
                if (result.openOutside && self->openOutside) self->openOutside(*result.openOutside);
            }
            return TRUE;
        }
        // Letting this through opens no window yet: WebKit then emits "create", where the URL is
        // judged.
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_use(decision); return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* responseDecision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            WebKitURIResponse* response = webkit_response_policy_decision_get_response(responseDecision);
            const char* mime = webkit_uri_response_get_mime_type(response);
            const char* uri = webkit_uri_response_get_uri(response);
            NavigationResponse info;
            info.mimeType = mime ? mime : "";
            info.url = uri ? BrowserTerms::parseWebURL(uri) : std::nullopt;
            info.canShowMIMEType = webkit_response_policy_decision_is_mime_type_supported(responseDecision);
            if (EnrollmentSheetRules::isDownload(info)) {
                // The web context's download handler treats it as the window's, marked as the sheet's.
                webkit_policy_decision_download(decision);
            } else {
                webkit_policy_decision_use(decision);
            }
            return TRUE;
        }
    }
    // Leaves a decision type not handled above to WebKit's default.
    return FALSE;
}

// Returns null in each case, so WebKit gets no second web view; a page wanted here loads in the
// sheet's own. Both uses of *url depend on decideNewWindow choosing those kinds only when it was
// given a URL.
GtkWidget* EnrollmentSheet::create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<EnrollmentSheet*>(data);
    auto url = requestURL(action);
    switch (EnrollmentSheetRules::decideNewWindow(self->torvaneHost_, url).kind) {
        case NewWindowDecision::Kind::loadInWindow: self->load(*url); break;
        case NewWindowDecision::Kind::openOutside:
            if (self->openOutside) self->openOutside(*url);
            break;
        default: break;
    }
    return nullptr;
}

void EnrollmentSheet::heightMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<EnrollmentSheet*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_number(value)) return;
    // Only the main frame runs the script in this world, so only it can report.
    auto height = EnrollmentSheetRules::contentHeight(jsc_value_to_double(value));
    // A height the rules refuse leaves the last accepted one in place and the sheet's size as it
    // is.
    if (!height) return;
    self->contentHeight_ = height;
    self->fit();
}

}  // namespace torvane::gtk
