// The primary's end of the window process, with a stand-in window program:
// one that fails without a word while its window is wanted (it could not open
// the display) is started again, twice at most; one that has spoken, or whose
// window nobody asked to see, is not.
#include "app/gio/WindowProcess.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include "browser/WindowProtocol.h"
#include "platform/gtk/GLibMainLoop.h"
#include "tests/support/TempDir.h"

namespace torvane::gio {
namespace {

using namespace std::chrono_literals;

// Turns the default context for a while (the restarts come a second apart).
void runFor(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10000);
    }
}

int linesIn(const std::string& path) {
    std::ifstream in(path);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

TEST(WindowProcessStart, AWindowProcessThatFailsWithoutAWordIsStartedAgainTwiceAtMost) {
    struct Case {
        const char* name;
        bool show;         // the window is wanted, not only preloaded
        bool speaksFirst;  // it reports its window's state before it fails
        int starts;
    };
    const Case cases[] = {
        {"silent failure of a wanted window", true, false, 3},
        {"silent failure of a preloaded window", false, false, 1},
        {"failure after it has spoken", true, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const std::string starts = dir.file("starts");
        const std::string program = dir.file("window-program");
        // Called as PROGRAM --window-process --ipc-fd N. It fails once it
        // has the primary's first command: one gone before that (a busy
        // machine may let it) is ended as a preloaded window, and the show
        // starts it afresh, one start more than the case counts.
        std::ofstream(program) << "#!/bin/bash\necho started >>'" << starts << "'\nread -r -t 10 _ <&\"$3\"\n"
                               << (c.speaksFirst ? "printf '%s' '" +
                                                       WindowProtocol::format(WindowProtocol::Event{
                                                           WindowProtocol::WindowState{true, true, false, true}}) +
                                                       "' >&\"$3\"\nsleep 0.2\n"
                                                 : std::string())
                               << "exit 1\n";
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);

        auto loop = std::make_shared<gtk::GLibMainLoop>();
        auto window = WindowProcess::create(loop, {program, 120s});
        window->preload(*Url::parse("https://mdm.example/device/t/self-service"));
        if (c.show) window->show("Torvane Desktop");
        runFor(4500ms);
        EXPECT_EQ(linesIn(starts), c.starts);
        window.reset();
        loop->stop();
    }
}

}  // namespace
}  // namespace torvane::gio
