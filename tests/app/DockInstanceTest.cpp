// The shipped dock application as users start it: one instance per user on
// the session bus, later launches handing their request to it, the menus'
// shortcuts, the launcher badge and the login start. Each test has its own
// bus, sample server and agent configuration (isolated-run.sh mounts it for the
// program only); windows are found and driven with xdotool.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/app/WindowManagerView.h"
#include "tests/support/AccessibilityTree.h"
#include "tests/support/BadgeListener.h"
#include "tests/support/Eventually.h"
#include "tests/support/KeptPictures.h"
#include "tests/support/LoopbackPorts.h"
#include "tests/support/Process.h"
#include "tests/support/SampleServerProcess.h"
#include "tests/support/StandInLogind.h"
#include "tests/support/TempDir.h"
#include "tests/support/TinyproxyProcess.h"

namespace torvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* deviceToken = "dock-test-device-token";
constexpr const char* windowTitle = "^Torvane Desktop$";
// How long "nothing happens" is watched for after the event that would cause it.
constexpr auto quietPeriod = 3s;

class DockApplication : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", home_.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", home_.file("config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", home_.file("data").c_str(), 1);
        ::unsetenv("TARROW_ROOT_DIR");
        server_ = std::make_unique<SampleServerProcess>(
            deviceToken, R"({"failing_policies_count": 3, "failing_unhidden_policies_count": 3})");
        const auto prefs = std::filesystem::path(TORVANE_AGENT_PREFERENCES);
        home_.write("agent/" + prefs.filename().string(),
                    "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>TorvaneURL</key><string>" +
                        server_->origin() + "</string></dict></plist>");
        badges_ = std::make_unique<BadgeListener>(bus_, nullptr);
    }

    ProcessOptions environment() const {
        ProcessOptions options;
        options.setEnv = {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}, {"NO_AT_BRIDGE", "1"}};
        // Screen readers' view: the session bus with the accessibility bus, bridge on.
        if (accessibility_) {
            options.setEnv = accessibility_->env();
            options.unsetEnv.push_back("NO_AT_BRIDGE");
        }
        if (logind_) options.setEnv["DBUS_SYSTEM_BUS_ADDRESS"] = logind_->address();
        options.unsetEnv.push_back("DESKTOP_STARTUP_ID");
        for (const auto& [name, value] : programEnvironment_) options.setEnv[name] = value;
        return options;
    }

    // The words that run a command where the agent's files are in place.
    std::vector<std::string> withAgentFiles() const {
        const auto prefs = std::filesystem::path(TORVANE_AGENT_PREFERENCES);
        return {"/bin/sh",
                TORVANE_SOURCE_DIR "/tests/support/isolated-run.sh",
                "--agent-config",
                home_.file("agent"),
                "--agent-config-dir",
                prefs.parent_path().string(),
                "--token",
                deviceToken,
                "--"};
    }

    // The first instance, with the agent's files in place; its log (standard
    // error, as no journal runs here) goes to logFile when one is named.
    std::unique_ptr<BackgroundProcess> startPrimary(std::vector<std::string> arguments = {},
                                                    const std::string& logFile = {}) const {
        auto argv = withAgentFiles();
        // Every primary writes a log: a test reads it, or a window that never comes prints it.
        primaryLog_ = logFile.empty() ? home_.file("primary.log") : logFile;
        argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>'" + primaryLog_ + "'"});
        argv.push_back(TORVANE_DESKTOP_PATH);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // isolated-run.sh execs without forking: the program keeps this process id.
        return std::make_unique<BackgroundProcess>(argv, environment());
    }

    // A later launch, as a launcher or a link handler starts it.
    ProcessResult launch(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), TORVANE_DESKTOP_PATH);
        auto options = environment();
        options.bound = 30s;
        return runProcess(arguments, options);
    }

    // The program's visible window, waiting for it up to the bound. (xdotool
    // matches any one condition unless told --all.) One search at a time: a
    // search gives up at once when a window it is looking at goes away while
    // it looks (the web engine's own short-lived windows), so --sync alone
    // can end early with nothing.
    std::optional<std::string> visibleWindow(int pid, std::chrono::seconds bound = 40s,
                                             const char* title = windowTitle) const {
        std::optional<std::string> found;
        eventually([&] { return bool(found = searchVisibleWindow(pid, title)); }, bound, 100ms);
        if (!found) {
            // What there was instead: the program's processes and the display's named windows.
            std::cerr << "no visible window \"" << title << "\" below " << pid << "; processes:";
            for (const auto& entry : processTreeEntries(pid)) std::cerr << " " << entry.pid << ":" << entry.name;
            auto windows = runProcess({"sh", "-c",
                                       "for w in $(xdotool search --name .); do printf '%s pid %s map %s: %s\\n' "
                                       "$w \"$(xdotool getwindowpid $w 2>/dev/null)\" "
                                       "\"$(xwininfo -id $w | sed -n 's/.*Map State: //p')\" "
                                       "\"$(xdotool getwindowname $w)\"; done"});
            std::cerr << "\nwindows:\n" << windows.out << windows.err;
            // Where the program's threads are: a window that never came may be a wait that never ended.
            for (const auto& entry : processTreeEntries(pid)) {
                if (entry.name == "TorvaneDesktop")
                    std::cerr << "threads of " << entry.pid << ":\n" << threadStacks(entry.pid);
            }
            std::cerr << "log of the primary (" << primaryLog_ << "):\n" << readLog(primaryLog_) << std::endl;
        }
        return found;
    }
    // The window belongs to the program's window process, a child of the program.
    static std::optional<std::string> searchVisibleWindow(int pid, const char* title = windowTitle) {
        for (int process : processTree(pid)) {
            auto search = runProcess(
                {"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(process), "--name", title});
            if (search.status == 0 && !search.out.empty()) return search.out.substr(0, search.out.find('\n'));
        }
        return std::nullopt;
    }
    static bool hasVisibleWindow(int pid) { return searchVisibleWindow(pid).has_value(); }
    // A menu by its mnemonic, then its item by its own, in one go.
    static void pressMenuItem(const std::string& window, const char* menu, const char* item) {
        auto press = runProcess({"xdotool", "windowfocus", "--sync", window, "key", "--clearmodifiers", menu, item});
        ASSERT_EQ(press.status, 0) << press.err;
    }
    static void pressKeys(const std::string& window, const std::string& keys) {
        auto press = runProcess({"xdotool", "windowfocus", "--sync", window, "key", "--clearmodifiers", keys});
        ASSERT_EQ(press.status, 0) << press.err;
    }

    // A command of the menu bar, picked with the keyboard: F10 opens the first
    // menu, Right goes to the next menu, Down to the next item (separators are
    // skipped). Menus: 0 Torvane Desktop (About, Quit), 1 Edit (Undo, Redo,
    // Cut, Copy, Paste, Select All), 2 View (Reload Page), 3 Window (Minimize, Close).
    static void chooseFromMenu(const std::string& window, int menu, int item) {
        pressKeys(window, "F10");
        std::vector<std::string> keys{"xdotool", "sleep", "0.3", "key", "--delay", "150"};
        for (int i = 0; i < menu; ++i) keys.push_back("Right");
        for (int i = 0; i <= item; ++i) keys.push_back("Down");
        keys.push_back("Return");
        auto chosen = runProcess(keys);
        ASSERT_EQ(chosen.status, 0) << chosen.err;
    }
    // The screen as it is now, kept among the test's artefacts.
    static void keepScreenshot(const std::string& name) {
        runProcess({"import", "-window", "root", keptPicturesDirectory("dock") + "/" + name});
    }

    // Waits for the sample server to have seen `count` requests whose path contains `part`.
    bool serverSaw(const std::string& part, int count) const {
        auto answer = server_->control("GET", "/__control/wait?what=requests&method=GET&timeout_ms=30000&count=" +
                                                  std::to_string(count) + "&path_contains=" + part);
        return nlohmann::json::parse(answer).value("ok", false);
    }
    int requestsFor(const std::string& part) const {
        auto answer = server_->control("GET", "/__control/requests?method=GET&path_contains=" + part);
        return int(nlohmann::json::parse(answer)["requests"].size());
    }

    // A stand-in for the user's web browser, the default handler of http and
    // https links (mimeapps.list), that writes each link it is given to a file.
    // Returns a function reading that file.
    std::function<std::string()> installRecordingBrowser() const {
        const std::string record = home_.file("browser-opened");
        const std::string script = home_.write("browser.sh", "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + record + "'\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        home_.write("data/applications/torvane-test-browser.desktop",
                    "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" + script +
                        " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
        home_.write("config/mimeapps.list",
                    "[Default Applications]\nx-scheme-handler/http=torvane-test-browser.desktop\n"
                    "x-scheme-handler/https=torvane-test-browser.desktop\n");
        return [record] {
            std::ifstream in(record);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
    }

    std::vector<nlohmann::json> installAllClicks() const {
        auto events = nlohmann::json::parse(server_->control("GET", "/__control/events?kind=click&button=install_all"));
        return events["events"].get<std::vector<nlohmann::json>>();
    }

    // The badge counts published so far, in order.
    std::vector<std::int64_t> badgeCounts() const {
        std::vector<std::int64_t> counts;
        for (const auto& update : badges_->updates()) {
            EXPECT_EQ(update.appURI, "application://com.torvane.desktop.desktop");
            counts.push_back(update.countVisible ? update.count : 0);
        }
        return counts;
    }
    bool badgeShows(std::int64_t count, std::chrono::seconds bound) const {
        return eventually(
            [&] {
                auto counts = badgeCounts();
                return !counts.empty() && counts.back() == count;
            },
            bound, 100ms);
    }

    // Points the agent's configuration at another server (read at the program's start).
    void configureServer(const std::string& origin) const {
        const auto prefs = std::filesystem::path(TORVANE_AGENT_PREFERENCES);
        home_.write("agent/" + prefs.filename().string(),
                    "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>TorvaneURL</key><string>" + origin +
                        "</string></dict></plist>");
    }

    // The page's text as the user copies it: Select All, Copy, read from the clipboard.
    static std::string copiedPageText(const std::string& window) {
        auto press = runProcess({"xdotool", "windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+a", "key",
                                 "--clearmodifiers", "ctrl+c"});
        if (press.status != 0) return {};
        ProcessOptions bounded;
        bounded.bound = 10s;
        return runProcess({"xclip", "-o", "-selection", "clipboard"}, bounded).out;
    }

    // Keeps a picture of the screen once it is still (two pictures alike: no
    // spinner turning, no fade under way), clicking the heading of our page
    // first so that no selection is left on it (pressed and released a moment
    // apart: a click sent at once left the selection in place; and the pointer
    // comes from elsewhere: a click where it already was, on a page loaded
    // since, left the selection too).
    void keepStillScreenshot(const std::string& window, const std::string& name) const {
        runProcess({"xdotool",  "mousemove", "--sync", "0",       "0",     "mousemove", "--sync",
                    "--window", window,      "550",    "311",     "sleep", "0.2",       "mousedown",
                    "1",        "sleep",     "0.1",    "mouseup", "1",     "sleep",     "0.3"});
        const std::string a = home_.file("still-a.png"), b = home_.file("still-b.png");
        EXPECT_TRUE(eventually(
            [&] {
                runProcess({"import", "-window", "root", a});
                std::this_thread::sleep_for(500ms);
                runProcess({"import", "-window", "root", b});
                auto differ = runProcess({"compare", "-metric", "AE", a, b, "null:"});
                return differ.status == 0 && differ.err.rfind("0", 0) == 0;
            },
            30s, 100ms))
            << "the screen keeps changing";
        keepScreenshot(name);
    }

    // The summary requests the server saw, oldest first.
    std::vector<nlohmann::json> summaryRequests() const {
        auto answer = server_->control("GET", "/__control/requests?method=GET&path_contains=/desktop");
        return nlohmann::json::parse(answer)["requests"].get<std::vector<nlohmann::json>>();
    }

    // The program's log written so far (startPrimary's log file).
    static std::string readLog(const std::string& log) {
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The program joins the system bus as it starts: the stand-in logind reports
    // wake-ups until the program's log says it heard one.
    bool wakeUntilHeard(const std::string& log) const {
        return eventually(
            [&] {
                logind_->prepareForSleep(true);
                logind_->prepareForSleep(false);
                return readLog(log).find("The network is back or the computer woke") != std::string::npos;
            },
            30s, 1s);
    }

    // Set for the program by a test before it starts it.
    std::map<std::string, std::string> programEnvironment_;
    std::unique_ptr<AccessibilityBus> accessibility_;
    TempDir home_;
    mutable std::string primaryLog_;  // the last primary's standard error
    PrivateBus bus_;
    // A stand-in logind on a system bus of the test's own, for tests that start one.
    std::unique_ptr<StandInLogind> logind_;
    std::unique_ptr<SampleServerProcess> server_;
    std::unique_ptr<BadgeListener> badges_;
};

TEST_F(DockApplication, LaterLaunchesHandTheirRequestToTheFirstAndItsShortcutsWork) {
    auto primary = startPrimary();
    auto window = visibleWindow(primary->pid());
    ASSERT_TRUE(window) << "the first launch shows its window";
    ASSERT_TRUE(badgeShows(3, 30s)) << "the launcher badge carries the failing count";
    ASSERT_TRUE(serverSaw("/self-service", 1));

    // Ctrl+W closes the window; the program keeps running.
    pressKeys(*window, "ctrl+w");
    EXPECT_TRUE(eventually([&] { return !hasVisibleWindow(primary->pid()); }, 20s));
    EXPECT_FALSE(primary->waitForExit(quietPeriod)) << "closing the window does not end the program";

    // A plain second launch ends at once with 0 and brings the window back.
    auto second = launch({});
    EXPECT_EQ(second.status, 0) << second.err;
    window = visibleWindow(primary->pid());
    EXPECT_TRUE(window) << "the first instance presents its window";

    // A launch with a link: handled by the first instance.
    auto linked = launch({"--open", "torvane://install-all?category_id=4"});
    EXPECT_EQ(linked.status, 0) << linked.err;
    auto clicked = nlohmann::json::parse(
        server_->control("GET", "/__control/wait?what=events&kind=click&button=install_all&count=1&timeout_ms=30000"));
    EXPECT_TRUE(clicked.value("ok", false)) << "the first instance clicked Install all";
    auto events = nlohmann::json::parse(server_->control("GET", "/__control/events?kind=click&button=install_all"));
    ASSERT_EQ(events["events"].size(), 1u) << events.dump();
    EXPECT_EQ(events["events"][0]["category_id"].dump(), "\"4\"") << "on the page for category 4";
    EXPECT_TRUE(staysFalse([&] { return requestsFor("category_id=4") != 1; }, quietPeriod))
        << "the category page loads once, in the first instance";

    // Ctrl+R reloads the page shown (loaded by now: its button was clicked).
    window = visibleWindow(primary->pid());
    ASSERT_TRUE(window);
    pressKeys(*window, "ctrl+r");
    EXPECT_TRUE(serverSaw("category_id=4", 2)) << "Ctrl+R loads the page again";

    // Links of another scheme are not acted on: neither loaded in the window
    // nor handed to the user's browser. The launch still ends with 0.
    auto browserOpened = installRecordingBrowser();
    auto check = runProcess({"gio", "open", server_->origin() + "/opened-by-the-test"}, environment());
    ASSERT_EQ(check.status, 0) << check.err;
    ASSERT_TRUE(eventually([&] { return browserOpened().find("/opened-by-the-test") != std::string::npos; }, 20s))
        << "the recording browser works: " << browserOpened();
    const std::string foreignLink = server_->origin() + "/foreign-link";
    auto foreign = launch({"--open", foreignLink});
    EXPECT_EQ(foreign.status, 0);
    EXPECT_TRUE(staysFalse(
        [&] { return requestsFor("/foreign-link") > 0 || browserOpened().find("/foreign-link") != std::string::npos; },
        quietPeriod))
        << "opened: " << browserOpened() << " requests: " << requestsFor("/foreign-link");

    // The badge follows the server with the window closed: a refetch link (which
    // brings the window up, as every link does) makes the server's count 0, and
    // the poll that follows the refetch shows it after the window was closed.
    server_->setState(R"({"refetch_sets_failing_count": 0})");
    EXPECT_EQ(launch({"--open", "torvane://refetch"}).status, 0);
    window = visibleWindow(primary->pid());
    ASSERT_TRUE(window);
    pressKeys(*window, "ctrl+w");
    EXPECT_TRUE(eventually([&] { return !hasVisibleWindow(primary->pid()); }, 20s));
    EXPECT_TRUE(badgeShows(0, 40s)) << "the badge drops to 0 while the window is closed";
    EXPECT_TRUE(staysFalse([&] { return hasVisibleWindow(primary->pid()); }, quietPeriod))
        << "the poll does not bring the window back";

    // Ctrl+Q ends the program with status 0.
    EXPECT_EQ(launch({}).status, 0);
    window = visibleWindow(primary->pid());
    ASSERT_TRUE(window);
    pressKeys(*window, "ctrl+q");
    EXPECT_EQ(primary->waitForExit(20s), 0);
}

// The menus open with their mnemonics: Alt+V then R is View › Reload Page
// (here while the page's first load is still on its way: the server takes
// 2 s); Alt+T then A is Torvane Desktop › About, whose dialog carries the
// licence. The icon is found beside the program (here the build tree's
// share/icons): the window has it, and About shows the logo, not a broken image.
TEST_F(DockApplication, MenusOpenWithTheirMnemonicsAndTheIconIsFound) {
    server_->setState(R"({"page_delay_ms": {"self-service": 2000}})");
    auto primary = startPrimary();
    auto window = visibleWindow(primary->pid());
    ASSERT_TRUE(window);
    ASSERT_TRUE(serverSaw("/self-service", 1));
    const int loads = requestsFor("/self-service");

    pressMenuItem(*window, "alt+v", "r");
    EXPECT_TRUE(serverSaw("/self-service", loads + 1)) << "Alt+V, R reloads the page";

    pressMenuItem(*window, "alt+t", "a");
    auto about = visibleWindow(primary->pid(), 30s, "^About Torvane Desktop$");
    ASSERT_TRUE(about) << "Alt+T, A opens About";
    const std::string shot = keptPicturesDirectory("dock") + "/about.png";
    ASSERT_EQ(runProcess({"import", "-window", *about, shot}).status, 0);
    // Left of the logo's T, 40 pixels down: the logo's blue (a broken image is grey).
    auto width = runProcess({"identify", "-format", "%w", shot});
    auto pixel = runProcess({"convert", shot, "-crop", "1x1+" + std::to_string(std::stoi(width.out) / 2 - 45) + "+40",
                             "-depth", "8", "txt:-"});
    auto hash = pixel.out.rfind('#');
    ASSERT_NE(hash, std::string::npos) << pixel.out << pixel.err;
    int red = std::stoi(pixel.out.substr(hash + 1, 2), nullptr, 16);
    int blue = std::stoi(pixel.out.substr(hash + 5, 2), nullptr, 16);
    EXPECT_TRUE(blue > 150 && red < 100) << "About shows the logo: " << pixel.out;
    auto icon = runProcess({"xprop", "-id", *window, "_NET_WM_ICON"});
    EXPECT_NE(icon.out.find("_NET_WM_ICON(CARDINAL)"), std::string::npos) << "the window has the icon: " << icon.out;
    // About is modal over the window: Escape closes it first.
    pressKeys(*about, "Escape");
    EXPECT_TRUE(
        eventually([&] { return !searchVisibleWindow(primary->pid(), "^About Torvane Desktop$"); }, 20s, 100ms));
    pressKeys(*window, "ctrl+q");
    EXPECT_EQ(primary->waitForExit(20s), 0);
}

// What a screen reader finds: the loading overlay, named, while the page is on
// its way and gone once it has faded; the menus, About and the enrollment
// sheet by their names.
TEST_F(DockApplication, AScreenReaderFindsTheLoadingOverlayMenusAboutAndTheEnrollmentSheet) {
    accessibility_ = std::make_unique<AccessibilityBus>();
    const auto env = accessibility_->env();
    server_->setState(R"({"page_delay_ms": {"self-service": 4000}})");
    auto primary = startPrimary();
    auto window = visibleWindow(primary->pid());
    ASSERT_TRUE(window);
    EXPECT_TRUE(inAccessibilityTree({.role = "frame", .name = "Torvane Desktop"}, env));
    EXPECT_TRUE(inAccessibilityTree({.name = "Loading"}, env));
    ASSERT_TRUE(serverSaw("/self-service", 1));
    EXPECT_TRUE(goneFromAccessibilityTree({.name = "Loading", .timeoutSeconds = 40}, env));
    for (const char* menu : {"Torvane Desktop", "Edit", "View", "Window"}) {
        SCOPED_TRACE(menu);
        EXPECT_TRUE(inAccessibilityTree({.role = "menu", .name = menu}, env));
    }
    pressKeys(*window, "alt+t");
    pressKeys(*window, "a");
    auto about = visibleWindow(primary->pid(), 30s, "^About Torvane Desktop$");
    ASSERT_TRUE(about);
    EXPECT_TRUE(inAccessibilityTree({.role = "dialog", .name = "About Torvane Desktop"}, env));
    pressKeys(*about, "Escape");
    ASSERT_TRUE(
        eventually([&] { return !searchVisibleWindow(primary->pid(), "^About Torvane Desktop$"); }, 20s, 100ms));
    // The sample page opens its enrollment page in a sheet on the key E.
    ASSERT_TRUE(eventually(
        [&] {
            pressKeys(*window, "e");
            return nlohmann::json::parse(
                       server_->control("GET", "/__control/wait?what=events&kind=key&count=1&timeout_ms=2000"))
                .value("ok", false);
        },
        40s, 100ms));
    auto sheet = visibleWindow(primary->pid(), 30s, "^Enrollment$");
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(inAccessibilityTree({.name = "Enrollment"}, env));
    pressKeys(*sheet, "ctrl+q");
    EXPECT_EQ(primary->waitForExit(20s), 0);
}

// In German the menus are German, mnemonics included (the window process
// finds the build tree's catalogues beside the program): Alt+A, N is Ansicht ›
// Seite neu laden, Alt+T, B is Torvane Desktop › Torvane Desktop beenden.
TEST_F(DockApplication, MenusInTheUsersLanguage) {
    programEnvironment_ = {{"LC_ALL", "C.UTF-8"}, {"LANGUAGE", "de"}};
    auto primary = startPrimary();
    auto window = visibleWindow(primary->pid());
    ASSERT_TRUE(window);
    ASSERT_TRUE(serverSaw("/self-service", 1));
    const int loads = requestsFor("/self-service");

    pressMenuItem(*window, "alt+a", "n");
    EXPECT_TRUE(serverSaw("/self-service", loads + 1)) << "Alt+A, N reloads the page";
    pressMenuItem(*window, "alt+t", "b");
    EXPECT_EQ(primary->waitForExit(20s), 0) << "Alt+T, B quits";
}

// The enrollment sheet is modal over the window; the application's shortcuts
// still reach it: Ctrl+R reloads the sheet's page (not the window's), also
// while its first load is still on its way (the server takes 2 s), Ctrl+Q
// ends the program with the sheet open.
TEST_F(DockApplication, TheEnrollmentSheetTakesTheApplicationsShortcuts) {
    server_->setState(R"({"page_delay_ms": {"enroll": 2000}})");
    auto primary = startPrimary();
    auto window = visibleWindow(primary->pid());
    ASSERT_TRUE(window);
    ASSERT_TRUE(serverSaw("/self-service", 1));
    // The sample page opens its enrollment page in a new window on the key E
    // (pressed again until the page has loaded and says it saw the key).
    ASSERT_TRUE(eventually(
        [&] {
            pressKeys(*window, "e");
            return nlohmann::json::parse(
                       server_->control("GET", "/__control/wait?what=events&kind=key&count=1&timeout_ms=2000"))
                .value("ok", false);
        },
        40s, 100ms));
    auto sheet = visibleWindow(primary->pid(), 30s, "^Enrollment$");
    ASSERT_TRUE(sheet) << "the key opened the enrollment sheet";
    ASSERT_TRUE(serverSaw("/enroll", 1));
    const int pageLoads = requestsFor("/self-service");

    pressKeys(*sheet, "ctrl+r");
    EXPECT_TRUE(serverSaw("/enroll", 2)) << "Ctrl+R during the sheet's first load loads its page again";
    EXPECT_TRUE(staysFalse([&] { return requestsFor("/self-service") != pageLoads; }, quietPeriod))
        << "and not the window's";
    pressKeys(*sheet, "ctrl+r");
    EXPECT_TRUE(serverSaw("/enroll", 3)) << "Ctrl+R on the loaded sheet reloads the sheet's page";

    pressKeys(*sheet, "ctrl+q");
    EXPECT_EQ(primary->waitForExit(20s), 0) << "Ctrl+Q ends the program with the sheet open";
}

// A download the program was ended in left its private directory in
// Downloads; the next start removes it (what it keeps is DownloadFilesTest's).
TEST_F(DockApplication, AStartRemovesWhatAnEndedDownloadLeftBehind) {
    home_.write("Downloads/.torvane-download-Ab12Cd/report.pdf.wkdownload", "partial");
    home_.write("Downloads/report.pdf", "the user's");
    auto primary = startPrimary({"--background"});
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(home_.file("Downloads/.torvane-download-Ab12Cd")); },
                           30s, 100ms));
    EXPECT_TRUE(std::filesystem::exists(home_.file("Downloads/report.pdf")));
    EXPECT_FALSE(primary->waitForExit(quietPeriod));
}

// The badge poll (the program's HTTP client) and the window's page (the web
// view) follow the same proxy settings, here the environment's as GLib reads
// them: under a name only the proxy resolves, both reach the server through
// it; with no_proxy naming the server, neither passes the proxy.
TEST_F(DockApplication, TheBadgePollAndThePageFollowTheProxySettings) {
    TinyproxyProcess proxy;
    const std::string port = std::to_string(server_->port());
    struct Case {
        const char* name;
        std::string host;
        std::map<std::string, std::string> environment;
        bool throughTheProxy;
    };
    const Case cases[] = {
        {"through the proxy", proxiedHost, {{"https_proxy", proxy.url()}}, true},
        {"no_proxy names the server", "localhost", {{"https_proxy", proxy.url()}, {"no_proxy", "localhost"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto prefs = std::filesystem::path(TORVANE_AGENT_PREFERENCES);
        home_.write("agent/" + prefs.filename().string(),
                    "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>TorvaneURL</key><string>https://" +
                        c.host + ":" + port + "</string></dict></plist>");
        badges_ = std::make_unique<BadgeListener>(bus_, nullptr);
        const int pagesBefore = requestsFor("/self-service");
        auto argv = withAgentFiles();
        argv.insert(argv.end(), {TORVANE_DESKTOP_PATH, "--background"});
        auto options = environment();
        options.setEnv.insert(c.environment.begin(), c.environment.end());
        // GNOME's own settings would stand in for the environment's.
        options.unsetEnv.insert(options.unsetEnv.end(), {"XDG_CURRENT_DESKTOP", "NO_PROXY", "HTTPS_PROXY"});
        if (!c.environment.count("no_proxy")) options.unsetEnv.push_back("no_proxy");
        {
            BackgroundProcess primary(argv, options);
            EXPECT_TRUE(badgeShows(3, 40s)) << "the badge poll reached the server";
            EXPECT_TRUE(serverSaw("/self-service", pagesBefore + 1)) << "the window's page reached the server";
        }
        const int tunnels = proxy.connectsTo(c.host + ":" + port);
        if (c.throughTheProxy) {
            // One from the program, one from the web engine's network process.
            EXPECT_GE(tunnels, 2) << proxy.log();
        } else {
            EXPECT_EQ(tunnels, 0) << proxy.log();
        }
    }
}

TEST_F(DockApplication, ALoginStartShowsTheWindowOnlyWhenTheUserAsksForIt) {
    auto primary = startPrimary({"--background"});
    ASSERT_TRUE(badgeShows(3, 40s)) << "set up and polling";
    ASSERT_TRUE(serverSaw("/self-service", 1)) << "the page is loaded ahead";
    // A second login start (two autostart entries, say) does not bring it forward either.
    EXPECT_EQ(launch({"--background"}).status, 0);
    EXPECT_TRUE(staysFalse([&] { return hasVisibleWindow(primary->pid()); }, quietPeriod))
        << "no window until the user asks";
    EXPECT_FALSE(primary->waitForExit(0ms)) << "still the one instance";

    EXPECT_EQ(launch({}).status, 0);
    EXPECT_TRUE(visibleWindow(primary->pid())) << "the user's launch shows the preloaded window";
    EXPECT_TRUE(staysFalse([&] { return requestsFor("/self-service") != 1; }, quietPeriod))
        << "shown as preloaded, not loaded again";
}

TEST_F(DockApplication, ARunningToastDoesNotMakeTheDockLaunchSecondary) {
    const std::string toastURL = server_->origin() + "/toast/ready";
    auto notify = launch({"notify", "--url", toastURL});
    ASSERT_EQ(notify.status, 0) << notify.out << notify.err;
    // The toast's process (this test's only: its server's port is in the URL) and its card.
    const std::string toastCommand = "--url " + toastURL + " --detached-child";
    auto found = runProcess({"pgrep", "-f", "--", toastCommand});
    ASSERT_EQ(found.status, 0) << "the toast runs";
    const int toast = std::stoi(found.out);
    auto toastCardShown = [toast] {
        return runProcess({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(toast)}).status == 0;
    };
    auto toastRuns = [toast] {
        std::ifstream stat("/proc/" + std::to_string(toast) + "/stat");
        std::string line;
        std::getline(stat, line);
        auto state = line.rfind(") ");
        return state != std::string::npos && line.compare(state + 2, 1, "Z") != 0;
    };
    ASSERT_TRUE(eventually(toastCardShown, 20s)) << "the toast's card is on the screen";

    auto primary = startPrimary();
    EXPECT_TRUE(visibleWindow(primary->pid())) << "the dock launch is the first instance";
    EXPECT_FALSE(primary->waitForExit(quietPeriod));
    EXPECT_TRUE(toastRuns()) << "the toast was left alone";
    EXPECT_TRUE(toastCardShown()) << "and its card is still on the screen";
    runProcess({"kill", std::to_string(toast)});
}

TEST_F(DockApplication, TwoLaunchesAtTheSameMomentMakeOneInstance) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto first = startPrimary();
        auto second = startPrimary();
        // One of the two hands over and ends with 0; the other keeps running.
        std::optional<int> firstEnded, secondEnded;
        ASSERT_TRUE(eventually(
            [&] {
                if (!firstEnded) firstEnded = first->waitForExit(0ms);
                if (!secondEnded) secondEnded = second->waitForExit(0ms);
                return firstEnded || secondEnded;
            },
            30s, 50ms));
        auto& survivor = firstEnded ? second : first;
        EXPECT_EQ(firstEnded ? *firstEnded : *secondEnded, 0);
        EXPECT_FALSE(survivor->waitForExit(1s)) << "the other launch is the one instance";
        EXPECT_TRUE(visibleWindow(survivor->pid()));
        survivor.reset();  // ends it; the next round starts afresh on the same bus
        EXPECT_TRUE(eventually(
            [&] {
                return runProcess(
                           {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:com.torvane.desktop"},
                           environment())
                           .out.find("boolean false") != std::string::npos;
            },
            20s, 100ms));
    }
}

// The tests that wait for the badge poll's own clock (the minute between polls,
// a wake-up's spread over it, a server's Retry-After): most of their time is
// spent waiting, so the test run gives them no processor of their own.
class DockApplicationOnThePollsClock : public DockApplication {};

// With its window closed for the grace period (shortened here), the program
// ends the window's process, and WebKit's web and network processes with it:
// none is left below the program, nor orphaned (this test adopts orphans).
// The badge keeps following the server; a relaunch or a deep link then builds
// the window again in a new process, loads the page and runs the link's script.
TEST_F(DockApplicationOnThePollsClock, AClosedWindowLetsItsProcessesGoAndADeepLinkBuildsItAgain) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    programEnvironment_["TORVANE_WINDOW_GRACE_SECONDS"] = "3";
    auto primary = startPrimary();
    auto window = visibleWindow(primary->pid());
    ASSERT_TRUE(window);
    ASSERT_TRUE(serverSaw("/self-service", 1));
    // WebKit's processes (comm holds the first 15 bytes of the name: WebKitWebProces,
    // WebKitNetworkPr) and its sandbox's helpers, wherever they are below this test.
    auto webProcesses = [] {
        int count = 0;
        for (const auto& entry : processTreeEntries(::getpid())) {
            count += entry.name.starts_with("WebKit") || entry.name == "bwrap" || entry.name == "xdg-dbus-proxy";
        }
        return count;
    };
    // Every process below the program.
    auto windowProcesses = [&] { return processTree(primary->pid()).size() - 1; };
    auto windowProcess = [&] {
        std::vector<int> children;
        for (const auto& entry : processTreeEntries(primary->pid())) {
            if (entry.parent == primary->pid()) children.push_back(entry.pid);
        }
        return children;
    };
    ASSERT_TRUE(eventually([&] { return webProcesses() >= 2; }, 20s, 100ms)) << "the page's web and network processes";
    ASSERT_EQ(windowProcess().size(), 1u);
    const int firstWindowProcess = windowProcess().at(0);
    // A page a link opens is shown with the count of the moment.
    ASSERT_TRUE(badgeShows(3, 30s));
    EXPECT_EQ(launch({"--open", "torvane://policies"}).status, 0);
    ASSERT_TRUE(serverSaw("/policies", 1));

    pressKeys(*window, "ctrl+w");
    ASSERT_TRUE(eventually([&] { return !hasVisibleWindow(primary->pid()); }, 20s));
    EXPECT_TRUE(eventually([&] { return webProcesses() == 0 && windowProcesses() == 0; }, 30s, 200ms))
        << webProcesses() << " WebKit processes and " << windowProcesses() << " window processes are left";
    EXPECT_FALSE(primary->waitForExit(0ms)) << "the program keeps running for the badge";

    server_->control("POST", "/__control/state",
                     R"({"failing_policies_count": 5, "failing_unhidden_policies_count": 5})");
    EXPECT_TRUE(badgeShows(5, 70s)) << "the next poll's count";
    EXPECT_EQ(windowProcesses(), 0u) << "polling needs no window";

    // A relaunch builds the window again around the page last shown, loaded
    // now: the count that changed since asks for no second load.
    auto relaunched = launch({});
    EXPECT_EQ(relaunched.status, 0) << relaunched.err;
    auto reopened = visibleWindow(primary->pid());
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(serverSaw("/policies", 2));
    EXPECT_TRUE(staysFalse([&] { return requestsFor("/policies") > 2; }, quietPeriod)) << "the page is loaded once";
    pressKeys(*reopened, "ctrl+w");
    ASSERT_TRUE(eventually([&] { return webProcesses() == 0 && windowProcesses() == 0; }, 30s, 200ms));

    const int loads = requestsFor("/self-service");
    auto linked = launch({"--open", "torvane://install-all?category_id=4"});
    EXPECT_EQ(linked.status, 0) << linked.err;
    EXPECT_TRUE(visibleWindow(primary->pid())) << "the link shows the window again";
    EXPECT_TRUE(serverSaw("/self-service", loads + 1)) << "in a new web view, which loads the page";
    ASSERT_TRUE(eventually([&] { return installAllClicks().size() == 1; }, 30s, 100ms)) << "the link's script ran";
    EXPECT_EQ(installAllClicks()[0]["category_id"].dump(), "\"4\"");
    auto children = windowProcess();
    ASSERT_EQ(children.size(), 1u) << "one window process";
    EXPECT_NE(children.at(0), firstWindowProcess) << "a new one";
}

// The installed program as the desktop starts it: `gio open` of a torvane:
// link finds the desktop entry through the desktop database, and the entry is
// D-Bus activatable, so the link reaches the program over the session bus,
// which starts it from its service file when no instance runs.
TEST_F(DockApplication, DesktopLinksReachTheInstalledProgramRunningOrNot) {
    const std::string prefix = home_.file("prefix");
    auto install = runProcess({TORVANE_CMAKE, "--install", TORVANE_BINARY_DIR, "--prefix", prefix});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    ASSERT_EQ(runProcess({"update-desktop-database", prefix + "/share/applications"}).status, 0);

    // A bus that finds the installed service file, in a namespace with the agent's files.
    ProcessOptions desktop;
    desktop.setEnv = {
        {"XDG_DATA_DIRS", prefix + "/share:/usr/share"}, {"XDG_DATA_HOME", home_.file("data")}, {"NO_AT_BRIDGE", "1"}};
    desktop.unsetEnv = {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "DESKTOP_STARTUP_ID"};
    PrivateBus sessionBus(withAgentFiles(), desktop);
    desktop.setEnv["DBUS_SESSION_BUS_ADDRESS"] = sessionBus.address();
    desktop.bound = 30s;
    auto ownerOfTheName = [&] {
        auto reply = runProcess(
            {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:com.torvane.desktop"},
            desktop);
        auto at = reply.out.find("uint32 ");
        return reply.status == 0 && at != std::string::npos ? std::stoi(reply.out.substr(at + 7)) : 0;
    };

    // No instance runs: the bus starts the installed program, which handles the link once its window exists.
    auto first = runProcess({"gio", "open", "torvane://install-all?category_id=4"}, desktop);
    ASSERT_EQ(first.status, 0) << first.err;
    int pid = 0;
    ASSERT_TRUE(eventually([&] { return (pid = ownerOfTheName()) > 0; }, 30s, 100ms));
    ASSERT_TRUE(visibleWindow(pid));
    std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe");
    EXPECT_EQ(exe, prefix + "/bin/TorvaneDesktop") << "the installed program";
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    EXPECT_NE(arguments.find("--gapplication-service"), std::string::npos)
        << "started by the bus from its service file";
    ASSERT_TRUE(eventually([&] { return installAllClicks().size() == 1; }, 30s, 100ms));
    EXPECT_EQ(installAllClicks()[0]["category_id"].dump(), "\"4\"");

    // It runs: the same command reaches it, and it handles the link once.
    auto second = runProcess({"gio", "open", "torvane://install-all?category_id=7"}, desktop);
    ASSERT_EQ(second.status, 0) << second.err;
    ASSERT_TRUE(eventually([&] { return installAllClicks().size() == 2; }, 30s, 100ms));
    EXPECT_EQ(installAllClicks()[1]["category_id"].dump(), "\"7\"");
    EXPECT_EQ(ownerOfTheName(), pid) << "the same instance";
    EXPECT_TRUE(staysFalse([&] { return installAllClicks().size() > 2; }, quietPeriod)) << "clicked once";

    auto window = visibleWindow(pid);
    ASSERT_TRUE(window);
    pressKeys(*window, "ctrl+q");
    EXPECT_TRUE(eventually([&] { return ownerOfTheName() == 0; }, 20s, 100ms)) << "Ctrl+Q ends it";
}

// A server that cannot be reached: the window shows its own page with what
// failed and the server's host (never the page's path, which carries the
// token), and "Try Again" loads the page once the server is there.
TEST_F(DockApplication, AnUnreachableServerIsNamedInTheWindowAndTryAgainLoadsThePage) {
    // A second CA, unknown inside the test's namespace, for a server the program must not trust.
    const std::string otherCA = home_.file("other-ca");
    ASSERT_EQ(runProcess({"/bin/sh", TORVANE_SOURCE_DIR "/scripts/make-test-ca.sh", otherCA}).status, 0);
    SampleServerProcess untrusted(deviceToken, "{}", otherCA);
    const int closedPort = closedLoopbackPort();

    struct Case {
        const char* name;
        std::string origin;
        const char* reason;
        const char* screenshot;
        bool darkDesktop;
    };
    const Case cases[] = {
        {"nothing listens", "https://localhost:" + std::to_string(closedPort),
         "Torvane Desktop cannot connect to the server.", "unreachable-cannot-connect.png", false},
        {"a certificate of another CA", untrusted.origin(), "The server's certificate is not trusted.",
         "unreachable-untrusted-certificate.png", false},
        {"nothing listens, on a dark desktop", "https://localhost:" + std::to_string(closedLoopbackPort()),
         "Torvane Desktop cannot connect to the server.", "unreachable-cannot-connect-dark.png", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configureServer(c.origin);
        auto options = environment();
        if (c.darkDesktop) options.setEnv["GTK_THEME"] = "Adwaita:dark";
        auto argv = withAgentFiles();
        argv.push_back(TORVANE_DESKTOP_PATH);
        auto primary = std::make_unique<BackgroundProcess>(argv, options);
        auto window = visibleWindow(primary->pid());
        ASSERT_TRUE(window);
        std::string text;
        EXPECT_TRUE(eventually([&] { return (text = copiedPageText(*window)).find(c.reason) != std::string::npos; },
                               40s, 500ms))
            << "the page names what failed: " << text;
        EXPECT_NE(text.find("Can't reach the server"), std::string::npos) << text;
        EXPECT_NE(text.find("Server: localhost"), std::string::npos) << "and the server's host: " << text;
        EXPECT_NE(text.find("Try Again"), std::string::npos) << text;
        EXPECT_EQ(text.find(deviceToken), std::string::npos) << "never the path with the token: " << text;
        keepStillScreenshot(*window, c.screenshot);
        // The page's background follows the desktop's light or dark preference.
        const std::string shot = home_.file("window.png");
        ASSERT_EQ(runProcess({"import", "-window", *window, shot}).status, 0);
        auto pixel = runProcess({"convert", shot, "-crop", "1x1+40+200", "-depth", "8", "txt:-"});
        auto hash = pixel.out.rfind('#');
        ASSERT_NE(hash, std::string::npos) << pixel.out << pixel.err;
        int red = std::stoi(pixel.out.substr(hash + 1, 2), nullptr, 16);
        EXPECT_TRUE(c.darkDesktop ? red < 0x50 : red > 0xd0) << pixel.out;

        if (std::string(c.name) == "nothing listens") {
            // The server comes up on that port, its summary still failing (a summary answered
            // again would itself bring the page back); the button, reached with Tab and
            // pressed with Return, loads the page.
            SampleServerProcess late(deviceToken, R"({"failing_policies_count": 3, "desktop_status": 503})", {},
                                     closedPort);
            EXPECT_TRUE(staysFalse(
                [&] {
                    return !nlohmann::json::parse(late.control(
                        "GET", "/__control/requests?method=GET&path_contains=/self-service"))["requests"]
                                .empty();
                },
                quietPeriod))
                << "nothing loads the page again before the button is pressed";
            ASSERT_TRUE(eventually(
                [&] {
                    pressKeys(*window, "Tab");
                    pressKeys(*window, "Return");
                    auto seen = nlohmann::json::parse(
                        late.control("GET",
                                     "/__control/wait?what=requests&method=GET&timeout_ms=3000&count=1&path_contains=/"
                                     "self-service"));
                    return seen.value("ok", false);
                },
                40s, 100ms))
                << "Try Again loads the self-service page";
            EXPECT_TRUE(
                eventually([&] { return copiedPageText(*window).find(c.reason) == std::string::npos; }, 20s, 500ms))
                << "and our page is gone";
            keepStillScreenshot(*window, "unreachable-after-try-again.png");
        }
        pressKeys(*window, "ctrl+q");
        EXPECT_EQ(primary->waitForExit(20s), 0);
    }
}

// A server that was down when the program started: once it is up, the page
// comes back without the user doing anything, at the moment the computer
// reports a wake-up (or the network comes back).
TEST_F(DockApplication, AServerDownAtStartBringsItsPageBackWithoutUserAction) {
    logind_ = std::make_unique<StandInLogind>(STAND_IN_SYSTEM_BUS_CONFIG);
    const int port = closedLoopbackPort();
    configureServer("https://localhost:" + std::to_string(port));
    const std::string log = home_.file("program.log");
    auto program = startPrimary({}, log);
    auto window = visibleWindow(program->pid());
    ASSERT_TRUE(window);
    const std::string reason = "Torvane Desktop cannot connect to the server.";
    ASSERT_TRUE(eventually([&] { return copiedPageText(*window).find(reason) != std::string::npos; }, 40s, 500ms));
    auto logText = [&] { return readLog(log); };
    // With the server still down, the page it tries again fails as before.
    ASSERT_TRUE(wakeUntilHeard(log)) << logText();
    EXPECT_TRUE(eventually([&] { return copiedPageText(*window).find(reason) != std::string::npos; }, 20s, 500ms))
        << "still our page while the server is down";

    SampleServerProcess late(deviceToken, R"({"failing_policies_count": 3})", {}, port);
    logind_->prepareForSleep(true);
    logind_->prepareForSleep(false);
    auto seen = nlohmann::json::parse(late.control(
        "GET", "/__control/wait?what=requests&method=GET&timeout_ms=30000&count=1&path_contains=/self-service"));
    EXPECT_TRUE(seen.value("ok", false)) << "the wake-up loads the self-service page: " << logText();
    EXPECT_TRUE(eventually([&] { return copiedPageText(*window).find(reason) == std::string::npos; }, 20s, 500ms))
        << "and our page is gone";
    pressKeys(*window, "ctrl+q");
    EXPECT_EQ(program->waitForExit(20s), 0);
}

// A busy server that answers 503 with Retry-After is asked again no sooner than
// it said, even when the computer wakes meanwhile (a wake-up otherwise brings
// the next poll within the minute, well before the 62 s asked here).
TEST_F(DockApplicationOnThePollsClock, ABusyServerIsAskedAgainNoSoonerThanItsRetryAfter) {
    logind_ = std::make_unique<StandInLogind>(STAND_IN_SYSTEM_BUS_CONFIG);
    server_->setState(R"({"desktop_status": 503, "desktop_retry_after": "62"})");
    auto program = startPrimary({"--background"});
    ASSERT_TRUE(serverSaw("/desktop", 1));
    server_->setState(R"({"desktop_status": 200, "desktop_retry_after": null})");
    logind_->prepareForSleep(true);
    logind_->prepareForSleep(false);
    // The back-off of a first failure waits two minutes at most (each wait is bounded at 30 s).
    bool asked = false;
    for (int i = 0; i < 5 && !asked; ++i) asked = serverSaw("/desktop", 2);
    ASSERT_TRUE(asked);
    auto requests = summaryRequests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0]["status"], 503);
    double waited = requests[1]["time"].get<double>() - requests[0]["time"].get<double>();
    EXPECT_GE(waited, 62.0) << "asked again " << waited << " s after a Retry-After of 62 s";
    EXPECT_TRUE(badgeShows(3, 30s));
}

// A summary the server says is unchanged (304 to If-None-Match) keeps the
// badge, even when the server's count moved meanwhile; a wake-up reported by
// logind brings a poll.
TEST_F(DockApplicationOnThePollsClock, AnUnchangedSummaryKeepsTheBadgeAndAWakeUpPolls) {
    logind_ = std::make_unique<StandInLogind>(STAND_IN_SYSTEM_BUS_CONFIG);
    server_->setState(R"({"desktop_etag": "\"v7\""})");
    const std::string log = home_.file("program.log");
    auto program = startPrimary({"--background"}, log);
    ASSERT_TRUE(badgeShows(3, 40s));
    server_->setState(R"({"failing_policies_count": 5, "failing_unhidden_policies_count": 5})");
    auto logText = [&] { return readLog(log); };
    ASSERT_TRUE(wakeUntilHeard(log)) << logText();
    // Within the minute the wake-up spreads its poll over (each wait is bounded at 30 s).
    bool polled = false;
    for (int i = 0; i < 3 && !polled; ++i) polled = serverSaw("/desktop", 2);
    ASSERT_TRUE(polled);
    auto requests = summaryRequests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_FALSE(requests[0]["headers"].contains("If-None-Match"));
    EXPECT_EQ(requests[1]["headers"].value("If-None-Match", ""), "\"v7\"");
    EXPECT_EQ(requests[1]["status"], 304);
    EXPECT_EQ(badgeCounts().back(), 3) << "the badge keeps the count of the summary it holds";
    EXPECT_EQ(logText().find("Badge poll returned HTTP"), std::string::npos) << logText();
}

// The window's size and place on the screen, in the screen's pixels.
struct ScreenGeometry {
    int x = 0, y = 0, width = 0, height = 0;
};
std::optional<ScreenGeometry> screenGeometry(const std::string& window) {
    auto shell = runProcess({"xdotool", "getwindowgeometry", "--shell", window});
    if (shell.status != 0) return std::nullopt;
    ScreenGeometry geometry;
    std::istringstream lines(shell.out);
    for (std::string line; std::getline(lines, line);) {
        auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals);
        int value = std::stoi(line.substr(equals + 1));
        if (key == "X") geometry.x = value;
        if (key == "Y") geometry.y = value;
        if (key == "WIDTH") geometry.width = value;
        if (key == "HEIGHT") geometry.height = value;
    }
    return geometry;
}

// The frame is kept apart from the maximised state: a window maximised when
// the program quit comes back maximised and un-maximises to the frame it had
// before; a frame kept at one scale fits the screen at another. (Maximising
// needs a window manager: openbox, on this test's own X server; the last start
// has none, so nothing but the program decides its size.)
TEST_F(DockApplication, AMaximisedWindowComesBackMaximisedWithItsNormalFrameKept) {
    const std::string frames = home_.file("config/com.torvane.desktop/window-frames.ini");
    auto savedLine = [&](const std::string& key) {
        std::ifstream in(frames);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(key + "=", 0) == 0) return line;
        }
        return std::string();
    };
    WindowManagerView windowManager;
    auto openbox = std::make_unique<BackgroundProcess>(std::vector<std::string>{"openbox"}, environment());
    ASSERT_TRUE(eventually([&] { return windowManager.managed(); }, 30s, 100ms)) << "openbox did not start";

    // First start: the initial 1100 × 750, maximised, then Ctrl+Q.
    auto primary = startPrimary();
    auto window = visibleWindow(primary->pid());
    ASSERT_TRUE(window);
    auto hasWidth = [&](int width) {
        auto geometry = screenGeometry(*window);
        return geometry && geometry->width == width;
    };
    ASSERT_TRUE(eventually([&] { return hasWidth(1100); }, 20s, 100ms));
    windowManager.setMaximized(*window, true);
    ASSERT_TRUE(eventually([&] { return windowManager.maximized(*window); }, 20s, 100ms));
    ASSERT_TRUE(eventually([&] { return hasWidth(1920); }, 20s, 100ms));
    ASSERT_TRUE(eventually([&] { return savedLine("maximized") == "maximized=true"; }, 20s, 100ms));
    pressKeys(*window, "ctrl+q");
    ASSERT_EQ(primary->waitForExit(20s), 0);
    EXPECT_EQ(savedLine("width"), "width=1100") << "the normal frame, not the maximised one";
    EXPECT_EQ(savedLine("height"), "height=750");

    // Second start: maximised again; un-maximising gives the frame it had.
    primary = startPrimary();
    window = visibleWindow(primary->pid());
    ASSERT_TRUE(window);
    EXPECT_TRUE(eventually([&] { return windowManager.maximized(*window); }, 20s, 100ms)) << "comes back maximised";
    windowManager.setMaximized(*window, false);
    ASSERT_TRUE(eventually([&] { return !windowManager.maximized(*window); }, 20s, 100ms));
    EXPECT_TRUE(eventually(
        [&] {
            auto geometry = screenGeometry(*window);
            return geometry && geometry->width == 1100 && geometry->height == 750;
        },
        20s, 100ms))
        << "un-maximised to its normal frame";
    ASSERT_TRUE(eventually([&] { return savedLine("maximized") == "maximized=false"; }, 20s, 100ms));
    pressKeys(*window, "ctrl+q");
    ASSERT_EQ(primary->waitForExit(20s), 0);
    openbox.reset();  // ended and reaped

    // Third start at twice the scale: the 1100 × 750 kept at scale 1 would be
    // 2200 × 1500 screen pixels; it is fitted to the 960 × 540 work area instead.
    auto options = environment();
    options.setEnv["GDK_SCALE"] = "2";
    auto argv = withAgentFiles();
    argv.push_back(TORVANE_DESKTOP_PATH);
    primary = std::make_unique<BackgroundProcess>(argv, options);
    window = visibleWindow(primary->pid());
    ASSERT_TRUE(window);
    auto geometry = screenGeometry(*window);
    ASSERT_TRUE(geometry);
    EXPECT_GE(geometry->x, 0);
    EXPECT_GE(geometry->y, 0);
    EXPECT_LE(geometry->x + geometry->width, 1920) << geometry->width;
    EXPECT_LE(geometry->y + geometry->height, 1080) << geometry->height;
    pressKeys(*window, "ctrl+q");
    EXPECT_EQ(primary->waitForExit(20s), 0);
}

// GNOME on Wayland: the program as a native Wayland client of mutter (nested
// on this test's own X server, so that its output can be photographed). The
// window carries the desktop id as its application id, and a relaunch or a
// deep link brings a minimised window back: without a launcher's activation
// token mutter refuses a program's own request to be activated.
class DockApplicationOnWayland : public DockApplication {
protected:
    void SetUp() override {
        DockApplication::SetUp();
        runtime_ = home_.file("run");
        std::filesystem::create_directories(runtime_);
        std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
        ProcessOptions options;
        options.setEnv = {{"XDG_RUNTIME_DIR", runtime_},
                          {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                          {"MUTTER_DEBUG_DUMMY_MODE_SPECS", "1280x800"}};
        mutter_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{"mutter", "--nested", "--wayland", "--no-x11", "--wayland-display", socketName},
            options);
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(runtime_ + "/" + socketName); }, 30s, 100ms))
            << "mutter did not start";
    }

    ProcessOptions waylandEnvironment() const {
        auto options = environment();
        options.setEnv["XDG_RUNTIME_DIR"] = runtime_;
        options.setEnv["WAYLAND_DISPLAY"] = socketName;
        options.setEnv["GDK_BACKEND"] = "wayland";
        options.setEnv["WAYLAND_DEBUG"] = "client";
        options.unsetEnv.push_back("DISPLAY");
        return options;
    }

    // The first instance on Wayland, its protocol trace in a file.
    std::unique_ptr<BackgroundProcess> startOnWayland() const {
        auto argv = withAgentFiles();
        argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", TORVANE_DESKTOP_PATH, trace()});
        return std::make_unique<BackgroundProcess>(argv, waylandEnvironment());
    }
    std::string trace() const { return home_.file("wayland-trace"); }

    // A point of the mutter output where the window sits (away from the pointer): the light page or the dark
    // background.
    std::optional<bool> windowShown(const std::string& keepAs = {}) const {
        std::string shot = home_.file("screen.png");
        if (runProcess({"import", "-window", "root", shot}).status != 0) return std::nullopt;
        if (!keepAs.empty()) {
            std::filesystem::copy_file(shot, keptPicturesDirectory("dock") + "/" + keepAs,
                                       std::filesystem::copy_options::overwrite_existing);
        }
        auto pixel = runProcess({"convert", shot, "-crop", "1x1+400+450", "-depth", "8", "txt:-"});
        auto hash = pixel.out.rfind('#');
        if (pixel.status != 0 || hash == std::string::npos) return std::nullopt;
        int r = std::stoi(pixel.out.substr(hash + 1, 2), nullptr, 16);
        int g = std::stoi(pixel.out.substr(hash + 3, 2), nullptr, 16);
        int b = std::stoi(pixel.out.substr(hash + 5, 2), nullptr, 16);
        return r > 200 && g > 200 && b > 200;
    }
    bool becomes(bool shown, const std::string& keepAs) const {
        bool there = eventually([&] { return windowShown() == shown; }, 40s, 200ms);
        windowShown(keepAs);
        return there;
    }
    // Ctrl+M, the Window menu's Minimize, typed into mutter's output.
    static void minimise() {
        ASSERT_EQ(runProcess({"xdotool", "mousemove", "640", "420", "sleep", "0.2", "key", "ctrl+m"}).status, 0);
    }

    static constexpr const char* socketName = "torvane-test-wayland";
    std::string runtime_;
    std::unique_ptr<BackgroundProcess> mutter_;
};

TEST_F(DockApplicationOnWayland, TheWindowCarriesTheDesktopIdAndComesBackWhenAskedFor) {
    auto primary = startOnWayland();
    ASSERT_TRUE(becomes(true, "wayland-1-shown.png")) << "the window shows on mutter's output";
    std::ifstream traceFile(trace());
    std::string protocol((std::istreambuf_iterator<char>(traceFile)), std::istreambuf_iterator<char>());
    EXPECT_NE(protocol.find("xdg_toplevel@"), std::string::npos) << "a native Wayland window";
    EXPECT_NE(protocol.find(".set_app_id(\"com.torvane.desktop\")"), std::string::npos);
    EXPECT_EQ(protocol.find(".set_app_id(\"TorvaneDesktop\")"), std::string::npos);

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* page;  // requested by this launch
    };
    const Case cases[] = {
        {"a deep link", {"--open", "torvane://policies"}, "/policies"},
        {"a plain relaunch", {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        minimise();
        ASSERT_TRUE(becomes(false, std::string("wayland-minimised-before-") + (c.page ? "link" : "relaunch") + ".png"))
            << "Ctrl+M minimises the window";
        auto launched = launch(c.arguments);
        EXPECT_EQ(launched.status, 0) << launched.err;
        if (c.page) {
            EXPECT_TRUE(serverSaw(c.page, 1));
        }
        EXPECT_TRUE(becomes(true, std::string("wayland-back-after-") + (c.page ? "link" : "relaunch") + ".png"))
            << "the window is back on the screen";
        EXPECT_FALSE(primary->waitForExit(0ms)) << "still the one instance";
    }
}

// The Edit menu's commands on a page's text field, through their shortcuts and
// through the menu bar: the Software page's search field (focused when the
// page loads) reports every value it takes to the server.
TEST_F(DockApplication, TheEditCommandsActOnAPagesTextField) {
    auto primary = startPrimary({"--open", "torvane://software"});
    auto window = visibleWindow(primary->pid());
    ASSERT_TRUE(window);
    ASSERT_TRUE(serverSaw("/software", 1));
    auto lastSearch = [&]() -> std::optional<std::string> {
        auto events = nlohmann::json::parse(server_->control("GET", "/__control/events?kind=search"))["events"];
        if (events.empty()) return std::nullopt;
        return events.back().value("value", "");
    };
    auto searchShows = [&](const std::string& value) {
        return eventually([&] { return lastSearch() == value; }, 20s, 100ms);
    };
    // Typed until the page (loaded in its own time) has the focus in its field.
    ASSERT_TRUE(eventually(
        [&] {
            pressKeys(*window, "ctrl+a");
            runProcess({"xdotool", "key", "BackSpace", "type", "--delay", "50", "firefox"});
            return eventually([&] { return lastSearch() == "firefox"; }, 2s, 100ms);
        },
        40s, 100ms));

    struct Step {
        const char* command;
        std::string shortcut;
        int menuItem;       // in the Edit menu
        const char* value;  // the field's value afterwards
    };
    const Step steps[] = {
        {"select all, then cut", "ctrl+a", 5, nullptr},
        {"cut", "ctrl+x", 2, ""},
        {"paste", "ctrl+v", 4, "firefox"},
        {"undo", "ctrl+z", 0, ""},
        {"redo", "ctrl+shift+z", 1, "firefox"},
    };
    for (bool throughTheMenu : {false, true}) {
        SCOPED_TRACE(throughTheMenu ? "through the menu" : "through the shortcuts");
        for (const auto& step : steps) {
            SCOPED_TRACE(step.command);
            if (throughTheMenu) {
                chooseFromMenu(*window, 1, step.menuItem);
            } else {
                pressKeys(*window, step.shortcut);
            }
            if (step.value) {
                EXPECT_TRUE(searchShows(step.value)) << "the field holds " << lastSearch().value_or("?");
            }
        }
    }
    keepScreenshot("edit-commands.png");
    pressKeys(*window, "ctrl+q");
    EXPECT_EQ(primary->waitForExit(20s), 0);
}

// The application's and the window's menus under a window manager (openbox,
// on this test's own X server: minimising needs one). About opens its dialog,
// which closes; Window › Minimize and its shortcut iconify the window, as the
// window manager records it, and a relaunch brings it back; Quit ends the
// program with 0.
TEST_F(DockApplication, TheApplicationAndWindowMenusUnderAWindowManager) {
    auto property = [](const std::string& window, const char* name) {
        return runProcess({"xprop", "-id", window, name}).out;
    };
    BackgroundProcess openbox({"openbox"}, environment());
    ASSERT_TRUE(eventually(
        [] {
            return runProcess({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") !=
                   std::string::npos;
        },
        30s, 100ms))
        << "openbox did not start";
    auto primary = startPrimary();
    auto window = visibleWindow(primary->pid());
    ASSERT_TRUE(window);
    ASSERT_TRUE(serverSaw("/self-service", 1));

    chooseFromMenu(*window, 0, 0);
    auto about = visibleWindow(primary->pid(), 20s, "^About Torvane Desktop$");
    ASSERT_TRUE(about) << "Torvane Desktop › About Torvane Desktop opens the About dialog";
    keepScreenshot("about.png");
    char windowHex[32];
    std::snprintf(windowHex, sizeof windowHex, "# 0x%lx", std::stoul(*window));
    EXPECT_NE(property(*about, "WM_TRANSIENT_FOR").find(windowHex), std::string::npos) << "over the window";
    pressKeys(*about, "Escape");
    EXPECT_TRUE(eventually([&] { return !searchVisibleWindow(primary->pid(), "^About Torvane Desktop$"); }, 20s, 100ms))
        << "Escape closes it";

    auto iconic = [&] {
        return property(*window, "WM_STATE").find("Iconic") != std::string::npos &&
               property(*window, "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos;
    };
    struct Case {
        const char* name;
        bool throughTheMenu;
    };
    for (const Case& c : {Case{"Window › Minimize", true}, Case{"Ctrl+M", false}}) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(iconic());
        if (c.throughTheMenu) {
            chooseFromMenu(*window, 3, 0);
        } else {
            pressKeys(*window, "ctrl+m");
        }
        EXPECT_TRUE(eventually(iconic, 20s, 100ms)) << property(*window, "WM_STATE");
        EXPECT_FALSE(hasVisibleWindow(primary->pid()));
        keepScreenshot(std::string("minimised-") + (c.throughTheMenu ? "menu" : "shortcut") + ".png");
        EXPECT_EQ(launch({}).status, 0);
        EXPECT_TRUE(eventually([&] { return !iconic() && hasVisibleWindow(primary->pid()); }, 20s, 100ms))
            << "a relaunch brings it back";
    }

    chooseFromMenu(*window, 0, 1);
    EXPECT_EQ(primary->waitForExit(20s), 0) << "Torvane Desktop › Quit Torvane Desktop ends the program";
}

}  // namespace
}  // namespace torvane::testing
