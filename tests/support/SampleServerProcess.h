#pragma once
// The sample management server on an ephemeral loopback port, for tests that
// run inside isolated-run.sh (where the test CA is trusted). The control API
// is reached over verified HTTPS like every other request.
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/Process.h"

namespace torvane::testing {

class SampleServerProcess {
public:
    // token: the device token it accepts (empty: the server's own default);
    // certDir: where server.crt and server.key are; the test CA's by default.
    // port: the loopback port to listen on; 0 for one the system picks.
    explicit SampleServerProcess(const std::string& token, const std::string& stateJson = "{}",
                                 std::string certDir = {}, int port = 0) {
        if (certDir.empty()) {
            const char* ca = std::getenv("TORVANE_TEST_CA_DIR");
            if (!ca) throw std::runtime_error("TORVANE_TEST_CA_DIR is not set: run inside isolated-run.sh");
            certDir = ca;
        }
        // Debian's python3, with the packages the installer brings (python3-jwcrypto).
        std::vector<std::string> argv{"/usr/bin/python3",
                                      std::string(TORVANE_SOURCE_DIR) + "/tools/sample_server/sample_server.py",
                                      "--cert",
                                      certDir + "/server.crt",
                                      "--key",
                                      certDir + "/server.key",
                                      "--port",
                                      std::to_string(port),
                                      "--state",
                                      stateJson,
                                      "--quiet",
                                      "--no-ipv6"};
        if (!token.empty()) argv.insert(argv.end(), {"--token", token});
        process_ = std::make_unique<BackgroundProcess>(std::move(argv));
        auto line = process_->readLine(std::chrono::seconds(30));
        if (!line || !line->starts_with("READY ")) throw std::runtime_error("sample server did not start");
        port_ = std::stoi(line->substr(6));
    }

    int port() const { return port_; }
    std::string origin() const { return "https://localhost:" + std::to_string(port_); }

    // One control request; the answer's body, or an exception on transport failure.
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
        // A bound, not a measure: the control API's long polls wait up to a minute.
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
    void setState(const std::string& json) const { control("POST", "/__control/state", json); }

private:
    std::unique_ptr<BackgroundProcess> process_;
    int port_ = 0;
};

}  // namespace torvane::testing
