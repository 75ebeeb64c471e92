#pragma once
// A private desktop for end-to-end tests of the real program: its own X server
// (with a compositing manager), session bus, journal socket, runtime and home
// directories, and the sample HTTPS server. The test binary runs inside a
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
};

struct Screenshot {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    struct Pixel {
        int r, g, b;
    };
    Pixel at(int x, int y) const {
        size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

class TestDesktop {
public:
    struct Options {
        bool compositor = false;
    };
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

    std::optional<WindowGeometry> toastWindow() const;
    // The rectangles of the toast window that take pointer input, in its own coordinates.
    std::vector<WindowGeometry> toastInputShape() const;
    Screenshot screenshot(const std::string& keepAs = {}) const;
    bool xdotool(const std::vector<std::string>& arguments) const;
    // A GET on the sample server's control API; the body.
    std::string control(const std::string& pathAndQuery) const;

    std::string temporaryDirectory() const { return root_; }

private:
    testing::TempDir directory_;
    std::string root_;
    pid_t xvfb_ = -1, bus_ = -1, compositor_ = -1, server_ = -1;
    std::vector<pid_t> toastChildren_;
    std::string busAddress_;
    int port_ = 0;
    std::unique_ptr<JournalListener> journal_;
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
