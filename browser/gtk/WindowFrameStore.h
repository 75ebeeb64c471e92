#pragma once
// Keeps a window's frame across runs under its autosave name, in a small key
// file under $XDG_CONFIG_HOME. The size is always kept; the position only
// where the display server lets a program place its windows (X11).
#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "browser/WindowFrame.h"

namespace torvane::gtk {

class WindowFrameStore {
public:
    explicit WindowFrameStore(std::string autosaveName, std::string filePath = defaultFilePath());

    static std::string defaultFilePath();
    static bool canPlaceWindows();

    // The saved frame; a position of NaN when none was saved.
    std::optional<Rect> load() const;
    void save(const Rect& frame) const;

    // Sizes and places the window from the saved frame or the computed one, and
    // saves its frame whenever it changes.
    void attach(GtkWindow* window, const Rect& computed);

private:
    struct Saver {
        std::string name;
        std::string path;
        guint pending = 0;
        GtkWindow* window = nullptr;
        ~Saver();
        void saveNow();
        static gboolean saveLater(gpointer data);
    };

    std::string name_;
    std::string path_;
};

}  // namespace torvane::gtk
