/*
 * Finds the server URL and reads the device token, taking all files through the ConfigFiles object
 * it is given. baseURL tries the managed preference first, then the launch daemon's environment,
 * and returns either a checked HTTPS base or a Failure. readToken yields nothing for an unusable
 * file, and tokenFailure builds the matching error text. Each Failure holds the text twice:
 * translated for the user, and untranslated for the log.
 */
#include "service/AgentConfiguration.h"

#include <cstdlib>
#include <utility>

#include "platform/Log.h"
#include "platform/Translation.h"
#include "platform/Url.h"
#include "platform/Utf8.h"

namespace torvane {
namespace {

// Kept untranslated here, because baseURL needs both this form and the one tr makes from it.
constexpr const char* notFoundMessage = trNoop(
    "Torvane server URL not found. Ensure torvaned is installed and enrolled on this computer, then contact your "
    "administrator if the problem persists.");

// Returns a view into `text`, so the result must not outlive it. Text made up only of the given
// characters gives an empty view.
std::string_view trim(std::string_view text, std::string_view characters) {
    auto first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(characters);
    return text.substr(first, last - first + 1);
}

}  // namespace

AgentConfiguration::AgentConfiguration(Paths paths, std::shared_ptr<ConfigFiles> files)
    : paths_(std::move(paths)), files_(std::move(files)) {}

std::string AgentConfiguration::tokenFilePath(const char* rootDir) {
    // The default applies only when the variable is unset; one set to an empty string gives
    // "/identifier".
    return std::string(rootDir ? rootDir : "/opt/tarrow") + "/identifier";
}

std::string AgentConfiguration::tokenFileFromEnvironment() { return tokenFilePath(std::getenv("TARROW_ROOT_DIR")); }

std::optional<std::string> AgentConfiguration::normalizedTorvaneURL(const PropertyListValue* value) {
    if (!value || !value->string()) return std::nullopt;
    auto trimmed = trim(*value->string(), trimCharacters);
    if (trimmed.empty()) return std::nullopt;
    if (trimmed.starts_with("http")) return std::string(trimmed);
    return "https://" + std::string(trimmed);
}

std::variant<std::string, AgentConfiguration::Failure> AgentConfiguration::baseURL() const {
    std::optional<std::string> url;
    std::string source;       // for the log
    std::string shownSource;  // for the alert, in the user's language
    if (auto preferences = files_->readPropertyList(paths_.preferencesPath)) {
        url = normalizedTorvaneURL(preferences->find("TorvaneURL"));
        if (url) {
            source = "the TorvaneURL managed preference";
            shownSource = tr("the TorvaneURL managed preference");
        }
    }
    // Reached only when the preference gave no text at all. One that is present but invalid is
    // reported below, not replaced by this source.
    if (!url) {
        if (auto daemon = files_->readPropertyList(paths_.launchDaemonPath)) {
            const auto* environment = daemon->find("EnvironmentVariables");
            if (environment && environment->dictionary()) {
                url = normalizedTorvaneURL(environment->find("TARROW_TORVANE_URL"));
                if (url) {
                    source = "TARROW_TORVANE_URL in " + paths_.launchDaemonPath;
                    // TRANSLATORS: %s is the path of the agent's launch daemon property list.
                    shownSource = trFormat("TARROW_TORVANE_URL in %s", {paths_.launchDaemonPath});
                }
            }
        }
        if (!url) return Failure{tr(notFoundMessage), notFoundMessage};
    }

    log::programLine("Torvane Desktop: Using Torvane URL from " + source);

    auto parsed = Url::parse(*url);
    // Plain http and an empty host both stop here, before the host is rewritten.
    bool valid = parsed && parsed->schemeLower() == "https" && parsed->host() && !parsed->host()->empty();
    // The host as the web engine writes it ("https://127.1" loads 127.0.0.1):
    // the window compares every page's host with this one. A host the engine
    // cannot load is no valid URL either.
    auto canonical = valid ? parsed->withCanonicalHost() : std::nullopt;
    if (!canonical) {
        // TRANSLATORS: %s says where the URL was found ("the TorvaneURL managed preference" or "TARROW_TORVANE_URL
        // in PATH").
        constexpr const char* invalid = trNoop("The configured Torvane URL must be a valid HTTPS URL.\nCheck %s.");
        return Failure{trFormat(invalid, {shownSource}), formatText(invalid, {source})};
    }

    std::string base = canonical->absoluteString();
    if (base.ends_with('/')) base.pop_back();
    return base;
}

std::optional<std::string> AgentConfiguration::readFileTrimmed(const std::string& path) const {
    auto bytes = files_->readFile(path);
    // A file that is unreadable, not UTF-8 or blank gives the same empty result.
    if (!bytes || !isValidUTF8(*bytes)) return std::nullopt;
    auto trimmed = trim(*bytes, trimCharacters);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> AgentConfiguration::readToken() const {
    auto token = readFileTrimmed(paths_.tokenFile);
    // One character outside the allowed set rejects the whole token; nothing is stripped from its
    // middle.
    if (!token || token->find_first_not_of(tokenAllowedCharacters) != std::string::npos) return std::nullopt;
    return token;
}

AgentConfiguration::Failure AgentConfiguration::tokenFailure() const {
    constexpr const char* notRead = trNoop(
        // TRANSLATORS: %s is the path of the device token file.
        "Device token not found or could not be read at %s.\nEnsure tarrow is enrolled and the identifier file "
        "exists.");
    return Failure{trFormat(notRead, {paths_.tokenFile}), formatText(notRead, {paths_.tokenFile})};
}

}  // namespace torvane
