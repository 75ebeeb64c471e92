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
#include <optional>
#include <sstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "BuildConfig.h"
#include "tests/support/Process.h"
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
class SignOnServer {
public:
    explicit SignOnServer(json state = json::object()) {
        const char* ca = std::getenv("TORVANE_TEST_CA_DIR");
        if (!ca) throw std::runtime_error("TORVANE_TEST_CA_DIR is not set: run inside isolated-run.sh");
        state["psso_users"] = {{"alice", alicePassword}};
        process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
            "/usr/bin/python3", std::string(TORVANE_SOURCE_DIR) + "/tools/sample_server/sample_server.py", "--cert",
            std::string(ca) + "/server.crt", "--key", std::string(ca) + "/server.key", "--port", "0", "--state",
            state.dump(), "--quiet", "--no-ipv6"});
        auto line = process_->readLine(std::chrono::seconds(30));
        if (!line || !line->starts_with("READY ")) throw std::runtime_error("sample server did not start");
        port_ = std::stoi(line->substr(6));
    }

    std::string origin() const { return "https://localhost:" + std::to_string(port_); }

    std::string control(const std::string& method, const std::string& path, const std::string& body = {}) const {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
        std::string answer;
        std::string url = origin() + path;
        curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
            curl_slist_append(nullptr, "Content-Type: application/json"), &curl_slist_free_all);
        curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
        if (method == "POST") curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 150L);
        curl_easy_setopt(
            easy.get(), CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
                static_cast<std::string*>(u)->append(d, s * n);
                return s * n;
            });
        curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer);
        CURLcode code = curl_easy_perform(easy.get());
        if (code != CURLE_OK)
            throw std::runtime_error(std::string("control request failed: ") + curl_easy_strerror(code));
        return answer;
    }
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
    std::unique_ptr<BackgroundProcess> process_;
    int port_ = 0;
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

inline std::string str(const std::string& text) {
    return "<string>" + text + "</string>";
}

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
