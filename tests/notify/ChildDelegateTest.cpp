// ChildDelegate ends its process, so each case runs it in a forked child and
// checks the report line, the exit status and the log lines from outside.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "notify/ChildDelegate.h"

using namespace torvane;
using namespace std::chrono_literals;

namespace {

// A toast whose behaviour the test scripts: each step runs when present() is called.
class StandInToast final : public ToastPresenter {
public:
    // The script is kept for the presenter's lifetime and receives the presenter itself, so it can
    // call onDisplayed() and onFinish() as a real toast would.
    explicit StandInToast(std::function<void(StandInToast&)> script) : script_(std::move(script)) {}
    // The script runs inside this call, so its callbacks reach the delegate before present()
    // returns.
    void present() override { script_(*this); }

private:
    std::function<void(StandInToast&)> script_;
};

// What the parent sees of one child: the report pipe's bytes, the exit status and the captured
// log. The status stays -1 until waitpid has filled it in.
struct RunResult {
    std::string report;
    int status = -1;
    std::string log;
};

// Reads until end of file, which comes only when no process holds the write end any more. A caller
// must therefore close its own copy first, or the read blocks for good. A read error also ends the
// loop and returns what was collected so far.
std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
}

// The watchdog on a clock of the test's own: it records the delay it was armed
// with in the log and fires when the toast has been presented.
struct ManualWatchdog final : Timer {
    // Only notes the call. runDelegate checks the flag before firing, so a watchdog the delegate
    // has cancelled does not go off.
    void cancel() override { cancelled = true; }
    bool cancelled = false;
};

// Forks a child that runs a ChildDelegate against the scripted toast and returns what came out of
// it. The child never returns from here: it leaves through exitProcess or waits in pause(). With
// manualWatchdog set, the watchdog argument is ignored in favour of the real limit.
RunResult runDelegate(std::function<void(StandInToast&)> script, bool hasScreens = true,
                      std::chrono::milliseconds watchdog = 60s, bool manualWatchdog = false) {
    int report[2], logs[2];
    EXPECT_EQ(::pipe(report), 0);
    EXPECT_EQ(::pipe(logs), 0);
    // Both pipes exist before the fork, so parent and child share them. Each side then closes the
    // ends it does not use, which lets the parent's reads reach end of file.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        ::close(logs[0]);
        // The sink is replaced after the fork, so the test runner's own logging is untouched.
        auto capture = std::make_shared<log::CaptureSink>();
        log::setSink(capture);
        int logFD = logs[1];
        ChildDelegate::Environment env;
        env.hasScreens = [hasScreens] { return hasScreens; };
        env.makeToast = [script](const Url&, const log::Logger&) { return std::make_unique<StandInToast>(script); };
        // The captured messages live in the child's memory and would be lost with it, so they go
        // through the log pipe before the exit. _exit skips the exit handlers and stdio buffers
        // inherited from the test runner, which would otherwise run or be flushed twice.
        env.exitProcess = [capture, logFD](int status) {
            for (const auto& m : capture->messages()) {
                std::string line = m + "\n";
                [[maybe_unused]] auto n = ::write(logFD, line.data(), line.size());
            }
            ::_exit(status);
        };
        env.watchdogLimit = watchdog;
        std::function<void()> fireWatchdog;
        ManualWatchdog* armed = nullptr;
        if (manualWatchdog) {
            env.watchdogLimit = ToastLimits::watchdogLimit;
            // Captures this frame's locals by reference. That holds because the child stays in
            // this frame until its process ends.
            env.startWatchdog = [&](std::chrono::milliseconds delay, std::function<void()> work) {
                log::programLine("watchdog armed for " + std::to_string(delay.count()) + "ms");
                fireWatchdog = std::move(work);
                auto timer = std::make_unique<ManualWatchdog>();
                // A plain pointer beside the unique_ptr handed to the delegate: it is valid only
                // while the delegate keeps the timer.
                armed = timer.get();
                return timer;
            };
        }
        auto delegate = std::make_shared<ChildDelegate>(*Url::parse("https://mdm.example.com/t"), Handshake(report[1]),
                                                        log::Logger("com.torvane.desktop", "notify"), env);
        delegate->applicationDidFinishLaunching();
        // Fired by hand after launching has returned, so the script's callbacks have already been
        // handled and 635 seconds need not pass.
        if (fireWatchdog && armed && !armed->cancelled) fireWatchdog();
        // The toast stays up: wait for the watchdog (or a test timeout).
        while (true) ::pause();
    }
    ::close(report[1]);
    ::close(logs[1]);
    RunResult result;
    // The report is read to its end before the log, and both before waitpid, so the child can
    // finish writing before it is collected.
    result.report = readAll(report[0]);
    result.log = readAll(logs[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    // A child killed by a signal gives a negative number, for example -6 for SIGABRT, which cannot
    // be mistaken for an exit status.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
    ::close(report[0]);
    ::close(logs[0]);
    return result;
}

// Scripts a toast that appears and then ends; the order matters, because the first callback
// decides the report line.
auto displayThen(ToastOutcome outcome) {
    return [outcome](StandInToast& t) {
        t.onDisplayed();
        t.onFinish(outcome);
    };
}
// Scripts a toast that ends without ever having been displayed.
auto finishWith(ToastOutcome outcome) {
    return [outcome](StandInToast& t) { t.onFinish(outcome); };
}

}  // namespace

// The report and the status can differ: an error after display leaves "0 Notification displayed."
// as the only report, yet the process exits with 31.
TEST(ChildDelegate, TurnsEveryOutcomeIntoOneReportAndAnExitStatus) {
    struct Case {
        const char* name;
        std::function<void(StandInToast&)> script;
        std::string report;
        int status;
        // Searched for with a line feed added, so it must end a log line: "dismissed" does not
        // match "dismissed reason=user".
        std::string logLine;
    } cases[] = {
        {"dismissed after display", displayThen(ToastOutcome::dismissed("user")), "0 Notification displayed.\n", 0,
         "dismissed reason=user"},
        {"dismissed without reason", displayThen(ToastOutcome::dismissed(std::nullopt)), "0 Notification displayed.\n",
         0, "dismissed"},
        {"primary before display", finishWith(ToastOutcome::primaryAction("open")),
         "0 Notification closed before it was displayed.\n", 0, "primary action id=open"},
        {"dismiss before display", finishWith(ToastOutcome::dismissed(std::nullopt)),
         "0 Notification closed before it was displayed.\n", 0, "dismissed"},
        {"timed out after display", displayThen(ToastOutcome::timedOut()), "0 Notification displayed.\n", 0,
         "display timeout expired"},
        {"load failure", finishWith(ToastOutcome::loadFailed("Page did not render within 30s.")),
         "30 Page did not load: Page did not render within 30s.\n", 30,
         "finished: Page did not load: Page did not render within 30s. code=30"},
        {"http error", finishWith(ToastOutcome::httpError(404)), "31 Page returned HTTP 404.\n", 31,
         "finished: Page returned HTTP 404. code=31"},
        {"content error", finishWith(ToastOutcome::contentError("Page reported an error.")),
         "31 Page reported an error.\n", 31, "finished: Page reported an error. code=31"},
        {"error after display writes no second report",
         displayThen(ToastOutcome::contentError("Page reported an error.")), "0 Notification displayed.\n", 31,
         "finished: Page reported an error. code=31"},
        {"no display outcome", finishWith(ToastOutcome::noDisplay()), "42 No display is attached.\n", 42,
         "finished: No display is attached. code=42"},
        {"shown but never drawn", finishWith(ToastOutcome::notDrawn()),
         "42 The notification could not be drawn on this display.\n", 42,
         "finished: The notification could not be drawn on this display. code=42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = runDelegate(c.script);
        EXPECT_EQ(result.report, c.report);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.log.find(c.logLine + "\n"), std::string::npos) << result.log;
    }
}

TEST(ChildDelegate, WithoutScreensReportsNoDisplayAndCreatesNoToast) {
    // A toast that was presented would report "displayed" first.
    auto result = runDelegate([](StandInToast& t) { t.onDisplayed(); }, /*hasScreens=*/false);
    EXPECT_EQ(result.report, "42 No display is attached.\n");
    EXPECT_EQ(result.status, 42);
}

TEST(ChildDelegate, WatchdogEndsAToastThatNeverEnds) {
    // Armed with the real limit, on the test's clock, fired once the toast is up.
    auto result = runDelegate([](StandInToast& t) { t.onDisplayed(); }, true, {}, true);
    // 635000 ms is the 635 s that the watchdog's message names further down.
    EXPECT_NE(result.log.find("watchdog armed for 635000ms\n"), std::string::npos) << result.log;
    EXPECT_EQ(result.report, "0 Notification displayed.\n") << "the watchdog's report is not a second line";
    EXPECT_EQ(result.status, 70);
    EXPECT_NE(result.log.find("finished: Watchdog fired after 635s. code=70\n"), std::string::npos) << result.log;

    // With no callback at all nothing has been reported yet, so the watchdog's own line is the one
    // written.
    auto silent = runDelegate([](StandInToast&) {}, true, {}, true);
    EXPECT_EQ(silent.report, "70 Watchdog fired after 635s.\n");
    EXPECT_EQ(silent.status, 70);

    // The shipped watchdog runs on its own thread while the main thread is stuck.
    auto real = runDelegate([](StandInToast&) {}, true, 100ms);
    // The message counts whole seconds, so a 100 ms limit reads as 0s.
    EXPECT_EQ(real.report, "70 Watchdog fired after 0s.\n");
    EXPECT_EQ(real.status, 70);
}

// Eight threads call reportOnce on one delegate; a single caller may get true and a single line
// may reach the pipe. No fork is needed, since reportOnce returns to its caller.
TEST(ChildDelegate, ReportsOnceWhateverThreadsRace) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ChildDelegate::Environment env;
    auto delegate =
        std::make_shared<ChildDelegate>(*Url::parse("https://h/"), Handshake(fds[1]), log::Logger("s", "c"), env);
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value, because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            if (delegate->reportOnce(ExitCode::displayed, "from " + std::to_string(i))) ++wins;
        });
    }
    // All writers must be done before the write end is closed, and it must be closed before
    // readAll can see end of file.
    for (auto& t : threads) t.join();
    ::close(fds[1]);
    std::string written = readAll(fds[0]);
    ::close(fds[0]);
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
}
