// The toast's WebKit view: what it reports of loads.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/LoopbackPorts.h"
#include "toast/gtk/ToastWebKitView.h"

namespace torvane::gtk {
namespace {

using namespace std::chrono_literals;

template <typename Condition>
bool iterateUntil(Condition&& condition, std::chrono::milliseconds bound = 30s) {
    return torvane::testing::pollUntil(condition, bound, [] { g_main_context_iteration(nullptr, FALSE); });
}

// WebKit ends every failed load, a cancelled one too, with FINISHED: a failed
// load must never count as a finished navigation (the toast would run its
// content check on whatever document is there).
TEST(ToastWebKitView, AFailedLoadNeverCountsAsFinished) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    ToastWebKitView::Options options;
    options.sandbox = false;
    ToastWebKitView view(options);
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window), view.widget());
    gtk_widget_show_all(window);

    std::vector<std::string> events;
    view.onDecideNavigationAction = [](const std::string&, bool) { return true; };
    view.onDecideNavigationResponse = [](bool, bool, int) { return true; };
    view.onLoadFinished = [&] { events.push_back("finished"); };
    view.onLoadFailed = [&](const std::string&, long, bool cancelled, const std::string&) {
        events.push_back(cancelled ? "cancelled" : "failed");
    };

    bool started = false;
    g_signal_connect(view.widget(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
                         if (event == WEBKIT_LOAD_STARTED) *static_cast<bool*>(flag) = true;
                     }),
                     &started);
    struct Case {
        const char* name;
        const char* url;
        bool stopAtOnce;
        std::vector<std::string> events;
    };
    const std::string closed = "https://127.0.0.1:" + std::to_string(torvane::testing::closedLoopbackPort()) + "/toast";
    // A server that takes the connection and never answers: its load stays pending until stopped.
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(silent, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(silent, 4);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string hanging = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/toast";
    const Case cases[] = {
        {"refused connection", closed.c_str(), false, {"failed"}},
        {"cancelled load", hanging.c_str(), true, {"cancelled"}},
        {"page that loads", "data:text/html,%3Cp%3Ecard%3C/p%3E", false, {"finished"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        started = false;
        const auto url = Url::parse(c.url);
        ASSERT_TRUE(url);
        view.load(*url);
        if (c.stopAtOnce) {
            // Stopped once WebKit has started it, as a new navigation would cancel it.
            ASSERT_TRUE(iterateUntil([&] { return started; }));
            view.stopLoading();
        }
        ASSERT_TRUE(iterateUntil([&] { return !events.empty(); }));
        // Whatever WebKit still emits for this load arrives within a few iterations.
        for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
        EXPECT_EQ(events, c.events);
    }
    view.detach();
    gtk_widget_destroy(window);
    ::close(silent);
}

}  // namespace
}  // namespace torvane::gtk
