/*
 * Restores a window's size, position and maximised state from a key file and writes them back as
 * the window changes. attach() reads the file through load(), sets up the window and hands it a
 * Saver as object data. GTK signals then feed that Saver, which gathers bursts of changes and
 * writes them through save(). Each autosave name is its own group, so several windows can share
 * one file. A position of NaN means "none" all along this path.
 */
#include "browser/gtk/WindowFrameStore.h"

#include <glib/gstdio.h>

#include <cmath>
#include <limits>

#include "BuildConfig.h"
#include "platform/gtk/GRef.h"

namespace torvane::gtk {

WindowFrameStore::WindowFrameStore(std::string autosaveName, std::string filePath)
    : name_(std::move(autosaveName)), path_(std::move(filePath)) {}

std::string WindowFrameStore::defaultFilePath() {
    return std::string(g_get_user_config_dir()) + "/" + std::string(build::AppIdentifier) + "/window-frames.ini";
}

// Building with X11 support is not enough, as the same program may be running on Wayland; the type
// name of the default display tells which backend is in use.
bool WindowFrameStore::canPlaceWindows() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    return display && g_str_has_prefix(G_OBJECT_TYPE_NAME(display), "GdkX11");
#else
    return false;
#endif
}

std::vector<Rect> WindowFrameStore::monitorWorkAreas() {
    std::vector<Rect> areas;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return areas;
    // May be null, as on Wayland; the monitors are then listed in index order alone. A known
    // primary goes first because attach() takes the front area for the initial frame.
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    auto add = [&](GdkMonitor* monitor) {
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        areas.push_back({double(area.x), double(area.y), double(area.width), double(area.height)});
    };
    if (primary) add(primary);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (monitor != primary) add(monitor);
    }
    return areas;
}

// Width and height are required and must be positive, while the position is optional. Read errors
// are checked apart from the values, because the getter returns 0 on failure and 0 is a valid x or
// y.
std::optional<WindowFrame::Saved> WindowFrameStore::load() const {
    GKeyFile* file = g_key_file_new();
    std::optional<WindowFrame::Saved> saved;
    if (g_key_file_load_from_file(file, path_.c_str(), G_KEY_FILE_NONE, nullptr)) {
        // Numbers beyond an int, or not numbers at all, read as missing.
        GErrorOut widthError, heightError;
        int width = g_key_file_get_integer(file, name_.c_str(), "width", widthError.out());
        int height = g_key_file_get_integer(file, name_.c_str(), "height", heightError.out());
        if (!widthError && !heightError && width > 0 && height > 0) {
            Rect r{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(), double(width),
                   double(height)};
            GErrorOut xError, yError;
            int x = g_key_file_get_integer(file, name_.c_str(), "x", xError.out());
            int y = g_key_file_get_integer(file, name_.c_str(), "y", yError.out());
            // Both coordinates or neither: with x=40 and no y, the position stays NaN.
            if (!xError && !yError) {
                r.x = x;
                r.y = y;
            }
            // Files of earlier versions have no such key: not maximised.
            bool maximized = g_key_file_get_boolean(file, name_.c_str(), "maximized", nullptr);
            saved = WindowFrame::Saved{r, maximized};
        }
    }
    g_key_file_free(file);
    return saved;
}

void WindowFrameStore::save(const WindowFrame::Saved& saved) const {
    const Rect& frame = saved.normal;
    GKeyFile* file = g_key_file_new();
    // Loaded first so that other windows' groups and the file's comments survive the rewrite. If
    // there is no file yet, the load fails and the key file simply starts empty.
    g_key_file_load_from_file(file, path_.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    g_key_file_set_integer(file, name_.c_str(), "width", int(std::lround(frame.width)));
    g_key_file_set_integer(file, name_.c_str(), "height", int(std::lround(frame.height)));
    if (!std::isnan(frame.x) && !std::isnan(frame.y)) {
        g_key_file_set_integer(file, name_.c_str(), "x", int(std::lround(frame.x)));
        g_key_file_set_integer(file, name_.c_str(), "y", int(std::lround(frame.y)));
    } else {
        // Removed rather than left, so that an old position is not paired with the new size.
        g_key_file_remove_key(file, name_.c_str(), "x", nullptr);
        g_key_file_remove_key(file, name_.c_str(), "y", nullptr);
    }
    g_key_file_set_boolean(file, name_.c_str(), "maximized", saved.maximized);
    GUniquePtr<char> directory(g_path_get_dirname(path_.c_str()));
    g_mkdir_with_parents(directory.get(), 0700);
    g_key_file_save_to_file(file, path_.c_str(), nullptr);
    g_key_file_free(file);
}

// Call this once per window: the signal handlers keep a raw pointer to the one Saver stored under
// saverKey.
void WindowFrameStore::attach(GtkWindow* window, const std::vector<Rect>& workAreas) {
    WindowFrame::Saved start{
        WindowFrame::initialFrame(workAreas.empty() ? std::nullopt : std::optional<Rect>(workAreas.front())), false};
    if (auto saved = load()) {
        Rect normal = saved->normal;
        // Drops a position saved under X11 before fitting, since it could not be applied here.
        if (!canPlaceWindows()) normal.x = normal.y = std::numeric_limits<double>::quiet_NaN();
        start = {WindowFrame::restoredFrame(normal, workAreas), saved->maximized};
    }
    const Rect& frame = start.normal;
    gtk_window_set_default_size(window, int(std::lround(frame.width)), int(std::lround(frame.height)));
    if (canPlaceWindows()) gtk_window_move(window, int(std::lround(frame.x)), int(std::lround(frame.y)));
    // The normal frame stays the one un-maximising returns to.
    if (start.maximized) gtk_window_maximize(window);
    // The fitted position was not applied, so it must not be saved as if it had been.
    if (!canPlaceWindows()) start.normal.x = start.normal.y = std::numeric_limits<double>::quiet_NaN();

    auto* saver = new Saver{name_, path_, window, start};
    // Saved shortly after the last change (a drag, or a state change and the
    // resize that goes with it, in whichever order they come), and at once when
    // the window goes.
    g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         static_cast<Saver*>(data)->saveLater();
                         return FALSE;
                     }),
                     saver);
    g_signal_connect(window, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                         auto* s = static_cast<Saver*>(data);
                         // A window taken off the screen says nothing about its frame.
                         if (event->new_window_state & GDK_WINDOW_STATE_WITHDRAWN) return FALSE;
                         s->state = event->new_window_state;
                         s->saveLater();
                         return FALSE;
                     }),
                     saver);
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                         // Returning FALSE afterwards lets the default handler go on to destroy
                         // the window, so a pending change has to be written here.
                         savePending(GTK_WINDOW(widget));
                         return FALSE;
                     }),
                     nullptr);
    // The window owns the Saver from here on and deletes it when its object data is cleared.
    g_object_set_data_full(
        G_OBJECT(window), saverKey, saver, +[](gpointer data) { delete static_cast<Saver*>(data); });
}

// Does nothing for a window that was never attached or has no change waiting, so it can be called
// more than once.
void WindowFrameStore::savePending(GtkWindow* window) {
    auto* saver = static_cast<Saver*>(g_object_get_data(G_OBJECT(window), saverKey));
    if (saver && saver->pending) saver->saveNow();
}

// The timeout holds a raw pointer to this Saver and would otherwise fire after it is gone.
WindowFrameStore::Saver::~Saver() {
    if (pending) g_source_remove(pending);
}

// Each call restarts the 250 ms wait: events at 0, 100 and 200 ms give one write at about 450 ms.
void WindowFrameStore::Saver::saveLater() {
    if (pending) g_source_remove(pending);
    pending = g_timeout_add(
        250,
        +[](gpointer data) -> gboolean {
            auto* s = static_cast<Saver*>(data);
            // Cleared first so that saveNow() doesn't remove the source now running;
            // G_SOURCE_REMOVE does that.
            s->pending = 0;
            s->saveNow();
            return G_SOURCE_REMOVE;
        },
        this);
}

// Cancels a waiting timeout, so a direct call is not followed by a second write of the same
// change.
void WindowFrameStore::Saver::saveNow() {
    if (pending) g_source_remove(pending);
    pending = 0;
    constexpr int notNormal = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED |
                              GDK_WINDOW_STATE_TOP_TILED | GDK_WINDOW_STATE_BOTTOM_TILED | GDK_WINDOW_STATE_LEFT_TILED |
                              GDK_WINDOW_STATE_RIGHT_TILED | GDK_WINDOW_STATE_ICONIFIED;
    // Maximised, full-screen, tiled or minimised, the window's frame is not the
    // one to come back to: the normal frame saved last is kept.
    if (!(state & notNormal)) {
        int width = 0, height = 0;
        gtk_window_get_size(window, &width, &height);
        saved.normal.width = width;
        saved.normal.height = height;
        if (canPlaceWindows()) {
            int x = 0, y = 0;
            gtk_window_get_position(window, &x, &y);
            saved.normal.x = x;
            saved.normal.y = y;
        }
    }
    // Updated even when the frame is not: a 1000x700 window that gets maximised is saved as
    // 1000x700 with maximized true.
    saved.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
    WindowFrameStore(name, path).save(saved);
}

}  // namespace torvane::gtk
