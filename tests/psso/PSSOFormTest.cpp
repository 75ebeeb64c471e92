// The sign-in form of the real client (torvane-psso) on a private X server,
// driven with xdotool, the password checked by the real daemon (torvane-pssod)
// against the sample server over verified HTTPS. Kept screenshots (light and
// dark) go to test-artefacts/psso in the build tree (or where
// tests/support/KeptPictures.h says). The unprivileged user is a local account
// made with useradd for this program and removed at its end (TestUser); its X
// server runs as that user.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "tests/psso/PSSOTestSupport.h"
#include "tests/support/AccessibilityTree.h"
#include "tests/support/KeptPictures.h"

namespace torvane::psso::testing {

bool requestWindowClose(const std::string& display, unsigned long window);

namespace {

[[maybe_unused]] auto* const hideJournal = ::testing::AddGlobalTestEnvironment(new HideJournal);

using namespace std::chrono_literals;
constexpr auto bound = 60s;  // a failure bound for real processes, never a measure

std::string artefacts() { return torvane::testing::keptPicturesDirectory("psso"); }

class XServer {
public:
    explicit XServer(std::vector<std::string> prefix = {}) {
        std::vector<std::string> argv = std::move(prefix);
        for (const char* arg :
             {"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-nolisten", "unix"}) {
            argv.emplace_back(arg);
        }
        process_ = std::make_unique<BackgroundProcess>(argv);
        auto number = process_->readLine(30s);
        if (!number) throw std::runtime_error("Xvfb did not start");
        display_ = ":" + *number;
    }
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<BackgroundProcess> process_;
    std::string display_;
};

struct Image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    // Pixels that are clearly red: the error text in either appearance.
    int redPixels() const {
        int n = 0;
        for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) n += rgb[i] > 150 && rgb[i + 1] < 90 && rgb[i + 2] < 90;
        return n;
    }
    double meanBrightness() const {
        double sum = 0;
        for (auto v : rgb) sum += v;
        return rgb.empty() ? 0 : sum / static_cast<double>(rgb.size());
    }
};

// The running host, its output streams in files.
class InteractiveHost {
public:
    InteractiveHost(Host& host, const XServer& x, const std::vector<std::string>& arguments,
                    std::map<std::string, std::string> environment = {}, const std::vector<std::string>& prefix = {})
        : host_(host), x_(x) {
        if (!host.startDaemon()) throw std::runtime_error("the daemon did not start: " + host.daemonLog());
        errFile_ = host.dir().write("host.err", "");
        ::chmod(errFile_.c_str(), 0666);  // written by the client, whoever runs it
        std::vector<std::string> argv = prefix;
        for (const char* arg : {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$HOST_ERR\""}) argv.emplace_back(arg);
        auto command = host.command(arguments);
        argv.insert(argv.end(), command.begin(), command.end());
        ProcessOptions options;
        options.setEnv = std::move(environment);
        options.setEnv["DISPLAY"] = x.display();
        options.setEnv["HOST_ERR"] = errFile_;
        options.setEnv["GDK_BACKEND"] = "x11";
        options.setEnv["TORVANE_PSSO_SOCKET"] = host.socket();
        // No state transitions: a screenshot right after a change shows its end state.
        host.dir().write("config/gtk-3.0/settings.ini", "[Settings]\ngtk-enable-animations=false\n");
        options.setEnv["XDG_CONFIG_HOME"] = host.dir().file("config");
        options.unsetEnv = {"WAYLAND_DISPLAY"};
        process_ = std::make_unique<BackgroundProcess>(argv, options);
    }

    // The client's standard error, then the daemon's log.
    std::string err() const {
        std::ifstream in(errFile_);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str() + host_.daemonLog();
    }
    bool waitForLog(const std::string& text) const {
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (err().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);  // polling a file for a condition, not a measured delay
        }
        return false;
    }
    // The window's id once it is mapped (found by its title the first time).
    std::string window(const std::string& title = "^Torvane Sign-On$") {
        if (window_.empty()) {
            auto result = xdotool({"search", "--sync", "--onlyvisible", "--name", title});
            window_ = result.out.substr(0, result.out.find('\n'));
        }
        return window_;
    }
    ProcessResult xdotool(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), "xdotool");
        ProcessOptions options;
        options.setEnv["DISPLAY"] = x_.display();
        options.bound = bound;
        return torvane::testing::runProcess(arguments, options);
    }
    void type(const std::string& text) const { xdotool({"type", "--delay", "20", text}); }
    void key(const std::string& name) const { xdotool({"key", name}); }

    // The window's pixels; kept as a PNG under the artefacts when a name is given.
    Image screenshot(const std::string& keepAs = {}) {
        std::string ppm = host_.dir().file("window.ppm");
        ProcessOptions options;
        options.setEnv["DISPLAY"] = x_.display();
        auto result =
            torvane::testing::runProcess({"import", "-window", window(), "-depth", "8", "ppm:" + ppm}, options);
        if (result.status != 0) throw std::runtime_error("import failed: " + result.err);
        if (!keepAs.empty()) torvane::testing::runProcess({"convert", ppm, artefacts() + "/" + keepAs});
        std::ifstream in(ppm, std::ios::binary);
        std::string magic;
        int maxValue = 0;
        Image image;
        in >> magic >> image.width >> image.height >> maxValue;
        in.get();
        image.rgb.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3);
        in.read(reinterpret_cast<char*>(image.rgb.data()), static_cast<std::streamsize>(image.rgb.size()));
        return image;
    }

    // The daemon logs its answer before the client has it: the error reaches
    // the window a little later. Screenshots until `shows` holds (or the
    // bound passes); the last one is returned and kept.
    Image screenshotShowing(const std::function<bool(const Image&)>& shows, const std::string& keepAs) {
        auto deadline = std::chrono::steady_clock::now() + bound;
        Image image = screenshot();
        while (!shows(image) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);  // polling the window for a condition, not a measured delay
            image = screenshot();
        }
        screenshot(keepAs);
        return image;
    }

    // What the system does when the user closes the window.
    bool closeWindow() { return requestWindowClose(x_.display(), std::stoul(window())); }

    // Standard output and exit status once it ended.
    std::pair<std::string, std::optional<int>> finish() {
        std::string out;
        while (auto line = process_->readLine(bound)) out += *line + "\n";
        return {out, process_->waitForExit(bound)};
    }

private:
    Host& host_;
    const XServer& x_;
    std::string errFile_;
    std::string window_;
    std::unique_ptr<BackgroundProcess> process_;
};

class PSSOFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        server().control("POST", "/__control/reset");
        host = std::make_unique<Host>(server().origin() + "/tenant");
        auto registered = host->run({"register-device"});
        ASSERT_EQ(registered.status, 0) << registered.err;
    }
    static SignOnServer& server() {
        static SignOnServer instance;
        return instance;
    }
    static XServer& x() {
        static XServer instance;
        return instance;
    }
    std::unique_ptr<Host> host;
};

TEST_F(PSSOFormTest, WrongPasswordThenRightPasswordInLightAppearance) {
    InteractiveHost form(*host, x(), {"register-user", "--account", "bob"}, {{"GTK_THEME", "Adwaita"}});
    ASSERT_FALSE(form.window().empty()) << form.err();
    auto empty = form.screenshot("form-light.png");
    // The extension's view is 480 x 300 and the form fits into it.
    EXPECT_EQ(empty.width, 480);
    EXPECT_EQ(empty.height, 300);
    EXPECT_EQ(empty.redPixels(), 0);
    EXPECT_GT(empty.meanBrightness(), 150);

    // Return on an empty form only moves the focus: nothing is sent.
    form.key("Return");
    form.type("  alice  ");
    form.key("Tab");
    form.type("wrong password");
    form.key("Return");
    ASSERT_TRUE(
        form.waitForLog(logLine("error", "beginUserRegistration: credential verification failed: invalidCredentials")))
        << form.err();
    auto failed =
        form.screenshotShowing([](const Image& image) { return image.redPixels() > 200; }, "form-error-light.png");
    EXPECT_GT(failed.redPixels(), 200);
    EXPECT_EQ(failed.height, 300);
    EXPECT_EQ(server().psso()["token_checks"][0]["reason"], "unknown user or wrong password");

    // The password field is empty and has the focus: typing the right one and
    // pressing Return is enough. The user name went out trimmed.
    form.type(alicePassword);
    form.key("Return");
    auto [out, status] = form.finish();
    EXPECT_EQ(status, 0) << form.err();
    EXPECT_EQ(out, "success\n");
    auto checks = server().psso()["token_checks"];
    ASSERT_EQ(checks.size(), 2u) << checks.dump();
    EXPECT_EQ(checks[1], (json{{"result", "accepted"}, {"username", "alice"}}));
    EXPECT_EQ(host->status()["userLoginConfigurations"]["bob"]["loginUserName"], "alice");
    std::string err = form.err();
    EXPECT_NE(
        err.find(logLine("default", "beginUserRegistration: credentials verified, user login configuration saved")),
        std::string::npos);
    EXPECT_NE(err.find(logLine("default", "beginUserRegistration: completing with 0")), std::string::npos);
    EXPECT_EQ(err.find(alicePassword), std::string::npos);
    EXPECT_EQ(err.find("wrong password"), std::string::npos);
}

TEST_F(PSSOFormTest, NonceServerErrorThenEscapeInDarkAppearance) {
    server().setState({{"psso_nonce_status", 500}});
    InteractiveHost form(*host, x(), {"register-user", "--account", "carol"}, {{"GTK_THEME", "Adwaita:dark"}});
    ASSERT_FALSE(form.window().empty()) << form.err();
    auto empty = form.screenshot("form-dark.png");
    EXPECT_LT(empty.meanBrightness(), 110);

    form.type("alice");
    form.key("Tab");
    form.type(alicePassword);
    form.key("Return");
    ASSERT_TRUE(
        form.waitForLog(logLine("error", "beginUserRegistration: credential verification failed: server(status: 500)")))
        << form.err();
    EXPECT_NE(form.err().find(logLine("error", "fetchRequestNonce: HTTP 500")), std::string::npos);
    auto failed =
        form.screenshotShowing([](const Image& image) { return image.redPixels() > 200; }, "form-error-dark.png");
    EXPECT_GT(failed.redPixels(), 200);
    EXPECT_TRUE(server().psso()["token_requests"].empty());

    form.key("Escape");
    auto [out, status] = form.finish();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "failed\n");
    // Cancel ends it in the client; the daemon had no check running.
    EXPECT_EQ(form.err().find("credentials verified"), std::string::npos);
    EXPECT_TRUE(host->status()["userLoginConfigurations"].empty());
}

// The form in the caller's language, from the catalogues beside the program
// (the build tree's); what the program prints stays English.
TEST_F(PSSOFormTest, TheFormSpeaksTheCallersLanguageAndTheOutputStaysEnglish) {
    InteractiveHost form(*host, x(), {"register-user", "--account", "erin"},
                         {{"LC_ALL", "C.UTF-8"}, {"LANGUAGE", "de"}, {"NO_AT_BRIDGE", "1"}});
    ASSERT_FALSE(form.window("^Torvane-Anmeldung$").empty()) << form.err();
    form.screenshot("form-german.png");
    form.key("Escape");
    auto [out, status] = form.finish();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "failed\n");
}

TEST_F(PSSOFormTest, ClosingTheWindowDuringACheckEndsWithoutAResult) {
    // The server holds its answers so that the check is still running when the window closes.
    server().setState({{"psso_delay_ms", 5000}});
    InteractiveHost form(*host, x(), {"register-user", "--account", "dave"}, {{"GTK_THEME", "Adwaita:dark"}});
    ASSERT_FALSE(form.window().empty()) << form.err();
    form.type("alice");
    form.key("Tab");
    form.type(alicePassword);
    form.key("Return");
    ASSERT_TRUE(server().waitForRequests("/api/mdm/apple/psso/jwks", 1));
    form.screenshot("form-busy-dark.png");

    ASSERT_TRUE(form.closeWindow());
    auto [out, status] = form.finish();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "");
    // The client is gone; the daemon abandons its check, which notices it
    // when the server's answer arrives, and saves nothing.
    ASSERT_TRUE(form.waitForLog(logLine("default", "beginUserRegistration: credential verification cancelled")))
        << form.err();
    std::string err = form.err();
    EXPECT_NE(err.find("cancelled\n"), std::string::npos);
    EXPECT_EQ(err.find("beginUserRegistration: completing with"), std::string::npos);
    EXPECT_EQ(err.find("credential verification failed"), std::string::npos);
    EXPECT_EQ(err.find("credentials verified"), std::string::npos);
    EXPECT_TRUE(host->status()["userLoginConfigurations"].empty());
}

// The form as a screen reader finds it: fields named after their labels, the
// form busy while the password is checked, and the error as an alert.
TEST_F(PSSOFormTest, AScreenReaderFindsTheFieldsTheBusyStateAndTheError) {
    using torvane::testing::inAccessibilityTree;
    torvane::testing::AccessibilityBus accessibility;
    const auto env = accessibility.env();
    // The server holds its answers long enough for the busy form to be read.
    server().setState({{"psso_delay_ms", 3000}});
    auto environment = env;
    environment["GTK_THEME"] = "Adwaita";
    InteractiveHost form(*host, x(), {"register-user", "--account", "erin"}, environment);
    ASSERT_FALSE(form.window().empty()) << form.err();
    EXPECT_TRUE(inAccessibilityTree({.role = "text", .name = "Username or email"}, env));
    EXPECT_TRUE(inAccessibilityTree({.role = "password text", .name = "Password"}, env));
    EXPECT_TRUE(inAccessibilityTree({.role = "push button", .name = "Sign in"}, env));

    form.type("alice");
    form.key("Tab");
    form.type("wrong password");
    form.key("Return");
    EXPECT_TRUE(inAccessibilityTree({.role = "form", .name = "Sign in to your organization", .states = {"busy"}}, env));
    EXPECT_TRUE(inAccessibilityTree({.role = "alert", .text = "Incorrect username or password. Try again."}, env));
    EXPECT_TRUE(inAccessibilityTree({.role = "password text", .name = "Password", .states = {"focused"}}, env));
    EXPECT_TRUE(
        torvane::testing::goneFromAccessibilityTree({.role = "form", .states = {"busy"}, .timeoutSeconds = 10}, env));
    form.key("Escape");
    auto [out, status] = form.finish();
    EXPECT_EQ(status, 1);
}

// An unprivileged user registers its own account from its own X session; the
// daemon checks the password; a second client is served while the form waits.
TEST_F(PSSOFormTest, AnUnprivilegedUserRegistersInItsOwnSession) {
    const auto& user = TestUser::shared();
    XServer userX(user.prefix());
    std::string home = host->dir().file("home");
    std::filesystem::create_directories(home + "/runtime");
    ::chmod(home.c_str(), 0700);
    ::chmod((home + "/runtime").c_str(), 0700);
    ASSERT_EQ(torvane::testing::runProcess({"chown", "-R", user.name() + ":", home}).status, 0);
    ::chmod(host->dir().file("config").c_str(), 0755);
    InteractiveHost form(*host, userX, {"register-user"},
                         {{"GTK_THEME", "Adwaita"},
                          {"HOME", home},
                          {"XDG_RUNTIME_DIR", home + "/runtime"},
                          {"XDG_CACHE_HOME", home + "/cache"},
                          {"NO_AT_BRIDGE", "1"},
                          {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}},
                         user.prefix());
    ASSERT_FALSE(form.window().empty()) << form.err();

    // Another client while the form is up: answered at once.
    auto other = host->run({"register-user", "--account", "grace", "--user", "grace@example.com"});
    EXPECT_EQ(other.status, 0) << other.err;

    form.type("alice");
    form.key("Tab");
    form.type(alicePassword);
    form.key("Return");
    auto [out, status] = form.finish();
    EXPECT_EQ(status, 0) << form.err();
    EXPECT_EQ(out, "success\n");
    auto checks = server().psso()["token_checks"];
    ASSERT_EQ(checks.size(), 1u) << checks.dump();
    EXPECT_EQ(checks[0], (json{{"result", "accepted"}, {"username", "alice"}}));
    auto users = host->status()["userLoginConfigurations"];
    EXPECT_EQ(users[user.name()]["loginUserName"], "alice") << users.dump();
    EXPECT_EQ(users["grace"]["loginUserName"], "grace@example.com");
    EXPECT_EQ(form.err().find(alicePassword), std::string::npos);
}

}  // namespace
}  // namespace torvane::psso::testing
