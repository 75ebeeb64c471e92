// The shipped program with unusable agent files: one alert titled "Torvane
// Desktop" blocks it until "Quit" is pressed, and then the program ends.
// The agent directories are replaced by private tmpfs mounts (isolated-run.sh).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/PropertyList.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace torvane::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> isolatedProgram(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"/bin/sh", TORVANE_SOURCE_DIR "/tests/support/isolated-run.sh"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--agent-config-dir", std::filesystem::path(TORVANE_AGENT_PREFERENCES).parent_path().string(),
                             "--", TORVANE_DESKTOP_PATH});
    return argv;
}

TEST(FatalAlertProcess, UnusableConfigurationShowsOneAlertAndQuitEndsTheProgram) {
    TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("TARROW_ROOT_DIR");
    const std::string prefsName = std::filesystem::path(TORVANE_AGENT_PREFERENCES).filename();
    auto writePreferences = [&](const std::string& dir, const std::string& url) {
        home.write(dir + "/" + prefsName,
                   PropertyList::serialize(PropertyListValue(PropertyListValue::Dictionary{
                                               {"TorvaneURL", PropertyListValue(url)}}),
                                           PropertyList::Format::Binary));
        return home.file(dir);
    };
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"no agent files", {"--empty-agent-config", "--empty-agent-root"}},
        {"plain http URL", {"--agent-config", writePreferences("http-agent", "http://torvane.example.com"), "--token", "abc"}},
        {"no token file", {"--agent-config", writePreferences("good-agent", "torvane.example.com"), "--empty-agent-root"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackgroundProcess program(isolatedProgram(c.options));
        // isolated-run.sh execs without forking, so the program keeps this process id.
        BackgroundProcess search({"timeout", "30", "xdotool", "search", "--sync", "--onlyvisible", "--pid",
                             std::to_string(program.pid()), "--name", "^Torvane Desktop$"});
        auto window = search.readLine(40s);
        ASSERT_TRUE(window) << "no alert window appeared";
        EXPECT_FALSE(program.waitForExit(300ms)) << "the alert blocks until it is answered";

        BackgroundProcess press({"xdotool", "windowfocus", "--sync", *window, "key", "Return"});
        EXPECT_EQ(press.waitForExit(20s), 0);
        EXPECT_EQ(program.waitForExit(20s), 0) << "Quit ends the program";
    }
}

}  // namespace
}  // namespace torvane::testing
