/*
 * Runs a WebKitGTK web view, and the window, loading overlay, enrollment sheet and downloads
 * around it, for an owner held by weak pointer. WebKit's signals arrive in static handlers that
 * get the object back from their data pointer and pass the outcome to the owner, if it still
 * lives. Loads go through startOrHold and loadNext, which share a few flags with loadChanged so
 * that a server's page and our own page for an unreachable server are not on their way together.
 * The container with the web view stays the same from window to window, while the window itself
 * comes and goes. Downloads report through objects of their own, which belong to WebKit's download
 * and can outlast the view.
 */
#include "browser/gtk/WebKitBrowserView.h"

#include <gio/gio.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>
#include <variant>

#include "browser/BrowserTerms.h"
#include "browser/DownloadFiles.h"
#include "browser/WindowFrame.h"
#include "browser/gtk/LoadFailureReason.h"
#include "browser/gtk/WebKitNavigation.h"
#include "browser/gtk/WindowFrameStore.h"
#include "platform/Log.h"
#include "platform/StartupTrace.h"
#include "platform/Translation.h"
#include "platform/gtk/FileHandover.h"
#include "platform/gtk/WebKitPolicyDecision.h"
#include "platform/gtk/WebKitScript.h"
#include "platform/gtk/WindowActivation.h"

// C linkage keeps the name unmangled. The constructor calls it before makeLogo or logoDataURI can
// look the logo up.
extern "C" void torvane_browser_register_resource(void);

namespace torvane::gtk {
namespace {

// In the frame clock's microseconds this is 0.3 * 1000000 = 300000.
constexpr double fadeSeconds = 0.3;
constexpr int logoSize = 64;
constexpr int spinnerSize = 32;
// The column is 64 + 16 + 32 = 112 px high, and 120 px with the top margin of 16 + 32 - 40 = 8.
// Centred, it starts 60 px above the middle, so the logo's centre lies at -60 + 8 + 32 = -20.
constexpr int logoSpinnerGap = 16;
// With the spinner below it, this top margin puts the logo's centre 20 px above the overlay's.
constexpr int overlayTopMargin = logoSpinnerGap + spinnerSize - 2 * 20;

// Paints the theme's window background, so the overlay is opaque and follows light and dark.
gboolean paintBackground(GtkWidget* widget, cairo_t* cr, gpointer) {
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    gtk_render_background(style, cr, 0, 0, gtk_widget_get_allocated_width(widget),
                          gtk_widget_get_allocated_height(widget));
    // FALSE lets GTK's own drawing go on, which puts the logo and the spinner over this
    // background.
    return FALSE;
}

// Returns a floating reference, which the box it is packed into takes over.
GtkWidget* makeLogo() {
    GErrorOut error;
    auto pixbuf = adoptGRef(
        gdk_pixbuf_new_from_resource_at_scale(WebKitBrowserView::logoResource, logoSize, logoSize, TRUE, error.out()));
    GtkWidget* image;
    if (pixbuf) {
        image = gtk_image_new_from_pixbuf(pixbuf.get());
    } else {
        // The resource could not be read or decoded: the themed application icon stands in for it.
        image = gtk_image_new_from_icon_name(WebKitBrowserView::applicationIconName, GTK_ICON_SIZE_DIALOG);
        // The pixel size overrides GTK_ICON_SIZE_DIALOG, so the icon comes out as large as the
        // logo would.
        gtk_image_set_pixel_size(GTK_IMAGE(image), logoSize);
    }
    // The scaling keeps the aspect ratio, so the picture may be smaller than the square one way;
    // the request keeps the column's layout the same.
    gtk_widget_set_size_request(image, logoSize, logoSize);
    return image;
}

// The logo as a data: URI for our own pages, which load nothing from elsewhere.
const std::string& logoDataURI() {
    // Encoded once, on the first call, and kept. That call must come after the resource is
    // registered, because an empty result would be kept just the same.
    static const std::string uri = [] {
        std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes(
            g_resources_lookup_data(WebKitBrowserView::logoResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr),
            &g_bytes_unref);
        if (!bytes) return std::string();
        gsize size = 0;
        auto* data = static_cast<const guchar*>(g_bytes_get_data(bytes.get(), &size));
        GUniquePtr<char> encoded(g_base64_encode(data, size));
        return std::string("data:image/png;base64,") + encoded.get();
    }();
    return uri;
}

std::string fileURI(const std::string& path) {
    GUniquePtr<char> uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    return uri ? uri.get() : std::string();
}

}  // namespace

// One download's files: a private directory in the Downloads folder that
// WebKit writes into, and the name it is moved to at the end.
struct WebKitBrowserView::Download {
    // Weak, since a download may end after the window's owner has gone; the file is still put in
    // place then.
    std::weak_ptr<BrowserWindow> owner;
    bool fromEnrollmentSheet = false;
    // Set once the download is refused or has failed. It keeps a failure from being logged twice
    // and keeps finished from placing a file.
    bool failed = false;
    std::string folder;
    std::string name;
    // Empty until decideDestination has made the directory; the destructor and finished both take
    // empty as "nothing was written".
    std::string privateDirectory;
    // Held while the download runs: the directory is not stale.
    UniqueFd privateDirectoryLock;

    // Runs when WebKit's download object lets go of its data. After a success the file has already
    // been moved out, and after a failure the partial file goes with the directory. The lock is a
    // member, so it is released after this body, once the directory has been dealt with.
    ~Download() {
        if (!privateDirectory.empty()) DownloadFiles::removePrivateDirectory(privateDirectory);
    }

    // Logs and nothing more: a caller that must stop later steps sets `failed` itself.
    static void fail(const std::string& description) {
        log::programLine("Torvane Desktop: Download failed: " + description);
    }

    // Chooses where WebKit writes. The folder, a free name and the private directory are checked
    // in turn, and the first that is missing refuses the download before any data is stored. It
    // returns TRUE on both paths, as the decision is made here and WebKit should not choose a
    // destination of its own.
    static gboolean decideDestination(WebKitDownload* download, const char* suggested, gpointer data) {
        auto* self = static_cast<Download*>(data);
        auto folder = WebKitBrowserView::downloadsFolder();
        std::optional<DownloadFiles::PrivateDirectory> directory;
        if (!folder) {
            fail("no Downloads folder");
        } else {
            self->folder = *folder;
            self->name = DownloadFiles::fileName(suggested ? suggested : "");
            // Asked early so that a download which could not be placed does not run at all. The
            // free name itself is not kept: finished hands the plain name to placeFile, since
            // other files may have appeared by then.
            if (!DownloadFiles::firstFreeName(self->folder, self->name)) {
                // Every numbered name is taken: keep all of them untouched.
                fail(DownloadFiles::everyNameTaken(self->name));
            } else if (!(directory = DownloadFiles::makePrivateDirectory(self->folder))) {
                fail(std::string("cannot write to the Downloads folder: ") + std::strerror(errno));
            }
        }
        if (!directory) {
            // Must be set before the cancel, which makes WebKit emit "failed"; failed_ then sees
            // the flag and does not log a second reason.
            self->failed = true;
            webkit_download_cancel(download);
            return TRUE;
        }
        self->privateDirectory = directory->path;
        // The lock moves into the job so that it is held as long as the job lives, not just until
        // this function returns.
        self->privateDirectoryLock = std::move(directory->lock);
        webkit_download_set_allow_overwrite(download, FALSE);
        // WebKit takes a URI here, not a path. The file has its plain name already, but inside the
        // private directory, so a half-written file does not show under that name in the Downloads
        // folder.
        webkit_download_set_destination(download, fileURI(directory->path + "/" + self->name).c_str());
        return TRUE;
    }

    static void failed_(WebKitDownload*, GError* error, gpointer data) {
        auto* self = static_cast<Download*>(data);
        if (self->failed) return;  // refused by us, already logged
        // WebKit emits "finished" after "failed" as well; the flag makes that handler leave the
        // partial file alone.
        self->failed = true;
        fail(error ? error->message : "unknown error");
    }

    // Moves the complete file from the private directory to the Downloads folder and tells the
    // owner the path it ended up at, which may differ from the suggested name.
    static void finished(WebKitDownload*, gpointer data) {
        auto* self = static_cast<Download*>(data);
        if (self->failed || self->privateDirectory.empty()) return;
        auto placed = DownloadFiles::placeFile(self->privateDirectory + "/" + self->name, self->folder, self->name);
        if (auto* failure = std::get_if<DownloadFiles::Failure>(&placed)) {
            fail(failure->description);
            return;
        }
        if (auto owner = self->owner.lock())
            owner->didSaveDownload(std::get<std::string>(placed), self->fromEnrollmentSheet);
    }
};

std::optional<std::string> WebKitBrowserView::downloadsFolder() {
    // Null when no such directory is configured, so it is turned into an empty optional and not
    // into a std::string, which must not be built from null.
    const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    return DownloadFiles::downloadsFolder(special ? std::optional<std::string>(special) : std::nullopt,
                                          std::string(g_get_home_dir()));
}

// The context and the settings come first because the web view takes both at construction.
// Handlers on the view, its content manager and the context get `this` as data, and the destructor
// finds them again by it.
WebKitBrowserView::WebKitBrowserView(std::weak_ptr<BrowserWindow> owner, Options options)
    : owner_(std::move(owner)), options_(std::move(options)) {
    // Registration is per process, while there may be several views, as in tests.
    static std::once_flag resources;
    std::call_once(resources, [] { torvane_browser_register_resource(); });
    // Non-persistent: cookies, storage and caches live in memory only.
    startup::mark("web view being built");
    context_ = adoptGRef(webkit_web_context_new_ephemeral());
    // Has to be set before the context starts its first web process, hence ahead of the view.
    if (options_.sandbox) webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
    // Connected on the context, not on the view: the enrollment sheet shares the context, so its
    // downloads arrive here too.
    g_signal_connect(context_.get(), "download-started", G_CALLBACK(downloadStarted), this);

    settings_ = adoptGRef(webkit_settings_new());
    webkit_settings_set_hardware_acceleration_policy(settings_.get(), options_.accelerationPolicy);
    webkit_settings_set_enable_developer_extras(settings_.get(), FALSE);

    // Floating references sunk here; the containers add their own.
    view_ = sinkGRef(WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "settings", settings_.get(), nullptr)));
    startup::mark("web view built");
    container_ = sinkGRef(gtk_overlay_new());
    gtk_container_add(GTK_CONTAINER(container_.get()), GTK_WIDGET(view_.get()));
    gtk_widget_show_all(container_.get());

    g_signal_connect(view_.get(), "load-changed", G_CALLBACK(loadChanged), this);
    g_signal_connect(view_.get(), "load-failed", G_CALLBACK(loadFailed), this);
    g_signal_connect(view_.get(), "load-failed-with-tls-errors", G_CALLBACK(loadFailedWithTLSErrors), this);
    g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(decidePolicy), this);
    g_signal_connect(view_.get(), "create", G_CALLBACK(create), this);

    // The button of our page for an unreachable server speaks in a script
    // world of its own, in the main frame only: the pages' scripts never see
    // the handler.
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_.get());
    WebKitUserScript* button = webkit_user_script_new_for_world(
        std::string(UnreachablePage::buttonScript()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, UnreachablePage::scriptWorldName, nullptr, nullptr);
    // The content manager takes its own reference to the script, so ours is dropped right after.
    webkit_user_content_manager_add_script(content, button);
    webkit_user_script_unref(button);
    // Connected before the handler is registered, so that no message can come in unheard. The
    // signal's detail must be the name registered below.
    g_signal_connect(content, (std::string("script-message-received::") + UnreachablePage::messageHandlerName).c_str(),
                     G_CALLBACK(retryMessage), this);
    webkit_user_content_manager_register_script_message_handler_in_world(content, UnreachablePage::messageHandlerName,
                                                                         UnreachablePage::scriptWorldName);
    startup::mark("web view ready");
}

// Disconnects first, so that nothing torn down below calls back into a half-destroyed object; the
// window's "destroy" in particular must not reach windowDestroyed and the owner. The sheet goes
// while its parent window still exists.
WebKitBrowserView::~WebKitBrowserView() {
    g_signal_handlers_disconnect_by_data(view_.get(), this);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_.get()), this);
    g_signal_handlers_disconnect_by_data(context_.get(), this);
    sheet_.reset();
    // The pending fade holds a raw pointer to this object. Removing the callback frees the fade
    // without running its `done`.
    if (fadeTick_ && overlay_) gtk_widget_remove_tick_callback(overlay_, fadeTick_);
    if (window_) {
        // Quitting: a frame changed a moment ago is still to be saved.
        WindowFrameStore::savePending(GTK_WINDOW(window_));
        g_signal_handlers_disconnect_by_data(window_, this);
        // Taken out first, or destroying the window would destroy the web view with it. container_
        // still holds a reference.
        gtk_container_remove(GTK_CONTAINER(window_), container_.get());
        gtk_widget_destroy(window_);
    }
}

// Starts a load, or keeps it while our own page is waiting or on its way. There is one slot: if A
// and then B are asked for in that time, B replaces A and A is never loaded.
void WebKitBrowserView::startOrHold(std::function<void()> load) {
    if (unreachablePageLoading_ || unreachablePageWaiting_) {
        heldLoad_ = std::move(load);
        return;
    }
    // Set before the load is handed to WebKit, so that an unreachable page asked for before the
    // first load event already waits. loadStartSeen_ goes back to false so that stopLoading can
    // tell a load that has not begun.
    loadActive_ = true;
    loadStartSeen_ = false;
    load();
}

// Each slot is emptied before its function runs, so nothing is started twice. Our page goes first;
// a held load stays in its slot until that page's own end calls here again.
void WebKitBrowserView::loadNext() {
    if (auto page = std::exchange(unreachablePageWaiting_, nullptr)) {
        // Must be set before the call: loadChanged and loadFailed use it to tell our page's events
        // from the server's.
        unreachablePageLoading_ = true;
        page();
    } else if (auto held = std::exchange(heldLoad_, nullptr)) {
        startOrHold(std::move(held));
    }
}

void WebKitBrowserView::load(const Url& url) {
    startup::mark("page load asked for");
    // Copies the address as a string, because the load may run long after `url` is gone. The raw
    // view pointer holds as long as this object, which also owns the slot.
    startOrHold([view = view_.get(), uri = url.absoluteString()] { webkit_web_view_load_uri(view, uri.c_str()); });
}

void WebKitBrowserView::reload() {
    // Captures `this` so that provisional_ is read when the reload runs, not when it is asked for;
    // the two can differ if it was held back.
    startOrHold([this] { reloadPage(view_.get(), provisional_); });
}

// Puts the page into the waiting slot, replacing one that is already there, and drops a held load,
// which was asked for before this failure. The HTML is built now, the load comes later.
void WebKitBrowserView::showUnreachablePage(UnreachableReason reason, const std::optional<std::string>& host,
                                            const Url& failedURL) {
    // The failed address stays the view's URL (what the window and its policy
    // see); the document itself is at a blank address of no server.
    heldLoad_ = nullptr;
    unreachablePageWaiting_ = [view = view_.get(), html = UnreachablePage::html(reason, host, logoDataURI()),
                               uri = failedURL.absoluteString()] {
        webkit_web_view_load_alternate_html(view, html.c_str(), uri.c_str(), UnreachablePage::documentBase);
    };
    // During load-failed the failed load still counts as active, so the page waits for that load's
    // FINISHED. Loading it here at once could let the two ends arrive mixed up.
    if (!loadActive_ && !unreachablePageLoading_) loadNext();
}

// Gives up the held load and stops the one under way. A load that has started still ends through
// load-failed and FINISHED, and that end clears loadActive_ and calls loadNext. An unreachable
// page still waiting is not dropped.
void WebKitBrowserView::stopLoading() {
    heldLoad_ = nullptr;
    // A load asked for that never started ends with no event.
    if (!loadStartSeen_) loadActive_ = false;
    webkit_web_view_stop_loading(view_.get());
}

std::optional<Url> WebKitBrowserView::currentURL() const {
    // Null before anything was loaded; an address that parseWebURL does not accept gives no URL
    // either.
    const char* uri = webkit_web_view_get_uri(view_.get());
    return uri ? BrowserTerms::parseWebURL(uri) : std::nullopt;
}

void WebKitBrowserView::evaluate(const std::string& script, std::function<void(std::optional<std::string>)> done) {
    evaluateForString(view_.get(), script, std::move(done));
}

// Expects that no window is open, since window_ is simply overwritten. The container, with any
// overlay on it, moves into the new window.
void WebKitBrowserView::openWindow(std::string_view title) {
    window_ =
        options_.application ? gtk_application_window_new(options_.application) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), std::string(title).c_str());
    gtk_window_set_icon_name(GTK_WINDOW(window_), applicationIconName);
    GdkGeometry hints{};
    hints.min_width = int(WindowFrame::minimumSize.width);
    hints.min_height = int(WindowFrame::minimumSize.height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    // A local object: a later save goes through the static savePending, which needs just the
    // window.
    WindowFrameStore store(autosaveName,
                           options_.frameFile.empty() ? WindowFrameStore::defaultFilePath() : options_.frameFile);
    store.attach(GTK_WINDOW(window_), WindowFrameStore::monitorWorkAreas());
    gtk_container_add(GTK_CONTAINER(window_), container_.get());
    // The container (web view and overlay) outlives the window: it is taken out
    // before GTK destroys the window's children.
    g_signal_connect(
        window_, "destroy",
        G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<WebKitBrowserView*>(self)->windowDestroyed(); }), this);
    g_signal_connect(window_, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer self) {
                         auto* view = static_cast<WebKitBrowserView*>(self);
                         if (view->sheet_) view->sheet_->parentDidResize();
                     }),
                     this);
    // Gets no object as data, so it may stay connected when the destructor disconnects the others.
    // FALSE passes the event on.
    g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         startup::mark("window mapped");
                         return FALSE;
                     }),
                     nullptr);
    gtk_widget_show_all(window_);
    WindowActivation::present(GTK_WINDOW(window_));
}

void WebKitBrowserView::closeWindow() {
    if (!window_) return;
    // Saved while the window still exists; gtk_widget_destroy then runs windowDestroyed before it
    // returns.
    WindowFrameStore::savePending(GTK_WINDOW(window_));
    gtk_widget_destroy(window_);
}

// Reached by "destroy", whether the user or closeWindow ended the window. window_ is cleared
// first, so hasWindow() is already false for whatever the sheet or the owner does in reply. The
// owner is told last, when the container is free for another openWindow.
void WebKitBrowserView::windowDestroyed() {
    GtkWidget* window = window_;
    window_ = nullptr;
    if (GTK_IS_CONTAINER(window) && gtk_widget_get_parent(container_.get()) == window) {
        gtk_container_remove(GTK_CONTAINER(window), container_.get());
    }
    if (sheet_) sheet_->close();
    if (auto owner = owner_.lock()) owner->windowDidClose();
}

void WebKitBrowserView::presentWindow() {
    if (!window_) return;
    WindowActivation::present(GTK_WINDOW(window_));
    // A window taken down and mapped again leaves its sheet behind.
    if (sheet_) sheet_->bringForward();
}

bool WebKitBrowserView::isWindowVisible() const { return window_ && gtk_widget_get_visible(window_); }

void WebKitBrowserView::setWindowTitle(std::string_view title) {
    if (window_) gtk_window_set_title(GTK_WINDOW(window_), std::string(title).c_str());
}

// Starts afresh: an overlay still there is removed, and a fade running on it ends without its
// `done`.
void WebKitBrowserView::showOverlay() {
    removeOverlay();
    overlay_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Gives the box the theme's window background, which paintBackground then renders.
    gtk_style_context_add_class(gtk_widget_get_style_context(overlay_), "background");
    gtk_widget_set_app_paintable(overlay_, TRUE);
    g_signal_connect(overlay_, "draw", G_CALLBACK(paintBackground), nullptr);
    // What a screen reader says while the page loads; the overlay leaves the
    // accessibility tree with the widget once it has faded out.
    // TRANSLATORS: the accessible name of the window's loading overlay (what a screen reader says while a page loads).
    atk_object_set_name(gtk_widget_get_accessible(overlay_), tr("Loading"));
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, logoSpinnerGap);
    gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
    gtk_widget_set_vexpand(column, TRUE);
    gtk_widget_set_margin_top(column, overlayTopMargin);
    gtk_box_pack_start(GTK_BOX(column), makeLogo(), FALSE, FALSE, 0);
    GtkWidget* spinner = gtk_spinner_new();
    gtk_widget_set_size_request(spinner, spinnerSize, spinnerSize);
    gtk_widget_set_halign(spinner, GTK_ALIGN_CENTER);
    gtk_spinner_start(GTK_SPINNER(spinner));
    gtk_box_pack_start(GTK_BOX(column), spinner, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(overlay_), column, TRUE, TRUE, 0);
    // Laid over the web view inside the container, not the window, so it stays when the window is
    // replaced.
    gtk_overlay_add_overlay(GTK_OVERLAY(container_.get()), overlay_);
    gtk_widget_show_all(overlay_);
}

// Runs `done` at once when there is no overlay, otherwise after the last frame of the fade. While
// a fade is running a further call does nothing, and its `done` is not kept.
void WebKitBrowserView::fadeOutOverlay(std::function<void()> done) {
    if (!overlay_) {
        if (done) done();
        return;
    }
    if (fadeTick_) return;
    struct Fade {
        WebKitBrowserView* view;
        gint64 start = 0;
        std::function<void()> done;
    };
    auto* fade = new Fade{this, 0, std::move(done)};
    fadeTick_ = gtk_widget_add_tick_callback(
        overlay_,
        [](GtkWidget* widget, GdkFrameClock* clock, gpointer data) -> gboolean {
            auto* f = static_cast<Fade*>(data);
            gint64 now = gdk_frame_clock_get_frame_time(clock);
            // The clock starts at the first frame drawn, not at the call, so a late first frame
            // does not cut the fade short.
            if (!f->start) f->start = now;
            // 150000 microseconds after the first frame this is 150000 / 300000 = 0.5, so the
            // opacity is 0.5. At 300000 it reaches 1 and the overlay is removed.
            double progress = double(now - f->start) / (fadeSeconds * G_USEC_PER_SEC);
            if (progress < 1) {
                gtk_widget_set_opacity(widget, 1 - progress);
                return G_SOURCE_CONTINUE;
            }
            // Cleared before removeOverlay, which would otherwise remove the callback that is
            // running now; returning G_SOURCE_REMOVE ends it instead.
            f->view->fadeTick_ = 0;
            startup::mark("overlay faded");
            // Moved out because the fade belongs to the overlay's callback and must not be touched
            // once the overlay is gone. `done` runs last and finds no overlay and no fade, so it
            // may show a new one.
            auto finished = std::move(f->done);
            f->view->removeOverlay();
            if (finished) finished();
            return G_SOURCE_REMOVE;
        },
        fade, [](gpointer data) { delete static_cast<Fade*>(data); });
}

// Clears the members before calling GTK, so a nested call finds nothing to remove. Taking the tick
// callback away frees its fade, and `done` is not called.
void WebKitBrowserView::removeOverlay() {
    if (!overlay_) return;
    GtkWidget* overlay = overlay_;
    overlay_ = nullptr;
    if (fadeTick_) {
        guint tick = fadeTick_;
        fadeTick_ = 0;
        gtk_widget_remove_tick_callback(overlay, tick);
    }
    gtk_widget_destroy(overlay);
}

// A sheet already open just loads the new address. Otherwise a window to attach to, a living owner
// and a host in its policy are all needed; without one of them nothing happens.
void WebKitBrowserView::presentEnrollmentSheet(const Url& url) {
    if (sheet_) {
        sheet_->load(url);
        return;
    }
    auto owner = owner_.lock();
    if (!window_ || !owner || !owner->policy().torvaneHost()) return;
    // The shared context gives the sheet the same cookies and storage as the main view.
    sheet_ = std::make_unique<EnrollmentSheet>(*owner->policy().torvaneHost(), context_.get(), settings_.get());
    sheet_->onClose = [this] {
        // Released from an idle callback: the sheet may be on the stack.
        EnrollmentSheet* closing = sheet_.release();
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                delete static_cast<EnrollmentSheet*>(data);
                return G_SOURCE_REMOVE;
            },
            closing, nullptr);
    };
    sheet_->openOutside = [this](const Url& target) { openOutside(target); };
    // The sheet lives inside this object: its callbacks end with it.
    sheet_->onLoadStarted = [this] {
        if (auto window = owner_.lock()) window->didStartEnrollmentSheetLoad();
    };
    sheet_->onLoadCommitted = [this] {
        if (auto window = owner_.lock()) window->didCommitEnrollmentSheetLoad();
    };
    sheet_->onLoadEnded = [this] {
        if (auto window = owner_.lock()) window->didEndEnrollmentSheetLoad();
    };
    // Comes after the callbacks are set, so the events of the sheet's first load reach the owner.
    sheet_->present(GTK_WINDOW(window_), options_.application, url);
}

void WebKitBrowserView::reloadEnrollmentSheet() {
    if (sheet_) sheet_->reload();
}

void WebKitBrowserView::stopEnrollmentSheetLoading() {
    if (sheet_) sheet_->stopLoading();
}

void WebKitBrowserView::openOutside(const Url& url) {
    // The result is not looked at, and the URL is not logged (it may carry a token).
    g_app_info_launch_default_for_uri(url.absoluteString().c_str(), nullptr, nullptr);
}

void WebKitBrowserView::openProfile(const std::string& path) { FileHandover::open(path, profileType); }

// Keeps the load flags in step with WebKit and tells the owner about the server's pages. Events of
// our own page change the flags too, but the owner hears of that page just once, when it has been
// shown.
void WebKitBrowserView::loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebKitBrowserView*>(data);
    auto owner = self->owner_.lock();
    // True from the start through redirects until the commit; reload hands it to reloadPage.
    self->provisional_ = event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED;
    if (!self->unreachablePageLoading_) {
        startup::mark(event == WEBKIT_LOAD_STARTED     ? "page request sent"
                      : event == WEBKIT_LOAD_COMMITTED ? "page response"
                      : event == WEBKIT_LOAD_FINISHED  ? "page loaded"
                                                       : "page redirected");
    }
    if (event == WEBKIT_LOAD_STARTED) {
        self->loadFailed_ = false;
        // Flags left from an earlier load would make classifyLoadFailure blame the certificate for
        // an unrelated failure.
        self->tlsErrors_ = GTlsCertificateFlags(0);
        self->loadStartSeen_ = true;
        if (self->unreachablePageLoading_) return;
        // Set here as well as in startOrHold, because a page can start a load itself, for example
        // through a link.
        self->loadActive_ = true;
        if (owner) owner->didStartLoad();
        return;
    }
    if (event == WEBKIT_LOAD_COMMITTED) {
        if (!self->unreachablePageLoading_ && owner) owner->didCommitLoad();
        return;
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    // WebKit reports FINISHED after every failed load too; that load is over already.
    bool failed = std::exchange(self->loadFailed_, false);
    // A refused connection, traced: load-failed sets loadFailed_ and tells the owner, which may
    // ask for our page; that page waits. FINISHED then skips didFinishLoad, clears loadActive_,
    // and loadNext loads the page. In both branches the flag is cleared before the owner is
    // called, so a load it asks for in reply starts at once and is not held.
    if (self->unreachablePageLoading_) {
        // Our own page's end: no page of the server committed or finished.
        self->unreachablePageLoading_ = false;
        if (!failed && owner) owner->didShowUnreachablePage();
    } else {
        self->loadActive_ = false;
        if (!failed && owner) owner->didFinishLoad();
    }
    self->loadNext();
}

gboolean WebKitBrowserView::loadFailed(WebKitWebView*, WebKitLoadEvent, const char* failingURI, GError* error,
                                       gpointer data) {
    auto* self = static_cast<WebKitBrowserView*>(data);
    // Read and cleared by the FINISHED that follows, so that a failed load is not reported as
    // finished.
    self->loadFailed_ = true;
    // Our own page's load ended before it showed (stopped): nothing of the server's failed.
    if (self->unreachablePageLoading_) return TRUE;
    // The flags are taken and reset together, so they count for one failure. With an expired
    // certificate they are not 0, and the reason is untrustedCertificate whatever the error says.
    auto failure = classifyLoadFailure(error, std::exchange(self->tlsErrors_, GTlsCertificateFlags(0)));
    if (auto owner = self->owner_.lock()) {
        if (auto* reason = std::get_if<UnreachableReason>(&failure)) {
            owner->didFailLoad(*reason, failingURI ? BrowserTerms::parseWebURL(failingURI) : std::nullopt);
        } else {
            // True for a load that was cancelled or ended by a decision, false for one the engine
            // refused.
            owner->didFailLoad(std::holds_alternative<LoadNotFailed>(failure));
        }
    }
    // Never WebKit's built-in error page: ours, or none and the service recovers.
    return TRUE;
}

gboolean WebKitBrowserView::loadFailedWithTLSErrors(WebKitWebView*, const char*, GTlsCertificate*,
                                                    GTlsCertificateFlags errors, gpointer data) {
    // No exception is ever made: the load fails (load-failed follows) and is told apart by these flags.
    static_cast<WebKitBrowserView*>(data)->tlsErrors_ = errors;
    return FALSE;
}

void WebKitBrowserView::retryMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<WebKitBrowserView*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Other values are ignored, and a string must match the expected message exactly.
    if (!value || !jsc_value_is_string(value)) return;
    GUniquePtr<char> text(jsc_value_to_string(value));
    if (!text || UnreachablePage::retryMessage != text.get()) return;
    if (auto owner = self->owner_.lock()) owner->didAskToRetry();
}

gboolean WebKitBrowserView::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer data) {
    // The lambdas use this strong pointer by reference, so it keeps the owner alive through the
    // decision and they must not outlive the call. Without an owner both refuse.
    auto owner = static_cast<WebKitBrowserView*>(data)->owner_.lock();
    return answerPolicyDecision(
        decision, type,
        [&](const NavigationAsked& asked) {
            // An address that does not parse is passed on as no URL; the owner still decides.
            bool allowed = owner && owner->decideNavigationAction(BrowserTerms::parseWebURL(asked.uri),
                                                                  navigationType(asked.type));
            return allowed ? PolicyAnswer::use : PolicyAnswer::ignore;
        },
        [&](const ResponseAsked& asked) {
            if (!owner) return PolicyAnswer::ignore;
            NavigationResponse info;
            info.url = BrowserTerms::parseWebURL(asked.uri);
            // Left unset for a response that is not HTTP or whose address did not parse, so that a
            // status always belongs to a known URL.
            if (info.url && asked.isHTTP) info.httpStatus = asked.status;
            info.mimeType = asked.mimeType;
            info.canShowMIMEType = asked.mimeTypeSupported;
            switch (owner->decideNavigationResponse(info)) {
                case NavigationResponseDecision::allow: return PolicyAnswer::use;
                case NavigationResponseDecision::cancelAsFailedPage: return PolicyAnswer::ignore;
                case NavigationResponseDecision::download: return PolicyAnswer::download;
            }
            return PolicyAnswer::ignore;
        });
}

GtkWidget* WebKitBrowserView::create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<WebKitBrowserView*>(data);
    if (auto owner = self->owner_.lock()) owner->didRequestNewWindow(requestURL(action));
    // No second window, ever.
    return nullptr;
}

// Gives the download a job of its own, owned by the download object through its data, so the
// handlers' pointer stays valid as long as they can be called, even after this view is gone.
void WebKitBrowserView::downloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<WebKitBrowserView*>(data);
    auto* job = new Download;
    job->owner = self->owner_;
    // Settled at the start, since the sheet may be closed by the time the file is saved.
    job->fromEnrollmentSheet = self->sheet_ && webkit_download_get_web_view(download) == self->sheet_->webView();
    g_object_set_data_full(G_OBJECT(download), "torvane-download", job,
                           [](gpointer p) { delete static_cast<Download*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(Download::decideDestination), job);
    g_signal_connect(download, "failed", G_CALLBACK(Download::failed_), job);
    g_signal_connect(download, "finished", G_CALLBACK(Download::finished), job);
}

}  // namespace torvane::gtk
