// The page action scripts and the error-page expression, run by a real
// JavaScript engine (a WebKitGTK web view) on pages of the sample server.
// The scripts' 500 ms retry timer is replaced by one the test steps by hand.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "pages/TorvaneErrorPage.h"
#include "service/DevicePages.h"
#include "service/TorvaneService.h"
#include "tests/support/SampleServerProcess.h"
#include "tests/support/TempDir.h"

namespace torvane::testing {
namespace {

// The sample server is started with this token and the page URLs repeat it, so the two must stay
// the same.
constexpr const char* deviceToken = "script-token-0123";

// Keeps WebKit's caches and GTK's settings out of the real home directory.
class DisplayEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        // Has to come before GTK is initialized, since GLib looks these directories up once and
        // remembers them. Values already set are overwritten.
        for (const char* name : {"HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            ::setenv(name, home_.path().c_str(), 1);
        }
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under Xvfb";
    }

private:
    TempDir home_;
};
// Registration happens while globals are initialized, before main runs the tests, so SetUp
// precedes the first of them. GoogleTest takes ownership of the object, which therefore must not
// be deleted here.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

// One web view in a window, driven synchronously with bounded waits.
class WebPage {
public:
    WebPage() {
        // An ephemeral context keeps website data in memory, so no cookies or caches pass from one
        // test to the next through the disk.
        context_ = webkit_web_context_new_ephemeral();
        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show_all(window_);
        // The plus sign turns the captureless lambda into a plain function pointer, which
        // G_CALLBACK needs. The object travels as the user data instead of a capture.
        g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                             if (event == WEBKIT_LOAD_FINISHED) static_cast<WebPage*>(self)->loadDone_ = true;
                         }),
                         this);
        g_signal_connect(view_, "load-failed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer self) {
                             // WebKit still reports the load as finished after a failure, so the
                             // wait in load ends either way and this text is what marks the
                             // failure. Returning FALSE leaves WebKit's own handling in place.
                             static_cast<WebPage*>(self)->loadError_ = error->message;
                             return FALSE;
                         }),
                         this);
    }
    ~WebPage() {
        // Destroying the window takes the view with it. The context is a reference of this class's
        // own and is released after its user.
        gtk_widget_destroy(window_);
        g_object_unref(context_);
    }

    bool load(const std::string& url) {
        // Both are left over from the previous load; a stale loadDone_ would end the wait before
        // the new page arrived.
        loadDone_ = false;
        loadError_.reset();
        webkit_web_view_load_uri(view_, url.c_str());
        bool finished = spinUntil([&] { return loadDone_; });
        return finished && !loadError_;
    }
    const std::optional<std::string>& loadError() const { return loadError_; }

    // The script's value as JSON; nothing on an exception or time-out.
    std::optional<nlohmann::json> evaluate(const std::string& script) {
        struct Result {
            bool done = false;
            std::optional<nlohmann::json> value;
        } result;
        webkit_web_view_evaluate_javascript(
            view_, script.c_str(), -1, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* async, gpointer data) {
                auto* r = static_cast<Result*>(data);
                GError* error = nullptr;
                // An exception in the script gives null and sets the error, and the value then
                // stays empty. On success the caller owns both the value and the JSON text made
                // from it.
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, &error);
                if (value) {
                    char* json = jsc_value_to_json(value, 0);
                    // A result with no JSON form, such as undefined, becomes a JSON null, which is
                    // still different from the empty optional of a failure.
                    r->value = nlohmann::json::parse(json ? json : "null");
                    g_free(json);
                    g_object_unref(value);
                } else {
                    g_error_free(error);
                }
                r->done = true;
            },
            &result);
        spinUntil([&] { return result.done; });
        return result.value;
    }

private:
    template <typename Condition>
    bool spinUntil(Condition condition) {
        bool timedOut = false;
        // Besides setting the limit, this timer wakes the loop: the iteration below blocks until
        // some source is ready, so a page that never answers would hold it forever.
        guint bound = g_timeout_add_seconds(
            30,
            +[](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &timedOut);
        while (!condition() && !timedOut) g_main_context_iteration(nullptr, TRUE);
        // A timer that has fired has removed itself already, and GLib complains about removing a
        // source twice.
        if (!timedOut) g_source_remove(bound);
        // Asks once more, so a result that arrives together with the time-out still counts.
        return condition();
    }

    WebKitWebContext* context_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWidget* window_ = nullptr;
    bool loadDone_ = false;
    std::optional<std::string> loadError_;
};

// The server is shared by the suite because starting a process is slow, while each test gets its
// own web view. Server state therefore carries over and must be reset by the test that changes it.
class PageScripts : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new SampleServerProcess(deviceToken); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    std::string page(const std::string& name) const { return server->origin() + "/device/" + deviceToken + "/" + name; }

    static SampleServerProcess* server;
    WebPage web;
};
SampleServerProcess* PageScripts::server = nullptr;

// Runs the script with its setTimeout replaced, then steps the queued retries
// one by one; the button named by enableId loses its disabled property after
// enableAfter attempts (0: before the first).
nlohmann::json runStepped(WebPage& web, const std::string& script, const char* enableId,
                          std::optional<int> enableAfter) {
    auto enable = [&] {
        web.evaluate(std::string("document.getElementById('") + enableId + "').disabled = false; true");
    };
    // Counts an attempt whenever the script asks the document for all its 'button' elements. The
    // replacement sits on the document object and passes each query on to the prototype's
    // function, so the script still gets real results.
    web.evaluate(R"(
        window.__timers = []; window.__delays = []; window.__attempts = 0;
        var nativeQuery = Document.prototype.querySelectorAll;
        document.querySelectorAll = function (selector) {
            if (selector === 'button') window.__attempts += 1;
            return nativeQuery.call(document, selector);
        };
        true)");
    if (enableAfter == 0) enable();
    // The script runs inside a function whose parameter is called setTimeout, which hides the
    // global one from the script alone; the page's own timers go on as usual. Retries are queued
    // with their delay instead of being started.
    web.evaluate("(function (setTimeout) {\n" + script +
                 "\n})(function (fn, ms) { window.__timers.push({fn: fn, ms: ms}); return 0; }); true");
    // The bound lies well above the 60 attempts expected, so a script that never gives up ends the
    // loop and shows in the counts.
    for (int guard = 0; guard < 200; ++guard) {
        auto attempts = web.evaluate("window.__attempts");
        // Checked between two attempts: with enableAfter 5 the button is enabled once five have
        // failed, and the sixth presses it.
        if (enableAfter && attempts && *attempts == *enableAfter) enable();
        // Runs the oldest retry and returns how many are queued after it. Zero only means that
        // this retry queued no other; -1 on the next pass ends the loop.
        auto left = web.evaluate(
            "(function () { var t = window.__timers.shift(); if (!t) return -1; window.__delays.push(t.ms); "
            "t.fn(); return window.__timers.length; })()");
        if (!left || *left == -1) break;
    }
    return web
        .evaluate(
            "({attempts: window.__attempts, delays: window.__delays, left: window.__timers.length, "
            "clicks: window.torvaneSampleClicks, dialogOpen: !!(document.getElementById('install-all-dialog') "
            "&& (document.getElementById('install-all-dialog').open || "
            "getComputedStyle(document.getElementById('install-all-dialog')).display !== 'none'))})")
        .value_or(nlohmann::json());
}

TEST_F(PageScripts, PressOnlyAnEnabledMatchingButtonOnceAndGiveUpAfterSixtyAttempts) {
    struct Case {
        const char* name;
        bool install;
        std::optional<int> enableAfter;  // absent: the button stays disabled
        int attempts;
        nlohmann::json clicks;
    };
    const Case cases[] = {
        {"enabled Update all", false, 0, 1, {{"update_all", 1}}},
        {"Update all enabled after five attempts", false, 5, 6, {{"update_all", 1}}},
        {"Update all disabled throughout", false, std::nullopt, 60, nlohmann::json::object()},
        {"enabled Install all (3)", true, 0, 1, {{"install_all", 1}}},
        {"Install all disabled throughout", true, std::nullopt, 60, nlohmann::json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clicks and settings from the case before would otherwise remain in the shared server.
        server->control("POST", "/__control/reset");
        // The page's own enabling is switched off: the test decides when a button is enabled.
        server->setState(R"({"update_all_enable_delay_ms": -1, "install_all_enable_delay_ms": -1})");
        // Loading comes after the new state is set, so the page starts with it. A fresh page also
        // drops the counters and the replaced query function of the last case.
        ASSERT_TRUE(web.load(page("self-service"))) << web.loadError().value_or("time-out");

        auto script = c.install ? DevicePages::installAllScript() : DevicePages::updateAllScript();
        auto outcome = runStepped(web, script, c.install ? "install-all" : "update-all", c.enableAfter);

        EXPECT_EQ(outcome["attempts"], c.attempts);
        EXPECT_EQ(outcome["left"], 0) << "no retry stays queued";
        // There is one delay between two attempts: 60 attempts leave 59 entries of 500, and a
        // press at the first attempt leaves an empty list.
        EXPECT_EQ(outcome["delays"], nlohmann::json(std::vector<int>(static_cast<size_t>(c.attempts - 1), 500)));
        EXPECT_EQ(outcome["clicks"], c.clicks) << outcome.dump();
        if (c.install) {
            // Pressing Install all opens the page's dialog and the script goes no further; with
            // the button disabled throughout, the dialog must stay closed.
            EXPECT_EQ(outcome["dialogOpen"], c.enableAfter.has_value()) << "the page's own dialog asks";
        }
    }
}

TEST_F(PageScripts, ErrorPageExpressionRecognisesTwoOfThreePhrases) {
    struct Case {
        std::string path;
        const char* expected;
    };
    // One phrase isn't enough, the same phrase repeated doesn't count as two, and lower case
    // doesn't match. An ordinary device page serves as the counterexample.
    const Case cases[] = {
        {"/error-page?variant=default", "error"}, {"/error-page?variant=software", "error"},
        {"/error-page?variant=all", "error"},     {"/error-page?variant=one", "ok"},
        {"/error-page?variant=repeated", "ok"},   {"/error-page?variant=lowercase", "ok"},
        {"/error-page?variant=none", "ok"},       {"/device/" + std::string(deviceToken) + "/self-service", "ok"},
    };
    // Puts the page's rendered text into a variable called text for the expression to read. A
    // document without a body counts as empty text instead of raising an exception.
    const std::string check =
        "(function() {\n    var text = document.body ? document.body.innerText : '';\n    return " +
        TorvaneErrorPage::matchesExpression() + " ? 'error' : 'ok';\n})();";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(web.load(server->origin() + c.path)) << web.loadError().value_or("time-out");
        // An exception or time-out gives an empty optional, which equals neither answer and so
        // fails the case.
        EXPECT_EQ(web.evaluate(check), nlohmann::json(c.expected));
    }
}

}  // namespace
}  // namespace torvane::testing
