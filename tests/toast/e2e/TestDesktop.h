#pragma once
// A private desktop for end-to-end tests of the real program: its own X server
// (bare, with a compositing manager, or with a real window manager, one or two
// monitors, docks and a light background), session bus, journal socket,
// runtime and home directories, and the sample HTTPS server. The test binary runs inside a
// private mount namespace (see main in ToastEndToEndTest.cpp), where the test
// CA is trusted and the journal socket is ours.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"

struct _XDisplay;

namespace torvane::e2e {

using namespace std::chrono_literals;

// Generous bounds for waiting on real processes; never a measure of speed.
inline constexpr auto waitBound = 60s;

struct Finished {
    int exitStatus = -1;  // -1 when killed by a signal or not finished
    std::string out;
    std::string err;
};

pid_t spawnProcess(const std::vector<std::string>& argv, int stdoutFD = -1, int stderrFD = -1);
// Runs to the end (bounded) and collects both streams.
Finished run(const std::vector<std::string>& argv, std::chrono::milliseconds bound = waitBound);
// Exit status once the process ended within the bound (it must be our child).
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds bound);
bool isAlive(pid_t pid);

// Reads what the program sends to the journal socket (native protocol).
class JournalListener {
public:
    explicit JournalListener(const std::string& socketPath);
    ~JournalListener();

    std::vector<std::map<std::string, std::string>> records() const;
    // What has been read so far: the reader runs on its own thread, so a line
    // the program wrote just before it exited may still be on its way. To
    // see that a line came, use waitFor.
    bool contains(const std::string& message) const;
    bool waitFor(const std::string& message, std::chrono::milliseconds bound = waitBound);
    int count(const std::string& message) const;
    bool waitForPrefix(const std::string& prefix, std::chrono::milliseconds bound = waitBound);

private:
    void loop();
    int fd_ = -1;
    int stopFD_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::map<std::string, std::string>> records_;
    std::thread thread_;
};

struct WindowGeometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
    int right() const { return x + width; }
    int bottom() const { return y + height; }
};

struct Colour {
    int r, g, b;
};

struct Screenshot {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    struct Pixel {
        int r, g, b;
    };
    bool valid() const { return width > 0 && rgb.size() == size_t(width) * size_t(height) * 3; }
    Pixel at(int x, int y) const {
        size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

class TestDesktop {
public:
    // mutter: GNOME's compositor as a Wayland display server, nested in an
    // Xvfb (its output shows in the Xvfb's top-left corner, where the
    // screenshots come from); the program and every X question go to the
    // XWayland server it starts.
    enum class WindowManager { none, openbox, xfwm4, mutter };
    struct Options {
        bool compositor = false;                            // xcompmgr, on a server without a window manager
        WindowManager windowManager = WindowManager::none;  // xfwm4 and mutter composite themselves
        // 1920x1080 and, to its right, 1280x1024: two outputs of Xorg's dummy
        // driver. Under mutter two dummy monitors of 1920x1080 (mutter gives
        // all its dummy monitors the same mode).
        bool twoMonitors = false;
        // A 40-pixel dock at the bottom of each monitor, reserving a strut, and
        // a light background.
        bool docks = false;
        // The accessibility bus (at-spi2-core's launcher) on the session bus,
        // and programs that speak to it: screen readers' view of the desktop.
        bool accessibility = false;
    };
    static const char* name(WindowManager windowManager);
    explicit TestDesktop(Options options);
    ~TestDesktop();

    int port() const { return port_; }
    std::string url(const std::string& path, const std::string& host = "localhost") const;
    const std::string& busAddress() const { return busAddress_; }
    JournalListener& journal() { return *journal_; }

    // `TorvaneDesktop notify --url URL`, until the parent exits.
    Finished notify(const std::string& url);
    // The detached toast child, reparented to this process once its parent ended.
    std::optional<pid_t> toastChild(std::chrono::milliseconds bound = 10s);

    // The monitors, left to right (top-left origin).
    const std::vector<WindowGeometry>& monitors() const { return monitors_; }
    // The work area of each monitor: the monitor less its dock, with docks.
    std::vector<WindowGeometry> workAreas() const;

    std::optional<WindowGeometry> toastWindow() const;
    // The rectangles of the toast window that take pointer input, in its own coordinates.
    std::vector<WindowGeometry> toastInputShape() const;
    // The card on screen: the toast window's one input rectangle (the card
    // alone takes clicks), read together with the window's place.
    std::optional<WindowGeometry> toastCard() const;
    // The toast window's _NET_WM_STATE, as atom names.
    std::vector<std::string> toastStates() const;
    Screenshot screenshot(const std::string& keepAs = {}) const;

    // Starts or stops the compositing manager (a desktop without a window manager).
    void setCompositor(bool on);
    // Claims or gives up the screen as a compositing manager that paces
    // clients' frames (_NET_WM_FRAME_DRAWN announced, the compositing
    // selection owned) but never draws and never answers a frame: what a
    // compositor holding a window's frames looks like to a client. On a
    // desktop without a window manager.
    void setCompositorThatNeverDraws(bool on);
    // Whether a compositing manager owns the screen.
    bool composited() const;
    // An ordinary window of one colour, mapped, activated and raised (through
    // the window manager); 0 when it did not become the active window.
    unsigned long openWindow(const WindowGeometry& frame, Colour colour);
    void closeWindow(unsigned long window);
    unsigned long activeWindow() const;
    // The window holding the keyboard focus, or its top-level ancestor's client.
    unsigned long focusWindow() const;
    unsigned long toastWindowId() const;
    // The managed windows from the bottom up, as the window manager stacks
    // them (_NET_CLIENT_LIST_STACKING).
    std::vector<unsigned long> stackingOrder() const;
    // Where the desktop's X server has the pointer (under mutter XWayland's,
    // which learns of a move when the pointer is over one of its windows).
    std::optional<std::pair<int, int>> pointer() const;
    // The background's colour (with docks).
    static constexpr Colour backgroundColour{221, 227, 234};
    static constexpr Colour dockColour{59, 66, 82};
    // xdotool on the desktop's X server: window commands (activate, raise).
    bool xdotool(const std::vector<std::string>& arguments) const;
    // xdotool where the user's pointer and keyboard are: the X server mutter
    // is nested in (it passes the input on to its clients), else the same.
    bool input(const std::vector<std::string>& arguments) const;
    // A GET on the sample server's control API; the body.
    std::string control(const std::string& pathAndQuery) const;

    std::string temporaryDirectory() const { return root_; }

private:
    testing::TempDir directory_;
    std::string root_;
    void start(const Options& options);
    void shutDown();
    void startXServer(const Options& options);
    void startAccessibilityBus();
    void startWindowManager(WindowManager windowManager, bool twoMonitors);
    void awaitXwayland(const std::string& logFile);
    void decorate(WindowManager windowManager);

    pid_t xServer_ = -1, bus_ = -1, accessibilityBus_ = -1, compositor_ = -1, server_ = -1, windowManager_ = -1;
    std::vector<WindowGeometry> monitors_;
    bool docks_ = false;
    // Under mutter: the nested-in X server (screenshots, input); empty otherwise.
    std::string outerDisplay_;
    // A private /tmp/.X11-unix is mounted (mutter's run).
    bool socketDirectoryMounted_ = false;
    // The stand-in compositor's connection and check window.
    ::_XDisplay* standIn_ = nullptr;
    unsigned long standInWindow_ = 0;
    // Holds the background and the docks (they go with the connection).
    ::_XDisplay* x_ = nullptr;
    std::vector<pid_t> toastChildren_;
    std::string busAddress_;
    int port_ = 0;
    std::unique_ptr<JournalListener> journal_;
};

// Follows, from X's events, every geometry a window titled `title` goes
// through on the desktop's X server, from the moment it is mapped: each
// ConfigureNotify, ReparentNotify and map of the window or of a window
// manager's frame around it (openbox, xfwm4 and mutter reparent) gives the
// window's geometry in root coordinates anew. It follows only windows created
// after it starts: start it before the window's program.
class WindowFollower {
public:
    explicit WindowFollower(std::string title);
    ~WindowFollower();
    WindowFollower(const WindowFollower&) = delete;
    WindowFollower& operator=(const WindowFollower&) = delete;

    // The geometries so far, in the X server's order (a repeat is left out).
    std::vector<WindowGeometry> states() const;
    // Whether the window was followed from before it was mapped (it was
    // created while this ran, and its events were asked for in time).
    bool followedFromTheStart() const;

private:
    // What the events told of one window: its parent, its place in it, size, border.
    struct Node {
        unsigned long parent = 0;
        int x = 0, y = 0, width = 0, height = 0, border = 0;
        bool mapped = false;
        bool late = false;  // asked for its events only once mapped or reparented
    };
    void loop();
    bool handle(::_XDisplay* display, void* event);
    Node* node(::_XDisplay* display, unsigned long window);
    void record(::_XDisplay* display);

    std::string title_;
    ::_XDisplay* display_ = nullptr;
    int stopFD_[2] = {-1, -1};
    std::map<unsigned long, Node> nodes_;
    unsigned long followed_ = 0;
    mutable std::mutex mutex_;
    bool fromTheStart_ = false;
    std::vector<WindowGeometry> states_;
    std::thread thread_;
};

// A toast child process. It is ended (SIGTERM) and collected when this goes,
// unless it has already ended, so that an assertion leaving a test or a table
// case early leaves no card on screen for the next one.
class ToastProcess {
public:
    ToastProcess() = default;
    explicit ToastProcess(pid_t pid) : pid_(pid) {}
    ToastProcess(ToastProcess&& other) noexcept : pid_(other.pid_), collected_(other.collected_) { other.pid_ = -1; }
    ToastProcess& operator=(ToastProcess&& other) noexcept;
    ~ToastProcess() { end(); }

    explicit operator bool() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool isAlive() const;
    // Waits for the child to end by itself; its exit status.
    std::optional<int> waitExit(std::chrono::milliseconds bound = waitBound);
    // Ends the child now (SIGTERM) and collects it; nothing once it has ended.
    void end();

private:
    pid_t pid_ = -1;
    bool collected_ = false;
};

// Where the kept screenshots go.
std::string artefactDirectory();

}  // namespace torvane::e2e
