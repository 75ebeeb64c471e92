// The window on a real WebKitGTK web view under Xvfb (1440 × 900), against the
// sample server over verified HTTPS: overlay, title and frame; the error page
// and failed responses; the queued page script; sign-in flows through two
// stand-in identity providers; downloads into a temporary Downloads folder;
// the enrollment sheet; links handed to the default handler. The default
// handler is a stand-in registered in a temporary XDG data directory that
// records each URI it is given.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "browser/BrowserWindow.h"
#include "browser/gtk/WebKitBrowserView.h"
#include "browser/gtk/WindowFrameStore.h"
#include "platform/Log.h"
#include "platform/gio/GioProxySource.h"
#include "platform/gtk/GLibMainLoop.h"
#include "platform/net/CurlHttpClient.h"
#include "service/DevicePages.h"
#include "tests/support/LoopbackPorts.h"
#include "tests/support/SampleServerProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TinyproxyProcess.h"

namespace torvane::testing {
namespace {

using namespace std::chrono_literals;
// Drives a real browser window against a local HTTPS server and observes it from outside: through
// the view's address, scripts run in the page, the server's record of requests and clicks, and a
// file listing each address handed to the default handler. The global environment must set up the
// private folders before GTK starts, and the fixture then builds a new window for each test over
// one shared server. Nothing happens in the window unless the main loop turns, so the helpers wait
// by spinning it. A test that expects something not to happen spins for a fixed time before it
// looks.
constexpr const char* deviceToken = "browser-token-0123";

// A file that does not exist gives an empty string and no error. openedURIs relies on this,
// because the record file is missing until the first address is opened.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A private home, configuration, data and Downloads folder, and a default
// handler for web, mail, authenticator and profile URIs that records them.
class DisplayEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        // GLib looks up the user's folders once and keeps the result, so the variables must be in
        // place before GTK or GIO first asks for them. Set later, they would leave the tests
        // working in the real home folder.
        const auto& root = home_.path();
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        std::filesystem::create_directories(root / "Downloads");
        recordFile = (root / "opened.txt").string();
        // The script appends its one argument as a line, so the record file lists the addresses in
        // the order in which the handler was started.
        std::string recorder = home_.write("recorder.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + recordFile + "'\n");
        ::chmod(recorder.c_str(), 0755);
        // A saved profile is opened by its content type, which may be found from its name or from
        // its bytes. The XML, text and plain byte types lead to the same recorder, so the result
        // does not hang on which one is found.
        const char* types[] = {"x-scheme-handler/https",
                               "x-scheme-handler/http",
                               "x-scheme-handler/mailto",
                               "x-scheme-handler/com-okta-authenticator",
                               "application/x-apple-aspen-config",
                               "application/xml",
                               "text/xml",
                               "text/plain",
                               "application/octet-stream"};
        std::string mimeTypes, defaults = "[Default Applications]\n";
        for (const char* type : types) {
            mimeTypes += std::string(type) + ";";
            defaults += std::string(type) + "=torvane-test-recorder.desktop\n";
        }
        // The %u in Exec passes a single address to each start of the script, which fits its use
        // of the first argument only. The entry must list the same types as the defaults, so both
        // strings are built in the loop above.
        home_.write("data/applications/torvane-test-recorder.desktop",
                    "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder +
                        " %u\nMimeType=" + mimeTypes + "\nNoDisplay=true\n");
        home_.write("config/mimeapps.list", defaults);
        home_.write("data/applications/mimeapps.list", defaults);
        // gtk_init_check returns false when there is no display, where gtk_init would end the
        // process, so the run fails with a readable message.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        // Screenshots go to the build folder, because the temporary home is removed together with
        // this object.
        artefacts = std::string(TORVANE_BINARY_DIR) + "/test-artefacts/browser";
        std::filesystem::create_directories(artefacts);
    }

    // Both paths are static so that the free functions below can read them without the object.
    // They are empty until SetUp has run.
    static inline std::string recordFile;
    static inline std::string artefacts;
    std::filesystem::path downloads() const { return home_.path() / "Downloads"; }

private:
    TempDir home_;
};
// GoogleTest takes ownership of a registered environment and deletes it, so this pointer must not
// be deleted here. It is kept for its downloads folder.
DisplayEnvironment* const environment =
    static_cast<DisplayEnvironment*>(::testing::AddGlobalTestEnvironment(new DisplayEnvironment));

// Runs the main loop until the condition holds or the bound passes.
template <typename Condition>
bool spinUntil(Condition condition, std::chrono::milliseconds bound = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The condition is tested before the deadline, so one that already holds succeeds even with no
    // time left. It is called again on each turn and should be cheap or tolerate repeated calls.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The FALSE keeps this call from blocking when no event is waiting. A blocking call could
        // sleep past the deadline, and the short pause after it keeps the loop from using a whole
        // processor.
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(2000);
    }
    return true;
}

void spinFor(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    // The bound is a second longer than the span, so the wait ends through its condition and not
    // through the deadline. Timers, network replies and drawing go on meanwhile, which a plain
    // sleep would hold up.
    spinUntil([&] { return std::chrono::steady_clock::now() >= end; }, span + 1s);
}

std::vector<std::string> openedURIs() {
    std::vector<std::string> lines;
    std::istringstream in(readFile(DisplayEnvironment::recordFile));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

unsigned toplevelCount() {
    // The list covers each toplevel that GTK knows, hidden ones included, so tests compare counts
    // before and after instead of expecting a fixed number. Only the list itself is freed, as the
    // windows in it are not owned by the caller.
    GList* windows = gtk_window_list_toplevels();
    unsigned count = g_list_length(windows);
    g_list_free(windows);
    return count;
}

void saveScreenshot(GtkWidget* widget, const std::string& name) {
    GdkWindow* window = gtk_widget_get_window(widget);
    // A widget that is not realised has no GDK window. The picture is then left out and the test
    // goes on, since screenshots are for people to look at and no check depends on them.
    if (!window) return;
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
    if (!shot) return;
    gdk_pixbuf_save(shot, (DisplayEnvironment::artefacts + "/" + name + ".png").c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
}

// The server is started once for all tests of this fixture, while the window, the HTTP client and
// the scratch folder are new for each test. State that lives longer, in the server, the record
// file and the Downloads folder, is cleared in SetUp, so a test that failed halfway does not
// affect the next one.
class BrowserWindowOnWebKit : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new SampleServerProcess(deviceToken); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        // The reset comes before the window is made, so no delay, status or error page set by an
        // earlier test can reach the new window's first load.
        server->control("POST", "/__control/reset");
        std::filesystem::remove(DisplayEnvironment::recordFile);
        for (const auto& entry : std::filesystem::directory_iterator(environment->downloads())) {
            std::filesystem::remove_all(entry.path());
        }
        window = makeWindow();
    }
    void TearDown() override {
        // The window goes first, and the loop then turns briefly so that callbacks already queued
        // can finish. The HTTP client is shut down last, because the window makes requests through
        // it.
        window.reset();
        spinFor(50ms);
        http->shutdown();
    }

    std::shared_ptr<BrowserWindow> makeWindow() {
        BrowserWindow::Environment env;
        env.mainLoop = mainLoop;
        env.http = http;
        // The window reads the time through this function, so a test can make a sign-in flow look
        // old by changing clockOffset instead of waiting ten minutes.
        env.now = [this] { return std::chrono::steady_clock::now() + clockOffset; };
        env.makeView = [this](std::weak_ptr<BrowserWindow> owner) -> std::unique_ptr<BrowserView> {
            gtk::WebKitBrowserView::Options options;
            options.frameFile = frameFile;
            auto made = std::make_unique<gtk::WebKitBrowserView>(std::move(owner), options);
            // The window owns the view and this is only a borrowed pointer. It refers to the view
            // made last, so after a test replaces the window it must use this member again and not
            // a copy taken earlier.
            view = made.get();
            return made;
        };
        auto made = BrowserWindow::create(std::move(env));
        made->onNavigationError = [this] { ++navigationErrors; };
        return made;
    }

    std::string page(const std::string& name) const { return server->origin() + "/device/" + deviceToken + "/" + name; }
    // The identity providers share the sample server's port and differ from it in the host name
    // only, which is enough to make them other hosts to the window.
    std::string idp(const char* host) const {
        return "https://" + std::string(host) + ":" + std::to_string(server->port()) + "/idp/login";
    }
    std::string currentURI() const {
        const char* uri = webkit_web_view_get_uri(view->webView());
        // The address is null before anything has been loaded, and a std::string must not be built
        // from a null pointer.
        return uri ? uri : "";
    }
    bool waitForPage(const std::string& uri) {
        // Both conditions are needed: WebKit reports the new address as soon as a load starts, so
        // the address alone would match while the page is still on its way.
        return spinUntil([&] { return currentURI() == uri && !webkit_web_view_is_loading(view->webView()); });
    }

    // Runs a script in the page; its string value, if any. Scripts run in order,
    // so this also waits for every check the window started before.
    std::optional<std::string> run(const std::string& script) {
        bool done = false;
        std::optional<std::string> value;
        // The answer arrives through the main loop, so the function has to spin until the callback
        // has run. An empty result means that the script gave no string, which is also the outcome
        // for an attribute that is not there.
        view->evaluate(script, [&](std::optional<std::string> v) {
            value = std::move(v);
            done = true;
        });
        spinUntil([&] { return done; });
        return value;
    }
    void preloadAndShow(const std::string& uri) {
        window->preload(*Url::parse(uri));
        window->show();
        ASSERT_TRUE(waitForPage(uri));
        // Once this script has answered, the checks that the window started when the page finished
        // have answered too, so a test begins with that work done.
        run("1");
    }
    // For addresses where the load is meant to fail or another page is meant to win. Waiting for
    // the page as preloadAndShow does would itself be part of what such a test checks.
    void preloadAndShowWithoutWaiting(const std::string& uri) {
        window->preload(*Url::parse(uri));
        window->show();
    }
    bool showsOurPage() { return run("document.documentElement.getAttribute('data-torvane-page')") == "unreachable"; }
    // Runs a script in another web view (the enrollment sheet's) and waits for it.
    void runIn(WebKitWebView* webView, const std::string& script) {
        bool done = false;
        // The plus sign turns the lambda into a plain function pointer for the C interface. Such a
        // lambda cannot capture, so the flag travels as the user data. A script that throws also
        // sets it, since only the end of the run matters here.
        webkit_web_view_evaluate_javascript(
            webView, script.c_str(), -1, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer flag) {
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                if (value) g_object_unref(value);
                *static_cast<bool*>(flag) = true;
            },
            &done);
        spinUntil([&] { return done; });
    }
    // Counts the requests whose path contains the given part. SetUp's reset is what lets tests
    // compare with small fixed numbers.
    size_t requestCount(const std::string& pathPart) {
        return control("/__control/requests?path_contains=" + pathPart)["requests"].size();
    }
    nlohmann::json control(const std::string& path) { return nlohmann::json::parse(server->control("GET", path)); }

    static SampleServerProcess* server;
    // The members are destroyed in reverse order, so the window goes before the client, the loop
    // and the scratch folder that it uses. The frame file's path is built from the scratch folder
    // and must stay declared after it.
    std::shared_ptr<MainLoop> mainLoop = std::make_shared<gtk::GLibMainLoop>();
    std::shared_ptr<net::CurlHttpClient> http = std::make_shared<net::CurlHttpClient>();
    TempDir scratch;
    std::string frameFile = scratch.file("frames.ini");
    std::chrono::seconds clockOffset{0};
    std::shared_ptr<BrowserWindow> window;
    gtk::WebKitBrowserView* view = nullptr;
    int navigationErrors = 0;
};
SampleServerProcess* BrowserWindowOnWebKit::server = nullptr;

TEST_F(BrowserWindowOnWebKit, OverlayUntilTheFirstLoadTitleAndFrameAcrossRuns) {
    // The page is held back for 1.5 seconds so that the overlay is certain to be on screen long
    // enough for the checks and the picture.
    server->setState(R"({"page_delay_ms": {"self-service": 1500}})");
    window->preload(*Url::parse(page("self-service")));
    window->show("Opening Torvane");
    ASSERT_NE(view->overlay(), nullptr);
    EXPECT_STREQ(gtk_window_get_title(view->window()), "Opening Torvane");
    spinUntil([&] { return gtk_widget_get_mapped(view->overlay()); });
    spinFor(300ms);
    saveScreenshot(GTK_WIDGET(view->window()), "overlay");
    int width = 0, height = 0;
    gtk_window_get_size(view->window(), &width, &height);
    // On the 1440 x 900 display, 80 percent of the width is 1152 and is capped at 1100, while 80
    // percent of the height is 720.
    EXPECT_EQ(width, 1100);
    EXPECT_EQ(height, 720);

    ASSERT_TRUE(spinUntil([&] { return window->hasPageLoaded(); }));
    // The overlay outlives the load while it fades, so the view still has it at this moment. The
    // next wait allows five seconds for it to be removed.
    EXPECT_NE(view->overlay(), nullptr) << "fading";
    ASSERT_TRUE(spinUntil([&] { return view->overlay() == nullptr; }, 5s));
    EXPECT_FALSE(window->isOverlayShown());
    EXPECT_STREQ(gtk_window_get_title(view->window()), "Torvane Desktop");
    spinFor(300ms);
    saveScreenshot(GTK_WIDGET(view->window()), "self-service");

    // Closing only hides the window. It stays available with its page loaded, which is why showing
    // it again brings no overlay and no new load is waited for.
    view->closeWindow();
    EXPECT_FALSE(window->isWindowVisible());
    EXPECT_TRUE(window->isAvailable());
    window->show();
    EXPECT_EQ(view->overlay(), nullptr) << "no overlay once a page has loaded";
    EXPECT_TRUE(window->isWindowVisible());

    // The frame is saved as it changes and restored by the next window (a new run reads the same file).
    gtk_window_resize(view->window(), 900, 600);
    // Saving follows the resize through the main loop, so the file is polled until it holds the
    // new size. Closing earlier could test the wrong moment of the save.
    ASSERT_TRUE(spinUntil([&] {
        auto saved = gtk::WindowFrameStore(gtk::WebKitBrowserView::autosaveName, frameFile).load();
        return saved && saved->normal.width == 900 && saved->normal.height == 600;
    }));
    view->closeWindow();
    window.reset();
    // The new window reads the same frame file, as a later start of the program would. Its size is
    // read after a short spin, because GTK applies it through the display server.
    window = makeWindow();
    window->preload(*Url::parse(page("self-service")));
    window->show();
    spinFor(200ms);
    gtk_window_get_size(view->window(), &width, &height);
    EXPECT_EQ(width, 900);
    EXPECT_EQ(height, 600);
}

// The frame file as this version writes it, as earlier versions wrote it
// (no maximised state), and as nobody should: what cannot be read is no frame.
TEST(WindowFrameFile, ReadsEarlierFilesAndNoNonsense) {
    // A NaN position stands for one that was not saved. NaN is not equal to itself, so the
    // position needs its own comparison below.
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::string text;
        std::optional<WindowFrame::Saved> expected;
    };
    const std::string group = std::string("[") + gtk::WebKitBrowserView::autosaveName + "]\n";
    // A size that cannot be read makes the whole frame unusable, whereas a bad maximised state
    // only counts as false. The value 99999999999 is more than the 2147483647 that a 32-bit int
    // can hold. The last row gives its length of 16 because the bytes contain NULs, where a plain
    // literal would end early.
    const Case cases[] = {
        {"this version", group + "width=900\nheight=600\nx=10\ny=20\nmaximized=true\n",
         WindowFrame::Saved{{10, 20, 900, 600}, true}},
        {"an earlier version", group + "width=1440\nheight=876\nx=0\ny=0\n",
         WindowFrame::Saved{{0, 0, 1440, 876}, false}},
        {"no position (Wayland)", group + "width=900\nheight=600\nmaximized=false\n",
         WindowFrame::Saved{{none, none, 900, 600}, false}},
        {"a maximised state that is not a Boolean", group + "width=900\nheight=600\nmaximized=2\n",
         WindowFrame::Saved{{none, none, 900, 600}, false}},
        {"a size beyond an int", group + "width=99999999999\nheight=600\n", std::nullopt},
        {"a size that is no number", group + "width=wide\nheight=600\n", std::nullopt},
        {"a negative size", group + "width=-900\nheight=600\n", std::nullopt},
        {"no height", group + "width=900\n", std::nullopt},
        {"another window's frame", "[SomeOtherWindow]\nwidth=900\nheight=600\n", std::nullopt},
        {"not a key file", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), std::nullopt},
    };
    TempDir directory;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = directory.write("frames.ini", c.text);
        auto saved = gtk::WindowFrameStore(gtk::WebKitBrowserView::autosaveName, path).load();
        // This has to be an ASSERT, since the lines after it read both values. A row that expects
        // no frame ends at the next line.
        ASSERT_EQ(saved.has_value(), c.expected.has_value());
        if (!saved) continue;
        EXPECT_EQ(saved->maximized, c.expected->maximized);
        EXPECT_EQ(saved->normal.width, c.expected->normal.width);
        EXPECT_EQ(saved->normal.height, c.expected->normal.height);
        // First both sides must agree on whether there is a position at all, and only then are the
        // numbers compared.
        EXPECT_EQ(std::isnan(saved->normal.x), std::isnan(c.expected->normal.x));
        if (!std::isnan(c.expected->normal.x)) {
            EXPECT_EQ(saved->normal.x, c.expected->normal.x);
            EXPECT_EQ(saved->normal.y, c.expected->normal.y);
        }
    }
    // What this version writes, it reads back; the keys an earlier version reads are where they were.
    const std::string path = directory.file("written.ini");
    gtk::WindowFrameStore store(gtk::WebKitBrowserView::autosaveName, path);
    store.save({{30, 40, 1000, 700}, true});
    auto back = store.load();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (WindowFrame::Saved{{30, 40, 1000, 700}, true}));
    // The text is searched as one piece, so the order of the keys and the form of the numbers are
    // fixed as well: 30 and not 30.000000.
    EXPECT_NE(readFile(path).find("width=1000\nheight=700\nx=30\ny=40\n"), std::string::npos) << readFile(path);
}

TEST_F(BrowserWindowOnWebKit, TheErrorPageAndAForbiddenPageReportOnce) {
    struct Case {
        const char* name;
        const char* state;
        int errors;
    };
    // The error page counts only when at least two of its phrases are found. An ordinary page that
    // happens to contain one of them therefore reports nothing, while a 403 reports by its status
    // alone.
    const Case cases[] = {
        {"error page, two phrases", R"({"error_pages": ["self-service"], "error_page_variant": "default"})", 1},
        {"error page, one phrase", R"({"error_pages": ["self-service"], "error_page_variant": "one"})", 0},
        {"403", R"({"page_status": {"self-service": 403}})", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server must be reset for each row, because the wait below expects exactly one
        // request for the page.
        server->control("POST", "/__control/reset");
        server->setState(c.state);
        window = makeWindow();
        navigationErrors = 0;
        window->preload(*Url::parse(page("self-service")));
        window->show();
        ASSERT_TRUE(spinUntil(
            [&] { return control("/__control/requests?path_contains=self-service")["requests"].size() == 1; }));
        spinUntil([&] { return !webkit_web_view_is_loading(view->webView()); });
        // The search for phrases is itself a script, so this later script answers after it. The
        // short spin that follows gives a second, unwanted report time to arrive before the count
        // is read.
        run("1");
        spinFor(200ms);
        EXPECT_EQ(navigationErrors, c.errors);
    }
}

// Our page for an unreachable server: its text, a button only our private
// script world hears (the page's own scripts do not see the handler), and the
// button's click reaching the window.
TEST_F(BrowserWindowOnWebKit, OurPageForAnUnreachableServerAndItsButton) {
    // Nothing listens on this port, so the connection is refused at once and the reason is a
    // failed connection, not a timeout.
    const std::string down =
        "https://localhost:" + std::to_string(closedLoopbackPort()) + "/device/" + deviceToken + "/self-service";
    int retryRequests = 0;
    window->onRetryRequested = [&] { ++retryRequests; };
    preloadAndShowWithoutWaiting(down);
    ASSERT_TRUE(spinUntil([&] { return showsOurPage(); }));
    EXPECT_TRUE(window->isShowingUnreachablePage());
    EXPECT_EQ(currentURI(), down) << "the failed address stays the view's";
    auto text = run("document.body.innerText").value_or("");
    EXPECT_NE(text.find("Torvane Desktop cannot connect to the server."), std::string::npos) << text;
    EXPECT_NE(text.find("localhost"), std::string::npos) << text;
    // The device token is part of the failed address. The page may name the host but must not show
    // the path, where the token would be readable on the screen.
    EXPECT_EQ(text.find(deviceToken), std::string::npos) << text;
    EXPECT_EQ(run("typeof (window.webkit && window.webkit.messageHandlers && "
                  "window.webkit.messageHandlers.torvaneUnreachable)"),
              "undefined")
        << "the page's world has no way to the handler";
    // The document has an address of its own, while the view goes on reporting the failed one.
    // Page scripts and the view therefore give different answers here.
    EXPECT_EQ(run("location.href"), "about:blank");
    // The click is made from the page's own world, which cannot see the handler. It still reaches
    // the listener in the private world, because both worlds share the same elements.
    run("document.getElementById('try-again').click(); 'clicked'");
    EXPECT_TRUE(spinUntil([&] { return retryRequests == 1; })) << "the click reaches the window";
    EXPECT_TRUE(spinUntil([&] { return !window->isOverlayShown(); })) << "the loading overlay goes";
    spinFor(100ms);  // the last frame drawn
    saveScreenshot(GTK_WIDGET(view->window()), "unreachable-page");
}

// WebKit may load our page in another web process than a load asked for
// right after the failure; the later load is not replaced by our page.
TEST_F(BrowserWindowOnWebKit, ALoadAskedForRightAfterAFailureIsNotReplacedByOurPage) {
    const std::string down =
        "https://localhost:" + std::to_string(closedLoopbackPort()) + "/device/" + deviceToken + "/self-service";
    // This replaces the fixture's handler, so it has to count by itself. Only the first failure
    // asks for a new load; without that condition a second failure would start yet another one.
    window->onNavigationError = [&] {
        // As the service does when it finds a rotated token.
        if (++navigationErrors == 1) window->reload(*Url::parse(page("self-service")));
    };
    preloadAndShowWithoutWaiting(down);
    ASSERT_TRUE(waitForPage(page("self-service")));
    // Long enough for a page of ours still on its way to arrive.
    spinFor(1s);
    EXPECT_EQ(currentURI(), page("self-service"));
    EXPECT_FALSE(showsOurPage());
    EXPECT_FALSE(window->isShowingUnreachablePage());
    // One failure in all: the load that was replaced does not report a second time for being
    // cancelled.
    EXPECT_EQ(navigationErrors, 1);
}

TEST_F(BrowserWindowOnWebKit, AQueuedScriptWaitsThroughTheIdentityProviderAndRunsOnce) {
    preloadAndShow(page("self-service"));
    // The script is queued after the home page has finished, so the next load is the identity
    // provider's page, where it must not run.
    window->runOnNextLoad(DevicePages::updateAllScript());
    const std::string login = idp("idp-one.torvane.test") + "?return=" + page("self-service");
    run("location.href = '" + login + "'; 1");
    ASSERT_TRUE(waitForPage(login));
    // Waits until the window has finished its work on the provider's page, so a script run there
    // by mistake would already be gone from the queue.
    run("1");
    EXPECT_EQ(window->policy().ssoHost(), "idp-one.torvane.test");
    EXPECT_TRUE(window->pendingPostLoadJS());
    run("document.getElementById('submit').click(); 1");
    // The count is read with a default of 0, because the key may be missing until the first click
    // is recorded.
    ASSERT_TRUE(spinUntil([&] { return control("/__control/clicks").value("update_all", 0) == 1; }))
        << currentURI() << "\n"
        << server->control("GET", "/__control/requests");
    EXPECT_FALSE(window->policy().ssoHost()) << "the server page ended the flow";
    EXPECT_FALSE(window->pendingPostLoadJS());
    // The script clicks a button on the server's page. Any further load that ran it again would
    // raise the count within this time.
    spinFor(1500ms);
    EXPECT_EQ(control("/__control/clicks").value("update_all", 0), 1);
}

TEST_F(BrowserWindowOnWebKit, ASignInFlowThroughTwoIdentityProviders) {
    preloadAndShow(page("self-service"));
    const unsigned toplevels = toplevelCount();
    const std::string second = idp("idp-two.torvane.test");
    const std::string secondPage = second + "?return=" + page("self-service");
    // From the server page by script to the first provider, whose form posts to the second.
    gtk::GUniquePtr<char> escaped(g_uri_escape_string(secondPage.c_str(), nullptr, TRUE));
    // The second provider's address is itself a query value and contains a query of its own, so it
    // is escaped. Otherwise the server could read parts of it as belonging to the outer address.
    const std::string first = idp("idp-one.torvane.test") + "?post_to=" + second + "&return=" + escaped.get();
    run("location.href = '" + first + "'; 1");
    ASSERT_TRUE(spinUntil([&] { return currentURI().find("idp-one.torvane.test") != std::string::npos; }));
    spinUntil([&] { return !webkit_web_view_is_loading(view->webView()); });
    EXPECT_EQ(window->policy().ssoHost(), "idp-one.torvane.test");

    run("document.getElementById('submit').click(); 1");
    ASSERT_TRUE(waitForPage(secondPage));
    // The flow follows a form post to a new host, so the allowed provider changes from the first
    // to the second. Below, a plain link to a third host does not move it.
    EXPECT_EQ(window->policy().ssoHost(), "idp-two.torvane.test") << "moved by the form post";
    saveScreenshot(GTK_WIDGET(view->window()), "identity-provider");

    // A link to a third host goes to the default handler and the page stays.
    run("document.getElementById('outside-help').click(); 1");
    ASSERT_TRUE(spinUntil([&] { return !openedURIs().empty(); }));
    EXPECT_EQ(openedURIs(), std::vector<std::string>{"https://outside.torvane.test/help"});
    // The link was handed outside already; this leaves time for a navigation that should not
    // happen, so the address check that follows means something.
    spinFor(200ms);
    EXPECT_EQ(currentURI(), secondPage);
    EXPECT_EQ(window->policy().ssoHost(), "idp-two.torvane.test");

    run("document.getElementById('submit').click(); 1");
    ASSERT_TRUE(waitForPage(page("self-service")));
    run("1");
    EXPECT_FALSE(window->policy().ssoHost());
    EXPECT_EQ(toplevelCount(), toplevels) << "no second window";
}

TEST_F(BrowserWindowOnWebKit, AnHttpHopOrAnExpiredFlowGoesHome) {
    struct Case {
        const char* name;
        std::chrono::seconds age;
        const char* script;
    };
    // The second row adds a query value so that the address differs and a real load is asked for,
    // still on the same provider. Only the age of 601 seconds, one over the limit, makes it end
    // the flow.
    const Case cases[] = {
        {"http hop", 0s, "document.getElementById('plain-http').click(); 1"},
        {"older than 600 s", 601s, "location.href = location.href + '&again=1'; 1"},
    };
    preloadAndShow(page("self-service"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock goes back before the flow starts and moves on only after it has begun.
        // Changing it earlier would shift the flow's start too, and its age would stay near zero.
        clockOffset = 0s;
        const std::string login = idp("idp-one.torvane.test") + "?return=" + page("self-service");
        run("location.href = '" + login + "'; 1");
        ASSERT_TRUE(waitForPage(login));
        ASSERT_EQ(window->policy().ssoHost(), "idp-one.torvane.test");
        clockOffset = c.age;
        auto homeLoads = control("/__control/requests?path_contains=self-service")["requests"].size();
        run(c.script);
        ASSERT_TRUE(waitForPage(page("self-service")));
        EXPECT_FALSE(window->policy().ssoHost());
        // Exactly one more load shows that the window went home once and did not loop. The empty
        // record then shows that the refused address was not passed to the default handler
        // instead.
        EXPECT_EQ(control("/__control/requests?path_contains=self-service")["requests"].size(), homeLoads + 1);
        EXPECT_TRUE(openedURIs().empty());
    }
}

TEST_F(BrowserWindowOnWebKit, DownloadsNeverReplaceAFile) {
    log::ScopedCapture capture;
    const auto downloads = environment->downloads();
    auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(downloads / name, std::ios::binary) << bytes;
    };
    // With the plain name and number 1 taken, the download has to use number 2. The different
    // contents show later that neither file was touched.
    write("report.pdf", "first");
    write("report (1).pdf", "second");
    preloadAndShow(page("self-service"));
    run("document.getElementById('download-pdf').click(); 1");
    ASSERT_TRUE(spinUntil([&] { return std::filesystem::exists(downloads / "report (2).pdf"); }));
    // The file appears as soon as the download begins, so a little more time is allowed before its
    // first bytes are read.
    spinFor(300ms);
    EXPECT_EQ(readFile((downloads / "report (2).pdf").string()).substr(0, 5), "%PDF-");
    EXPECT_EQ(readFile((downloads / "report.pdf").string()), "first");
    EXPECT_EQ(readFile((downloads / "report (1).pdf").string()), "second");
    EXPECT_TRUE(openedURIs().empty()) << "a PDF is only saved";
    EXPECT_EQ(navigationErrors, 0) << "a download is not a failed page";

    // Every name taken: the download fails and each file keeps its bytes.
    for (int i = 2; i <= 999; ++i) write("report (" + std::to_string(i) + ").pdf", "old " + std::to_string(i));
    run("document.getElementById('download-pdf').click(); 1");
    // There is no new file to wait for when each name is taken, so the log message is the sign
    // that the download has ended.
    ASSERT_TRUE(spinUntil([&] {
        for (const auto& m : capture.sink().messages()) {
            if (m.starts_with("Torvane Desktop: Download failed: ")) return true;
        }
        return false;
    }));
    spinFor(300ms);
    EXPECT_EQ(readFile((downloads / "report.pdf").string()), "first");
    EXPECT_EQ(readFile((downloads / "report (1).pdf").string()), "second");
    for (int i = 2; i <= 999; ++i) {
        if (i == 2) continue;  // the earlier download
        ASSERT_EQ(readFile((downloads / ("report (" + std::to_string(i) + ").pdf")).string()),
                  "old " + std::to_string(i));
    }
    // That is report.pdf and the numbers 1 to 999. One more entry would mean that a partial file
    // or an unexpected name had been left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads), {}), 1000) << "no other file left";

    // A Debian package is saved, never opened.
    run("location.href = "
        "'/downloads/TorvaneAgent.pkg?name=torvane-agent.deb&ct=application/vnd.debian.binary-package'; 1");
    // The server is asked to send its sample under this name and type. The wait after it gives a
    // handler started by mistake time to write to the record.
    ASSERT_TRUE(spinUntil([&] { return std::filesystem::exists(downloads / "torvane-agent.deb"); }));
    spinFor(500ms);
    EXPECT_TRUE(openedURIs().empty());
}

TEST_F(BrowserWindowOnWebKit, AProfileIsOpenedWithTheDefaultHandlerAndTheWindowGoesHome) {
    preloadAndShow(page("self-service"));
    // The window first moves to another page. If it stayed on the home page, the return at the end
    // could not be told from having gone nowhere.
    run("location.href = '" + page("policies") + "'; 1");
    ASSERT_TRUE(waitForPage(page("policies")));
    run("location.href = '/downloads/enrollment.mobileconfig'; 1");
    const auto saved = environment->downloads() / "enrollment.mobileconfig";
    ASSERT_TRUE(spinUntil([&] { return !openedURIs().empty(); }));
    gtk::GUniquePtr<char> expected(g_filename_to_uri(saved.c_str(), nullptr, nullptr));
    // The handler's %u gets a local file as a path or as a file URI.
    ASSERT_EQ(openedURIs().size(), 1u);
    EXPECT_TRUE(openedURIs()[0] == saved.string() || openedURIs()[0] == expected.get()) << openedURIs()[0];
    // The handler is started for the saved file, so the content must be complete by now; a profile
    // is an XML property list.
    EXPECT_NE(readFile(saved.string()).find("<plist"), std::string::npos);
    ASSERT_TRUE(waitForPage(page("self-service"))) << "home after the profile";
}

TEST_F(BrowserWindowOnWebKit, TheEnrollmentSheetSizesToItsContentAndClosesOnce) {
    preloadAndShow(page("self-service"));
    // The page comes late, so the sheet is seen before its first report.
    server->setState(R"({"page_delay_ms": {"enroll": 1500}})");
    // The click opens a second web view inside the sheet, while the page in the window stays
    // loaded behind it.
    run("document.getElementById('enroll-open').click(); 1");
    ASSERT_TRUE(spinUntil([&] { return view->enrollmentSheet() != nullptr; }));
    auto* sheet = view->enrollmentSheet();
    spinUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(sheet->panel())); });
    spinFor(200ms);
    int width = 0, height = 0;
    gtk_window_get_size(sheet->panel(), &width, &height);
    // No height has been reported yet, so the size comes from the parent alone: 1100 - 40 and 720
    // - 40 exceed the caps and give 980 x 640.
    ASSERT_FALSE(sheet->contentHeight());
    EXPECT_EQ(width, 980);
    EXPECT_EQ(height, 640);
    ASSERT_TRUE(spinUntil([&] { return sheet->contentHeight().has_value(); }));
    spinFor(300ms);
    gtk_window_get_size(sheet->panel(), &width, &height);
    EXPECT_EQ(width, 980);
    EXPECT_NE(height, 640);
    // Once the page reports its height, the sheet follows it. The panel may be taller than the
    // content because of the extra around the web view, but it must not cut the content off.
    EXPECT_GE(height, int(*sheet->contentHeight()));
    EXPECT_EQ(gtk_window_get_transient_for(sheet->panel()), view->window());
    saveScreenshot(GTK_WIDGET(sheet->panel()), "enrollment-sheet");

    // A profile downloaded in the sheet is saved and opened; the window's page stays.
    const auto homeLoads = requestCount("self-service");
    // The same kind of download made in the window itself ends with a return home. In the sheet it
    // must not, so the count of home loads has to stay equal and the sheet must remain the same
    // object.
    runIn(sheet->webView(), "document.getElementById('download-profile').click(); 1");
    ASSERT_TRUE(spinUntil([&] { return !openedURIs().empty(); }));
    EXPECT_TRUE(std::filesystem::exists(environment->downloads() / "enrollment.mobileconfig"));
    spinFor(500ms);
    EXPECT_EQ(requestCount("self-service"), homeLoads);
    EXPECT_EQ(view->enrollmentSheet(), sheet);

    // Escape ends it once.
    GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
    // gdk_event_free gives up a reference to the event's window, so one is taken for it here.
    // Without it the panel's window would lose a reference that the event never owned.
    key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(sheet->panel()))));
    key->key.keyval = GDK_KEY_Escape;
    // The event is passed straight to the panel, so the test does not depend on which window has
    // the keyboard focus under Xvfb.
    gtk_widget_event(GTK_WIDGET(sheet->panel()), key);
    gdk_event_free(key);
    ASSERT_TRUE(spinUntil([&] { return view->enrollmentSheet() == nullptr; }));

    // Closing the window ends an open sheet.
    run("document.getElementById('enroll-link').click(); 1");
    ASSERT_TRUE(spinUntil([&] { return view->enrollmentSheet() != nullptr; }));
    // The sheet belongs to the window, so it may not stay behind on the screen when the window is
    // closed.
    view->closeWindow();
    ASSERT_TRUE(spinUntil([&] { return view->enrollmentSheet() == nullptr; }));
}

// WebKit loads "127.1" as 127.0.0.1: a server configured in such a spelling
// is still the server, and its pages load once.
TEST_F(BrowserWindowOnWebKit, AServerConfiguredInAnotherSpellingIsStillTheServer) {
    struct Case {
        const char* configured;
        const char* asWebKitWritesIt;
    };
    // (The test server listens on IPv4 only; IPv6 spellings are the core tests'.)
    const Case cases[] = {{"127.1", "127.0.0.1"}, {"0x7F.0.0.1", "127.0.0.1"}};
    const std::string port = ":" + std::to_string(server->port());
    const std::string path = std::string("/device/") + deviceToken + "/";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        server->control("POST", "/__control/reset");
        window = makeWindow();
        navigationErrors = 0;
        window->preload(*Url::parse("https://" + std::string(c.configured) + port + path + "self-service"));
        window->show();
        const std::string origin = "https://" + std::string(c.asWebKitWritesIt) + port;
        ASSERT_TRUE(waitForPage(origin + path + "self-service")) << currentURI();
        // The path has no host, so it is resolved against the address that WebKit wrote. The
        // window must accept the result as the server's although it was configured with another
        // spelling.
        run("location.href = '" + path + "policies'; 1");
        ASSERT_TRUE(waitForPage(origin + path + "policies")) << currentURI();
        // A comparison of plain text would take the loaded page for a foreign one and might send
        // the window home over and over, each time with one more request.
        EXPECT_EQ(requestCount("self-service"), 1u) << "loaded once, not again and again";
        EXPECT_EQ(navigationErrors, 0);
        EXPECT_TRUE(openedURIs().empty()) << "the server's own page is not handed outside";
    }
}

TEST_F(BrowserWindowOnWebKit, OutsideLinksReachTheDefaultHandlerNeverASecondWindow) {
    preloadAndShow(page("self-service"));
    auto before = toplevelCount();
    run("document.getElementById('external-link').click(); 1");
    run("document.getElementById('mail-link').click(); 1");
    run("window.open('https://example.org/new'); 1");
    // All three are awaited before the next click. The fourth address needs a request to the
    // server first, so without this wait its place in the list would not be certain.
    ASSERT_TRUE(spinUntil([&] { return openedURIs().size() == 3; }));
    // The transparency link: asked for by the program, its redirect target opened outside.
    run("document.getElementById('transparency-link').click(); 1");
    ASSERT_TRUE(spinUntil([&] { return openedURIs().size() == 4; }));
    EXPECT_EQ(openedURIs(),
              (std::vector<std::string>{"https://example.com/help", "mailto:it@example.com", "https://example.org/new",
                                        server->origin() + "/about/transparency"}));
    // The redirect's target contains the same path part, so following it would be counted as a
    // second request.
    EXPECT_EQ(requestCount("/transparency"), 1u) << "the redirect is not followed";
    EXPECT_EQ(toplevelCount(), before);
    EXPECT_EQ(currentURI(), page("self-service"));
}

// The window's page (the web engine's network process) and its transparency
// request (the program's HTTP client, as the dock application makes it) follow
// the same proxy settings, here the environment's: under a name that only the
// proxy resolves, both reach the server through it.
TEST_F(BrowserWindowOnWebKit, ThePageAndTheTransparencyRequestGoThroughTheProxy) {
    TinyproxyProcess proxy;
    // Set before the window below starts its web engine, whose processes
    // inherit them; gone again for the tests that run after this one.
    struct ProxyEnvironment {
        explicit ProxyEnvironment(const std::string& proxy) {
            ::setenv("https_proxy", proxy.c_str(), 1);
            ::setenv("no_proxy", "localhost", 1);  // the test's own control requests
        }
        // Runs on each way out of the test, a failed ASSERT included, so later tests do not
        // inherit a proxy that no longer exists.
        ~ProxyEnvironment() {
            ::unsetenv("https_proxy");
            ::unsetenv("no_proxy");
        }
    } proxyEnvironment(proxy.url());
    // The fixture's client was made without a proxy source, so it is replaced by one that asks
    // GIO. The window has to be made after it, because makeWindow hands over the client that is
    // current at that moment.
    http = std::make_shared<net::CurlHttpClient>("TorvaneDesktop", std::make_shared<gio::GioProxySource>());
    window = makeWindow();
    const std::string origin = std::string("https://") + proxiedHost + ":" + std::to_string(server->port());
    // This is the host and port as they stand in the CONNECT request that an HTTPS client sends to
    // its proxy, and so what the proxy's count is matched against.
    const std::string tunnel = std::string(proxiedHost) + ":" + std::to_string(server->port());
    const std::string selfService = origin + "/device/" + deviceToken + "/self-service";

    preloadAndShow(selfService);
    EXPECT_EQ(navigationErrors, 0);
    EXPECT_EQ(requestCount("/self-service"), 1u);
    const int pageTunnels = proxy.connectsTo(tunnel);
    // The web engine may open several connections for one page, so the count has a lower limit and
    // no exact value.
    EXPECT_GE(pageTunnels, 1) << proxy.log();

    run("document.getElementById('transparency-link').click(); 1");
    ASSERT_TRUE(spinUntil([&] { return openedURIs().size() == 1; })) << proxy.log();
    EXPECT_EQ(openedURIs(), std::vector<std::string>{origin + "/about/transparency"});
    EXPECT_EQ(requestCount("/transparency"), 1u);
    // The count must grow beyond what the page used. The transparency request comes from the
    // program's own client, so an unchanged count would mean that it had gone another way.
    EXPECT_GT(proxy.connectsTo(tunnel), pageTunnels) << proxy.log();
}

// A Downloads folder that cannot be written (a read-only mount; the tests run
// as root in a mount namespace of their own, where permissions would not
// stop them): the download fails with the system's reason in the log, nothing
// is left half-written, and the window goes on working.
TEST_F(BrowserWindowOnWebKit, AReadOnlyDownloadsFolderFailsTheDownloadAndLeavesTheWindowUsable) {
    log::ScopedCapture capture;
    const std::string downloads = environment->downloads().string();
    // Two steps are needed, since Linux ignores the read-only flag while a bind mount is being
    // made. The folder is first mounted onto itself and then remounted read-only, which leaves the
    // rest of the file system writable.
    ASSERT_EQ(::mount(downloads.c_str(), downloads.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, downloads.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    struct Unmount {
        std::string path;
        // The destructor also runs when an ASSERT leaves the test early. The next SetUp empties
        // this folder, which would fail on a read-only mount. MNT_DETACH removes the mount from
        // view even if a file in it is still open.
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{downloads};
    auto before = std::distance(std::filesystem::directory_iterator(downloads), {});

    preloadAndShow(page("self-service"));
    run("document.getElementById('download-pdf').click(); 1");
    std::string failure;
    ASSERT_TRUE(spinUntil([&] {
        for (const auto& m : capture.sink().messages()) {
            if (m.starts_with("Torvane Desktop: Download failed: ")) failure = m;
        }
        return !failure.empty();
    }));
    // The expected text is taken from the system for EROFS, so the check follows the wording of
    // the C library in use and is not tied to a fixed English phrase.
    EXPECT_NE(failure.find(std::strerror(EROFS)), std::string::npos) << failure;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads), {}), before) << "nothing left behind";
    EXPECT_EQ(navigationErrors, 0) << "a failed download is not a failed page";
    EXPECT_TRUE(openedURIs().empty());

    // The window still goes where the page asks.
    run("location.href = '" + page("policies") + "'; 1");
    // Loading another page shows that the failed download has left neither the view nor its
    // navigation rules stuck.
    EXPECT_TRUE(waitForPage(page("policies")));
}

}  // namespace
}  // namespace torvane::testing
