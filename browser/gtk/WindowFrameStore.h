#pragma once
// Keeps a window's frame across runs under its autosave name, in a small key
// file under $XDG_CONFIG_HOME: the normal (unmaximised) frame and, apart from
// it, whether the window was maximised. The size is always kept; the position
// only where the display server lets a program place its windows (X11).
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

#include "browser/WindowFrame.h"

namespace torvane::gtk {

class WindowFrameStore {
public:
    explicit WindowFrameStore(std::string autosaveName, std::string filePath = defaultFilePath());

    static std::string defaultFilePath();
    static bool canPlaceWindows();
    // Every monitor's work area, the primary's first; empty without a display.
    static std::vector<Rect> monitorWorkAreas();

    // The saved frame (a position of NaN when none was saved); nothing when the
    // file or its size is missing or unreadable.
    std::optional<WindowFrame::Saved> load() const;
    void save(const WindowFrame::Saved& saved) const;

    // Sizes and places the window from the saved frame fitted to the monitors'
    // work areas, or from the initial frame; maximises it when it was; saves
    // its frame and state whenever they change.
    void attach(GtkWindow* window, const std::vector<Rect>& workAreas);
    // Writes a change not saved yet, before the window goes.
    static void savePending(GtkWindow* window);

private:
    static constexpr const char* saverKey = "torvane-frame-saver";
    struct Saver {
        std::string name;
        std::string path;
        GtkWindow* window = nullptr;
        WindowFrame::Saved saved;  // what the file says, as of the last save
        GdkWindowState state = GdkWindowState(0);
        guint pending = 0;
        ~Saver();
        void saveLater();
        void saveNow();
    };

    std::string name_;
    std::string path_;
};

}  // namespace torvane::gtk
