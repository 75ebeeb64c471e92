// Reading a desktop session's environment (/proc/PID/environ of its leader)
// and the environment composed from it for a process started in the session.
#include "platform/SessionEnvironment.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

using namespace torvane;
using Variables = std::map<std::string, std::string>;

// The three functions are tested in the order data passes through them: parse turns a
// NUL-separated block into a map of display variables, readProcess gets such a map from a live
// process, and compose merges a map with the session's own facts into NAME=value strings. The
// parse and compose tests are tables whose rows name the rule they pin, while the readProcess test
// spawns a real child. The tests share no state; the compose test makes its own directory tree and
// removes it at the end.
TEST(SessionEnvironment, ParseKeepsOnlyTheDisplayVariablesTheWayGetenvSeesThem) {
    using namespace std::string_literals;
    // One byte over the limit and exactly at it. The first must be dropped whole, not cut short,
    // and parsing must go on to the DISPLAY after it; the second must come through unchanged.
    const std::string huge(SessionEnvironment::maxValueBytes + 1, 'x');
    const std::string largest(SessionEnvironment::maxValueBytes, 'x');
    struct Case {
        const char* name;
        std::string block;
        Variables expected;
    } cases[] = {
        {"empty", "", {}},
        {"one, no terminator", "DISPLAY=:1", {{"DISPLAY", ":1"}}},
        {"several", "DISPLAY=:1\0XAUTHORITY=/h/.Xauthority\0"s, {{"DISPLAY", ":1"}, {"XAUTHORITY", "/h/.Xauthority"}}},
        {"others are left behind", "LD_PRELOAD=/x.so\0PATH=/evil\0DISPLAY=:1\0HOME=/h\0"s, {{"DISPLAY", ":1"}}},
        {"the first of a name wins", "DISPLAY=:1\0DISPLAY=:2\0"s, {{"DISPLAY", ":1"}}},
        {"a value with '='",
         "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1/bus,guid=ab\0"s,
         {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1/bus,guid=ab"}}},
        {"runs of NULs", "\0\0\0DISPLAY=:1\0\0"s, {{"DISPLAY", ":1"}}},
        {"no '='", "DISPLAY\0WAYLAND_DISPLAY=wayland-0\0"s, {{"WAYLAND_DISPLAY", "wayland-0"}}},
        {"empty name", "=:1\0"s, {}},
        {"empty value", "DISPLAY=\0DISPLAY=:3\0"s, {{"DISPLAY", ":3"}}},
        {"a name differing by case", "display=:1\0"s, {}},
        {"a prefix of a name", "DISPLAYX=:1\0DISPLA=:1\0"s, {}},
        {"control characters", "DISPLAY=:1\n:2\0XAUTHORITY=/a\x1b]0;x\a\0LANG=C\x7f\0"s, {}},
        {"an absurd length", "XAUTHORITY=" + huge + "\0DISPLAY=:1"s, {{"DISPLAY", ":1"}}},
        {"the longest kept", "XAUTHORITY=" + largest, {{"XAUTHORITY", largest}}},
        {"bytes that are not UTF-8 pass as bytes", "LANG=\xff\xfe\0"s, {{"LANG", "\xff\xfe"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SessionEnvironment::parse(c.block), c.expected);
    }
}

// A leader whose environment runs past what is read: what lies beyond is left out.
TEST(SessionEnvironment, ReadProcessReadsTheLeadersEnvironmentUpToItsBound) {
    // DISPLAY goes first so that it lies within the bound. LD_LIBRARY_PATH lies there too, but it
    // is not a display variable and must be missing from the result.
    std::vector<std::string> entries{"DISPLAY=:5", "LD_LIBRARY_PATH=/x"};
    // Each pad is 100 KiB, below Linux's limit of 128 KiB for one environment string (with 4 KiB
    // pages), so exec accepts it. Three of them put the last entry about 300 KiB into the block.
    for (char pad : {'a', 'b', 'c'}) entries.push_back(std::string("PAD=") + std::string(100 * 1024, pad));
    entries.push_back("XAUTHORITY=/beyond/the/bound");
    std::vector<char*> envp;
    // The pointers lead into the strings held by entries, so entries must not change before the
    // spawn.
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    char sleep[] = "/bin/sleep", seconds[] = "30";
    char* argv[] = {sleep, seconds, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, envp.data()), 0);
    // Right after the spawn the new image's environment may not be readable yet.
    Variables read;
    // At most 500 tries 10 ms apart, so about five seconds. The first non-empty map ends the wait.
    for (int attempt = 0; attempt < 500 && read.empty(); ++attempt) {
        read = SessionEnvironment::readProcess(pid);
        if (read.empty()) ::usleep(10'000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(read, (Variables{{"DISPLAY", ":5"}}));
    // waitpid has reaped the child, so its number has no /proc entry left; a child that was only
    // killed would linger as a zombie.
    EXPECT_TRUE(SessionEnvironment::readProcess(pid).empty()) << "a process that is gone";
    EXPECT_TRUE(SessionEnvironment::readProcess(0).empty());
    EXPECT_TRUE(SessionEnvironment::readProcess(-1).empty());
}

TEST(SessionEnvironment, ComposeTakesLogindFirstAndOnlyAPrivateRuntimeDirectory) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/torvane-session-env-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string runtime = dir + "/runtime", open = dir + "/open";
    // The modes are set by chmod afterwards, because create_directory is subject to the umask,
    // which would usually take away the write permission for others that the second directory
    // needs.
    fs::create_directory(runtime);
    fs::create_directory(open);
    ::chmod(runtime.c_str(), 0700);
    ::chmod(open.c_str(), 0777);
    const uid_t me = ::getuid();

    // Display :7 here against the leader's :1 shows in the result which source won.
    SessionEnvironment::Session session{"x11", ":7", runtime, me, "ann", "/home/ann"};
    // XDG_RUNTIME_DIR names the directory with mode 0777. In the wayland row the session brings
    // none of its own, so the leader's is the candidate and must be refused.
    const Variables leader{{"DISPLAY", ":1"},
                           {"XAUTHORITY", "/home/ann/.Xauthority"},
                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x/bus"},
                           {"XDG_RUNTIME_DIR", open},
                           {"WAYLAND_DISPLAY", "wayland-1"}};
    struct Case {
        const char* name;
        SessionEnvironment::Session session;
        Variables leader;
        // Both nullptr and an empty string must leave DBUS_SYSTEM_BUS_ADDRESS out of the result.
        const char* systemBus;
        std::vector<std::string> expected;
    } cases[] = {
        {"x11: logind's display, the leader's authority and bus, no Wayland",
         session,
         leader,
         "unix:path=/sys/bus",
         {"DISPLAY=:7", "XAUTHORITY=/home/ann/.Xauthority", "DBUS_SESSION_BUS_ADDRESS=unix:path=/x/bus",
          "XDG_RUNTIME_DIR=" + runtime, "XDG_SESSION_TYPE=x11", "HOME=/home/ann", "USER=ann", "LOGNAME=ann",
          "PATH=/usr/local/bin:/usr/bin:/bin", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/sys/bus"}},
        {"wayland: the leader's displays; a runtime directory others may write to is not taken",
         {"wayland", "", "", me, "ann", "/home/ann"},
         leader,
         nullptr,
         {"DISPLAY=:1", "WAYLAND_DISPLAY=wayland-1", "XAUTHORITY=/home/ann/.Xauthority",
          "DBUS_SESSION_BUS_ADDRESS=unix:path=/x/bus", "XDG_SESSION_TYPE=wayland", "HOME=/home/ann", "USER=ann",
          "LOGNAME=ann", "PATH=/usr/local/bin:/usr/bin:/bin"}},
        {"nothing from the leader: the bus is not guessed without its socket",
         session,
         {},
         "",
         {"DISPLAY=:7", "XDG_RUNTIME_DIR=" + runtime, "XDG_SESSION_TYPE=x11", "HOME=/home/ann", "USER=ann",
          "LOGNAME=ann", "PATH=/usr/local/bin:/usr/bin:/bin"}},
        {"a runtime directory of another user is not taken",
         {"x11", ":7", runtime, me + 1, "bob", "/home/bob"},
         {},
         nullptr,
         {"DISPLAY=:7", "XDG_SESSION_TYPE=x11", "HOME=/home/bob", "USER=bob", "LOGNAME=bob",
          "PATH=/usr/local/bin:/usr/bin:/bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole vector is compared, so the order of the entries counts as well as their
        // values.
        EXPECT_EQ(SessionEnvironment::compose(c.session, c.leader, c.systemBus), c.expected);
    }
    fs::remove_all(dir);
}
