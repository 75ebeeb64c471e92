/*
 * Builds a whole desktop for the toast tests out of child processes: X server, session bus, window
 * manager, compositor and sample server. They and the program under test find each other through
 * environment variables set in this process, so start brings them up in order of need, and
 * shutDown takes down whatever came up. Most questions about windows open a short X connection of
 * their own, while docks and raised windows belong to the lasting connection x_. JournalListener
 * and WindowFollower each gather records on their own thread under a mutex for the test to read.
 * The environment and Xlib's error handler belong to the whole process, so two desktops at once
 * would disturb each other.
 */
#include "tests/toast/e2e/TestDesktop.h"

#include "tests/support/Eventually.h"
#include "tests/support/KeptPictures.h"
#include "tests/support/XWindowProperty.h"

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

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>

// Handed to each spawned child, so variables set in this process before the spawn reach it.
extern char** environ;

namespace torvane::e2e {

namespace fs = std::filesystem;

namespace {

// Returns what arrived before end of file, an error or the deadline, without telling which of them
// ended it. The deadline is a point in time so that several reads can share one bound.
std::string readAll(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string text;
    char buffer[65536];
    while (true) {
        // Worked out anew in each round, so neither many small reads nor interrupted calls stretch
        // the bound.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd entry{fd, POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero is end of file: no process holds the write end any more.
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// One line from a descriptor, within the bound.
std::string readLine(int fd, std::chrono::milliseconds bound) {
    // Read byte by byte, so nothing beyond the newline is taken from the pipe. At end of file or
    // at the deadline the part read so far is returned; an empty result is how callers notice a
    // child that ended without a word.
    auto deadline = std::chrono::steady_clock::now() + bound;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        // Short slices: a timeout or an interruption just leads back to the check of the deadline.
        if (::poll(&entry, 1, 100) <= 0) continue;
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

// Asks with the given signal, waits up to 5 s, then kills. The pid is set to -1 afterwards, which
// makes a second call do nothing and marks the process as not running.
void stop(pid_t& pid, int signal = SIGTERM) {
    // Zero and negative numbers must not reach kill, where they mean whole groups of processes.
    if (pid <= 0) return;
    ::kill(pid, signal);
    if (!waitExit(pid, 5s)) {
        ::kill(pid, SIGKILL);
        waitExit(pid, 5s);
    }
    pid = -1;
}

std::string sourceDir() { return TORVANE_SOURCE_DIR; }

// The docks at the bottom of each monitor (with the docks option).
constexpr int dockHeight = 40;

// Xorg with the dummy driver: a screen of 3200x1080 for two outputs side by side.
constexpr const char* dummyServerConfig = R"(Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 65536
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
  Modeline "1280x1024" 108.00 1280 1328 1440 1688 1024 1025 1028 1066 +hsync +vsync
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 3200 1080
  EndSubSection
EndSection
)";

}  // namespace

std::string artefactDirectory() { return torvane::testing::keptPicturesDirectory("toast"); }

// Starts argv[0], looked up in PATH, and returns its pid, which the caller has to collect. argv
// must not be empty. A negative descriptor sends that stream to /dev/null. Descriptors given may
// be close-on-exec: the copies made in the child do not inherit the flag, so just the copies stay
// open in the new program.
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
    // The pointers borrow the strings of argv, which outlive the call; posix_spawnp does not
    // change them.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

// Runs a program to its end and gathers both outputs. The exit status is -1 when it was ended by a
// signal or did not finish within the bound; the output read until then is kept.
Finished run(const std::vector<std::string>& argv, std::chrono::milliseconds bound) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Our write ends are closed right after the start. While one of them stayed open, readAll
    // would see no end of file and would run into the deadline.
    pid_t pid = spawnProcess(argv, out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    // One deadline covers both reads and the wait, so the three together keep the caller's bound,
    // give or take the grace below.
    auto deadline = std::chrono::steady_clock::now() + bound;
    Finished result;
    // Standard error is small; read it after standard output ends.
    result.out = readAll(out[0], deadline);
    result.err = readAll(err[0], deadline);
    ::close(out[0]);
    ::close(err[0]);
    // At least one second is left for the exit itself: with a bound of 30 s and 29.8 s spent
    // reading, the wait gets 1 s and not 0.2 s.
    auto status = waitExit(pid, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::max(deadline - std::chrono::steady_clock::now(),
                                             std::chrono::steady_clock::duration(std::chrono::seconds(1)))));
    // Killed and collected too, so no zombie stays behind. status stays empty and becomes -1
    // below.
    if (!status) {
        ::kill(pid, SIGKILL);
        waitExit(pid, 5s);
    }
    result.exitStatus = status.value_or(-1);
    return result;
}

// Polls without blocking so that the bound holds. Gives the exit code, -1 for a child ended by a
// signal, and nothing when it is still running or is not ours to wait for. A status can be
// collected once: asking again for the same child finds nothing.
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds bound) {
    std::optional<int> exitStatus;
    bool failed = false;
    testing::eventually(
        [&] {
            int status = 0;
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            // No such child, for instance one already collected: waiting longer would not help, so
            // the poll ends at once.
            failed = done < 0 && errno != EINTR;
            // The optional is tested for presence, so an exit code of 0 ends the wait as well.
            return exitStatus || failed;
        },
        bound);
    return exitStatus;
}

// Needs no parenthood, unlike waitExit. A zombie counts as dead, and so does a process without a
// stat file, since the empty content has no bracket.
bool isAlive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    std::getline(stat, content);
    // The name in brackets may itself hold a bracket, so the last one is sought. In "42 (sh) S 1"
    // it is at 6 and the state letter at 8.
    auto close = content.rfind(')');
    return close != std::string::npos && content.size() > close + 2 && content[close + 2] != 'Z';
}

// ---- journal ----

JournalListener::JournalListener(const std::string& socketPath) {
    // Datagrams keep records apart: one message received is one journal record.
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
    // The thread blocks in poll without a timeout; a byte in this pipe is what wakes it for the
    // end.
    int pipeFDs[2];
    if (::pipe2(pipeFDs, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    stopFD_ = pipeFDs[1];
    // The thread owns the read end and closes it when it leaves. The write end stays with the
    // object, as stopFD_.
    thread_ = std::thread([this, readEnd = pipeFDs[0]] {
        pollfd entries[2] = {{fd_, POLLIN, 0}, {readEnd, POLLIN, 0}};
        std::vector<char> buffer(1 << 20);
        while (true) {
            if (::poll(entries, 2, -1) < 0 && errno == EINTR) continue;
            // Looked at before the socket, so a stop wins over records still waiting, which are
            // then dropped.
            if (entries[1].revents) break;
            ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n <= 0) continue;
            std::map<std::string, std::string> record;
            size_t at = 0, size = static_cast<size_t>(n);
            // Walks the fields of one record. In "MESSAGE=hi\nPRIORITY=6\n" the first key ends at
            // 7, its value is the two bytes from 8, and the next field begins at 11.
            while (at < size) {
                size_t end = at;
                while (end < size && buffer[end] != '\n' && buffer[end] != '=') ++end;
                std::string key(buffer.data() + at, end - at);
                if (end < size && buffer[end] == '=') {
                    size_t lineEnd = end + 1;
                    while (lineEnd < size && buffer[lineEnd] != '\n') ++lineEnd;
                    // A key that comes twice in a record keeps its last value.
                    record[key] = std::string(buffer.data() + end + 1, lineEnd - end - 1);
                    at = lineEnd + 1;
                } else if (end + 9 <= size) {
                    // KEY\n, a little-endian 64-bit length, the value, \n.
                    uint64_t length = 0;
                    // Copied out because the eight bytes may lie at any alignment.
                    std::memcpy(&length, buffer.data() + end + 1, 8);
                    // The newline and the eight length bytes are skipped. For "MESSAGE\n" the key
                    // ends at 7, so the value starts at 16; with a length of 3 the next field
                    // starts at 20.
                    size_t value = end + 9;
                    if (value + length > size) break;
                    record[key] = std::string(buffer.data() + value, length);
                    at = value + length + 1;
                } else {
                    break;
                }
            }
            // Taken for the append alone: parsing happens outside the lock, so readers do not wait
            // for it.
            std::lock_guard lock(mutex_);
            records_.push_back(std::move(record));
            changed_.notify_all();
        }
        ::close(readEnd);
    });
}

JournalListener::~JournalListener() {
    // The byte's value does not matter, since the thread looks just for activity on the pipe. Both
    // descriptors stay open until the join, because the thread may still be polling or receiving.
    char byte = 1;
    [[maybe_unused]] auto n = ::write(stopFD_, &byte, 1);
    thread_.join();
    ::close(stopFD_);
    ::close(fd_);
}

std::vector<std::map<std::string, std::string>> JournalListener::records() const {
    // A copy, so the caller can go through it while new records arrive.
    std::lock_guard lock(mutex_);
    return records_;
}

// Counts records whose MESSAGE equals the text in full, from the start of the listener on. Records
// without that field are passed over.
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
    // The condition goes over the records already there as well, so a message that came before
    // this call ends the wait at once.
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
            // Searching backwards from position 0 can match at the very start alone, which makes
            // this a test for the prefix.
            if (it != r.end() && it->second.rfind(prefix, 0) == 0) return true;
        }
        return false;
    });
}

// ---- toast process ----

ToastProcess& ToastProcess::operator=(ToastProcess&& other) noexcept {
    // The process held so far is ended first, as its pid would otherwise be lost. The source is
    // left with -1, so its own end does nothing to the process taken over.
    if (this != &other) {
        end();
        pid_ = std::exchange(other.pid_, -1);
        collected_ = other.collected_;
    }
    return *this;
}

// A collected pid may have gone to another process, so it is not looked up in /proc.
bool ToastProcess::isAlive() const { return pid_ > 0 && !collected_ && e2e::isAlive(pid_); }

// Gives the status once: after a success later calls return nothing. After a timeout the process
// is still uncollected and the call can be repeated.
std::optional<int> ToastProcess::waitExit(std::chrono::milliseconds bound) {
    if (pid_ <= 0 || collected_) return std::nullopt;
    auto status = e2e::waitExit(pid_, bound);
    collected_ = status.has_value();
    return status;
}

void ToastProcess::end() {
    // The test of collected_ keeps the signal from reaching a stranger that got the same number.
    if (pid_ <= 0 || collected_) return;
    ::kill(pid_, SIGTERM);
    collected_ = e2e::waitExit(pid_, waitBound).has_value();
}

// ---- desktop ----

TestDesktop::TestDesktop(Options options) {
    // A desktop that did not come up leaves no process behind.
    try {
        start(options);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the cleaning up
        // has to happen here.
        shutDown();
        throw;
    }
}

// Brings the desktop up step by step and throws at the first step that fails. The directories and
// variables come first because each child started below inherits them.
void TestDesktop::start(const Options& options) {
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
    // The process must already be in its private mount namespace (see runIsolated); elsewhere this
    // would cover the machine's own /run/systemd.
    if (::mount("torvane-e2e-journal", "/run/systemd", "tmpfs", 0, "mode=0755,size=1m") != 0) {
        throw std::runtime_error("cannot mount over /run/systemd: " + std::string(std::strerror(errno)));
    }
    ::mkdir("/run/systemd/journal", 0755);
    // shutDown takes a set journal_ as the sign that the mount above is in place.
    journal_ = std::make_unique<JournalListener>("/run/systemd/journal/socket");

    // Sets DISPLAY, which the processes started after it inherit, so it precedes them.
    startXServer(options);

    int busPipe[2];
    if (::pipe2(busPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The daemon prints its address on standard output, which is the pipe; reading that line also
    // waits until it is up.
    bus_ = spawnProcess({"dbus-daemon", "--session", "--nofork", "--nosyslog", "--print-address=1"}, busPipe[1]);
    ::close(busPipe[1]);
    busAddress_ = readLine(busPipe[0], 30s);
    ::close(busPipe[0]);
    if (busAddress_.empty()) throw std::runtime_error("dbus-daemon did not start");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
    if (options.accessibility) startAccessibilityBus();

    // mutter lays out dummy monitors of its own. For the others the outputs are set here, before a
    // compositor or window manager looks at them, and must agree with monitors_: the second at x
    // 1920, 1280x1024 in size. Its mode has to be added before it can be chosen.
    if (options.twoMonitors && options.windowManager != WindowManager::mutter) {
        for (auto arguments : std::vector<std::vector<std::string>>{
                 {"--output", "DUMMY0", "--mode", "1920x1080", "--pos", "0x0", "--primary"},
                 {"--addmode", "DUMMY1", "1280x1024"},
                 {"--output", "DUMMY1", "--mode", "1280x1024", "--pos", "1920x0"},
                 // A full query makes the driver look at its outputs again:
                 // until then it reports the second as disconnected, and
                 // programs that ask for the current state only (GDK) skip it.
                 {"--query"}}) {
            arguments.insert(arguments.begin(), "xrandr");
            auto done = run(arguments, 20s);
            if (done.exitStatus != 0) throw std::runtime_error("xrandr failed: " + done.err);
        }
    }
    if (options.compositor) setCompositor(true);
    if (options.windowManager != WindowManager::none) startWindowManager(options.windowManager, options.twoMonitors);
    // Comes after the window manager, since decorate waits until the docks appear in its list of
    // clients.
    if (options.docks) decorate(options.windowManager);

    int serverPipe[2];
    if (::pipe2(serverPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::string ca = std::string(TORVANE_BINARY_DIR) + "/test-ca";
    // Port 0 lets the system pick a free port, so runs side by side do not collide; the server
    // tells which one in its READY line.
    server_ = spawnProcess({"python3", sourceDir() + "/tools/sample_server/sample_server.py", "--port", "0", "--cert",
                            ca + "/server.crt", "--key", ca + "/server.key", "--quiet"},
                           serverPipe[1]);
    ::close(serverPipe[1]);
    std::string ready = readLine(serverPipe[0], 30s);
    ::close(serverPipe[0]);
    if (ready.rfind("READY ", 0) != 0) throw std::runtime_error("the sample server did not start");
    // From "READY 40123" the text after the first six characters gives 40123. stoi throws when no
    // number follows, which ends start like the other failures.
    port_ = std::stoi(ready.substr(6));
}

void TestDesktop::startAccessibilityBus() {
    // GTK and WebKit leave the accessibility bridge off where this is set.
    ::unsetenv("NO_AT_BRIDGE");
    // Needs the session bus address in the environment, so start calls this after the bus is up.
    accessibilityBus_ = spawnProcess({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
    // Ready once it answers where the accessibility bus is.
    bool ready = testing::eventually(
        [] {
            auto reply = run({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                              "--method", "org.a11y.Bus.GetAddress"},
                             10s);
            return reply.exitStatus == 0 && reply.out.find("unix:") != std::string::npos;
        },
        30s);
    if (!ready) throw std::runtime_error("the accessibility bus did not start");
}

// Chooses the server, records the monitors it will show in monitors_ and sets DISPLAY once the
// server has named its display. Xvfb serves the single screen and the one mutter nests in; Xorg
// serves two monitors for the other window managers.
void TestDesktop::startXServer(const Options& options) {
    bool mutter = options.windowManager == WindowManager::mutter;
    // mutter's two monitors of 1920 stand side by side in one nested window, so the outer screen
    // has to be 3840 wide.
    std::vector<std::string> server{
        "Xvfb", "-displayfd", "3", "-screen", "0", mutter && options.twoMonitors ? "3840x1080x24" : "1920x1080x24"};
    monitors_ = {{0, 0, 1920, 1080, true}};
    if (mutter) {
        // mutter gives XWayland the first free display: sockets that killed
        // runs left in /tmp/.X11-unix must not be in its way, nor its own
        // stay behind. The tmpfs is this namespace's alone; the Xvfb's
        // socket lives there too, so the Xvfb starts after the mount.
        ::mkdir("/tmp/.X11-unix", 01777);
        if (::mount("torvane-e2e-x11", "/tmp/.X11-unix", "tmpfs", 0, "mode=1777,size=1m") != 0) {
            throw std::runtime_error("cannot mount over /tmp/.X11-unix: " + std::string(std::strerror(errno)));
        }
        // Set after the mount succeeded, so shutDown unmounts just what was mounted.
        socketDirectoryMounted_ = true;
        if (options.twoMonitors) monitors_.push_back({1920, 0, 1920, 1080, true});
    } else if (options.twoMonitors) {
        // Two monitors need two outputs: Xorg's dummy driver has them, Xvfb not.
        std::string config = root_ + "/xorg.conf";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before Xorg reads it.
        std::ofstream(config) << dummyServerConfig;
        server = {"Xorg", "-displayfd", "3", "-config", config, "-logfile", root_ + "/xorg.log"};
        // 1920 and 1280 make up the 3200 of the Virtual line in the configuration; the two have to
        // change together.
        monitors_.push_back({1920, 0, 1280, 1024, true});
    }
    // Without -noreset the server would start afresh whenever its last client leaves. The
    // questions here open and close connections all the time, and root window properties would be
    // lost with them.
    for (const char* argument : {"-nolisten", "tcp", "-noreset"}) server.emplace_back(argument);
    // The X server writes its display number to descriptor 3 of its own.
    int displayPipe[2];
    if (::pipe2(displayPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    {
        // spawnProcess offers no descriptor 3, so the actions are set up here. The copy at 3
        // outlives the exec, while the pipe's own ends are close-on-exec.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, displayPipe[1], 3);
        std::vector<char*> args;
        for (auto& argument : server) args.push_back(argument.data());
        args.push_back(nullptr);
        // The pid goes straight into the member, so shutDown can stop the server even when a later
        // step throws.
        int rc = posix_spawnp(&xServer_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + server[0]);
    }
    ::close(displayPipe[1]);
    std::string display = readLine(displayPipe[0], 30s);
    ::close(displayPipe[0]);
    if (display.empty()) throw std::runtime_error(server[0] + " did not start");
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    ::unsetenv("XAUTHORITY");
    // DISPLAY will name mutter's XWayland later; screenshots and input still need this outer
    // server.
    if (mutter) outerDisplay_ = ":" + display;
}

// The monitors less their docks, once decorate has made them: 1920x1080 leaves 1040 in height and
// 1280x1024 leaves 984.
std::vector<WindowGeometry> TestDesktop::workAreas() const {
    std::vector<WindowGeometry> areas = monitors_;
    if (docks_) {
        for (auto& area : areas) area.height -= dockHeight;
    }
    return areas;
}

TestDesktop::~TestDesktop() { shutDown(); }

// Also used after a start that failed halfway, so each step copes with something that never came
// up. Clients go before the servers they talk to: windows before the window manager, the
// accessibility bus before the session bus, and the X server last.
void TestDesktop::shutDown() {
    for (pid_t pid : toastChildren_) {
        // Only a child not yet collected is still ours to end: a collected
        // one's number may belong to another process by now.
        int status = 0;
        // Zero means a child that is still running. Another answer means it was collected just now
        // or earlier, so there is nothing to kill.
        if (::waitpid(pid, &status, WNOHANG) != 0) continue;
        ::kill(pid, SIGKILL);
        waitExit(pid, 5s);
    }
    stop(server_);
    // Closing the connection also removes the docks and raised windows that were made on it.
    if (x_) XCloseDisplay(x_);
    x_ = nullptr;
    if (standIn_) XCloseDisplay(standIn_);
    standIn_ = nullptr;
    stop(windowManager_);
    stop(compositor_);
    stop(accessibilityBus_);
    stop(bus_);
    stop(xServer_);
    // WebKit's helper processes of ended toasts came to us as orphans; they end
    // when their program has gone.
    testing::eventually(
        [] {
            // Waiting for -1 collects whichever child has ended, so this must follow the stops
            // above, which wait for their own children by pid. ECHILD says that no child is left.
            pid_t done;
            do {
                errno = 0;
                done = ::waitpid(-1, nullptr, WNOHANG);
            } while (done > 0);
            return done < 0 && errno == ECHILD;
        },
        10s);
    // Noted before the reset clears it. The listener goes first, so its socket is closed when the
    // mount is taken away.
    bool mounted = journal_ != nullptr;
    journal_.reset();
    if (mounted) ::umount2("/run/systemd", MNT_DETACH);
    if (socketDirectoryMounted_) ::umount2("/tmp/.X11-unix", MNT_DETACH);
    socketDirectoryMounted_ = false;
}

std::string TestDesktop::url(const std::string& path, const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
}

const char* TestDesktop::name(WindowManager windowManager) {
    switch (windowManager) {
        case WindowManager::none: return "none";
        case WindowManager::openbox: return "openbox";
        case WindowManager::xfwm4: return "xfwm4";
        case WindowManager::mutter: return "mutter";
    }
    return "?";
}

namespace {

// False makes the atom when the server does not know the name yet, so a question asked before any
// program used it works too.
Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

using testing::windowProperty;

// The client window of a frame (or the window itself): the one with WM_STATE.
Window clientOf(Display* display, Window window) {
    if (!windowProperty(display, window, "WM_STATE", atom(display, "WM_STATE")).empty()) return window;
    // Not this window itself, so its subtree is searched depth first and the first hit wins. Zero
    // means that no window below has the property or that the window has gone.
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; ++i) found = clientOf(display, children[i]);
        if (children) XFree(children);
    }
    return found;
}

// Xlib does not use the value returned. A request that failed shows in the result of its own call
// instead.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// Opens the desktop's display for one question.
// The windows asked about belong to other programs and may go at any moment
// (a toast ending, its web view's windows): Xlib's own handler would end the
// test program on the first such error, so a query about a window gone
// answers nothing instead.
struct Connection {
    // A null name means the current DISPLAY, so after awaitXwayland the questions go to XWayland.
    // The handler is set for the whole process and stays after this connection closes. display is
    // null when opening failed, so users check it first.
    Connection() : display(XOpenDisplay(nullptr)) { XSetErrorHandler(ignoreErrors); }
    ~Connection() {
        if (display) XCloseDisplay(display);
    }
    Display* display;
};

// Packs the channels as a 24-bit true-colour visual takes them: red 255, green 128, blue 0 gives
// 0xFF8000.
unsigned long pixelOf(Colour c) {
    return (unsigned long)(c.r) << 16 | (unsigned long)(c.g) << 8 | (unsigned long)(c.b);
}

}  // namespace

// Asking for the state already reached starts or stops nothing. Either way it returns when the X
// server shows the change, not merely when the process was started or ended.
void TestDesktop::setCompositor(bool on) {
    if (!on) {
        stop(compositor_);
    } else if (compositor_ < 0) {
        compositor_ = spawnProcess({"xcompmgr"});
    }
    bool settled = testing::eventually([&] { return composited() == on; }, 20s);
    if (!settled) throw std::runtime_error("the compositing manager did not start or stop");
}

bool TestDesktop::composited() const {
    Connection x;
    // By the desktop standard a compositing manager owns this selection for screen 0 while it
    // runs. The X server frees the selection when the owner's connection closes, so an ended one
    // is noticed too.
    return x.display && XGetSelectionOwner(x.display, atom(x.display, "_NET_WM_CM_S0")) != None;
}

// Takes the place of a compositor in the eyes of other programs without drawing a single frame.
// Switched on it holds the selection and the announcements until it is switched off or the desktop
// ends.
void TestDesktop::setCompositorThatNeverDraws(bool on) {
    if (on && !standIn_) {
        // The connection stays open on purpose: the check window and the ownership of the
        // selection would vanish with it.
        standIn_ = XOpenDisplay(nullptr);
        if (!standIn_) throw std::runtime_error("cannot open the display");
        Window root = DefaultRootWindow(standIn_);
        // The check window of the desktop standard, naming itself and the root.
        Window check = XCreateSimpleWindow(standIn_, root, -1, -1, 1, 1, 0, 0, 0);
        standInWindow_ = check;
        for (Window window : {root, check}) {
            XChangeProperty(standIn_, window, atom(standIn_, "_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32,
                            PropModeReplace, reinterpret_cast<unsigned char*>(&check), 1);
        }
        // The two frame entries promise a message about each frame drawn. Nothing here sends them,
        // so a client that relies on them waits.
        Atom supported[] = {atom(standIn_, "_NET_SUPPORTED"), atom(standIn_, "_NET_SUPPORTING_WM_CHECK"),
                            atom(standIn_, "_NET_WM_FRAME_DRAWN"), atom(standIn_, "_NET_WM_FRAME_TIMINGS")};
        XChangeProperty(standIn_, root, atom(standIn_, "_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(supported), int(std::size(supported)));
        XSetSelectionOwner(standIn_, atom(standIn_, "_NET_WM_CM_S0"), check, CurrentTime);
        // The requests must have been carried out by the server before composited asks through
        // another connection.
        XSync(standIn_, False);
    } else if (!on && standIn_) {
        Window root = DefaultRootWindow(standIn_);
        XSetSelectionOwner(standIn_, atom(standIn_, "_NET_WM_CM_S0"), None, CurrentTime);
        // Properties of the root window outlive the client that set them, so they are deleted by
        // hand.
        for (const char* property : {"_NET_SUPPORTING_WM_CHECK", "_NET_SUPPORTED"}) {
            XDeleteProperty(standIn_, root, atom(standIn_, property));
        }
        XDestroyWindow(standIn_, standInWindow_);
        XCloseDisplay(standIn_);
        standIn_ = nullptr;
        standInWindow_ = 0;
    }
    if (!testing::eventually([&] { return composited() == on; }, 20s)) {
        throw std::runtime_error("the compositing selection did not change hands");
    }
}

// Starts the window manager and returns once it is usable, in stages: it has announced itself, it
// manages a window, and, where it composites itself, it holds the compositing selection. It must
// not be called with none, which would leave the command empty.
void TestDesktop::startWindowManager(WindowManager windowManager, bool twoMonitors) {
    std::vector<std::string> argv;
    if (windowManager == WindowManager::openbox) argv = {"openbox", "--sm-disable"};
    // Without vertical blank waits: a virtual screen has none.
    if (windowManager == WindowManager::xfwm4)
        argv = {"xfwm4", "--compositor=on", "--vblank=off", "--sm-client-disable"};
    if (windowManager == WindowManager::mutter) {
        // A window on the X server, showing the compositor's dummy monitors
        // side by side; the Wayland socket in our runtime directory.
        argv = {"mutter", "--nested", "--wayland", "--wayland-display=torvane-e2e-wayland"};
        ::setenv("MUTTER_DEBUG_DUMMY_MODE_SPECS", "1920x1080", 1);
        ::setenv("MUTTER_DEBUG_NUM_DUMMY_MONITORS", twoMonitors ? "2" : "1", 1);
    }
    // Its messages go to a file of the desktop's, for a failure to show.
    std::string logFile = root_ + "/window-manager.log";
    // If the file cannot be opened, the negative value makes spawnProcess send the output to
    // /dev/null.
    int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    windowManager_ = spawnProcess(argv, log, log);
    if (log >= 0) ::close(log);
    ::unsetenv("MUTTER_DEBUG_DUMMY_MODE_SPECS");
    ::unsetenv("MUTTER_DEBUG_NUM_DUMMY_MONITORS");
    // Returns the error for the caller to throw, with the log as it stands at that moment.
    auto failed = [&](const std::string& what) {
        std::ifstream in(logFile);
        std::string text(std::istreambuf_iterator<char>(in), {});
        return std::runtime_error(std::string(name(windowManager)) + " " + what + ":\n" + text);
    };
    if (windowManager == WindowManager::mutter) {
        try {
            // Has to come before the checks below: it points DISPLAY at XWayland, and their
            // connections go wherever DISPLAY says.
            awaitXwayland(logFile);
        } catch (const std::runtime_error& error) {
            throw failed(error.what());
        }
    }
    // A window manager announces itself with the check window of the desktop standard.
    bool ready = testing::eventually(
        [&] {
            // A new connection for each try, since an earlier one may have been refused.
            Connection x;
            return x.display &&
                   !windowProperty(x.display, DefaultRootWindow(x.display), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW)
                        .empty();
        },
        30s, 100ms);
    if (!ready) throw failed("did not start");
    // It announces itself before it handles requests (openbox loses a window
    // mapped meanwhile): it is ready once it manages a window.
    ready = testing::eventually(
        [&] {
            Connection x;
            if (!x.display) return false;
            // Each try maps a fresh window, because one mapped too early is not picked up later.
            // The window manager shows that it took it by setting WM_STATE; the inner wait gives
            // it 2 s before the next try.
            Window probe = XCreateSimpleWindow(x.display, DefaultRootWindow(x.display), 0, 0, 10, 10, 0, 0, 0);
            XMapWindow(x.display, probe);
            XSync(x.display, False);
            bool managed = testing::eventually(
                [&] { return !windowProperty(x.display, probe, "WM_STATE", atom(x.display, "WM_STATE")).empty(); }, 2s,
                50ms);
            // Removed again, managed or not, so that no probe stays in the list of clients.
            XDestroyWindow(x.display, probe);
            XSync(x.display, False);
            return managed;
        },
        30s, 100ms);
    if (!ready) throw failed("manages no window");
    // These two bring their own compositor, which may start later than the window handling.
    if ((windowManager == WindowManager::xfwm4 || windowManager == WindowManager::mutter) &&
        !testing::eventually([&] { return composited(); }, 30s, 100ms)) {
        throw failed("started no compositor");
    }
}

// mutter names the X display of its XWayland server in its log, makes the
// server's socket and writes the server's authority file to the runtime
// directory. From then on the desktop's X server is that one; without its
// authority GTK, refused, would not show the program at all.
void TestDesktop::awaitXwayland(const std::string& logFile) {
    const std::string announcement = "Using public X11 display :";
    std::string display, authority;
    bool up = testing::eventually(
        [&] {
            // What a mutter that has ended left in its log does not count.
            if (!isAlive(windowManager_)) return false;
            std::ifstream in(logFile);
            std::string text(std::istreambuf_iterator<char>(in), {});
            auto at = text.find(announcement);
            if (at == std::string::npos) return false;
            // The announcement ends in a colon, which is kept by going back one character. From
            // ":1, and more" the cut at the first other character leaves ":1", whose socket is X1.
            display = text.substr(at + announcement.size() - 1);
            display = display.substr(0, display.find_first_not_of(":0123456789"));
            // The log line alone does not prove that the socket is there yet, so both are asked
            // for.
            if (!fs::exists("/tmp/.X11-unix/X" + display.substr(1))) return false;
            for (const auto& entry : fs::directory_iterator(root_ + "/run")) {
                // The rest of the file name differs from run to run, so just its beginning is
                // compared.
                if (entry.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0) {
                    authority = entry.path().string();
                }
            }
            return !authority.empty();
        },
        30s, 100ms);
    // Tells an ended mutter from one that is merely without XWayland; the caller adds its name and
    // its log.
    if (!up) throw std::runtime_error(isAlive(windowManager_) ? "started no XWayland" : "ended");
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("XAUTHORITY", authority.c_str(), 1);
}

void TestDesktop::decorate(WindowManager windowManager) {
    // Kept open in x_ until shutDown: the docks, the background and the windows of openWindow
    // belong to this connection and would go with it.
    x_ = XOpenDisplay(nullptr);
    if (!x_) throw std::runtime_error("cannot open the display");
    Window root = DefaultRootWindow(x_);
    int screen = DefaultScreen(x_);
    int width = DisplayWidth(x_, screen), height = DisplayHeight(x_, screen);
    if (windowManager == WindowManager::mutter) {
        // mutter draws its own background over the root window: a desktop
        // window (kept below all others) shows the light one.
        Window desktop = XCreateSimpleWindow(x_, root, 0, 0, unsigned(width), unsigned(height), 0, 0,
                                             pixelOf(TestDesktop::backgroundColour));
        XStoreName(x_, desktop, "Test background");
        Atom type = atom(x_, "_NET_WM_WINDOW_TYPE_DESKTOP");
        XChangeProperty(x_, desktop, atom(x_, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&type), 1);
        XSizeHints hints{};
        hints.flags = PPosition | USPosition;
        XSetWMNormalHints(x_, desktop, &hints);
        XMapWindow(x_, desktop);
        XMoveWindow(x_, desktop, 0, 0);
    }
    // A light background, as a pixmap compositing managers find too.
    Pixmap background = XCreatePixmap(x_, root, unsigned(width), unsigned(height), unsigned(DefaultDepth(x_, screen)));
    GC gc = XCreateGC(x_, background, 0, nullptr);
    XSetForeground(x_, gc, pixelOf(TestDesktop::backgroundColour));
    XFillRectangle(x_, background, gc, 0, 0, unsigned(width), unsigned(height));
    XFreeGC(x_, gc);
    XSetWindowBackgroundPixmap(x_, root, background);
    // Compositing managers read the pixmap's number from these properties, so it is not freed
    // here; it lasts as long as x_.
    for (const char* property : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
        XChangeProperty(x_, root, atom(x_, property), XA_PIXMAP, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&background), 1);
    }
    // A new background is not painted by itself; clearing the window draws it.
    XClearWindow(x_, root);

    // Docks: x, y, width of each, and the strut it reserves from the screen's bottom.
    struct Dock {
        int x, y, width;
        long strut;
    };
    std::vector<Dock> docks;
    for (const auto& monitor : monitors_) {
        // Struts count from the bottom of the whole screen, not of the monitor. With a screen
        // height of 1080, a monitor ending at 1080 has its dock at 1040 and a strut of 40; one
        // ending at 1024 has its dock at 984 and a strut of 96.
        int top = monitor.bottom() - dockHeight;
        docks.push_back({monitor.x, top, monitor.width, height - top});
    }
    docks_ = true;
    for (const auto& dock : docks) {
        Window window = XCreateSimpleWindow(x_, root, dock.x, dock.y, unsigned(dock.width), dockHeight, 0, 0,
                                            pixelOf(TestDesktop::dockColour));
        XStoreName(x_, window, "Test dock");
        Atom type = atom(x_, "_NET_WM_WINDOW_TYPE_DOCK");
        XChangeProperty(x_, window, atom(x_, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&type), 1);
        // The fourth entry is the bottom strut and the last two are the first and last column it
        // covers, both included: 1920 to 3199 for a dock 1280 wide at x 1920. Xlib takes format 32
        // as an array of long, whatever the size of long.
        long strut[12] = {0, 0, 0, dock.strut, 0, 0, 0, 0, 0, 0, dock.x, dock.x + dock.width - 1};
        XChangeProperty(x_, window, atom(x_, "_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(strut), 12);
        // Marks the position as wanted by the user, so that the window manager does not choose
        // another.
        XSizeHints hints{};
        hints.flags = PPosition | USPosition;
        hints.x = dock.x;
        hints.y = dock.y;
        XSetWMNormalHints(x_, window, &hints);
        XMapWindow(x_, window);
    }
    XSync(x_, False);
    // Managed and listed: the window manager knows the docks.
    bool listed = testing::eventually(
        [&] {
            Connection x;
            // Under mutter the desktop window made above is listed as well: with two docks the
            // list must hold three entries there and two elsewhere.
            return x.display &&
                   windowProperty(x.display, DefaultRootWindow(x.display), "_NET_CLIENT_LIST", XA_WINDOW).size() >=
                       docks.size() + (windowManager == WindowManager::mutter);
        },
        20s, 100ms);
    if (!listed) {
        Connection x;
        auto clients = windowProperty(x.display, DefaultRootWindow(x.display), "_NET_CLIENT_LIST", XA_WINDOW);
        throw std::runtime_error("the window manager did not manage the docks (" + std::to_string(clients.size()) +
                                 " clients; window manager " + (isAlive(windowManager_) ? "running" : "gone") + ")");
    }
}

// Opens a window on top and with the focus. Returns 0 without the lasting connection, which the
// docks option provides, or when the window did not become active in time. The window stays until
// closeWindow or the end of the desktop.
unsigned long TestDesktop::openWindow(const WindowGeometry& frame, Colour colour) {
    if (!x_) return 0;
    Window window = XCreateSimpleWindow(x_, DefaultRootWindow(x_), frame.x, frame.y, unsigned(frame.width),
                                        unsigned(frame.height), 0, 0, pixelOf(colour));
    XStoreName(x_, window, "Raised window");
    // Says that the window wants the keyboard focus; a window manager may otherwise not give it
    // any.
    XWMHints wmHints{};
    wmHints.flags = InputHint;
    wmHints.input = True;
    XSetWMHints(x_, window, &wmHints);
    XSizeHints hints{};
    hints.flags = PPosition | USPosition | PSize;
    hints.x = frame.x;
    hints.y = frame.y;
    hints.width = frame.width;
    hints.height = frame.height;
    XSetWMNormalHints(x_, window, &hints);
    XMapWindow(x_, window);
    // xdotool is another process with its own connection, so the window must exist on the server
    // before it is named there.
    XSync(x_, False);
    std::string id = std::to_string(window);
    // The results of both commands are not looked at, because the wait for the active window below
    // decides.
    xdotool({"windowactivate", "--sync", id});
    xdotool({"windowraise", id});
    if (!testing::eventually([&] { return activeWindow() == window; }, 20s, 100ms)) return 0;
    return window;
}

void TestDesktop::closeWindow(unsigned long window) {
    // Zero is accepted, so the result of an openWindow that failed can be passed on.
    if (!x_ || !window) return;
    XDestroyWindow(x_, window);
    XSync(x_, False);
}

unsigned long TestDesktop::activeWindow() const {
    Connection x;
    if (!x.display) return 0;
    auto active = windowProperty(x.display, DefaultRootWindow(x.display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    // Zero stands for no active window as well as for a window manager that does not publish one.
    return active.empty() ? 0 : active[0];
}

unsigned long TestDesktop::focusWindow() const {
    Connection x;
    if (!x.display) return 0;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x.display, &focus, &revert);
    // These two values are no windows but modes of the focus: nowhere, or wherever the pointer is.
    if (focus == None || focus == PointerRoot) return 0;
    // GTK gives the focus to a child of its top-level window; report the top level.
    auto old = XSetErrorHandler(ignoreErrors);
    Window window = focus;
    // Climbs from the focused window to the first ancestor with WM_STATE, which window managers
    // put on the client window.
    while (true) {
        if (!windowProperty(x.display, window, "WM_STATE", atom(x.display, "WM_STATE")).empty()) break;
        Window root, parent, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(x.display, window, &root, &parent, &children, &count)) break;
        if (children) XFree(children);
        // The climb reached a direct child of the root without finding WM_STATE, so the client can
        // be below it instead. If none is there either, this outermost window is the answer.
        if (parent == root || parent == 0) {
            // A frame of the window manager's: its client.
            if (Window client = clientOf(x.display, window)) window = client;
            break;
        }
        window = parent;
    }
    XSetErrorHandler(old);
    return window;
}

std::vector<unsigned long> TestDesktop::stackingOrder() const {
    Connection x;
    if (!x.display) return {};
    // In the order of the desktop standard: the bottom window first, the topmost last.
    return windowProperty(x.display, DefaultRootWindow(x.display), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
}

std::optional<std::pair<int, int>> TestDesktop::pointer() const {
    Connection x;
    if (!x.display) return std::nullopt;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x0 = 0, y0 = 0;
    unsigned int mask = 0;
    // False means that the pointer is on another screen, where the coordinates would say nothing
    // about this one.
    if (!XQueryPointer(x.display, DefaultRootWindow(x.display), &root, &child, &rootX, &rootY, &x0, &y0, &mask)) {
        return std::nullopt;
    }
    return std::make_pair(rootX, rootY);
}

// Waits for the command, not for the toast: that one is detached and is found afterwards with
// toastChild.
Finished TestDesktop::notify(const std::string& url) { return run({TORVANE_PROGRAM, "notify", "--url", url}); }

// Searches /proc for a toast that has become a direct child of this process. Each toast is
// returned once, so a second call waits for the next one. Those found are remembered, and shutDown
// ends the ones still running.
std::optional<pid_t> TestDesktop::toastChild(std::chrono::milliseconds bound) {
    pid_t self = ::getpid();
    std::optional<pid_t> found;
    testing::eventually(
        [&] {
            if (DIR* proc = ::opendir("/proc")) {
                while (dirent* entry = ::readdir(proc)) {
                    // Entries that are not numbers give 0 and are skipped.
                    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
                    if (pid <= 0) continue;
                    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
                    std::string content;
                    std::getline(stat, content);
                    // The name may hold blanks and brackets, so it is taken from the first opening
                    // to the last closing one and the remaining fields are read after it. "77
                    // (TorvaneDesktop) S 50" gives the name, the state S and the parent 50.
                    auto open = content.find('(');
                    auto close = content.rfind(')');
                    if (open == std::string::npos || close == std::string::npos) continue;
                    std::string comm = content.substr(open + 1, close - open - 1);
                    std::istringstream rest(content.substr(close + 2));
                    char state;
                    pid_t parent = 0;
                    rest >> state >> parent;
                    bool known = std::find(toastChildren_.begin(), toastChildren_.end(), pid) != toastChildren_.end();
                    // A toast becomes our child when its own parent ends, which the subreaper
                    // setting in runIsolated brings about; before that it is not matched. The
                    // kernel keeps 15 characters of a name, and this one has 14.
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

namespace {

// Depth first with the window itself before its children; the first whose title matches exactly is
// returned, or 0. Siblings are looked at from the bottom of the stack upwards.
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
    // These rectangles are relative to the window's own corner, unlike the card, which is in root
    // coordinates. The list is empty when there is no toast window or when its input shape is
    // empty.
    std::vector<WindowGeometry> rects;
    Connection x;
    Display* display = x.display;
    if (!display) return rects;
    if (Window window = findNamed(display, DefaultRootWindow(display), "Torvane Desktop")) {
        int count = 0, ordering = 0;
        XRectangle* shape = XShapeGetRectangles(display, window, ShapeInput, &count, &ordering);
        for (int i = 0; i < count; ++i)
            rects.push_back({shape[i].x, shape[i].y, shape[i].width, shape[i].height, true});
        if (shape) XFree(shape);
    }
    return rects;
}

unsigned long TestDesktop::toastWindowId() const {
    Connection x;
    return x.display ? findNamed(x.display, DefaultRootWindow(x.display), "Torvane Desktop") : 0;
}

std::optional<WindowGeometry> TestDesktop::toastCard() const {
    Connection x;
    if (!x.display) return std::nullopt;
    Window window = findNamed(x.display, DefaultRootWindow(x.display), "Torvane Desktop");
    if (!window) return std::nullopt;
    // Place, size and input shape from one moment.
    XGrabServer(x.display);
    auto old = XSetErrorHandler(ignoreErrors);
    std::optional<WindowGeometry> card;
    XWindowAttributes attributes{};
    int rootX = 0, rootY = 0;
    Window child = 0;
    int count = 0, ordering = 0;
    XRectangle* shape = nullptr;
    // Translating the window's corner gives its place on the root, whether or not a frame is
    // around it.
    if (XGetWindowAttributes(x.display, window, &attributes) &&
        XTranslateCoordinates(x.display, window, DefaultRootWindow(x.display), 0, 0, &rootX, &rootY, &child)) {
        shape = XShapeGetRectangles(x.display, window, ShapeInput, &count, &ordering);
        // A card is reported for exactly one rectangle. With the window at 1500,700 and a
        // rectangle at 20,10 the card is at 1520,710.
        if (shape && count == 1) {
            card = WindowGeometry{rootX + shape[0].x, rootY + shape[0].y, shape[0].width, shape[0].height,
                                  attributes.map_state == IsViewable};
        }
    }
    if (shape) XFree(shape);
    XSetErrorHandler(old);
    // Each path since the grab leads here, which matters because other clients are held up until
    // then. The sync sends the release at once.
    XUngrabServer(x.display);
    XSync(x.display, False);
    return card;
}

std::vector<std::string> TestDesktop::toastStates() const {
    Connection x;
    std::vector<std::string> names;
    if (!x.display) return names;
    Window window = findNamed(x.display, DefaultRootWindow(x.display), "Torvane Desktop");
    if (!window) return names;
    for (unsigned long state : windowProperty(x.display, window, "_NET_WM_STATE", XA_ATOM)) {
        if (char* text = XGetAtomName(x.display, Atom(state))) {
            names.emplace_back(text);
            XFree(text);
        }
    }
    return names;
}

// Takes the picture with import, then has it converted to raw pixels. An empty keepAs writes to a
// file in the desktop's directory that the next picture replaces; a name keeps the picture among
// the artefacts. When a step fails, the result is a Screenshot that was not filled in.
Screenshot TestDesktop::screenshot(const std::string& keepAs) const {
    std::string file = keepAs.empty() ? root_ + "/screen.png" : artefactDirectory() + "/" + keepAs;
    // What the screen shows: under mutter its output, in the nested-in server.
    std::vector<std::string> import{"import", "-window", "root", file};
    // Placed right after the program's name, ahead of the window it applies to.
    if (!outerDisplay_.empty()) import.insert(import.begin() + 1, {"-display", outerDisplay_});
    run(import, 30s);
    // A binary PPM: "P6", width, height, 255, one whitespace, then the pixels.
    auto raw = run({"convert", file, "-depth", "8", "ppm:-"}, 30s);
    std::istringstream header(raw.out);
    std::string magic;
    int width = 0, height = 0, maximum = 0;
    header >> magic >> width >> height >> maximum;
    Screenshot shot;
    if (magic != "P6" || maximum != 255 || !header) return shot;
    // The stream stands just behind the maximum. For "P6\n1920 1080\n255\n" that is 16, and with
    // the one whitespace the pixels start at 17. Text reading must stop there, since pixel bytes
    // may look like blanks or digits.
    auto start = static_cast<size_t>(header.tellg()) + 1;
    size_t size = size_t(width) * size_t(height) * 3;
    // Output that was cut short, for example by the time bound, is refused instead of read past
    // its end: 1920x1080 needs 6220800 bytes of pixels.
    if (raw.out.size() < start + size) return shot;
    shot.width = width;
    shot.height = height;
    shot.rgb.assign(raw.out.begin() + static_cast<std::ptrdiff_t>(start),
                    raw.out.begin() + static_cast<std::ptrdiff_t>(start + size));
    return shot;
}

bool TestDesktop::xdotool(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv, 10s).exitStatus == 0;
}

// Under mutter the events enter at the outer server, so they pass through mutter like those of a
// real mouse and keyboard. env changes DISPLAY for this one command alone.
bool TestDesktop::input(const std::vector<std::string>& arguments) const {
    if (outerDisplay_.empty()) return xdotool(arguments);
    std::vector<std::string> argv{"env", "DISPLAY=" + outerDisplay_, "xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv, 10s).exitStatus == 0;
}

// Returns the body of the answer, empty when there was none. curl's own limit of 30 s is below the
// 40 s of run, so curl gives up by itself before it would be killed.
std::string TestDesktop::control(const std::string& pathAndQuery) const {
    // curl checks the certificate against the bundle mounted in this namespace.
    return run({"curl", "-sS", "--max-time", "30", url(pathAndQuery, "127.0.0.1")}, 40s).out;
}

// Position and size from one reply: reading them in two requests (as xwininfo
// does) can pair the new size with the old place while the window is
// reconfigured.
std::optional<WindowGeometry> TestDesktop::toastWindow() const {
    Connection x;
    if (!x.display) return std::nullopt;
    auto* previous = XSetErrorHandler(ignoreErrors);
    std::optional<WindowGeometry> result;
    Window root = DefaultRootWindow(x.display);
    if (Window window = findNamed(x.display, root, "Torvane Desktop")) {
        Window parent = 0, rootReturn = 0, *children = nullptr;
        unsigned int count = 0;
        XWindowAttributes attributes{};
        int gx = 0, gy = 0;
        unsigned int width = 0, height = 0, border = 0, depth = 0;
        if (XQueryTree(x.display, window, &rootReturn, &parent, &children, &count) &&
            XGetGeometry(x.display, window, &rootReturn, &gx, &gy, &width, &height, &border, &depth) &&
            XGetWindowAttributes(x.display, window, &attributes)) {
            WindowGeometry geometry;
            geometry.x = gx;
            geometry.y = gy;
            // XGetGeometry counts from the parent. Directly under the root that is already the
            // place on the screen; within a frame it has to be translated.
            if (parent != root) {  // inside a window manager's frame
                Window child = 0;
                XTranslateCoordinates(x.display, window, root, 0, 0, &geometry.x, &geometry.y, &child);
            }
            geometry.width = int(width);
            geometry.height = int(height);
            geometry.viewable = attributes.map_state == IsViewable;
            result = geometry;
        }
        if (children) XFree(children);
    }
    // Errors still under way arrive while the ignoring handler is in place.
    XSync(x.display, False);
    XSetErrorHandler(previous);
    return result;
}

// Follows the window with the given title by its X events and keeps each different place and size
// it had while shown. Polling could miss a state that lasted just a moment. On a failure here the
// display is closed by hand, as the destructor would not run.
WindowFollower::WindowFollower(std::string title) : title_(std::move(title)) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) throw std::runtime_error("cannot open the display");
    if (::pipe2(stopFD_, O_CLOEXEC) != 0) {
        XCloseDisplay(display_);
        throw std::runtime_error("pipe");
    }
    XSetErrorHandler(ignoreErrors);
    Window root = DefaultRootWindow(display_);
    int screen = DefaultScreen(display_);
    // The root is where the climb in record ends. Having it in the table also lets a window
    // reparented to the root find its parent without a query.
    nodes_[root] = Node{0, 0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen), 0, true, false};
    // Every top-level window's creation, place and map; the windows below
    // them are asked for as they are created.
    XSelectInput(display_, root, SubstructureNotifyMask);
    // The server has taken the selection before the constructor returns, so a window created
    // afterwards is not missed.
    XSync(display_, False);
    // From here until the join in the destructor the thread alone uses display_ and the table of
    // nodes. What the test reads is guarded by mutex_.
    thread_ = std::thread([this] { loop(); });
}

WindowFollower::~WindowFollower() {
    char stop = 1;
    // If the byte cannot be written, the thread would stay in poll and the join would wait for
    // ever.
    if (::write(stopFD_[1], &stop, 1) != 1) std::abort();
    thread_.join();
    ::close(stopFD_[0]);
    ::close(stopFD_[1]);
    XCloseDisplay(display_);
}

std::vector<WindowGeometry> WindowFollower::states() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
}

bool WindowFollower::followedFromTheStart() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fromTheStart_;
}

void WindowFollower::loop() {
    while (true) {
        // Xlib may have read events into its own queue while it waited for replies in handle or
        // record. poll sees just the socket, so the queue has to be emptied before each poll.
        while (XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
            if (handle(display_, &event)) record(display_);
        }
        pollfd entries[2] = {{ConnectionNumber(display_), POLLIN, 0}, {stopFD_[0], POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0 && errno != EINTR) return;
        // Events still on their way when the stop arrives are not recorded.
        if (entries[1].revents) return;
    }
}

// A window learnt of other than by its creation: asked for as it is now.
WindowFollower::Node* WindowFollower::node(Display* display, unsigned long window) {
    auto known = nodes_.find(window);
    if (known != nodes_.end()) return &known->second;
    // Selected before the questions, so a change that falls between them and the selection is not
    // lost: it comes as an event.
    XSelectInput(display, window, StructureNotifyMask | SubstructureNotifyMask);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0, width = 0, height = 0, border = 0, depth = 0;
    int x = 0, y = 0;
    XWindowAttributes attributes{};
    // The window has gone meanwhile; callers take null as nothing to update.
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return nullptr;
    if (children) XFree(children);
    if (!XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth) ||
        !XGetWindowAttributes(display, window, &attributes)) {
        return nullptr;
    }
    // Entered as late, because earlier states of this window may have been missed. A window counts
    // as mapped even below an unmapped parent; record checks the ancestors itself.
    return &(nodes_[window] =
                 Node{parent, x, y, int(width), int(height), int(border), attributes.map_state != IsUnmapped, true});
}

// Brings the table of windows up to date with one event; data must point to an XEvent. True means
// that the place, size or visibility of some window may have changed, so the caller lets record
// look again.
bool WindowFollower::handle(Display* display, void* data) {
    auto& event = *static_cast<XEvent*>(data);
    switch (event.type) {
        case CreateNotify: {
            const auto& e = event.xcreatewindow;
            // Children of this window and its own changes are reported from here on. The check
            // that follows tells whether something had happened before.
            XSelectInput(display, e.window, StructureNotifyMask | SubstructureNotifyMask);
            // Asked in time when it is still unmapped where it was made.
            XWindowAttributes attributes{};
            Window root = 0, parent = 0, *children = nullptr;
            unsigned int count = 0;
            // The selection was already made when this is asked. A window still unmapped and still
            // under its first parent has therefore not been shown or reparented unseen.
            bool inTime = XGetWindowAttributes(display, e.window, &attributes) && attributes.map_state == IsUnmapped &&
                          XQueryTree(display, e.window, &root, &parent, &children, &count) && parent == e.parent;
            if (children) XFree(children);
            nodes_[e.window] = Node{e.parent, e.x, e.y, e.width, e.height, e.border_width, false, !inTime};
            return false;
        }
        case ConfigureNotify: {
            const auto& e = event.xconfigure;
            // A window manager's synthetic notice repeats a place in root coordinates.
            if (e.send_event) return false;
            Node* n = node(display, e.window);
            if (!n) return false;
            n->x = e.x;
            n->y = e.y;
            n->width = e.width;
            n->height = e.height;
            n->border = e.border_width;
            return true;
        }
        case ReparentNotify: {
            const auto& e = event.xreparent;
            Node* n = node(display, e.window);
            if (!n) return false;
            n->parent = e.parent;
            n->x = e.x;
            n->y = e.y;
            // The new parent, such as a window manager's frame, is needed for the climb in record,
            // so it is entered if still unknown.
            node(display, e.parent);
            return true;
        }
        case MapNotify:
        case UnmapNotify: {
            Window window = event.type == MapNotify ? event.xmap.window : event.xunmap.window;
            Node* n = node(display, window);
            if (!n) return false;
            n->mapped = event.type == MapNotify;
            // Settled once, by the first window with the title that is mapped; later ones with the
            // same title are not followed. The title is looked at when the window is mapped, so
            // one that gets it afterwards is not recognised by that event.
            if (!followed_ && n->mapped) {
                char* name = nullptr;
                if (XFetchName(display, window, &name) && name) {
                    if (title_ == name) {
                        followed_ = window;
                        std::lock_guard<std::mutex> lock(mutex_);
                        // A window noticed late may have been shown somewhere before, and then the
                        // recorded states are not the whole story.
                        fromTheStart_ = !n->late;
                    }
                    XFree(name);
                }
            }
            return true;
        }
        // followed_ is kept. For a window that no longer exists node finds nothing, so record adds
        // no further state.
        case DestroyNotify: nodes_.erase(event.xdestroywindow.window); return false;
        default: return false;
    }
}

// Works out where the followed window is on the screen from the table and appends it if it differs
// from the last state. Called after each event that may have moved or shown a window, also for
// frames around the followed one.
void WindowFollower::record(Display* display) {
    if (!followed_) return;
    Window root = DefaultRootWindow(display);
    WindowGeometry window;
    // Climbs to the root and adds up the offsets. An offset leads to the outer edge of a window's
    // border, so the border is added to reach the inside: a window at 4,24 in a frame at 1500,700
    // with a border of 1 is at 1505,725.
    for (Window w = followed_; w != root;) {
        Node* n = node(display, w);
        // One unmapped ancestor hides the window, and a state nobody could see is not recorded.
        if (!n || !n->mapped) return;
        window.x += n->x + n->border;
        window.y += n->y + n->border;
        if (w == followed_) {
            window.width = n->width;
            window.height = n->height;
        }
        w = n->parent;
    }
    window.viewable = true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!states_.empty()) {
        const auto& last = states_.back();
        // Changes can be reported twice, through the window and through its parent, and an event
        // may concern another window. Repeats of the last state are therefore dropped, while a
        // return to an earlier place is recorded again.
        if (last.x == window.x && last.y == window.y && last.width == window.width && last.height == window.height) {
            return;
        }
    }
    states_.push_back(window);
}

}  // namespace torvane::e2e
