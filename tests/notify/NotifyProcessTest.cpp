// The real TorvaneDesktop program: command-line errors, and the notify parent
// and child processes against a private session bus.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/support/Eventually.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

using namespace torvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string program = TORVANE_DESKTOP_PATH;
const std::string fakeScreenSaver = FAKE_SCREENSAVER_PATH;
constexpr const char* usage = "Usage: TorvaneDesktop notify --url <https url>\n";
const std::string toastURL = "https://127.0.0.1:9/toast";
constexpr const char* unreachableDisplay = ":4093";

class NotifyProcess : public ::testing::Test {
protected:
    void SetUp() override {
        runtimeDir_ = runtime_.path().string();
        options_.setEnv = {{"XDG_RUNTIME_DIR", runtimeDir_},
                           {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + runtimeDir_ + "/no-system-bus"},
                           // A display of the caller's own that no server answers: these tests
                           // run as root, and root without any display goes to logind instead
                           // (NotifySessionTest.cpp).
                           {"DISPLAY", unreachableDisplay}};
        options_.unsetEnv = {"WAYLAND_DISPLAY"};
        options_.bound = 30s;
    }

    std::string lockPath() const { return runtimeDir_ + "/com.torvane.desktop.notify.lock"; }

    // Holds the notification lock as a running toast would. A child of an
    // earlier run may still be on its way out after its parent has reported, so
    // the lock is awaited with a bound.
    int holdLock() {
        int fd = ::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(eventually([&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, 10s, 10ms));
        return fd;
    }

    std::unique_ptr<BackgroundProcess> startScreenSaver(const std::string& mode) {
        auto saver = std::make_unique<BackgroundProcess>(std::vector<std::string>{fakeScreenSaver, mode}, options_);
        EXPECT_EQ(saver->readLine(), "READY");
        return saver;
    }

    ProcessResult notify() { return runProcess({program, "notify", "--url", toastURL}, options_); }

    PrivateBus bus_;
    TempDir runtime_;
    std::string runtimeDir_;
    ProcessOptions options_;
};

TEST(NotifyCommandLine, EveryErrorHasItsMessageStreamAndStatus) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out, err;
        int status;
    } cases[] = {
        {"help", {"help"}, usage, "", 0},
        {"--help with more", {"--help", "extra"}, usage, "", 0},
        {"-h", {"-h"}, usage, "", 0},
        {"unknown subcommand", {"launch"}, "", std::string("Unknown subcommand 'launch'.\n") + usage, 2},
        {"ill-formed bytes", {"\xFF"}, "", std::string("Unknown subcommand '\xEF\xBF\xBD'.\n") + usage, 2},
        {"unknown option",
         {"notify", "--verbose"},
         "",
         std::string("Unknown option '--verbose' for notify.\n") + usage,
         2},
        {"missing value", {"notify", "--url"}, "", std::string("--url requires a value.\n") + usage, 2},
        {"bad url",
         {"notify", "--url", "http://h/"},
         "",
         std::string("--url must be an https URL with a host.\n") + usage,
         2},
        {"bad descriptor",
         {"notify", "--url", "https://h/", "--handshake-fd", "x"},
         "",
         std::string("--handshake-fd must be a non-negative integer.\n") + usage,
         2},
        {"no url", {"notify", "--detached-child"}, "", std::string("notify requires --url.\n") + usage, 2},
        {"--user without a name",
         {"notify", "--url", "https://h/", "--user"},
         "",
         std::string("--user requires a value.\n") + usage,
         2},
        {"--user that is no name",
         {"notify", "--url", "https://h/", "--user", "../x"},
         "",
         std::string("--user must name a user account.\n") + usage,
         2},
        {"--session outside the child",
         {"notify", "--url", "https://h/", "--session", "/org/freedesktop/login1/session/c1"},
         "",
         std::string("--session requires --detached-child.\n") + usage,
         2},
        {"--session that is no session",
         {"notify", "--url", "https://h/", "--detached-child", "--handshake-fd", "3", "--session", "/org/x"},
         "",
         std::string("--session must name a logind session.\n") + usage,
         2},
        {"child without descriptor",
         {"notify", "--url", "https://h/", "--detached-child"},
         "",
         std::string("--detached-child requires --handshake-fd.\n") + usage,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto result = runProcess(argv, {.bound = 10s});
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, c.status);
    }
}

TEST_F(NotifyProcess, RefusesWhileAnotherNotificationHoldsTheLock) {
    int held = holdLock();
    auto result = notify();
    EXPECT_EQ(result.err, "Another notification is already displayed.\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 50);

    int probe = ::open(lockPath().c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0) << "the first holder keeps its lock";
    ::close(probe);
    ::close(held);
}

// su or cron can carry over a runtime directory that does not exist here: the
// lock then lives in $TMPDIR, as when the variable is unset.
TEST_F(NotifyProcess, AMissingRuntimeDirectoryFallsBackToTheTemporaryDirectory) {
    int held = holdLock();
    options_.setEnv["XDG_RUNTIME_DIR"] = runtimeDir_ + "/gone";
    options_.setEnv["TMPDIR"] = runtimeDir_;
    auto result = notify();
    EXPECT_EQ(result.err, "Another notification is already displayed.\n");
    EXPECT_EQ(result.status, 50);
    ::close(held);
}

// What the child says once the lock and the screen let it through: there is no
// display to be reached in these tests (and no toolkit module in the sanitizer build).
static void expectPastLockAndScreen(const ProcessResult& result) {
#ifdef TORVANE_HAVE_GUI
    EXPECT_EQ(result.err, "No display is attached.\n");
    EXPECT_EQ(result.status, 42);
#else
    EXPECT_EQ(result.err, "Could not load the toast window.\n");
    EXPECT_EQ(result.status, 70);
#endif
}

// A child that reports a failure has shown nothing: a caller retrying as soon
// as it hears of the failure is not refused for a lock the ending child still holds.
TEST_F(NotifyProcess, ARetryRightAfterAFailureIsNotRefused) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE(attempt);
        expectPastLockAndScreen(notify());
    }
}

TEST_F(NotifyProcess, AStaleLockFileDoesNotBlock) {
    std::ofstream(lockPath()) << "";
    expectPastLockAndScreen(notify());
}

// A screen saver that never answers counts as absent (the screen is unlocked).
TEST_F(NotifyProcess, AHungScreenSaverCountsAsUnlocked) {
    auto saver = startScreenSaver("hang");
    expectPastLockAndScreen(notify());
    EXPECT_TRUE(saver->readLine()->starts_with("CALLER ")) << "the screen saver was asked";
}

// Without a screen saver, logind's LockedHint for the session decides.
TEST_F(NotifyProcess, LogindsLockedHintCounts) {
    PrivateBus systemBus;
    options_.setEnv["DBUS_SYSTEM_BUS_ADDRESS"] = systemBus.address();
    for (const char* state : {"login1-locked", "login1-unlocked"}) {
        SCOPED_TRACE(state);
        auto logind = startScreenSaver(state);
        auto result = notify();
        if (std::string(state) == "login1-locked") {
            EXPECT_EQ(result.err, "The screen is locked.\n");
            EXPECT_EQ(result.status, 41);
        } else {
            expectPastLockAndScreen(result);
        }
    }
}

TEST_F(NotifyProcess, RefusesOnALockedScreenUnlessTheLockIsTakenFirst) {
    auto saver = startScreenSaver("true");
    auto locked = notify();
    EXPECT_EQ(locked.err, "The screen is locked.\n");
    EXPECT_EQ(locked.status, 41);
    EXPECT_TRUE(saver->readLine()->starts_with("CALLER "));

    int held = holdLock();
    auto both = notify();
    EXPECT_EQ(both.err, "Another notification is already displayed.\n");
    EXPECT_EQ(both.status, 50);
    EXPECT_EQ(saver->readLine(300ms), std::nullopt) << "the screen is not asked when the lock is taken";
    ::close(held);
}

TEST_F(NotifyProcess, AChildThatDiesWithoutReportingEndsTheParentAtOnce) {
    auto saver = startScreenSaver("kill-caller");
    // Well within the 45-second handshake time-out: end of file ends the wait.
    options_.bound = 20s;
    auto result = notify();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.err, "The toast process exited without reporting.\n");
    EXPECT_EQ(result.status, 70);
}

TEST_F(NotifyProcess, ChildStartsDetachedWithOnlyItsStreamsAndThePipe) {
    auto saver = startScreenSaver("hang");
    // A descriptor the caller leaks into the parent must not reach the child.
    std::string markerPath = runtimeDir_ + "/marker";
    int marker = ::open(markerPath.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(marker, 0);
    options_.inherit = {marker};
    BackgroundProcess parent({program, "notify", "--url", toastURL}, options_);
    ::close(marker);

    auto caller = saver->readLine(20s);
    ASSERT_TRUE(caller && caller->starts_with("CALLER ")) << caller.value_or("(none)");
    const std::string pid = caller->substr(7);
    const fs::path proc = "/proc/" + pid;

    std::ifstream cmdlineFile(proc / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(cmdlineFile)), {});
    std::vector<std::string> args;
    for (size_t start = 0; start < cmdline.size();) {
        size_t end = cmdline.find('\0', start);
        args.push_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(args.size(), 7u);
    EXPECT_EQ(args[1], "notify");
    EXPECT_EQ(args[3], toastURL);
    EXPECT_EQ(args[4], "--detached-child");
    EXPECT_EQ(args[5], "--handshake-fd");
    const std::string pipeFD = args[6];

    // Besides what the child opened itself by now (the lock file and its bus
    // connection), it holds exactly the streams and the announced pipe end.
    std::set<std::string> inherited;
    for (const auto& entry : fs::directory_iterator(proc / "fd")) {
        std::string target = fs::read_symlink(entry.path()).string();
        EXPECT_NE(target, markerPath);
        if (target == lockPath() || target.starts_with("socket:")) continue;
        inherited.insert(entry.path().filename().string() + " " +
                         (target.starts_with("pipe:") ? std::string("pipe") : target));
    }
    EXPECT_EQ(inherited, (std::set<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null", pipeFD + " pipe"}));

    std::ifstream statFile(proc / "stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state, ppid, pgrp, session;
    fields >> state >> ppid >> pgrp >> session;
    EXPECT_EQ(session, pid) << "the child leads its own session";

    ::kill(std::stoi(pid), SIGKILL);
    EXPECT_EQ(parent.readLine(20s), std::nullopt);
}

TEST_F(NotifyProcess, WithAnUnreachableDisplayTheChildSaysSo) {
    auto saver = startScreenSaver("false");
    expectPastLockAndScreen(notify());
}

}  // namespace
