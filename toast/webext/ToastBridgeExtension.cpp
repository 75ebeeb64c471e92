// The web-process half of the toast's page bridge. The program's side of
// WebKitGTK cannot tell which frame posted a message, so the message channel is
// defined here, per frame: window.webkit.messageHandlers.torvaneDesktop.postMessage
// is a native function bound to the frame that defined it, and every post goes
// to the program as (main frame?, the sender's origin, the body as JSON).
//
// The origin is read in a private script world, which page scripts cannot
// reach. A frame object outlives its documents, so each document gets a fresh
// token, kept in that private world and bound into the function: a function
// kept from an earlier document (by a popup, say) no longer matches and its
// posts are dropped. A page restored from the back/forward cache keeps its own
// private world and so its token.
#include <webkit2/webkit-web-extension.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/gtk/GRef.h"
#include "toast/ToastBridge.h"

namespace {

using torvane::gtk::adoptGRef;
using torvane::gtk::GUniquePtr;

constexpr const char* tokenProperty = "torvaneBridgeToken";

WebKitWebExtension* theExtension = nullptr;
WebKitScriptWorld* privateWorld = nullptr;

struct Binding {
    GWeakRef frame;
    guint64 pageID;
    std::string token;
};

void freeBinding(gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    g_weak_ref_clear(&binding->frame);
    delete binding;
}

std::string newToken() {
    char buffer[33];
    for (int i = 0; i < 4; ++i) std::snprintf(buffer + std::ptrdiff_t{8} * i, 9, "%08x", g_random_int());
    return buffer;
}

// The current document's token and origin, read in the private world.
bool currentDocument(WebKitFrame* frame, std::string* token, std::string* origin) {
    auto context = adoptGRef(webkit_frame_get_js_context_for_script_world(frame, privateWorld));
    if (!context) return false;
    auto global = adoptGRef(jsc_context_get_global_object(context.get()));
    auto tokenValue = adoptGRef(global ? jsc_value_object_get_property(global.get(), tokenProperty) : nullptr);
    if (!tokenValue || !jsc_value_is_string(tokenValue.get())) return false;
    // Null when reading it raised; no token then, and no post gets through.
    GUniquePtr<char> text(jsc_value_to_string(tokenValue.get()));
    if (!text) return false;
    *token = text.get();
    auto originValue = adoptGRef(jsc_context_evaluate(context.get(), "self.origin", -1));
    GUniquePtr<char> originText(
        originValue && jsc_value_is_string(originValue.get()) ? jsc_value_to_string(originValue.get()) : nullptr);
    *origin = originText ? originText.get() : "";
    return true;
}

void postMessage(JSCValue* body, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    auto frame = adoptGRef(static_cast<WebKitFrame*>(g_weak_ref_get(&binding->frame)));
    if (!frame) return;
    // The tag is taken before the body is serialised: toJSON and getters are page code.
    std::string token;
    std::string origin;
    bool current = currentDocument(frame.get(), &token, &origin) && token == binding->token;
    gboolean isMainFrame = webkit_frame_is_main_frame(frame.get());
    frame.reset();
    if (!current) return;

    GUniquePtr<char> json(jsc_value_to_json(body, 0));
    if (!json) {
        // Undefined, functions and cyclic values: the program rejects an empty body.
        jsc_context_clear_exception(jsc_value_get_context(body));
    }
    WebKitWebPage* page = webkit_web_extension_get_page(theExtension, binding->pageID);
    if (page) {
        GVariant* parameters = g_variant_new("(bss)", isMainFrame, origin.c_str(), json ? json.get() : "");
        webkit_web_page_send_message_to_view(page,
                                             webkit_user_message_new(torvane::ToastBridge::postMessageName, parameters),
                                             nullptr, nullptr, nullptr);
    }
}

void windowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    std::string token = newToken();
    {
        // Without a private world to keep the token in, no post could be matched: no channel at all.
        auto secret = adoptGRef(webkit_frame_get_js_context_for_script_world(frame, privateWorld));
        if (!secret) return;
        auto secretGlobal = adoptGRef(jsc_context_get_global_object(secret.get()));
        auto tokenValue = adoptGRef(jsc_value_new_string(secret.get(), token.c_str()));
        if (!secretGlobal || !tokenValue) return;
        jsc_value_object_define_property_data(secretGlobal.get(), tokenProperty, JSC_VALUE_PROPERTY_CONFIGURABLE,
                                              tokenValue.get());
    }

    auto context = adoptGRef(webkit_frame_get_js_context_for_script_world(frame, world));
    if (!context) return;
    // Owned by the function from here on.
    auto* binding = new Binding{{}, webkit_web_page_get_id(page), token};
    g_weak_ref_init(&binding->frame, frame);
    auto function = adoptGRef(jsc_value_new_function(context.get(), "postMessage", G_CALLBACK(postMessage), binding,
                                                     freeBinding, G_TYPE_NONE, 1, JSC_TYPE_VALUE));
    // Writable and configurable: a page that replaces it only breaks its own messages.
    std::string installer = std::string(
                                "(function (post) {\n"
                                "  var channel = {postMessage: post};\n"
                                "  var handlers = {};\n"
                                "  Object.defineProperty(handlers, \"") +
                            std::string(torvane::ToastBridge::bridgeChannel) +
                            "\", {value: channel, enumerable: true});\n"
                            "  Object.defineProperty(window, \"webkit\", {value: {messageHandlers: handlers},\n"
                            "    writable: true, configurable: true});\n"
                            "})";
    auto install = adoptGRef(jsc_context_evaluate(context.get(), installer.c_str(), -1));
    if (install && jsc_value_is_function(install.get())) {
        auto result = adoptGRef(jsc_value_function_call(install.get(), JSC_TYPE_VALUE, function.get(), G_TYPE_NONE));
    }
}

void pageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    // Tells the program that this process has the bridge: with the sandbox on, a
    // directory it cannot see means no extension and no error anywhere else.
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(torvane::ToastBridge::helloMessageName, nullptr),
                                         nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               GVariant*) {
    theExtension = extension;
    privateWorld = webkit_script_world_new();
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(windowObjectCleared),
                     nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(pageCreated), nullptr);
}
