/*
 * Checks how a command line becomes a decision, without starting the program. Tables of argument
 * lists go through CLI::route, which returns a variant, and each test asks which alternative it
 * holds before comparing the fields inside. The rows cover the notify subcommand with its options,
 * the dock application's launch options, and the window process's own form. One further test
 * covers the UTF-8 helpers on ill-formed bytes. The tests share only the usage text and the helper
 * that puts an error line in front of it, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "app/CLI.h"
#include "platform/Utf8.h"

using namespace torvane;

namespace {

// Compared character for character with the message CLI::route returns, so a change of the
// program's wording has to be made here too. It names only --url, although notify also accepts
// --handshake-fd and --detached-child.
constexpr const char* usage = "Usage: TorvaneDesktop notify --url <https url>";

// A refused command line is answered with its reason, a newline and then the usage text. The help
// rows expect the usage text alone.
std::string err(const std::string& first) { return first + "\n" + usage; }

// Rows fill this by position, so the order of the fields matters. A Notify row has to write {} and
// 0 for the message and status it does not use in order to reach url.
struct RouteCase {
    const char* name;
    std::vector<std::string> args;
    enum { GUI, Usage, Notify } kind;
    std::string message = {};    // Usage
    // The default is the status of a refused command line, so only the help rows, which expect 0,
    // need to state one for Usage.
    int status = 2;              // Usage
    std::string url = {};        // Notify
    bool child = false;          // Notify
    // Empty means that no --handshake-fd was given, which differs from descriptor 0: the "-0" row
    // expects 0, not an empty value.
    std::optional<int> fd = {};  // Notify
};

}  // namespace

// The rows also pin which error comes first. With "--handshake-fd -1" and no --url, the bad number
// is reported rather than the missing URL. An option takes the next word whatever it looks like,
// so "--url --detached-child" fails as a bad URL. The descriptor's upper limit is that of a 32-bit
// int: 2147483647 is accepted and 2147483648 is refused.
TEST(CLIRoute, RoutesEveryCommandLine) {
    // Already in the form the route returns, so rows can use the same string as argument and as
    // expected URL.
    const std::string https = "https://mdm.example.com/toast/1";
    const RouteCase cases[] = {
        {"no arguments", {}, RouteCase::GUI},
        {"launch-service argument", {"-psn_0_12345"}, RouteCase::GUI},
        {"defaults override", {"-NSDocumentRevisionsDebugMode", "YES"}, RouteCase::GUI},
        {"version flag", {"--version"}, RouteCase::GUI},
        {"help", {"help"}, RouteCase::Usage, usage, 0},
        {"help with extra words", {"help", "me", "now"}, RouteCase::Usage, usage, 0},
        {"--help", {"--help"}, RouteCase::Usage, usage, 0},
        {"-h", {"-h"}, RouteCase::Usage, usage, 0},
        {"unknown subcommand", {"frobnicate"}, RouteCase::Usage, err("Unknown subcommand 'frobnicate'.")},
        {"capitalised notify", {"Notify", "--url", https}, RouteCase::Usage, err("Unknown subcommand 'Notify'.")},
        {"empty first argument", {""}, RouteCase::Usage, err("Unknown subcommand ''.")},
        {"notify alone", {"notify"}, RouteCase::Usage, err("notify requires --url.")},
        {"url without value", {"notify", "--url"}, RouteCase::Usage, err("--url requires a value.")},
        {"fd without value",
         {"notify", "--url", https, "--handshake-fd"},
         RouteCase::Usage,
         err("--handshake-fd requires a value.")},
        {"joined with =",
         {"notify", "--url=" + https},
         RouteCase::Usage,
         err("Unknown option '--url=" + https + "' for notify.")},
        {"unknown option", {"notify", "--url", https, "-v"}, RouteCase::Usage, err("Unknown option '-v' for notify.")},
        {"plain http",
         {"notify", "--url", "http://mdm.example.com/"},
         RouteCase::Usage,
         err("--url must be an https URL with a host.")},
        {"https with empty host",
         {"notify", "--url", "https:///path"},
         RouteCase::Usage,
         err("--url must be an https URL with a host.")},
        {"https without authority",
         {"notify", "--url", "https:path"},
         RouteCase::Usage,
         err("--url must be an https URL with a host.")},
        {"no URL at all",
         {"notify", "--url", "not a url"},
         RouteCase::Usage,
         err("--url must be an https URL with a host.")},
        {"option taken as url value",
         {"notify", "--url", "--detached-child"},
         RouteCase::Usage,
         err("--url must be an https URL with a host.")},
        {"negative fd first",
         {"notify", "--handshake-fd", "-1"},
         RouteCase::Usage,
         err("--handshake-fd must be a non-negative integer.")},
        {"fd overflow",
         {"notify", "--url", https, "--handshake-fd", "2147483648"},
         RouteCase::Usage,
         err("--handshake-fd must be a non-negative integer.")},
        {"fd not a number",
         {"notify", "--url", https, "--handshake-fd", "3x"},
         RouteCase::Usage,
         err("--handshake-fd must be a non-negative integer.")},
        {"fd sign only",
         {"notify", "--url", https, "--handshake-fd", "+"},
         RouteCase::Usage,
         err("--handshake-fd must be a non-negative integer.")},
        {"child without fd",
         {"notify", "--detached-child", "--url", https},
         RouteCase::Usage,
         err("--detached-child requires --handshake-fd.")},
        {"https in capitals",
         {"notify", "--url", "HTTPS://MDM.example.com/x"},
         RouteCase::Notify,
         {},
         0,
         "HTTPS://mdm.example.com/x"},
        // The host as the web engine will load it, so that the toast's origin is the page's.
        {"short IPv4 host",
         {"notify", "--url", "https://127.1:8443/t?a=1"},
         RouteCase::Notify,
         {},
         0,
         "https://127.0.0.1:8443/t?a=1"},
        {"escaped host with user info",
         {"notify", "--url", "https://u@ex%61mple.COM/"},
         RouteCase::Notify,
         {},
         0,
         "https://u@example.com/"},
        {"host outside ASCII",
         {"notify", "--url",
          "https://b\xC3\xBC"
          "cher.example/"},
         RouteCase::Usage,
         err("--url must be an https URL with a host.")},
        {"IPv4 out of range",
         {"notify", "--url", "https://256.0.0.1/"},
         RouteCase::Usage,
         err("--url has a host the web engine cannot load.")},
        {"escaped slash in the host",
         {"notify", "--url", "https://a%2Fb.example/"},
         RouteCase::Usage,
         err("--url has a host the web engine cannot load.")},
        {"last url wins",
         {"notify", "--url", "https://first.example/", "--url", https},
         RouteCase::Notify,
         {},
         0,
         https},
        {"child options in any order",
         {"notify", "--handshake-fd", "7", "--detached-child", "--url", https},
         RouteCase::Notify,
         {},
         0,
         https,
         true,
         7},
        {"fd kept without child",
         {"notify", "--url", https, "--handshake-fd", "+5"},
         RouteCase::Notify,
         {},
         0,
         https,
         false,
         5},
        {"negative zero fd",
         {"notify", "--url", https, "--handshake-fd", "-0"},
         RouteCase::Notify,
         {},
         0,
         https,
         false,
         0},
        {"later fd replaces",
         {"notify", "--handshake-fd", "4", "--url", https, "--handshake-fd", "2147483647"},
         RouteCase::Notify,
         {},
         0,
         https,
         false,
         2147483647},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept in a named variable because the pointers taken below point into it.
        auto route = CLI::route(c.args);
        // Only the fields that belong to the row's kind are compared; the others keep their
        // defaults or placeholders.
        switch (c.kind) {
            case RouteCase::GUI: EXPECT_TRUE(std::holds_alternative<CLI::RunGUI>(route)); break;
            case RouteCase::Usage: {
                auto* u = std::get_if<CLI::Usage>(&route);
                // ASSERT rather than EXPECT, since the next lines dereference the pointer. A
                // failure here leaves the whole test, so later rows are not run.
                ASSERT_NE(u, nullptr);
                EXPECT_EQ(u->message, c.message);
                EXPECT_EQ(u->status, c.status);
                break;
            }
            case RouteCase::Notify: {
                auto* n = std::get_if<CLI::Notify>(&route);
                ASSERT_NE(n, nullptr);
                EXPECT_EQ(n->options.url.absoluteString(), c.url);
                EXPECT_EQ(n->options.isDetachedChild, c.child);
                EXPECT_EQ(n->options.handshakeFD, c.fd);
                break;
            }
        }
    }
}

// The desktop entry runs "TorvaneDesktop --open %u"; the autostart entry
// "--background"; D-Bus activation "--gapplication-service". Anything else a
// launcher adds is ignored rather than refused.
TEST(CLIRoute, GuiOptionsSayWhatTheDockApplicationWasStartedFor) {
    const std::string link = "torvane://install-all?category_id=4";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Filled by position: the link if there is one, then whether --background was given, then
        // whether --gapplication-service was.
        CLI::RunGUI expected;
    };
    // An --open with no word after it, or with an empty one, has to equal a start without
    // arguments. In the last row --open takes "--background" as its link, so the background flag
    // stays false.
    const Case cases[] = {
        {"no arguments", {}, {}},
        {"deep link as a separate word", {"--open", link}, {link, false, false}},
        {"deep link joined", {"--open=" + link}, {link, false, false}},
        {"launcher without a URL", {"--open"}, {}},
        {"empty URL", {"--open", ""}, {}},
        {"login start", {"--background"}, {std::nullopt, true, false}},
        {"bus activation", {"--gapplication-service"}, {std::nullopt, false, true}},
        {"unknown options ignored", {"-psn_0_12345", "--open", link, "--sync"}, {link, false, false}},
        {"a link that looks like an option", {"--open", "--background"}, {"--background", false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto route = CLI::route(c.args);
        auto* gui = std::get_if<CLI::RunGUI>(&route);
        ASSERT_NE(gui, nullptr);
        EXPECT_EQ(*gui, c.expected);
    }
}

TEST(CLIText, RepairsIllFormedArgumentsSoTheirMessageCanBeShown) {
    EXPECT_EQ(repairedUTF8("ok \xC3\xA9"), "ok \xC3\xA9");
    // The literals are split because a hex escape takes in every hex digit that follows, and "b"
    // is one: unsplit, "\xFFb" would be a single escape too large for a char.
    EXPECT_EQ(repairedUTF8("a\xFF"
                           "b"),
              "a\xEF\xBF\xBD"
              "b");
    // Each of the three bytes is replaced on its own, so three replacement characters come out,
    // not one for the whole sequence.
    EXPECT_EQ(repairedUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
    EXPECT_FALSE(isValidUTF8("\xC0\xAF"));                                            // overlong '/'
    EXPECT_TRUE(isValidUTF8("\xF0\x9F\x98\x80"));
    EXPECT_FALSE(isValidUTF8("\xF0\x9F\x98"));  // truncated
}

// The window process's route: only the exact form the primary uses.
TEST(CLIRoute, TheWindowProcessRouteTakesOnlyTheFormThePrimaryUses) {
    auto route = CLI::route({"--window-process", "--ipc-fd", "7"});
    ASSERT_TRUE(std::holds_alternative<CLI::WindowProcess>(route));
    // std::get throws when the variant holds another alternative, so the ASSERT has to come first.
    EXPECT_EQ(std::get<CLI::WindowProcess>(route).ipcFD, 7);
    const struct {
        const char* name;
        std::vector<std::string> args;
    } refused[] = {
        {"no descriptor", {"--window-process"}},
        {"a standard stream", {"--window-process", "--ipc-fd", "2"}},
        {"not a number", {"--window-process", "--ipc-fd", "x"}},
        {"another option after it", {"--window-process", "--ipc-fd", "7", "--open", "torvane://policies"}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Only the refusal is checked here, not its message or status.
        EXPECT_TRUE(std::holds_alternative<CLI::Usage>(CLI::route(c.args)));
    }
    // Elsewhere on a dock application's command line it is an option the program does not know.
    EXPECT_TRUE(std::holds_alternative<CLI::RunGUI>(CLI::route({"--background", "--window-process", "--ipc-fd", "7"})));
}
