// Finding the server URL and the device token in the agent's real files.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/Log.h"
#include "tests/service/ServiceHarness.h"

namespace torvane::testing {
namespace {

using Format = PropertyList::Format;

// Expected when neither agent file yields a URL. Unlike the two texts below it names no path, so a
// table row can hold it directly instead of a "$" mark.
constexpr const char* notFound =
    "Torvane server URL not found. Ensure torvaned is installed and enrolled on this computer, then contact your "
    "administrator if the problem persists.";

// The source phrase is the one the log line uses too, so a refused daemon URL is reported with its
// variable name and its full file path.
std::string httpsAlert(const std::string& source) {
    return "The configured Torvane URL must be a valid HTTPS URL.\nCheck " + source + ".";
}

// The path lies in the harness's own temporary directory, so this text can be built only once a
// harness exists.
std::string tokenAlert(const std::string& path) {
    return "Device token not found or could not be read at " + path +
           ".\nEnsure tarrow is enrolled and the identifier file exists.";
}

// Which file supplied the URL according to the log. A refused URL is still logged, so an alert can
// go together with Preferences or LaunchDaemon; None means that no log line is expected.
enum class Source { Preferences, LaunchDaemon, None };

// A base URL without a token is a valid result: the URL is stored before the token is checked.
// With no alert expected, both values must be set, because the success branch of the loop
// dereferences them.
struct Outcome {
    std::optional<std::string> baseURL;
    std::optional<std::string> token;
    std::optional<std::string> alert;  // "$pref", "$daemon", "$token" stand for the generated texts
    Source logged = Source::None;
};

// The write step runs before the service is created and is the row's only input. Each row gets a
// new harness, so files from one row can't reach the next.
struct ConfigCase {
    const char* name;
    std::function<void(ServiceHarness&)> write;
    Outcome expected;
};

// Goes round the serializer so that a row can store bytes that are no complete property list. The
// name must match the harness's preferencesPath, or the service would find no preferences at all.
void writeRawPreferences(ServiceHarness& h, std::string_view bytes) {
    h.dir.write("agent/com.tarrow.agent.plist", bytes);
}

TEST(ServiceConfig, ResolvesTheServerURLAndTokenFromTheAgentFiles) {
    const std::string good = "https://torvane.example.com";
    const ConfigCase cases[] = {
        {"bare host with spaces and a line feed (XML)",
         [](ServiceHarness& h) {
             h.writePreferencesURL("  torvane.example.com\n", Format::Xml);
             h.writeToken("abc");
         },
         {good, "abc", {}, Source::Preferences}},
        {"https URL with one trailing slash (binary)",
         [](ServiceHarness& h) {
             // The slash has to go because page URLs are built as base plus "/device/...", which
             // would otherwise hold a double slash.
             h.writePreferencesURL("https://torvane.example.com/", Format::Binary);
             h.writeToken("abc");
         },
         {good, "abc", {}, Source::Preferences}},
        {"two trailing slashes keep one",
         [](ServiceHarness& h) {
             // Exactly one slash is removed, not the whole run: "...com//" becomes "...com/".
             h.writePreferencesURL("https://torvane.example.com//");
             h.writeToken("abc");
         },
         {good + "/", "abc", {}, Source::Preferences}},
        {"host in another spelling is written as the web engine writes it",
         [](ServiceHarness& h) {
             // In the short IPv4 form the last number fills the remaining bytes, so 127.1 means
             // 127.0.0.1. The port stays and the trailing slash is dropped.
             h.writePreferencesURL("https://127.1:8443/");
             h.writeToken("abc");
         },
         {"https://127.0.0.1:8443", "abc", {}, Source::Preferences}},
        {"upper-case host",
         [](ServiceHarness& h) {
             // The host is lowered, while the path "/base" stays part of the stored base URL.
             h.writePreferencesURL("https://Torvane.EXAMPLE.com/base");
             h.writeToken("abc");
         },
         {"https://torvane.example.com/base", "abc", {}, Source::Preferences}},
        {"uncompressed upper-case IPv6 host",
         [](ServiceHarness& h) {
             h.writePreferencesURL("[0:0:0:0:0:FFFF:7F00:1]:8443");
             h.writeToken("abc");
         },
         {"https://[::ffff:7f00:1]:8443", "abc", {}, Source::Preferences}},
        {"a host the web engine cannot load is refused",
         [](ServiceHarness& h) {
             // An IPv4 part ends at 255. A host made of numbers is not taken as a DNS name
             // instead, so the URL is refused and no base URL is stored.
             h.writePreferencesURL("https://256.256.256.256/");
             h.writeToken("abc");
         },
         {{}, {}, "$pref", Source::Preferences}},
        {"plain http preference is refused without falling back",
         [](ServiceHarness& h) {
             // A non-empty string settles the source even if it is unusable. The valid daemon URL
             // is there to show that it isn't consulted.
             h.writePreferencesURL("http://torvane.example.com");
             h.writeLaunchDaemonURL("https://daemon.example.com");
             h.writeToken("abc");
         },
         {{}, {}, "$pref", Source::Preferences}},
        {"number preference falls back to the launch daemon (binary)",
         [](ServiceHarness& h) {
             h.writePreferences(plistDictionary({{"TorvaneURL", PropertyListValue(std::uint64_t{42})}}));
             h.writeLaunchDaemonURL("daemon.example.com", Format::Binary);
             h.writeToken("abc");
         },
         {"https://daemon.example.com", "abc", {}, Source::LaunchDaemon}},
        {"empty preference falls back",
         [](ServiceHarness& h) {
             // An empty string is treated like a missing key, in contrast to the plain http
             // preference, which ends in an alert.
             h.writePreferencesURL("");
             h.writeLaunchDaemonURL("https://daemon.example.com/");
             h.writeToken("abc");
         },
         {"https://daemon.example.com", "abc", {}, Source::LaunchDaemon}},
        {"spaces and line breaks only fall back",
         [](ServiceHarness& h) {
             // Spaces, CR and LF are all trimmed, which leaves an empty string and so the same
             // fallback as an empty preference.
             h.writePreferencesURL(" \r\n \n");
             h.writeLaunchDaemonURL("https://daemon.example.com");
             h.writeToken("abc");
         },
         {"https://daemon.example.com", "abc", {}, Source::LaunchDaemon}},
        {"preferences that do not parse count as missing",
         [](ServiceHarness& h) {
             // The XML breaks off before the value and the closing tags. The failed parse leads to
             // the fallback and not to an error of its own.
             writeRawPreferences(h, "<?xml version=\"1.0\"?><plist><dict><key>TorvaneURL</key>");
             h.writeLaunchDaemonURL("https://daemon.example.com");
             h.writeToken("abc");
         },
         {"https://daemon.example.com", "abc", {}, Source::LaunchDaemon}},
        {"preferences whose root is not a dictionary are ignored",
         [](ServiceHarness& h) {
             // The array does hold a usable URL, but without a dictionary there is no TorvaneURL
             // key to look up.
             h.writePreferences(PropertyListValue(PropertyListValue::Array{plistString("https://x.example.com")}));
             h.writeLaunchDaemonURL("https://daemon.example.com");
             h.writeToken("abc");
         },
         {"https://daemon.example.com", "abc", {}, Source::LaunchDaemon}},
        {"plain http in the launch daemon is refused",
         [](ServiceHarness& h) {
             // There is no further source after the daemon file, so the refusal ends in an alert
             // that names this file.
             h.writeLaunchDaemonURL("http://daemon.example.com");
             h.writeToken("abc");
         },
         {{}, {}, "$daemon", Source::LaunchDaemon}},
        {"launch daemon without an environment dictionary",
         [](ServiceHarness& h) {
             // The key exists but holds a string, so no variable can be looked up in it. With no
             // preferences either, the result is the same as with no files, and nothing is logged.
             h.dir.write(
                 "agent/com.tarrow.agent.daemon.plist",
                 PropertyList::serialize(plistDictionary({{"EnvironmentVariables", plistString("x")}}), Format::Xml));
             h.writeToken("abc");
         },
         {{}, {}, notFound, Source::None}},
        {"no agent files at all", [](ServiceHarness& h) { h.writeToken("abc"); }, {{}, {}, notFound, Source::None}},
        {"tabs are not trimmed, so the URL is invalid",
         [](ServiceHarness& h) {
             // The leading tab hides the "https" prefix, so a second scheme is put before it, and
             // the result fails the URL check.
             h.writePreferencesURL("\thttps://torvane.example.com\t");
             h.writeToken("abc");
         },
         {{}, {}, "$pref", Source::Preferences}},
        {"https without a host",
         [](ServiceHarness& h) {
             // The prefix is right and nothing gets added, so it is the check for a host that
             // refuses this one.
             h.writePreferencesURL("https://");
             h.writeToken("abc");
         },
         {{}, {}, "$pref", Source::Preferences}},
        {"token followed by CR LF",
         [](ServiceHarness& h) {
             h.writePreferencesURL("https://torvane.example.com");
             // White space at both ends is trimmed, giving "Ab-9_z". Letters of both cases,
             // digits, "-" and "_" are accepted.
             h.writeToken(" Ab-9_z\r\n");
         },
         {good, "Ab-9_z", {}, Source::Preferences}},
        {"token with '=' is rejected; the base URL stays stored",
         [](ServiceHarness& h) {
             h.writePreferencesURL("https://torvane.example.com");
             // The base URL is expected although the token fails, since it is stored before the
             // token is read.
             h.writeToken("abc=");
         },
         {good, {}, "$token", Source::Preferences}},
        {"token with '+'",
         [](ServiceHarness& h) {
             h.writePreferencesURL("https://torvane.example.com");
             h.writeToken("a+b");
         },
         {good, {}, "$token", Source::Preferences}},
        {"token with '/'",
         [](ServiceHarness& h) {
             h.writePreferencesURL("https://torvane.example.com");
             // A slash would split the token into two path segments, because it is placed between
             // "/device/" and the page name.
             h.writeToken("a/b");
         },
         {good, {}, "$token", Source::Preferences}},
        {"token with an inner space",
         [](ServiceHarness& h) {
             h.writePreferencesURL("https://torvane.example.com");
             // Only the ends are trimmed; the inner space remains and fails the character check.
             h.writeToken("a b");
         },
         {good, {}, "$token", Source::Preferences}},
        {"token that is not UTF-8",
         [](ServiceHarness& h) {
             h.writePreferencesURL("https://torvane.example.com");
             // The byte 0xFF can't occur in UTF-8. The whole token is refused; it isn't cut down
             // to "ab".
             h.writeToken("ab\xff");
         },
         {good, {}, "$token", Source::Preferences}},
        {"token file with only line breaks",
         [](ServiceHarness& h) {
             h.writePreferencesURL("https://torvane.example.com");
             // Nothing is left after trimming, and an empty token gets the same alert as a missing
             // file.
             h.writeToken("\n\r\n ");
         },
         {good, {}, "$token", Source::Preferences}},
        {"token file missing",
         [](ServiceHarness& h) { h.writePreferencesURL("https://torvane.example.com"); },
         {good, {}, "$token", Source::Preferences}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to exist before the service runs so that its log lines are caught, and is new in
        // each round so that lines from earlier rows don't count.
        log::ScopedCapture capture;
        ServiceHarness h;
        c.write(h);
        h.create();
        h.service->run();
        // The harness gives the background queue this same loop, so setup goes forward only when
        // the loop is drained.
        h.loop->drain();

        auto state = h.service->snapshot();
        EXPECT_EQ(state._baseURL, c.expected.baseURL);
        EXPECT_EQ(state._currentToken, c.expected.token);
        // The flag must be cleared after a failed setup as well as after a successful one.
        EXPECT_FALSE(state._isSettingUp);

        const std::string daemonSource = "TARROW_TORVANE_URL in " + h.launchDaemonPath;
        std::vector<std::string> expectedLog;
        if (c.expected.logged == Source::Preferences) {
            expectedLog.push_back("Torvane Desktop: Using Torvane URL from the TorvaneURL managed preference");
        } else if (c.expected.logged == Source::LaunchDaemon) {
            expectedLog.push_back("Torvane Desktop: Using Torvane URL from " + daemonSource);
        }
        // Comparing the whole list also shows that nothing else was logged, and that rows with
        // Source::None log nothing.
        EXPECT_EQ(capture.sink().messages(), expectedLog);

        if (c.expected.alert) {
            // Replaces the marks now that the harness paths are known. A text without a mark, such
            // as notFound, passes through unchanged.
            std::string text = *c.expected.alert;
            if (text == "$pref") text = httpsAlert("the TorvaneURL managed preference");
            if (text == "$daemon") text = httpsAlert(daemonSource);
            if (text == "$token") text = tokenAlert(h.tokenFile);
            // ASSERT rather than EXPECT, because the next lines index the first element.
            ASSERT_EQ(h.alert->shown.size(), 1u);
            EXPECT_EQ(h.alert->shown[0].first, "Torvane Desktop");
            EXPECT_EQ(h.alert->shown[0].second, text);
            // The fake only counts the request to quit, so a second one would show up here.
            EXPECT_EQ(h.application->terminations, 1);
            EXPECT_TRUE(h.windows.empty());
        } else {
            EXPECT_TRUE(h.alert->shown.empty());
            EXPECT_EQ(h.application->terminations, 0);
            ASSERT_EQ(h.windows.size(), 1u);
            // With no link pending, loading the self-service page must be the first thing asked of
            // the window.
            EXPECT_EQ(h.window().calls.front(),
                      "preload " + *c.expected.baseURL + "/device/" + *c.expected.token + "/self-service");
        }
    }
}

// Sets or removes one variable for the length of a scope. The environment belongs to the whole
// process, so without the restore one case would change the tests that run after it.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        // The old value is copied before the variable changes, since the pointer from getenv may
        // no longer be valid after setenv or unsetenv.
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        // An empty previous_ means the variable was not set, which differs from being set to "",
        // so it is removed again.
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive this object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> previous_;
};

TEST(ServiceConfig, TokenFileFollowsTarrowRootDir) {
    TempDir root;
    const std::string dir = root.path().string();
    struct Case {
        const char* name;
        std::optional<std::string> variable;
        std::string expectedPath;
    };
    // The path is the variable's value plus "/identifier", with no clean-up. Only an unset
    // variable gives the default directory; a set but empty one gives "/identifier".
    const Case cases[] = {
        {"unset", std::nullopt, "/opt/tarrow/identifier"},
        {"empty", std::string(), "/identifier"},
        {"directory", dir, dir + "/identifier"},
        {"directory with trailing slash", dir + "/", dir + "//identifier"},
    };
    root.write("identifier", "root-token\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null pointer makes ScopedEnvironment remove the variable, which keeps the "unset" case
        // apart from the "empty" one.
        ScopedEnvironment env("TARROW_ROOT_DIR", c.variable ? c.variable->c_str() : nullptr);
        EXPECT_EQ(AgentConfiguration::tokenFileFromEnvironment(), c.expectedPath);
    }

    // The double slash is used as is, and the token is read through it.
    ScopedEnvironment env("TARROW_ROOT_DIR", (dir + "/").c_str());
    ServiceHarness h;
    h.writePreferencesURL("https://torvane.example.com");
    // Must come before create(), which passes the path on to the service; a later change would
    // have no effect on it.
    h.tokenFile = AgentConfiguration::tokenFileFromEnvironment();
    h.create();
    EXPECT_EQ(h.service->tokenFilePathInUse(), dir + "//identifier");
    h.service->run();
    h.loop->drain();
    EXPECT_EQ(h.service->snapshot()._currentToken, "root-token");
    EXPECT_TRUE(h.alert->shown.empty());
}

TEST(ServiceConfig, NormalizesOnlyStrings) {
    struct Case {
        const char* name;
        std::optional<PropertyListValue> value;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"boolean", PropertyListValue(true), std::nullopt},
        {"dictionary", plistDictionary({}), std::nullopt},
        {"bare host", plistString("host.example"), "https://host.example"},
        {"http prefix kept as is", plistString("httpbin.example"), "httpbin.example"},
        {"upper-case scheme is not a prefix", plistString("HTTPS://h.example"), "https://HTTPS://h.example"},
        {"tab kept", plistString("\th.example"), "https://\th.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null pointer stands for a key that is absent.
        EXPECT_EQ(AgentConfiguration::normalizedTorvaneURL(c.value ? &*c.value : nullptr), c.expected);
    }
}

}  // namespace
}  // namespace torvane::testing
