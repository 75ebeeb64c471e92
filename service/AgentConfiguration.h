#pragma once
// Where the management server is and which device this is: the server's base
// URL from the agent's property lists and the device token from its
// identifier file. Reads files only; holds no state between calls.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/ConfigFiles.h"
#include "platform/PropertyList.h"

namespace torvane {

class AgentConfiguration {
public:
    // Where the agent's files are. The program passes its build settings and
    // tokenFileFromEnvironment(); tests pass their own.
    struct Paths {
        std::string preferencesPath;   // managed preferences ("TorvaneURL")
        std::string launchDaemonPath;  // launch daemon ("EnvironmentVariables" → "TARROW_TORVANE_URL")
        std::string tokenFile;
    };

    // A configuration failure, worded for the fatal alert in the user's
    // language, and in English for the log.
    struct Failure {
        std::string message;
        std::string englishMessage;
    };

    AgentConfiguration(Paths paths, std::shared_ptr<ConfigFiles> files);

    // The https base URL without a trailing "/", from the managed preference or
    // else the launch daemon (no fall-back once the preference has a value).
    // Logs which source was used.
    std::variant<std::string, Failure> baseURL() const;
    // The trimmed token when the file holds one made of allowed characters only.
    std::optional<std::string> readToken() const;
    Failure tokenFailure() const;

    const std::string& tokenFile() const { return paths_.tokenFile; }

    // "/identifier" under TARROW_ROOT_DIR when that variable is set (even empty),
    // else under "/opt/tarrow"; plain concatenation.
    static std::string tokenFileFromEnvironment();
    static std::string tokenFilePath(const char* rootDir);

    // A property list string trimmed; "https://" put in front unless it starts with "http".
    static std::optional<std::string> normalizedTorvaneURL(const PropertyListValue* value);

    static constexpr std::string_view trimCharacters = "\n\r ";
    static constexpr std::string_view tokenAllowedCharacters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

private:
    std::optional<std::string> readFileTrimmed(const std::string& path) const;

    Paths paths_;
    std::shared_ptr<ConfigFiles> files_;
};

}  // namespace torvane
