#pragma once
// Shared pieces of the sign-on tests: the sample server as a checking sign-on
// server over verified HTTPS (the test CA is trusted inside isolated-run.sh),
// the real daemon torvane-pssod and runs of the real client torvane-psso.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BuildConfig.h"
#include "tests/support/Process.h"
#include "tests/support/SampleServerProcess.h"
#include "tests/support/TempDir.h"

namespace torvane::psso::testing {

using nlohmann::json;
using torvane::testing::BackgroundProcess;
using torvane::testing::ProcessOptions;
using torvane::testing::ProcessResult;
using torvane::testing::TempDir;

inline constexpr const char* registrationToken = "sample-registration-token";
inline constexpr const char* alicePassword = "correct horse battery staple";

// The sample server with identity-provider user "alice". Debian's python3:
// the token check needs python3-jwcrypto.
class SignOnServer : public torvane::testing::SampleServerProcess {
public:
    explicit SignOnServer(json state = json::object()) : SampleServerProcess({}, withUsers(std::move(state)).dump()) {}

    void setState(const json& state) const { control("POST", "/__control/state", state.dump()); }
    json psso() const { return json::parse(control("GET", "/__control/psso")); }
    // Requests the client made to the sign-on endpoints.
    json requests() const {
        return json::parse(control("GET", "/__control/requests?path_contains=/api/mdm/apple/psso/"))["requests"];
    }
    // Blocks until `count` requests whose path contains the text arrived.
    bool waitForRequests(const std::string& pathContains, int count) const {
        auto answer =
            json::parse(control("GET", "/__control/wait?what=requests&timeout_ms=60000&count=" + std::to_string(count) +
                                           "&path_contains=" + pathContains));
        return answer.value("ok", false);
    }

private:
    static json withUsers(json state) {
        state["psso_users"] = {{"alice", alicePassword}};
        return state;
    }
};

// Tests against the sign-on server: one server for the test program, started
// on first use (inside the namespace), reset before each test.
class SignOnServerTest : public ::testing::Test {
protected:
    void SetUp() override { server().control("POST", "/__control/reset"); }
    std::string baseURL() const { return server().origin() + "/tenant"; }
    static SignOnServer& server() {
        static SignOnServer instance;
        return instance;
    }
};

// A profile property list as the device-management profile would carry it.
inline std::string profileXML(const std::string& baseURLElement, const std::string& tokenElement) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>\n<key>ExtensionData</key><dict>" +
           (baseURLElement.empty() ? std::string() : "<key>BaseURL</key>" + baseURLElement) + "</dict>\n" +
           (tokenElement.empty() ? std::string() : "<key>RegistrationToken</key>" + tokenElement) +
           "\n</dict></plist>\n";
}

inline std::string str(const std::string& text) { return "<string>" + text + "</string>"; }

// One installation: the daemon (torvane-pssod, started on first use, its
// standard error in daemon.err) with its state directory, profile and socket
// in a private directory, and runs of the client (torvane-psso) against it.
class Host {
public:
    explicit Host(const std::string& baseURL, const std::string& token = registrationToken) {
        // Other users reach the socket below it (the directory stays 0700 in "state").
        ::chmod(dir_.path().c_str(), 0755);
        writeProfile(profileXML(str(baseURL), str(token)));
    }
    void writeProfile(const std::string& text) { profile_ = dir_.write("psso-profile.plist", text); }

    std::string stateDir() const { return stateDir_.empty() ? dir_.file("state") : stateDir_; }
    // Before the daemon starts: another state directory.
    void setStateDir(std::string path) { stateDir_ = std::move(path); }
    std::string socket() const { return dir_.file("run/socket"); }
    std::string profile() const { return profile_; }
    const TempDir& dir() const { return dir_; }

    std::vector<std::string> daemonCommand(const std::string& stateDir) const {
        return {TORVANE_PSSOD, "--socket", socket(), "--state-dir", stateDir, "--profile", profile_};
    }
    // Starts the daemon unless it runs; false (its reason in daemonLog()) when it did not start.
    bool startDaemon() {
        if (daemon_) return true;
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>\"$DAEMON_ERR\""};
        auto command = daemonCommand(stateDir());
        argv.insert(argv.end(), command.begin(), command.end());
        ProcessOptions options;
        options.setEnv = daemonEnvironment_;
        options.setEnv["DAEMON_ERR"] = dir_.file("daemon.err");
        daemon_ = std::make_unique<BackgroundProcess>(argv, options);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (daemon_->waitForExit(std::chrono::milliseconds(0))) {
                daemon_.reset();
                return false;
            }
            if (canConnect()) return true;
            ::usleep(10 * 1000);  // polling for the socket, not a measured delay
        }
        return false;
    }
    // Before the daemon starts: variables added to its environment.
    void setDaemonEnvironment(std::map<std::string, std::string> variables) {
        daemonEnvironment_ = std::move(variables);
    }
    void stopDaemon() { daemon_.reset(); }
    // The running daemon's process id (its shell wrapper execs it), or -1.
    int daemonPid() const { return daemon_ ? daemon_->pid() : -1; }
    std::string daemonLog() const {
        std::ifstream in(dir_.file("daemon.err"));
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    std::vector<std::string> command(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv = {TORVANE_PSSO_HOST};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }
    // The client's run, without a display unless the caller sets one; `err`
    // carries the client's standard error followed by the daemon's log lines
    // written meanwhile.
    ProcessResult run(const std::vector<std::string>& arguments, ProcessOptions options = {},
                      const std::vector<std::string>& prefix = {}) {
        if (!startDaemon()) throw std::runtime_error("the daemon did not start: " + daemonLog());
        if (!options.setEnv.count("DISPLAY")) options.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
        options.setEnv["TORVANE_PSSO_SOCKET"] = socket();
        options.closeStdin = true;
        std::size_t before = daemonLog().size();
        auto argv = prefix;
        auto client = command(arguments);
        argv.insert(argv.end(), client.begin(), client.end());
        auto result = torvane::testing::runProcess(argv, options);
        result.err += daemonLog().substr(before);
        return result;
    }
    json status(const std::vector<std::string>& prefix = {}) {
        auto result = run({"status"}, {}, prefix);
        if (result.status != 0) throw std::runtime_error("status failed: " + result.err);
        return json::parse(result.out);
    }
    std::optional<std::string> stateFile(const std::string& name) const {
        std::ifstream in(stateDir() + "/" + name);
        if (!in) return std::nullopt;
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

private:
    bool canConnect() const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = socket();
        if (path.size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) ::close(fd);
        return ok;
    }

    TempDir dir_;
    std::string profile_;
    std::string stateDir_;
    std::map<std::string, std::string> daemonEnvironment_;
    std::unique_ptr<BackgroundProcess> daemon_;
};

// An unprivileged local account made with useradd for the test program and
// removed with userdel at its end (no home directory, no login shell).
class TestUser {
public:
    TestUser() : name_("tpsso" + std::to_string(::getpid())) {
        auto made = torvane::testing::runProcess(
            {"useradd", "--no-create-home", "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", "-U", name_});
        if (made.status != 0) throw std::runtime_error("useradd failed: " + made.err);
        const passwd* entry = ::getpwnam(name_.c_str());
        if (!entry) throw std::runtime_error("no passwd entry for " + name_);
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
    }
    ~TestUser() { torvane::testing::runProcess({"userdel", name_}); }
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    const std::string& name() const { return name_; }
    unsigned uid() const { return uid_; }
    unsigned gid() const { return gid_; }
    // Runs what follows as this user.
    std::vector<std::string> prefix() const {
        return {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups",
                "--"};
    }
    // One per test program.
    static const TestUser& shared() {
        static TestUser user;
        return user;
    }

private:
    std::string name_;
    unsigned uid_ = 0, gid_ = 0;
};

// The host logs to the journal when one runs; inside our namespace it must not
// see one, so that its lines arrive on standard error.
class HideJournal : public ::testing::Environment {
public:
    void SetUp() override {
        struct stat st {};
        if (::stat("/run/systemd/journal", &st) == 0) {
            ASSERT_EQ(::mount("torvane-no-journal", "/run/systemd/journal", "tmpfs", 0, nullptr), 0);
        }
    }
};

// Log lines of the plug-in as the host prints them without a journal.
inline std::string logLine(const std::string& level, const std::string& message) {
    return "[" + std::string(build::AppIdentifier) + ".pssoextension:psso] " + level + ": " + message + "\n";
}

}  // namespace torvane::psso::testing
