// The shipped program with unusable agent files: one alert titled "Torvane
// Desktop" blocks it until "Quit" is pressed, and then the program ends.
// The agent directories are replaced by private tmpfs mounts (isolated-run.sh).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/PropertyList.h"
#include "tests/support/AccessibilityTree.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace torvane::testing {
namespace {

using namespace std::chrono_literals;

// The script's own options come first, then `--`, then the program to start. With {"--token",
// "abc"} the command ends in `--token abc --agent-config-dir <dir> -- <program>`, where <dir> is
// the folder of TORVANE_AGENT_PREFERENCES.
std::vector<std::string> isolatedProgram(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"/bin/sh", TORVANE_SOURCE_DIR "/tests/support/isolated-run.sh"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(),
                {"--agent-config-dir", std::filesystem::path(TORVANE_AGENT_PREFERENCES).parent_path().string(), "--",
                 TORVANE_DESKTOP_PATH});
    return argv;
}

TEST(FatalAlertProcess, UnusableConfigurationShowsOneAlertAndQuitEndsTheProgram) {
    TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("TARROW_ROOT_DIR");
    // Only the last path component is kept: the cases hand over whole directories, and the file
    // inside must carry the name the program looks for.
    const std::string prefsName = std::filesystem::path(TORVANE_AGENT_PREFERENCES).filename();
    // Returns the directory, not the file, because `--agent-config` is given a directory.
    auto writePreferences = [&](const std::string& dir, const std::string& url) {
        home.write(dir + "/" + prefsName,
                   PropertyList::serialize(
                       PropertyListValue(PropertyListValue::Dictionary{{"TorvaneURL", PropertyListValue(url)}}),
                       PropertyList::Format::Binary));
        return home.file(dir);
    };
    // Files that once crashed the parser library: a UTF-16 key holding
    // U+0000 (binary) and 50000 nested arrays (XML).
    auto writeRaw = [&](const std::string& dir, const std::string& bytes) {
        home.write(dir + "/" + prefsName, bytes);
        return home.file(dir);
    };
    // The explicit length is needed because the bytes contain zeros; without it the string would
    // end at the first one, after 12 of the 55 bytes.
    const std::string nulKey(
        "\x62\x70\x6c\x69\x73\x74\x30\x30\xd1\x01\x02\x63\x00\xe9\x00\x00\x00\x78\x51\x76\x08\x0b\x12\x00\x00\x00"
        "\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x14",
        55);
    std::string deep = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    // Both loops must use the same count so that the tags balance and depth is the only oddity.
    // 50000 pairs of 7 and 8 characters make about 750 kB.
    for (int i = 0; i < 50000; ++i) deep += "<array>";
    for (int i = 0; i < 50000; ++i) deep += "</array>";
    deep += "</plist>";
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    // The files are written while this array is initialized, before any program starts. Cases
    // about the URL or the preferences file also pass a token, and the missing token case has a
    // usable URL, so each failure comes from the fault it is named after.
    const Case cases[] = {
        {"no agent files", {"--empty-agent-config", "--empty-agent-root"}},
        {"plain http URL",
         {"--agent-config", writePreferences("http-agent", "http://torvane.example.com"), "--token", "abc"}},
        {"no token file",
         {"--agent-config", writePreferences("good-agent", "torvane.example.com"), "--empty-agent-root"}},
        {"key with U+0000", {"--agent-config", writeRaw("nul-agent", nulKey), "--token", "abc"}},
        {"deeply nested preferences", {"--agent-config", writeRaw("deep-agent", deep), "--token", "abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackgroundProcess program(isolatedProgram(c.options));
        // isolated-run.sh execs without forking, so the program keeps this process id.
        BackgroundProcess search({"timeout", "30", "xdotool", "search", "--all", "--sync", "--onlyvisible", "--pid",
                                  std::to_string(program.pid()), "--name", "^Torvane Desktop$"});
        // The search gives up after 30 s, before this 40 s wait does, so a missing window ends as
        // an empty result. `--all` demands both the process id and the exact title.
        auto window = search.readLine(40s);
        ASSERT_TRUE(window) << "no alert window appeared";
        // An empty result means still running. An exit with status 0 would also fail here, since
        // the optional would then hold a value.
        EXPECT_FALSE(program.waitForExit(300ms)) << "the alert blocks until it is answered";

        // Focus has to arrive before the key is sent, which `--sync` waits for; otherwise Return
        // could go to another window.
        BackgroundProcess press({"xdotool", "windowfocus", "--sync", *window, "key", "Return"});
        EXPECT_EQ(press.waitForExit(20s), 0);
        EXPECT_EQ(program.waitForExit(20s), 0) << "Quit ends the program";
    }
}

// What the program was doing when its alert did not come: ended, or where its threads wait.
std::string whereTheProgramIs(BackgroundProcess& program) {
    // A zero timeout only polls, so this returns at once for a running program.
    if (auto status = program.waitForExit(0ms)) return "the program had ended with " + std::to_string(*status);
    return "the program still runs; its threads:\n" + threadStacks(program.pid());
}

// A screen reader finds the alert by its role and title, with its button.
TEST(FatalAlertProcess, TheAlertIsAnAlertNamedAfterTheProgramForScreenReaders) {
    TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("TARROW_ROOT_DIR");
    // Declared before the program so that the bus outlives it. The same environment goes to the
    // program and to the tree queries, which must meet on one bus.
    AccessibilityBus accessibility;
    const auto env = accessibility.env();
    ProcessOptions options;
    options.setEnv = env;
    // This variable would keep GTK from connecting to the accessibility bus, so the child must not
    // inherit it.
    options.unsetEnv = {"NO_AT_BRIDGE"};
    BackgroundProcess program(isolatedProgram({"--empty-agent-config", "--empty-agent-root"}), options);
    // Both lookups come before the key press, because the alert is gone once it is answered.
    EXPECT_TRUE(inAccessibilityTree({.role = "alert", .name = "Torvane Desktop"}, env));
    EXPECT_TRUE(inAccessibilityTree({.role = "push button", .name = "Quit"}, env));
    BackgroundProcess search({"timeout", "30", "xdotool", "search", "--all", "--sync", "--onlyvisible", "--pid",
                              std::to_string(program.pid()), "--name", "^Torvane Desktop$"});
    auto window = search.readLine(40s);
    // The streamed text is evaluated only when the assertion fails, so the thread stacks are not
    // collected in a good run.
    ASSERT_TRUE(window) << "no alert window appeared; " << whereTheProgramIs(program);
    BackgroundProcess press({"xdotool", "windowfocus", "--sync", *window, "key", "Return"});
    EXPECT_EQ(press.waitForExit(20s), 0);
    EXPECT_EQ(program.waitForExit(20s), 0) << "Quit ends the program";
}

}  // namespace
}  // namespace torvane::testing
