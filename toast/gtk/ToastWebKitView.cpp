/*
 * Wraps a WebKitWebView and turns its signals into the toast's callbacks. The constructor prepares
 * the context, content manager and settings first, because the view receives them at creation, and
 * then connects the signals with a bare pointer to this object. Load events share
 * currentLoadFailed_ to tell a finished navigation from a failed one, page messages go to the
 * bridge callbacks, and policy questions are refused when no callback is set. detach cuts the
 * signals off, and the destructor calls it as well.
 */
#include "toast/gtk/ToastWebKitView.h"

#include <cstring>

#include "platform/gtk/WebKitPolicyDecision.h"
#include "platform/gtk/WebKitScript.h"
#include "toast/ToastBridge.h"
#include "toast/ToastScripts.h"

namespace torvane::gtk {

// WebKitUserScript is a boxed type with its own reference functions, not a GObject, so
// g_object_ref would not work on it. The specialisation has to stand before the constructor, which
// is where a GRefPtr of this type is first used.
template <>
struct GRefTraits<WebKitUserScript> {
    static void ref(WebKitUserScript* script) { webkit_user_script_ref(script); }
    static void unref(WebKitUserScript* script) { webkit_user_script_unref(script); }
};

ToastWebKitView::ToastWebKitView(const Options& options) {
    context_ = adoptGRef(webkit_web_context_new_ephemeral());
    if (options.sandbox) {
        // WebKit accepts the sandbox switch and extra paths only before the context has started a
        // web process, so both are set before the view exists.
        webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
        // The sandbox shows the web process /usr only; a build or install
        // elsewhere must be let in, or the extension silently does not load.
        if (!options.extensionDirectory.empty() && options.extensionDirectory.rfind("/usr/", 0) != 0) {
            // rfind with position 0 is a prefix test, so a directory such as /usr/lib/toast needs
            // no entry. TRUE makes the added path read-only.
            webkit_web_context_add_path_to_sandbox(context_.get(), options.extensionDirectory.c_str(), TRUE);
        }
    }
    webkit_web_context_set_web_extensions_directory(context_.get(), options.extensionDirectory.c_str());
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    contentManager_ = adoptGRef(webkit_user_content_manager_new());
    // Injection at document end means the page's elements are already parsed when the script runs.
    // The two null lists leave it unrestricted by address.
    auto sizer =
        adoptGRef(webkit_user_script_new(ToastScripts::autoSizeScript().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr));
    // The manager keeps its own reference, so sizer may be released at the end of the constructor.
    webkit_user_content_manager_add_script(contentManager_.get(), sizer.get());

    auto settings = adoptGRef(webkit_settings_new());
    webkit_settings_set_hardware_acceleration_policy(settings.get(), options.accelerationPolicy);
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);

    // A new widget's reference is floating; the panel's container adds its own.
    view_ = sinkGRef(
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                     contentManager_.get(), "settings", settings.get(), nullptr)));

    // Each handler gets this as its data, which is what lets detach find and remove them all by
    // that one pointer.
    g_signal_connect(view_.get(), "user-message-received", G_CALLBACK(userMessage), this);
    g_signal_connect(view_.get(), "load-changed", G_CALLBACK(loadChanged), this);
    g_signal_connect(view_.get(), "load-failed", G_CALLBACK(loadFailed), this);
    g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(decidePolicy), this);
    g_signal_connect(view_.get(), "create", G_CALLBACK(create), this);
}

ToastWebKitView::~ToastWebKitView() { detach(); }

void ToastWebKitView::load(const Url& url) { webkit_web_view_load_uri(view_.get(), url.absoluteString().c_str()); }

void ToastWebKitView::stopLoading() { webkit_web_view_stop_loading(view_.get()); }

void ToastWebKitView::detach() {
    // A second call does nothing, so an explicit detach followed by the destructor is fine. view_
    // is kept: the other methods can still use it, but no signal reaches the callbacks any more.
    if (detached_) return;
    detached_ = true;
    g_signal_handlers_disconnect_by_data(view_.get(), this);
}

void ToastWebKitView::evaluate(const std::string& script, std::function<void(std::optional<std::string>)> done) {
    evaluateForString(view_.get(), script, std::move(done));
}

gboolean ToastWebKitView::userMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* self = static_cast<ToastWebKitView*>(data);
    const char* name = webkit_user_message_get_name(message);
    // TRUE tells WebKit that the message was handled, even when no callback is set; names not
    // known here return FALSE and are left to WebKit.
    if (std::strcmp(name, ToastBridge::helloMessageName) == 0) {
        if (self->onBridgeLoaded) self->onBridgeLoaded();
        return TRUE;
    }
    if (std::strcmp(name, ToastBridge::postMessageName) != 0) return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    // The tuple must be exactly a boolean and two strings, because g_variant_get below requires a
    // matching type. Anything else is consumed without reaching the callback.
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bss)"))) return TRUE;
    gboolean isMainFrame = FALSE;
    const char* origin = nullptr;
    const char* body = nullptr;
    // Both strings point into parameters and last no longer than the message does.
    g_variant_get(parameters, "(b&s&s)", &isMainFrame, &origin, &body);
    if (self->onBridgeMessage) self->onBridgeMessage(isMainFrame, origin, body);
    return TRUE;
}

void ToastWebKitView::loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<ToastWebKitView*>(data);
    // The flag is cleared at every start, so one failure does not hide the next success. A
    // cancelled load runs STARTED, loadFailed, FINISHED: the flag is set in the middle step and
    // onLoadFinished is not called.
    if (event == WEBKIT_LOAD_STARTED) self->currentLoadFailed_ = false;
    // WebKit ends every failed load, a cancelled one too, with FINISHED: only a
    // load that did not fail has finished a navigation.
    if (event == WEBKIT_LOAD_FINISHED && !self->currentLoadFailed_ && self->onLoadFinished) self->onLoadFinished();
}

gboolean ToastWebKitView::loadFailed(WebKitWebView*, WebKitLoadEvent, const char*, GError* error, gpointer data) {
    auto* self = static_cast<ToastWebKitView*>(data);
    // Set before the callback is considered, so the FINISHED that follows is held back even if
    // nobody listens for failures.
    self->currentLoadFailed_ = true;
    if (self->onLoadFailed && error) {
        // Cancellation is passed separately so that the receiver can tell a stopped load, for
        // example after stopLoading, from a real network error.
        bool cancelled = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
        self->onLoadFailed(g_quark_to_string(error->domain), error->code, cancelled, error->message);
    }
    // No built-in error page in the toast.
    return TRUE;
}

gboolean ToastWebKitView::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer data) {
    auto* self = static_cast<ToastWebKitView*>(data);
    return answerPolicyDecision(
        decision, type,
        [&](const NavigationAsked& asked) {
            bool link = asked.type == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
            // A missing callback counts as a refusal, so no navigation goes ahead unless the toast
            // explicitly allows it.
            bool allowed = self->onDecideNavigationAction && self->onDecideNavigationAction(asked.uri, link);
            return allowed ? PolicyAnswer::use : PolicyAnswer::ignore;
        },
        [&](const ResponseAsked& asked) {
            // The same rule holds for responses: without a callback the answer is ignore, and the
            // content is not loaded.
            bool allowed = self->onDecideNavigationResponse &&
                           self->onDecideNavigationResponse(asked.mainFrameMainResource, asked.isHTTP, asked.status);
            return allowed ? PolicyAnswer::use : PolicyAnswer::ignore;
        });
}

GtkWidget* ToastWebKitView::create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<ToastWebKitView*>(data);
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // The request is reported even when it carries no address; the callback then gets an empty
    // string.
    if (self->onNewWindowRequested) self->onNewWindowRequested(uri ? uri : "");
    // With no widget returned, WebKit opens no new view; what happens to the address is up to the
    // callback.
    return nullptr;
}

}  // namespace torvane::gtk
