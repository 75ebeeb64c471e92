#pragma once
// The line protocol between the dock application's primary process and the
// process that runs its window (app/gio/WindowProcess, app/gtk/WindowChild).
// One message per line, "verb[ field...]\n"; fields are percent-encoded so
// that they hold no space, control character or line end, and "-" stands for
// an empty field. Parsing is strict: an unknown verb, a wrong field count, a
// bad escape or a line over maxLineBytes is no message, and the reader treats
// the connection as broken.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/Log.h"
#include "platform/Url.h"

namespace torvane::WindowProtocol {

inline constexpr std::size_t maxLineBytes = 256 * 1024;

// Both ends log what befalls the window and its connection under this category.
const log::Logger& logger();

// Commands, primary to window process. Each mirrors a BrowserWindowInterface call.
struct Preload {
    Url url;
};
struct Show {
    std::string title;
    // The launch's X11 startup id and Wayland activation token (empty: none).
    std::string startupId;
    std::string activationToken;
};
struct Reload {
    Url url;
};
struct ReloadCurrent {};
struct RunOnNextLoad {
    std::string script;
};
struct RetryUnreachablePage {};
struct Quit {};
using Command = std::variant<Preload, Show, Reload, ReloadCurrent, RunOnNextLoad, RetryUnreachablePage, Quit>;

// Events, window process to primary.
struct WindowState {
    bool available = false;    // the page view exists
    bool visible = false;      // the window is on screen
    bool unreachable = false;  // it shows the page for an unreachable server
    bool active = false;       // the window (or its sheet) has the focus
    bool operator==(const WindowState&) const = default;
};
struct WindowShown {};
struct WindowClosed {};
struct NavigationError {};
struct RetryRequested {};
// The menu's View › Reload Page and Quit, which the primary decides on.
struct ReloadRequested {};
struct QuitRequested {};
using Event = std::variant<WindowState, WindowShown, WindowClosed, NavigationError, RetryRequested, ReloadRequested,
                           QuitRequested>;

// One line each, with its "\n".
std::string format(const Command& command);
std::string format(const Event& event);
// A line without its "\n".
std::optional<Command> parseCommand(std::string_view line);
std::optional<Event> parseEvent(std::string_view line);

// Collects bytes read from the socket and hands out whole lines.
class LineReader {
public:
    // Appends what was read; false once the input broke the protocol (a line too long).
    bool append(std::string_view bytes);
    // The next whole line without its "\n", if one is there.
    std::optional<std::string> nextLine();
    // A line went over the bound: nothing more is handed out.
    bool broken() const { return broken_; }

private:
    std::string buffer_;
    std::size_t start_ = 0;
    bool broken_ = false;
};

}  // namespace torvane::WindowProtocol
