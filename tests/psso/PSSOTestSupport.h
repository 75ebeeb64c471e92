#pragma once
// Shared pieces of the host tests: the sample server as a checking sign-on
// server over verified HTTPS (the test CA is trusted inside isolated-run.sh),
// and runs of the real torvane-psso with its real plug-in.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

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

// One host installation: a state directory and a profile in a private directory.
class Host {
public:
    explicit Host(const std::string& baseURL, const std::string& token = registrationToken) {
        writeProfile(profileXML(str(baseURL), str(token)));
    }
    void writeProfile(const std::string& text) { profile_ = dir_.write("psso-profile.plist", text); }

    std::string stateDir() const { return dir_.file("state"); }
    std::string profile() const { return profile_; }
    const TempDir& dir() const { return dir_; }

    std::vector<std::string> command(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv = {TORVANE_PSSO_HOST, "--state-dir", stateDir(), "--profile", profile_};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }
    // Without a display unless the caller sets one.
    ProcessResult run(const std::vector<std::string>& arguments, ProcessOptions options = {}) const {
        if (!options.setEnv.count("DISPLAY")) options.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
        options.closeStdin = true;
        return torvane::testing::runProcess(command(arguments), options);
    }
    json status() const {
        auto result = torvane::testing::runProcess({TORVANE_PSSO_HOST, "--state-dir", stateDir(), "status"});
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
    TempDir dir_;
    std::string profile_;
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
