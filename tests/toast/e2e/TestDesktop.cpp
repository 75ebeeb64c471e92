#include "tests/toast/e2e/TestDesktop.h"

#include "tests/support/Eventually.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace torvane::e2e {

namespace fs = std::filesystem;

namespace {

std::string readAll(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string text;
    char buffer[65536];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd entry{fd, POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// One line from a descriptor, within the bound.
std::string readLine(int fd, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

void stop(pid_t& pid, int signal = SIGTERM) {
    if (pid <= 0) return;
    ::kill(pid, signal);
    if (!waitExit(pid, 5s)) {
        ::kill(pid, SIGKILL);
        waitExit(pid, 5s);
    }
    pid = -1;
}

std::string sourceDir() { return TORVANE_SOURCE_DIR; }

}  // namespace

std::string artefactDirectory() {
    std::string dir = std::string(TORVANE_BINARY_DIR) + "/test-artefacts/toast";
    fs::create_directories(dir);
    return dir;
}

pid_t spawnProcess(const std::vector<std::string>& argv, int stdoutFD, int stderrFD) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (stdoutFD >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFD, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (stderrFD >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stderrFD, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

Finished run(const std::vector<std::string>& argv, std::chrono::milliseconds bound) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = spawnProcess(argv, out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    auto deadline = std::chrono::steady_clock::now() + bound;
    Finished result;
    // Standard error is small; read it after standard output ends.
    result.out = readAll(out[0], deadline);
    result.err = readAll(err[0], deadline);
    ::close(out[0]);
    ::close(err[0]);
    auto status = waitExit(pid, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::max(deadline - std::chrono::steady_clock::now(),
                                             std::chrono::steady_clock::duration(std::chrono::seconds(1)))));
    if (!status) {
        ::kill(pid, SIGKILL);
        waitExit(pid, 5s);
    }
    result.exitStatus = status.value_or(-1);
    return result;
}

std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds bound) {
    std::optional<int> exitStatus;
    bool failed = false;
    testing::eventually(
        [&] {
            int status = 0;
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            failed = done < 0 && errno != EINTR;
            return exitStatus || failed;
        },
        bound);
    return exitStatus;
}

bool isAlive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    std::getline(stat, content);
    auto close = content.rfind(')');
    return close != std::string::npos && content.size() > close + 2 && content[close + 2] != 'Z';
}

// ---- journal ----

JournalListener::JournalListener(const std::string& socketPath) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ::unlink(socketPath.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot bind the journal socket: " + std::string(std::strerror(errno)));
    }
    int big = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    int pipeFDs[2];
    if (::pipe2(pipeFDs, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    stopFD_ = pipeFDs[1];
    thread_ = std::thread([this, readEnd = pipeFDs[0]] {
        pollfd entries[2] = {{fd_, POLLIN, 0}, {readEnd, POLLIN, 0}};
        std::vector<char> buffer(1 << 20);
        while (true) {
            if (::poll(entries, 2, -1) < 0 && errno == EINTR) continue;
            if (entries[1].revents) break;
            ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n <= 0) continue;
            std::map<std::string, std::string> record;
            size_t at = 0, size = static_cast<size_t>(n);
            while (at < size) {
                size_t end = at;
                while (end < size && buffer[end] != '\n' && buffer[end] != '=') ++end;
                std::string key(buffer.data() + at, end - at);
                if (end < size && buffer[end] == '=') {
                    size_t lineEnd = end + 1;
                    while (lineEnd < size && buffer[lineEnd] != '\n') ++lineEnd;
                    record[key] = std::string(buffer.data() + end + 1, lineEnd - end - 1);
                    at = lineEnd + 1;
                } else if (end + 9 <= size) {
                    // KEY\n, a little-endian 64-bit length, the value, \n.
                    uint64_t length = 0;
                    std::memcpy(&length, buffer.data() + end + 1, 8);
                    size_t value = end + 9;
                    if (value + length > size) break;
                    record[key] = std::string(buffer.data() + value, length);
                    at = value + length + 1;
                } else {
                    break;
                }
            }
            std::lock_guard lock(mutex_);
            records_.push_back(std::move(record));
            changed_.notify_all();
        }
        ::close(readEnd);
    });
}

JournalListener::~JournalListener() {
    char byte = 1;
    [[maybe_unused]] auto n = ::write(stopFD_, &byte, 1);
    thread_.join();
    ::close(stopFD_);
    ::close(fd_);
}

std::vector<std::map<std::string, std::string>> JournalListener::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

int JournalListener::count(const std::string& message) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& r : records_) {
        auto it = r.find("MESSAGE");
        if (it != r.end() && it->second == message) ++n;
    }
    return n;
}

bool JournalListener::contains(const std::string& message) const { return count(message) > 0; }

bool JournalListener::waitFor(const std::string& message, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] {
        for (const auto& r : records_) {
            auto it = r.find("MESSAGE");
            if (it != r.end() && it->second == message) return true;
        }
        return false;
    });
}

bool JournalListener::waitForPrefix(const std::string& prefix, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] {
        for (const auto& r : records_) {
            auto it = r.find("MESSAGE");
            if (it != r.end() && it->second.rfind(prefix, 0) == 0) return true;
        }
        return false;
    });
}

// ---- toast process ----

ToastProcess& ToastProcess::operator=(ToastProcess&& other) noexcept {
    if (this != &other) {
        end();
        pid_ = std::exchange(other.pid_, -1);
        collected_ = other.collected_;
    }
    return *this;
}

bool ToastProcess::isAlive() const { return pid_ > 0 && !collected_ && e2e::isAlive(pid_); }

std::optional<int> ToastProcess::waitExit(std::chrono::milliseconds bound) {
    if (pid_ <= 0 || collected_) return std::nullopt;
    auto status = e2e::waitExit(pid_, bound);
    collected_ = status.has_value();
    return status;
}

void ToastProcess::end() {
    if (pid_ <= 0 || collected_) return;
    ::kill(pid_, SIGTERM);
    collected_ = e2e::waitExit(pid_, waitBound).has_value();
}

// ---- desktop ----

TestDesktop::TestDesktop(Options options) {
    root_ = directory_.path().string();
    for (const char* sub : {"run", "home", "home/.cache", "home/.config", "home/.local/share"}) {
        fs::create_directories(root_ + "/" + sub);
    }
    ::chmod((root_ + "/run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ + "/home/.cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/home/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ + "/home/.local/share").c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("WAYLAND_DISPLAY");

    // The journal: a socket of ours where the program looks for journald.
    ::mkdir("/run/systemd", 0755);
    if (::mount("torvane-e2e-journal", "/run/systemd", "tmpfs", 0, "mode=0755,size=1m") != 0) {
        throw std::runtime_error("cannot mount over /run/systemd: " + std::string(std::strerror(errno)));
    }
    ::mkdir("/run/systemd/journal", 0755);
    journal_ = std::make_unique<JournalListener>("/run/systemd/journal/socket");

    int displayPipe[2];
    if (::pipe2(displayPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The X server writes its display number to descriptor 3 of its own.
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, displayPipe[1], 3);
        const char* args[] = {"Xvfb",         "-displayfd", "3",   "-screen",  "0",
                              "1920x1080x24", "-nolisten",  "tcp", "-noreset", nullptr};
        int rc = posix_spawnp(&xvfb_, "Xvfb", &actions, nullptr, const_cast<char**>(args), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start Xvfb");
    }
    ::close(displayPipe[1]);
    std::string display = readLine(displayPipe[0], 30s);
    ::close(displayPipe[0]);
    if (display.empty()) throw std::runtime_error("Xvfb did not start");
    ::setenv("DISPLAY", (":" + display).c_str(), 1);

    int busPipe[2];
    if (::pipe2(busPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    bus_ = spawnProcess({"dbus-daemon", "--session", "--nofork", "--nosyslog", "--print-address=1"}, busPipe[1]);
    ::close(busPipe[1]);
    busAddress_ = readLine(busPipe[0], 30s);
    ::close(busPipe[0]);
    if (busAddress_.empty()) throw std::runtime_error("dbus-daemon did not start");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);

    if (options.compositor) compositor_ = spawnProcess({"xcompmgr"});

    int serverPipe[2];
    if (::pipe2(serverPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::string ca = std::string(TORVANE_BINARY_DIR) + "/test-ca";
    server_ = spawnProcess({"python3", sourceDir() + "/tools/sample_server/sample_server.py", "--port", "0", "--cert",
                            ca + "/server.crt", "--key", ca + "/server.key", "--quiet"},
                           serverPipe[1]);
    ::close(serverPipe[1]);
    std::string ready = readLine(serverPipe[0], 30s);
    ::close(serverPipe[0]);
    if (ready.rfind("READY ", 0) != 0) throw std::runtime_error("the sample server did not start");
    port_ = std::stoi(ready.substr(6));
}

TestDesktop::~TestDesktop() {
    for (pid_t pid : toastChildren_) {
        // Only a child not yet collected is still ours to end: a collected
        // one's number may belong to another process by now.
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != 0) continue;
        ::kill(pid, SIGKILL);
        waitExit(pid, 5s);
    }
    stop(server_);
    stop(compositor_);
    stop(bus_);
    stop(xvfb_);
    // WebKit's helper processes of ended toasts came to us as orphans; they end
    // when their program has gone.
    testing::eventually(
        [] {
            pid_t done;
            do {
                errno = 0;
                done = ::waitpid(-1, nullptr, WNOHANG);
            } while (done > 0);
            return done < 0 && errno == ECHILD;
        },
        10s);
    journal_.reset();
    ::umount2("/run/systemd", MNT_DETACH);
}

std::string TestDesktop::url(const std::string& path, const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
}

Finished TestDesktop::notify(const std::string& url) { return run({TORVANE_PROGRAM, "notify", "--url", url}); }

std::optional<pid_t> TestDesktop::toastChild(std::chrono::milliseconds bound) {
    pid_t self = ::getpid();
    std::optional<pid_t> found;
    testing::eventually(
        [&] {
            if (DIR* proc = ::opendir("/proc")) {
                while (dirent* entry = ::readdir(proc)) {
                    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
                    if (pid <= 0) continue;
                    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
                    std::string content;
                    std::getline(stat, content);
                    auto open = content.find('(');
                    auto close = content.rfind(')');
                    if (open == std::string::npos || close == std::string::npos) continue;
                    std::string comm = content.substr(open + 1, close - open - 1);
                    std::istringstream rest(content.substr(close + 2));
                    char state;
                    pid_t parent = 0;
                    rest >> state >> parent;
                    bool known = std::find(toastChildren_.begin(), toastChildren_.end(), pid) != toastChildren_.end();
                    if (parent == self && comm == "TorvaneDesktop" && !known) {
                        found = pid;
                        break;
                    }
                }
                ::closedir(proc);
            }
            return found.has_value();
        },
        bound);
    if (found) toastChildren_.push_back(*found);
    return found;
}

std::optional<WindowGeometry> TestDesktop::toastWindow() const {
    auto info = run({"xwininfo", "-name", "Torvane Desktop"}, 10s);
    if (info.exitStatus != 0) return std::nullopt;
    WindowGeometry geometry;
    auto field = [&](const std::string& name) -> std::optional<std::string> {
        auto at = info.out.find(name);
        if (at == std::string::npos) return std::nullopt;
        auto end = info.out.find('\n', at);
        std::string value = info.out.substr(at + name.size(), end - at - name.size());
        value.erase(0, value.find_first_not_of(' '));
        return value;
    };
    auto x = field("Absolute upper-left X:"), y = field("Absolute upper-left Y:"), w = field("Width:"),
         h = field("Height:"), state = field("Map State:");
    if (!x || !y || !w || !h || !state) return std::nullopt;
    geometry.x = std::stoi(*x);
    geometry.y = std::stoi(*y);
    geometry.width = std::stoi(*w);
    geometry.height = std::stoi(*h);
    geometry.viewable = *state == "IsViewable";
    return geometry;
}

namespace {

Window findNamed(Display* display, Window window, const char* name) {
    char* title = nullptr;
    if (XFetchName(display, window, &title) && title) {
        bool match = std::strcmp(title, name) == 0;
        XFree(title);
        if (match) return window;
    }
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; ++i) found = findNamed(display, children[i], name);
        if (children) XFree(children);
    }
    return found;
}

}  // namespace

std::vector<WindowGeometry> TestDesktop::toastInputShape() const {
    std::vector<WindowGeometry> rects;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return rects;
    if (Window window = findNamed(display, DefaultRootWindow(display), "Torvane Desktop")) {
        int count = 0, ordering = 0;
        XRectangle* shape = XShapeGetRectangles(display, window, ShapeInput, &count, &ordering);
        for (int i = 0; i < count; ++i)
            rects.push_back({shape[i].x, shape[i].y, shape[i].width, shape[i].height, true});
        if (shape) XFree(shape);
    }
    XCloseDisplay(display);
    return rects;
}

Screenshot TestDesktop::screenshot(const std::string& keepAs) const {
    std::string file = keepAs.empty() ? root_ + "/screen.png" : artefactDirectory() + "/" + keepAs;
    run({"import", "-window", "root", file}, 30s);
    auto raw = run({"convert", file, "-depth", "8", "rgb:-"}, 30s);
    Screenshot shot;
    shot.width = 1920;
    shot.height = 1080;
    shot.rgb.assign(raw.out.begin(), raw.out.end());
    if (shot.rgb.size() != size_t(shot.width) * size_t(shot.height) * 3) shot.rgb.assign(size_t(1920) * 1080 * 3, 0);
    return shot;
}

bool TestDesktop::xdotool(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv, 10s).exitStatus == 0;
}

std::string TestDesktop::control(const std::string& pathAndQuery) const {
    // curl checks the certificate against the bundle mounted in this namespace.
    return run({"curl", "-sS", "--max-time", "30", url(pathAndQuery, "127.0.0.1")}, 40s).out;
}

}  // namespace torvane::e2e
