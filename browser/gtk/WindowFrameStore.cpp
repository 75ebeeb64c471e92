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

bool WindowFrameStore::canPlaceWindows() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    return display && g_str_has_prefix(G_OBJECT_TYPE_NAME(display), "GdkX11");
#else
    return false;
#endif
}

std::optional<Rect> WindowFrameStore::load() const {
    GKeyFile* file = g_key_file_new();
    std::optional<Rect> frame;
    if (g_key_file_load_from_file(file, path_.c_str(), G_KEY_FILE_NONE, nullptr)) {
        GErrorOut widthError, heightError;
        int width = g_key_file_get_integer(file, name_.c_str(), "width", widthError.out());
        int height = g_key_file_get_integer(file, name_.c_str(), "height", heightError.out());
        if (!widthError && !heightError && width > 0 && height > 0) {
            Rect r{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(), double(width),
                   double(height)};
            GErrorOut xError, yError;
            int x = g_key_file_get_integer(file, name_.c_str(), "x", xError.out());
            int y = g_key_file_get_integer(file, name_.c_str(), "y", yError.out());
            if (!xError && !yError) {
                r.x = x;
                r.y = y;
            }
            frame = r;
        }
    }
    g_key_file_free(file);
    return frame;
}

void WindowFrameStore::save(const Rect& frame) const {
    GKeyFile* file = g_key_file_new();
    g_key_file_load_from_file(file, path_.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    g_key_file_set_integer(file, name_.c_str(), "width", int(std::lround(frame.width)));
    g_key_file_set_integer(file, name_.c_str(), "height", int(std::lround(frame.height)));
    if (!std::isnan(frame.x) && !std::isnan(frame.y)) {
        g_key_file_set_integer(file, name_.c_str(), "x", int(std::lround(frame.x)));
        g_key_file_set_integer(file, name_.c_str(), "y", int(std::lround(frame.y)));
    } else {
        g_key_file_remove_key(file, name_.c_str(), "x", nullptr);
        g_key_file_remove_key(file, name_.c_str(), "y", nullptr);
    }
    GUniquePtr<char> directory(g_path_get_dirname(path_.c_str()));
    g_mkdir_with_parents(directory.get(), 0700);
    g_key_file_save_to_file(file, path_.c_str(), nullptr);
    g_key_file_free(file);
}

void WindowFrameStore::attach(GtkWindow* window, const Rect& computed) {
    Rect frame = computed;
    if (auto saved = load()) {
        frame.width = saved->width;
        frame.height = saved->height;
        frame.x = saved->x;
        frame.y = saved->y;
        if (std::isnan(frame.x)) {
            // A size without a position: centred where the computed frame was.
            frame.x = computed.x + (computed.width - frame.width) / 2;
            frame.y = computed.y + (computed.height - frame.height) / 2;
        }
    }
    gtk_window_set_default_size(window, int(std::lround(frame.width)), int(std::lround(frame.height)));
    if (canPlaceWindows()) gtk_window_move(window, int(std::lround(frame.x)), int(std::lround(frame.y)));

    auto* saver = new Saver{name_, path_, 0, window};
    // Saved shortly after the last change of a drag, and at once when the window goes.
    g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* s = static_cast<Saver*>(data);
                         if (s->pending) g_source_remove(s->pending);
                         s->pending = g_timeout_add(250, &Saver::saveLater, s);
                         return FALSE;
                     }),
                     saver);
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* s = static_cast<Saver*>(data);
                         if (s->pending) s->saveNow();
                         return FALSE;
                     }),
                     saver);
    g_object_set_data_full(
        G_OBJECT(window), "torvane-frame-saver", saver, +[](gpointer data) { delete static_cast<Saver*>(data); });
}

WindowFrameStore::Saver::~Saver() {
    if (pending) g_source_remove(pending);
}

void WindowFrameStore::Saver::saveNow() {
    if (pending) g_source_remove(pending);
    pending = 0;
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    Rect r{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(), double(width),
           double(height)};
    if (canPlaceWindows()) {
        int x = 0, y = 0;
        gtk_window_get_position(window, &x, &y);
        r.x = x;
        r.y = y;
    }
    WindowFrameStore(name, path).save(r);
}

gboolean WindowFrameStore::Saver::saveLater(gpointer data) {
    auto* s = static_cast<Saver*>(data);
    s->pending = 0;
    s->saveNow();
    return G_SOURCE_REMOVE;
}

}  // namespace torvane::gtk
