// The real `TorvaneDesktop notify` against the sample HTTPS server, on a
// private X server, session bus and journal socket.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/Eventually.h"
#include "tests/support/Isolation.h"
#include "tests/support/LoopbackPorts.h"
#include "tests/toast/e2e/FakeAppearancePortal.h"
#include "tests/toast/e2e/TestDesktop.h"

// After gtest: Xlib's macros clash with gtest's names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace torvane::e2e {
namespace {

constexpr const char* displayed = "Notification displayed.\n";

// Waits until the condition holds, polling; false when the bound passed first.
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds bound = waitBound) {
    return testing::eventually(condition, bound, 100ms);
}

class ToastEndToEndTest : public ::testing::Test {
protected:
    void start(bool compositor = false) { desktop = std::make_unique<TestDesktop>(TestDesktop::Options{compositor}); }
    void TearDown() override { desktop.reset(); }

    // Shows a toast and returns its process, with the card on screen.
    ToastProcess showToast(const std::string& path, const std::string& host = "localhost") {
        auto parent = desktop->notify(desktop->url(path, host));
        EXPECT_EQ(parent.exitStatus, 0) << parent.err;
        EXPECT_EQ(parent.out, displayed);
        auto child = desktop->toastChild();
        EXPECT_TRUE(child.has_value());
        return child ? ToastProcess(*child) : ToastProcess();
    }

    std::unique_ptr<TestDesktop> desktop;
};

TEST_F(ToastEndToEndTest, ReadyShowsTheCardAndDismissEndsTheChild) {
    start(/*compositor=*/true);
    auto child = showToast("/toast/dismiss?quiet=1&delay_ms=4000&reason=later");
    ASSERT_TRUE(child);
    // The parent has gone; the child keeps the card on screen.
    EXPECT_TRUE(child.isAlive());
    auto window = desktop->toastWindow();
    ASSERT_TRUE(window.has_value());
    EXPECT_TRUE(window->viewable);
    EXPECT_TRUE(desktop->journal().waitFor("toast displayed"));
    // Only the card takes clicks; the halo around it lets them through. The
    // halo is 70 on the left and top, and cut to 16 on the right and bottom,
    // where the window ends at the screen's edges. (The height reporter may be
    // resizing the card meanwhile: both are read again until they agree.)
    std::vector<WindowGeometry> shape;
    WindowGeometry panel;
    EXPECT_TRUE(eventually([&] {
        shape = desktop->toastInputShape();
        panel = desktop->toastWindow().value_or(WindowGeometry{});
        return shape.size() == 1 && shape[0].height == panel.height - 70 - 16;
    })) << shape.size()
        << " rectangles, panel " << panel.height;
    ASSERT_EQ(shape.size(), 1u);
    EXPECT_EQ(shape[0].x, 70);
    EXPECT_EQ(shape[0].y, 70);
    EXPECT_EQ(shape[0].width, 525);
    EXPECT_EQ(panel.width, 70 + 525 + 16);
    EXPECT_EQ(panel.right(), 1920);
    EXPECT_EQ(panel.bottom(), 1080);

    EXPECT_EQ(child.waitExit(), 0);
    EXPECT_TRUE(desktop->journal().waitFor("dismissed reason=later"));
}

TEST_F(ToastEndToEndTest, PageClosingBeforeTheCardAppears) {
    start();
    const char* paths[] = {"/toast/card?ready=0&delay_ms=0&action=dismiss&reason=early",
                           "/toast/primary?ready=0&delay_ms=0&id=go"};
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        auto parent = desktop->notify(desktop->url(path));
        EXPECT_EQ(parent.exitStatus, 0);
        EXPECT_EQ(parent.out, "Notification closed before it was displayed.\n");
        auto child = desktop->toastChild();
        ASSERT_TRUE(child.has_value());
        ToastProcess toast(*child);
        EXPECT_EQ(toast.waitExit(), 0);
    }
    EXPECT_TRUE(desktop->journal().waitFor("dismissed reason=early"));
    EXPECT_TRUE(desktop->journal().waitFor("primary action id=go"));
    EXPECT_FALSE(desktop->journal().contains("toast displayed"));
}

TEST_F(ToastEndToEndTest, PagesThatFailEndWithTheirStatus) {
    start();
    const int closedPort = testing::closedLoopbackPort();

    struct Case {
        const char* name;
        std::string url;
        int status;
        std::string message;
        bool prefixOnly;
    };
    const Case cases[] = {
        {"404", desktop->url("/toast/not-found"), 31, "Page returned HTTP 404.", false},
        {"empty page", desktop->url("/toast/empty"), 30, "Page did not load: Page loaded but rendered no content.",
         false},
        {"server error page", desktop->url("/toast/error-text"), 31,
         "Page reported an error; the device token may have expired.", false},
        {"error message before showing", desktop->url("/toast/error?ready=0&delay_ms=0&message=Token%20expired"), 31,
         "Token expired", false},
        {"unreachable server", "https://127.0.0.1:" + std::to_string(closedPort) + "/toast/ready", 30,
         "Page did not load: ", true},
        // The page's words reach the caller's terminal: no escapes, no carriage
        // returns, no extra lines; a long text is cut to fit the report line.
        {"error message with terminal escapes",
         desktop->url("/toast/error?ready=0&delay_ms=0&message=%1B%5D0%3Bowned%07Token%0D%0Aexpired%C2%9B"), 31,
         " ]0;owned Token  expired ", false},
        {"error message of 5000 characters",
         desktop->url("/toast/error?ready=0&delay_ms=0&message=" + std::string(5000, 'x')), 31, std::string(4093, 'x'),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parent = desktop->notify(c.url);
        EXPECT_EQ(parent.exitStatus, c.status);
        EXPECT_TRUE(parent.out.empty());
        if (c.prefixOnly) {
            EXPECT_EQ(parent.err.rfind(c.message, 0), 0u) << parent.err;
            EXPECT_GT(parent.err.size(), c.message.size() + 1) << "the load error is missing";
        } else {
            EXPECT_EQ(parent.err, c.message + "\n");
        }
        auto child = desktop->toastChild();
        ASSERT_TRUE(child.has_value());
        ToastProcess toast(*child);
        EXPECT_EQ(toast.waitExit(), c.status);
    }
    EXPECT_FALSE(desktop->journal().contains("toast displayed"));
}

// The web engine loads a host the way it writes it; the toast's own origin
// must be that host, or its first load is blocked and nothing is requested.
TEST_F(ToastEndToEndTest, HostsWrittenOtherwiseLoadAsTheEngineWritesThem) {
    start();
    for (const char* host : {"127.1", "0x7f.0.0.1", "LOC%41LHOST"}) {
        SCOPED_TRACE(host);
        auto toast = showToast(std::string("/toast/dismiss?quiet=1&delay_ms=300&reason=") + "host", host);
        ASSERT_TRUE(toast);
        EXPECT_EQ(toast.waitExit(), 0);
    }
    // The journal socket is read on its own thread: the last line may still be on its way.
    EXPECT_TRUE(eventually([&] { return desktop->journal().count("dismissed reason=host") == 3; }))
        << desktop->journal().count("dismissed reason=host");
    EXPECT_FALSE(desktop->journal().contains("blocked navigation to https URL"));
}

TEST_F(ToastEndToEndTest, ASecondNotifyLeavesTheShownCardAlone) {
    start();
    auto first = showToast("/toast/buttons");
    ASSERT_TRUE(first);
    auto before = desktop->toastWindow();
    ASSERT_TRUE(before.has_value());

    auto second = desktop->notify(desktop->url("/toast/dismiss?delay_ms=0"));
    EXPECT_EQ(second.exitStatus, 50);
    EXPECT_EQ(second.err, "Another notification is already displayed.\n");
    auto secondChild = desktop->toastChild();
    ASSERT_TRUE(secondChild.has_value());
    ToastProcess refused(*secondChild);
    EXPECT_EQ(refused.waitExit(), 50);

    EXPECT_TRUE(first.isAlive());
    auto after = desktop->toastWindow();
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->viewable);
    // The page may still size its card; the card's corner stays where it was.
    EXPECT_EQ(after->x, before->x);
    EXPECT_EQ(after->y + after->height, before->y + before->height);
}

TEST_F(ToastEndToEndTest, SubframeMessagesAreDropped) {
    start();
    // A same-origin subframe posts "dismiss" through its own channel; a srcdoc
    // frame never loads (about:srcdoc is not the toast's origin).
    auto child = showToast("/toast/subframe-spoof?quiet=1&delay_ms=200");
    ASSERT_TRUE(child);
    EXPECT_TRUE(desktop->journal().waitFor("bridge: dropped message from a subframe"));
    EXPECT_TRUE(desktop->journal().waitFor("blocked navigation to about URL"));
    EXPECT_TRUE(child.isAlive());
    EXPECT_FALSE(desktop->journal().contains("dismissed reason=spoof"));
    EXPECT_TRUE(desktop->toastWindow().value_or(WindowGeometry{}).viewable);
    child.end();

    // The same frame calling its parent's channel speaks as the main document,
    // which it may: same origin, same trust.
    auto second = showToast("/toast/subframe-spoof?quiet=1&delay_ms=200&via=parent");
    ASSERT_TRUE(second);
    EXPECT_EQ(second.waitExit(), 0);
    EXPECT_TRUE(desktop->journal().waitFor("dismissed reason=spoof"));
}

TEST_F(ToastEndToEndTest, MessagesFromAnotherOriginAreDropped) {
    start();
    struct Case {
        const char* name;
        const char* path;
        const char* logLine;
    };
    const Case cases[] = {
        // The frame never loads: every frame stays on the toast's origin.
        {"frame from the other loopback name", "/toast/cross-origin?mode=frame&delay_ms=200",
         "blocked navigation to https URL"},
        {"opaque main document", "/toast/sandboxed?delay_ms=200", "bridge: dropped message from an untrusted origin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = showToast(c.path);
        ASSERT_TRUE(child);
        EXPECT_TRUE(desktop->journal().waitFor(c.logLine));
        // Nothing the other origin sent ended the toast.
        EXPECT_TRUE(child.isAlive());
        EXPECT_FALSE(desktop->journal().contains("dismissed reason=foreign-origin"));
        EXPECT_FALSE(desktop->journal().contains("dismissed reason=sandboxed-origin"));
        EXPECT_FALSE(desktop->journal().contains("primary action id=foreign-origin"));
        child.end();
    }
}

TEST_F(ToastEndToEndTest, AChannelFunctionKeptFromAReplacedDocumentIsDead) {
    start();
    auto child = showToast("/toast/stale-function?quiet=1");
    ASSERT_TRUE(child);
    // Posts reach the program in order: once the main document's last message
    // is in, anything the kept function sent before it would be too.
    ASSERT_TRUE(desktop->journal().waitFor("page: stale check done"));
    EXPECT_EQ(desktop->journal().count("bridge: dropped message from a subframe"), 1);
    EXPECT_TRUE(child.isAlive());
    EXPECT_FALSE(desktop->journal().contains("dismissed reason=stale-function"));
    child.end();
}

TEST_F(ToastEndToEndTest, APageThatNeverPostsReadyAppearsAfterTheGracePeriod) {
    start();
    auto child = showToast("/toast/no-ready?quiet=1");
    ASSERT_TRUE(child);
    // The journal socket is read on its own thread: the last line may still be on its way.
    EXPECT_TRUE(desktop->journal().waitFor("toast displayed"));
    EXPECT_TRUE(desktop->journal().waitFor("navigation finished; checking the document has content"));
    EXPECT_TRUE(desktop->journal().waitFor("document has content; waiting up to 1.5s for a ready message"));
    // The web process had the bridge: the sandbox let the extension in.
    EXPECT_FALSE(
        desktop->journal().contains("bridge: the page's process has no bridge; the page cannot post messages"));
    child.end();
}

// Installs a stand-in for the user's browser and mail program: it writes each
// URL it is given to a file, one a line.
std::string installDefaultHandler(const std::string& root) {
    std::string opened = root + "/opened-urls";
    std::string script = root + "/record-url";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened << "'\n";
    }
    ::chmod(script.c_str(), 0755);
    std::filesystem::create_directories(root + "/home/.local/share/applications");
    {
        std::ofstream out(root + "/home/.local/share/applications/torvane-test-browser.desktop");
        out << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << script
            << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;\nNoDisplay=true\n";
    }
    {
        std::ofstream out(root + "/home/.config/mimeapps.list");
        out << "[Default Applications]\nx-scheme-handler/https=torvane-test-browser.desktop\n"
               "x-scheme-handler/http=torvane-test-browser.desktop\n"
               "x-scheme-handler/mailto=torvane-test-browser.desktop\n";
    }
    return opened;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ToastEndToEndTest, LinksLeaveForTheUsersBrowserAndScriptsStayHome) {
    start();
    std::string opened = installDefaultHandler(desktop->temporaryDirectory());
    auto child = showToast("/toast/links?quiet=1");
    ASSERT_TRUE(child);
    // The height reporter sizes the card once; then it stays.
    ASSERT_TRUE(desktop->journal().waitForPrefix("resizing card to "));
    int cardHeight = 0;
    for (auto& r : desktop->journal().records())
        std::sscanf(r["MESSAGE"].c_str(), "resizing card to %dpt", &cardHeight);
    std::optional<WindowGeometry> card;
    ASSERT_TRUE(eventually([&] {
        card = desktop->toastCard();
        return card && card->height == cardHeight;
    }));
    // The first link, "example.com", starts the card's text column, below its title.
    int cardLeft = card->x, cardTop = card->y;
    ASSERT_TRUE(eventually([&] {
        auto shot = desktop->screenshot("toast-links.png");
        auto p = shot.at(cardLeft + 10, cardTop + card->height - 10);
        return p.r == 255 && p.g == 255 && p.b == 255;
    }));
    EXPECT_TRUE(
        desktop->xdotool({"mousemove", std::to_string(cardLeft + 100), std::to_string(cardTop + 52), "click", "1"}));
    EXPECT_TRUE(eventually([&] { return readFile(opened) == "https://example.com/\n"; }, 20s)) << [&] {
        std::string all;
        for (auto& r : desktop->journal().records()) all += r["MESSAGE"] + "\n";
        return all;
    }();
    EXPECT_TRUE(child.isAlive());
    // "own origin, new window" (target=_blank) goes to the browser as well.
    std::string ownPage = desktop->url("/toast/ready");
    EXPECT_TRUE(
        desktop->xdotool({"mousemove", std::to_string(cardLeft + 320), std::to_string(cardTop + 52), "click", "1"}));
    EXPECT_TRUE(eventually([&] { return readFile(opened) == "https://example.com/\n" + ownPage + "\n"; }, 20s))
        << readFile(opened);
    EXPECT_TRUE(child.isAlive());
    child.end();

    // A script sending the page elsewhere is stopped, and the toast stays.
    auto second = showToast("/toast/redirect-away?quiet=1&delay_ms=200");
    ASSERT_TRUE(second);
    EXPECT_TRUE(desktop->journal().waitFor("blocked navigation to https URL"));
    EXPECT_TRUE(second.isAlive());
    EXPECT_EQ(readFile(opened), "https://example.com/\n" + ownPage + "\n");
    second.end();
}

TEST_F(ToastEndToEndTest, TheHeightReporterFollowsThePagesContent) {
    start();
    // The page adds 300 pixels to its body after a second and a half.
    auto child = showToast("/toast/grow?quiet=1&grow_ms=1500&grow_px=300");
    ASSERT_TRUE(child);
    std::vector<int> requested;
    ASSERT_TRUE(eventually([&] {
        requested.clear();
        for (auto& r : desktop->journal().records()) {
            int card = 0, asked = 0;
            if (std::sscanf(r["MESSAGE"].c_str(), "resizing card to %dpt (requested %d)", &card, &asked) == 2) {
                requested.push_back(asked);
            }
        }
        return requested.size() >= 2;
    }));
    // The page grew by a block of 300 pixels; its reported height follows
    // (the exact amount is the page's own layout).
    EXPECT_GT(requested[1], requested[0] + 200) << requested[0] << " " << requested[1];
    EXPECT_TRUE(eventually([&] { return desktop->toastCard().value_or(WindowGeometry{}).height == requested[1]; }));
    child.end();
}

TEST_F(ToastEndToEndTest, ResizeChangesTheWindowWithinTheLimits) {
    start();
    struct Case {
        int requested;
        int cardHeight;
    };
    // The screen has no panels: its visible frame is 1080 high, so at most 1048.
    // Without a compositor the window is the card.
    const Case cases[] = {{400, 400}, {5000, 1048}, {120, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        auto child = showToast("/toast/resize?quiet=1&delay_ms=1000&height=" + std::to_string(c.requested));
        ASSERT_TRUE(child);
        std::vector<WindowGeometry> seen;
        bool resized = eventually([&] {
            auto window = desktop->toastWindow();
            if (window) seen.push_back(*window);
            return window && window->height == c.cardHeight;
        });
        EXPECT_TRUE(resized);
        // Never a moment where the card left its corner while changing size.
        for (const auto& g : seen) EXPECT_EQ(g.bottom(), 1080 - 16) << g.height;
        auto window = desktop->toastWindow();
        ASSERT_TRUE(window.has_value());
        // The card's bottom edge stays 16 above the screen's; it grows upwards.
        EXPECT_EQ(window->bottom(), 1080 - 16);
        EXPECT_EQ(window->right(), 1920 - 16);
        EXPECT_EQ(window->width, 525);
        child.end();
    }
}

TEST_F(ToastEndToEndTest, BreakglassKeyDismissesTheShownCard) {
    start();
    auto child = showToast("/toast/buttons");
    ASSERT_TRUE(child);
    ASSERT_TRUE(desktop->journal().waitFor("toast displayed"));
    EXPECT_TRUE(desktop->xdotool({"key", "super+shift+x"}));
    EXPECT_EQ(child.waitExit(), 0);
    EXPECT_TRUE(desktop->journal().waitFor("dismissed reason=breakglass"));
    EXPECT_FALSE(desktop->journal().contains("breakglass hotkey unavailable (install 0, register -1)"));
}

TEST_F(ToastEndToEndTest, ATakenBreakglassKeyIsLoggedAndTheToastWorksOn) {
    start();
    // Another program holds Super+Shift+X.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_x), Mod4Mask | ShiftMask, DefaultRootWindow(other), False, GrabModeAsync,
             GrabModeAsync);
    XSync(other, False);

    auto child = showToast("/toast/dismiss?quiet=1&delay_ms=1500&reason=later");
    ASSERT_TRUE(child);
    EXPECT_EQ(child.waitExit(), 0);
    EXPECT_EQ(desktop->journal().count("breakglass hotkey unavailable (install 0, register -1)"), 1);
    EXPECT_TRUE(desktop->journal().waitFor("dismissed reason=later"));
    XCloseDisplay(other);
}

// The screen may gain or lose its compositor while the card is shown (a
// desktop's setting, a compositor that crashed): the halo comes and goes with
// it, and the card stays where it is.
TEST_F(ToastEndToEndTest, TheHaloFollowsTheCompositorWhileTheCardIsShown) {
    start();
    auto child = showToast("/toast/resize?quiet=1&delay_ms=1000&height=300");
    ASSERT_TRUE(child);
    ASSERT_TRUE(eventually([&] { return desktop->toastCard().value_or(WindowGeometry{}).height == 300; }));
    const WindowGeometry card{1920 - 16 - 525, 1080 - 16 - 300, 525, 300, true};
    struct Step {
        const char* name;
        bool compositor;
        WindowGeometry window;
    };
    const Step steps[] = {
        {"no compositor: the window is the card", false, card},
        {"a compositor starts: the halo, cut at the screen's edges",
         true,
         {card.x - 70, card.y - 70, 70 + 525 + 16, 70 + 300 + 16, true}},
        {"it stops again", false, card},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        desktop->setCompositor(step.compositor);
        WindowGeometry window, seenCard;
        EXPECT_TRUE(eventually([&] {
            window = desktop->toastWindow().value_or(WindowGeometry{});
            seenCard = desktop->toastCard().value_or(WindowGeometry{});
            return window.x == step.window.x && window.y == step.window.y && window.width == step.window.width &&
                   window.height == step.window.height;
        })) << window.x
            << "," << window.y << " " << window.width << "x" << window.height;
        EXPECT_TRUE(seenCard.x == card.x && seenCard.y == card.y && seenCard.width == card.width &&
                    seenCard.height == card.height)
            << seenCard.x << "," << seenCard.y << " " << seenCard.width << "x" << seenCard.height;
    }
    child.end();
}

// A compositing manager that paces frames but never puts the card's first
// frame on the screen: the toast fails rather than claim a card nobody saw.
// Once that compositor has gone, toasts show as before.
TEST_F(ToastEndToEndTest, ACardNeverDrawnFailsAndToastsShowOnceTheCompositorHasGone) {
    start();
    desktop->setCompositorThatNeverDraws(true);
    auto parent = desktop->notify(desktop->url("/toast/buttons"));
    EXPECT_EQ(parent.exitStatus, 42);
    EXPECT_EQ(parent.out, "");
    EXPECT_EQ(parent.err, "The notification could not be drawn on this display.\n");
    auto child = desktop->toastChild();
    ASSERT_TRUE(child.has_value());
    ToastProcess failed(*child);
    EXPECT_EQ(failed.waitExit(), 42);
    EXPECT_TRUE(desktop->journal().waitFor("the card's first frame never reached the screen"));
    EXPECT_FALSE(desktop->journal().contains("toast displayed"));

    desktop->setCompositorThatNeverDraws(false);
    auto shown = showToast("/toast/dismiss?quiet=1&delay_ms=1500&reason=drawn");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown.waitExit(), 0);
    EXPECT_TRUE(desktop->journal().waitFor("toast displayed"));
    EXPECT_TRUE(desktop->journal().waitFor("dismissed reason=drawn"));
}

bool near(Screenshot::Pixel p, int r, int g, int b) {
    return std::abs(p.r - r) <= 3 && std::abs(p.g - g) <= 3 && std::abs(p.b - b) <= 3;
}

TEST_F(ToastEndToEndTest, CardLooksLightAndDarkAndFollowsTheDesktop) {
    start(/*compositor=*/true);
    FakeAppearancePortal portal(desktop->busAddress(), 2);  // prefers light
    // A notification with its buttons on a card taller than the page: the
    // page's own content sits at its top, the centre shows the card's fill
    // through the transparent page. The page asks for the height a second
    // after loading, when the height reporter has spoken. (The pictures kept
    // here are the README's.)
    constexpr int cardHeight = 280;
    auto child = showToast("/toast/card?quiet=1&action=resize&delay_ms=1000&height=" + std::to_string(cardHeight));
    ASSERT_TRUE(child);
    const int cardRight = 1920 - 16, cardBottom = 1080 - 16, cardLeft = cardRight - 525,
              cardTop = cardBottom - cardHeight;
    const int centreX = (cardLeft + cardRight) / 2, centreY = (cardTop + cardBottom) / 2;

    struct Look {
        const char* name;
        std::uint32_t scheme;
        int fill;
    };
    const Look looks[] = {{"light", 2, 255}, {"dark", 1, 41}};
    for (const auto& look : looks) {
        SCOPED_TRACE(look.name);
        portal.setColorScheme(look.scheme);
        std::string file = std::string("toast-") + look.name + ".png";
        // The page follows the look too: its own card is light or dark.
        auto pageLooksRight = [&](Screenshot::Pixel page) {
            return look.scheme == 2 ? near(page, 255, 255, 255) : near(page, 0x26, 0x2a, 0x3d);
        };
        // Until the page's resize has come the card is at its first height,
        // where the page's point is still the desktop: wait for both.
        Screenshot shot;
        bool shown = eventually([&] {
            shot = desktop->screenshot(file);
            return near(shot.at(centreX, centreY), look.fill, look.fill, look.fill) &&
                   pageLooksRight(shot.at(cardRight - 30, cardTop + 8));
        });
        EXPECT_TRUE(shown) << "centre " << shot.at(centreX, centreY).r;
        // The card's edges: fill just inside, none just outside.
        EXPECT_TRUE(near(shot.at(cardRight - 4, centreY), look.fill, look.fill, look.fill));
        EXPECT_FALSE(near(shot.at(cardRight + 4, centreY), look.fill, look.fill, look.fill));
        EXPECT_TRUE(near(shot.at(cardLeft + 4, centreY), look.fill, look.fill, look.fill));
        EXPECT_FALSE(near(shot.at(cardLeft - 4, centreY), look.fill, look.fill, look.fill));
        EXPECT_TRUE(near(shot.at(centreX, cardBottom - 4), look.fill, look.fill, look.fill));
        EXPECT_FALSE(near(shot.at(centreX, cardBottom + 4), look.fill, look.fill, look.fill));
        auto page = shot.at(cardRight - 30, cardTop + 8);
        EXPECT_TRUE(pageLooksRight(page)) << page.r << "," << page.g << "," << page.b;
        // The rounded corner: the square's corner point is cut away, a point on
        // the diagonal inside the curve is filled.
        EXPECT_FALSE(near(shot.at(cardRight - 2, cardBottom - 2), look.fill, look.fill, look.fill));
        EXPECT_TRUE(near(shot.at(cardRight - 10, cardBottom - 10), look.fill, look.fill, look.fill));
    }
    child.end();
}

}  // namespace
}  // namespace torvane::e2e
