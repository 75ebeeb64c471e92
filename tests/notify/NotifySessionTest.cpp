// Root's `TorvaneDesktop notify` without a display of its own, as a management
// agent's script runs it from a system service: the real program finds the
// person at the screen through logind (python3-dbusmock's logind template on a
// private system bus) and shows the toast in that person's X session, as them.
//
// The people at the screen are real accounts made for the test with useradd:
// each test program runs in a private mount namespace (isolated-run.sh, where
// the test CA is trusted) and, inside it, over a private copy of /etc, so the
// accounts never exist outside the test and vanish with it. Each has its own
// home, runtime directory, Xvfb and session bus, all run as that account.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "tests/support/Eventually.h"
#include "tests/support/Isolation.h"
#include "tests/support/Process.h"
#include "tests/support/SampleServerProcess.h"
#include "tests/support/StandInLogind.h"
#include "tests/support/TempDir.h"

using namespace torvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string program = TORVANE_DESKTOP_PATH;
const std::string busConfig = STAND_IN_SYSTEM_BUS_CONFIG;
constexpr const char* noSession = "No graphical session to show the notification in.\n";
// A supplementary group of the first account: the child must carry it.
constexpr const char* extraGroup = "torvane-seen";

std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A private copy of /etc over /etc in this process's mount namespace, and the
// test's accounts in it. Done once per test program (one namespace each).
struct Accounts {
    TempDir root;
    Accounts() {
        const std::string etc = root.file("etc");
        ::chmod(root.path().c_str(), 0755);
        shell("cp -a /etc/. '" + root.file("etc-copy") + "'");
        fs::rename(root.file("etc-copy"), etc);
        if (::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) throw std::runtime_error("bind /etc");
        shell(std::string("groupadd ") + extraGroup);
        for (const char* name : {"tvn-ann", "tvn-bob"}) {
            std::string home = root.file(name);
            // -l: nothing into the host's lastlog and faillog.
            shell("useradd -l -M -s /usr/sbin/nologin -d '" + home + "'" +
                  (std::string(name) == "tvn-ann" ? std::string(" -G ") + extraGroup : std::string()) + " " + name);
            shell("install -d -m 0700 -o " + std::string(name) + " -g " + name + " '" + home + "'");
        }
    }
};

Accounts& accounts() {
    static Accounts instance;
    return instance;
}

struct User {
    uid_t uid;
    gid_t gid;
    std::string name, home;
};

User user(const std::string& name) {
    accounts();
    passwd* entry = ::getpwnam(name.c_str());
    if (!entry) throw std::runtime_error("no account " + name);
    return {entry->pw_uid, entry->pw_gid, name, entry->pw_dir};
}

std::vector<std::string> as(const User& u, std::vector<std::string> argv) {
    std::vector<std::string> prefix{"setpriv", "--reuid=" + std::to_string(u.uid), "--regid=" + std::to_string(u.gid),
                                    "--init-groups", "--"};
    prefix.insert(prefix.end(), argv.begin(), argv.end());
    return prefix;
}

// One person's desktop: runtime directory, Xvfb and session bus owned by the
// account, and a session leader started with the session's environment.
class Desktop {
public:
    explicit Desktop(User who) : user_(std::move(who)) {
        runtime_ = user_.home + "/runtime";
        shell("install -d -m 0700 -o " + user_.name + " -g " + user_.name + " '" + runtime_ + "'");
        xserver_ = std::make_unique<BackgroundProcess>(
            as(user_, {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"}));
        auto number = xserver_->readLine(30s);
        if (!number) throw std::runtime_error("Xvfb did not start");
        display_ = ":" + *number;
        bus_ =
            std::make_unique<BackgroundProcess>(as(user_, {"dbus-daemon", "--session", "--nofork", "--print-address=1",
                                                           "--address=unix:path=" + runtime_ + "/bus"}));
        auto address = bus_->readLine(30s);
        if (!address) throw std::runtime_error("session bus did not start");
        busAddress_ = *address;
        leader_ = std::make_unique<BackgroundProcess>(as(
            user_, {"env", "-i", "DISPLAY=" + display_, "XAUTHORITY=" + user_.home + "/.Xauthority",
                    "DBUS_SESSION_BUS_ADDRESS=" + busAddress_, "XDG_RUNTIME_DIR=" + runtime_, "/bin/sleep", "1000"}));
        // The leader is ready once its environment is the session's.
        eventually([&] { return slurp("/proc/" + std::to_string(leader_->pid()) + "/environ").find("DISPLAY=") == 0; },
                   10s, 10ms);
    }

    const User& user() const { return user_; }
    const std::string& display() const { return display_; }
    const std::string& runtime() const { return runtime_; }
    const std::string& busAddress() const { return busAddress_; }
    int leader() const { return leader_->pid(); }

    // Whether a mapped toast window is on this display.
    bool showsToast() const {
        auto tree = runProcess({"xwininfo", "-display", display_, "-root", "-tree"}, {.bound = 10s});
        return tree.out.find("\"Torvane Desktop\"") != std::string::npos;
    }

private:
    User user_;
    std::string runtime_, display_, busAddress_;
    std::unique_ptr<BackgroundProcess> xserver_, bus_, leader_;
};

// A session as a display manager registers it: the user's session on the
// seat, with its type, display and leader, and the user's runtime directory.
void addSession(StandInLogind& logind, const std::string& id, const std::string& seat, const Desktop& desktop,
                const std::string& type = "x11", const std::string& extra = {}) {
    const User& u = desktop.user();
    logind.call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSession",
                {id, seat, std::to_string(u.uid), u.name, "true"});
    logind.update("/org/freedesktop/login1/session/" + id, "org.freedesktop.login1.Session",
                  "{'Type': <'" + type + "'>, 'Display': <'" + desktop.display() + "'>, 'Leader': <uint32 " +
                      std::to_string(desktop.leader()) + ">" + extra + "}");
    logind.update("/org/freedesktop/login1/user/" + std::to_string(u.uid), "org.freedesktop.login1.User",
                  "{'RuntimePath': <'" + desktop.runtime() + "'>}");
}

// The toast processes this test adopted (it is their subreaper): TorvaneDesktop
// children of ours, with their uid and environment.
struct Toast {
    int pid;
    std::string status;  // /proc/PID/status
    std::string environ;
};

std::vector<Toast> toasts() {
    std::vector<Toast> found;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string status = slurp(entry.path() / "status");
        if (status.find("Name:\tTorvaneDesktop\n") == std::string::npos) continue;
        if (status.find("\nPPid:\t" + self + "\n") == std::string::npos) continue;
        if (status.find("\nState:\tZ") != std::string::npos) continue;  // ended, not yet collected
        found.push_back({std::stoi(entry.path().filename().string()), status, slurp(entry.path() / "environ")});
    }
    return found;
}

std::string statusLine(const std::string& status, const std::string& key) {
    auto start = status.find("\n" + key + ":\t");
    if (start == std::string::npos) return {};
    start += key.size() + 3;
    return status.substr(start, status.find('\n', start) - start);
}

class NotifySession : public ::testing::Test {
protected:
    void SetUp() override {
        ann_ = std::make_unique<Desktop>(user("tvn-ann"));
        server_ = std::make_unique<SampleServerProcess>("");
    }
    void TearDown() override {
        for (const auto& toast : toasts()) {
            ::kill(toast.pid, SIGKILL);
            ::waitpid(toast.pid, nullptr, 0);
        }
    }

    std::string url(const std::string& page) const { return server_->origin() + page; }

    // Root's notify as a system service runs it: no display, no session bus,
    // no runtime directory of its own.
    ProcessResult notify(const std::string& page, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{program, "notify", "--url", url(page)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ProcessOptions options;
        options.setEnv = {{"DBUS_SYSTEM_BUS_ADDRESS", logind_->address()}, {"HOME", "/root"}};
        options.unsetEnv = {"DISPLAY",         "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                            "XDG_RUNTIME_DIR", "XAUTHORITY",      "XDG_SESSION_TYPE"};
        options.bound = 60s;
        return runProcess(argv, options);
    }

    int requests(const std::string& page) const {
        std::string log = server_->control("GET", "/__control/requests?path_contains=" + page);
        int count = 0;
        for (size_t at = log.find("\"seq\""); at != std::string::npos; at = log.find("\"seq\"", at + 1)) ++count;
        return count;
    }

    // The one toast child, running as the desktop's account and not root,
    // with the session's display, bus and runtime directory.
    void expectToastOf(const Desktop& desktop) {
        std::vector<Toast> shown;
        EXPECT_TRUE(eventually([&] { return (shown = toasts()).size() == 1; }, 20s, 50ms));
        ASSERT_EQ(shown.size(), 1u);
        const Toast& toast = shown.front();
        const std::string uid = std::to_string(desktop.user().uid), gid = std::to_string(desktop.user().gid);
        EXPECT_EQ(statusLine(toast.status, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
        EXPECT_EQ(statusLine(toast.status, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
        std::set<std::string> groups;
        std::istringstream words(statusLine(toast.status, "Groups"));
        for (std::string word; words >> word;) groups.insert(word);
        std::set<std::string> expected{gid};
        if (desktop.user().name == "tvn-ann") expected.insert(std::to_string(::getgrnam(extraGroup)->gr_gid));
        EXPECT_EQ(groups, expected) << "the account's groups, none of root's";
        EXPECT_EQ(statusLine(toast.status, "CapEff"), "0000000000000000");
        for (const std::string& variable : std::vector<std::string>{
                 "DISPLAY=" + desktop.display(), "DBUS_SESSION_BUS_ADDRESS=" + desktop.busAddress(),
                 "XDG_RUNTIME_DIR=" + desktop.runtime(), "XAUTHORITY=" + desktop.user().home + "/.Xauthority",
                 "XDG_SESSION_TYPE=x11", "HOME=" + desktop.user().home, "USER=" + desktop.user().name}) {
            EXPECT_NE((std::string(1, '\0') + toast.environ).find(std::string(1, '\0') + variable + '\0'),
                      std::string::npos)
                << variable;
        }
        EXPECT_EQ(toast.environ.find("WAYLAND_DISPLAY="), std::string::npos);
        EXPECT_TRUE(eventually([&] { return desktop.showsToast(); }, 20s, 100ms)) << "the card on its display";
    }

    std::unique_ptr<StandInLogind> logind_ = std::make_unique<StandInLogind>(busConfig);
    std::unique_ptr<Desktop> ann_;
    std::unique_ptr<SampleServerProcess> server_;
};

TEST_F(NotifySession, RootReachesThePersonAtTheScreen) {
    addSession(*logind_, "c1", "seat0", *ann_);
    auto result = notify("/toast/buttons?who=root");
    EXPECT_EQ(result.out, "Notification displayed.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    expectToastOf(*ann_);
    EXPECT_EQ(requests("who=root"), 1) << "the page is asked for once";
}

TEST_F(NotifySession, ALockedSessionShowsNothing) {
    addSession(*logind_, "c1", "seat0", *ann_, "x11", ", 'LockedHint': <true>");
    auto result = notify("/toast/buttons?who=locked");
    EXPECT_EQ(result.err, "The screen is locked.\n");
    EXPECT_EQ(result.status, 41);
    EXPECT_EQ(requests("who=locked"), 0);
    EXPECT_FALSE(ann_->showsToast());
}

// Two seats: seat0 has ann, a second seat has bob. --user picks bob's session.
TEST_F(NotifySession, UserPicksThatPersonsSession) {
    Desktop bob(user("tvn-bob"));
    addSession(*logind_, "c1", "seat0", *ann_);
    addSession(*logind_, "c2", "seat1", bob);
    auto result = notify("/toast/buttons?who=bob", {"--user", "tvn-bob"});
    EXPECT_EQ(result.out, "Notification displayed.\n");
    EXPECT_EQ(result.status, 0);
    expectToastOf(bob);
    EXPECT_FALSE(ann_->showsToast());
}

// Nothing is shown as root, and nothing at all, when logind knows no session
// of an ordinary user, local, active and graphical (on seat0, or of the user named).
TEST_F(NotifySession, WithoutAGraphicalSessionNothingIsShown) {
    struct Case {
        const char* name;
        const char* type;
        std::string extra;
        std::vector<std::string> arguments;
        bool addSession = true;
    } cases[] = {
        {"no session at all", "x11", "", {}, false},
        {"a text console", "tty", "", {}},
        {"a remote session", "x11", ", 'Remote': <true>", {}},
        {"a login screen", "x11", ", 'Class': <'greeter'>", {}},
        {"an inactive session", "x11", ", 'Active': <false>, 'State': <'online'>", {}},
        {"someone else's session", "x11", "", {"--user", "tvn-bob"}},
        {"an unknown account", "x11", "", {"--user", "tvn-nobody-here"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logind_ = std::make_unique<StandInLogind>(busConfig);  // a fresh logind per case
        if (c.addSession) addSession(*logind_, "c" + std::to_string(++n), "seat0", *ann_, c.type, c.extra);
        auto result = notify("/toast/buttons?case=" + std::to_string(n), c.arguments);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, noSession);
        EXPECT_EQ(result.status, 42);
        EXPECT_TRUE(toasts().empty()) << "no child was started";
        EXPECT_EQ(requests("case=" + std::to_string(n)), 0);
    }
}

// One toast per user across both roads: the user's own toast holds the lock
// root's notify meets.
TEST_F(NotifySession, TheUsersOwnToastKeepsRootsOut) {
    addSession(*logind_, "c1", "seat0", *ann_);
    ProcessOptions own;
    own.setEnv = {{"DISPLAY", ann_->display()},
                  {"DBUS_SESSION_BUS_ADDRESS", ann_->busAddress()},
                  {"XDG_RUNTIME_DIR", ann_->runtime()},
                  {"HOME", ann_->user().home},
                  {"DBUS_SYSTEM_BUS_ADDRESS", logind_->address()}};
    // As in the user's own session: none of the test runner's (root's) folders.
    own.unsetEnv = {"WAYLAND_DISPLAY", "XAUTHORITY",    "XDG_CACHE_HOME",
                    "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"};
    own.bound = 60s;
    auto first = runProcess(as(ann_->user(), {program, "notify", "--url", url("/toast/buttons?who=ann")}), own);
    EXPECT_EQ(first.out, "Notification displayed.\n") << first.err;
    ASSERT_EQ(first.status, 0);

    auto second = notify("/toast/buttons?who=root");
    EXPECT_EQ(second.err, "Another notification is already displayed.\n");
    EXPECT_EQ(second.status, 50);
    EXPECT_EQ(requests("who=root"), 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (!torvane::testing::runIsolated(argc, argv)) return 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
