// A morning of 10,000 dock applications polling one server, on a simulated clock:
// the real BadgePoller and PollSchedule, a simulated main loop (one event queue
// for the whole fleet), network and server. It replays a boot storm at 9:00,
// a 30-minute outage at 9:30 during which the server answers 503 with
// Retry-After, and a network flap at 10:30 (every computer loses the network at
// the same moment and gets it back five minutes later), and prints the load the
// server sees under three policies:
//   fixed minute  - a poll at once at start, then every minute whatever happens
//   catch-up 5 s  - this client, but after network back within 5 s
//   this client   - spread start, back-off with jitter, Retry-After, catch-up within a minute
//
//   torvane_fleet_simulation [clients]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "service/BadgePoller.h"

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using torvane::BackgroundQueue;
using torvane::BadgePoller;
using torvane::DockBadge;
using torvane::HttpClient;
using torvane::HttpRequest;
using torvane::HttpResponse;
using torvane::HttpResult;
using torvane::HttpTransportError;
using torvane::MainLoop;
using torvane::PollPolicy;
using torvane::RandomSource;
using torvane::ServiceState;
using torvane::StateQueue;
using torvane::Timer;

namespace {

// The morning of a working day, where everything happens: what follows is
// the minute cadence again, which the steady window already shows.
constexpr milliseconds dayEnd = 11h;
// Times count from midnight, where the simulated clock starts, so 9h is 9:00.
constexpr milliseconds bootAt = 9h;
// Ten minutes after the boot storm begins. Starts are spread over at most 150 seconds, so each
// client has been running for several minutes when the steady rate is measured.
constexpr milliseconds steadyFrom = 9h + 10min;
constexpr milliseconds steadyTo = 9h + 30min;
constexpr milliseconds outageStart = 9h + 30min;
constexpr milliseconds outageEnd = 10h;
// Used twice: as the Retry-After value of each 503, and in main() to work out the load that this
// header asks for.
constexpr int outageRetryAfterSeconds = 120;
constexpr milliseconds flapDown = 10h + 30min;
constexpr milliseconds flapUp = 10h + 35min;
// Delay between a request and its answer. A request made while the network is down fails without
// it.
constexpr milliseconds latency = 80ms;

// One event queue on a simulated clock for every client's main loop.
class SimulatedLoop final : public MainLoop, public BackgroundQueue {
public:
    // Moved forward by runUntil() alone. Simulated work takes no time, so everything done within
    // one event sees the same value.
    milliseconds now{0};

    // Queued behind whatever is already due at this moment, and without a flag, so it cannot be
    // cancelled.
    void post(std::function<void()> work) override { push(now, std::move(work), nullptr); }
    // The timer and the queued entry share one flag. Dropping the returned timer sets it, so the
    // caller has to hold on to the timer for the work to run.
    std::unique_ptr<Timer> schedule(milliseconds delay, std::function<void()> work) override {
        auto timer = std::make_unique<SimTimer>();
        push(now + delay, std::move(work), timer->cancelled);
        return timer;
    }
    std::unique_ptr<Timer> repeat(milliseconds, std::function<void()>) override {
        std::fprintf(stderr, "the poller no longer uses repeating timers\n");
        std::abort();
    }
    void async(std::function<void()> work) override { post(std::move(work)); }
    std::unique_ptr<Timer> asyncAfter(milliseconds delay, std::function<void()> work) override {
        return schedule(delay, std::move(work));
    }

    // Takes an absolute time, unlike schedule(). It must not lie before now, or the clock would
    // run backwards when the entry comes up.
    void at(milliseconds when, std::function<void()> work) { push(when, std::move(work), nullptr); }

    // Runs entries due up to and including end, among them those that running work adds on the
    // way. Later ones stay in the queue.
    void runUntil(milliseconds end) {
        while (!queue_.empty() && queue_.top().due <= end) {
            Slot slot = queue_.top();
            queue_.pop();
            // Work and flag are moved out before the call because the work may push new entries:
            // that can reuse this index at once, or grow the vectors and relocate the very
            // function being run.
            auto work = std::move(work_[slot.index]);
            auto cancelled = std::move(cancelled_[slot.index]);
            free_.push_back(slot.index);
            // Cancelled entries are not searched for in the heap; they stay until due and are
            // dropped here, without moving the clock.
            if (cancelled && *cancelled) continue;
            now = slot.due;
            work();
        }
        now = end;
    }

private:
    // The flag is shared because either side may go first: the timer can be destroyed with its
    // entry still queued, or outlive an entry that has run, in which case cancelling has no
    // effect.
    struct SimTimer final : Timer {
        std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);
        ~SimTimer() override { cancel(); }
        void cancel() override { *cancelled = true; }
    };
    // The heap holds small slots; the work waits in a side table, so that
    // reordering the heap moves no closures.
    struct Slot {
        milliseconds due;
        std::uint64_t order;
        std::uint32_t index;
        // With std::greater this puts the earliest entry on top. Equal times go by order of
        // insertion: of two entries due at 9:00 with orders 4 and 5, 4 runs first. Without that
        // rule a heap gives no fixed sequence for ties, and runs would not be repeatable.
        bool operator>(const Slot& other) const { return due != other.due ? due > other.due : order > other.order; }
    };
    // Takes a free index if there is one, so the side tables grow only to the largest number of
    // entries ever waiting at once. work_ and cancelled_ are parallel and must grow together.
    void push(milliseconds due, std::function<void()> work, std::shared_ptr<bool> cancelled) {
        std::uint32_t index;
        if (free_.empty()) {
            index = static_cast<std::uint32_t>(work_.size());
            work_.emplace_back();
            cancelled_.emplace_back();
        } else {
            index = free_.back();
            free_.pop_back();
        }
        work_[index] = std::move(work);
        cancelled_[index] = std::move(cancelled);
        queue_.push(Slot{due, next_++, index});
    }
    std::priority_queue<Slot, std::vector<Slot>, std::greater<>> queue_;
    std::vector<std::function<void()>> work_;
    std::vector<std::shared_ptr<bool>> cancelled_;
    std::vector<std::uint32_t> free_;
    std::uint64_t next_ = 0;
};

// One generator serves the whole fleet, so each draw depends on those made before it by other
// clients. The fixed seed and the fixed order of events make a run repeatable. The engine is
// exposed for the boot times, which need a normal distribution rather than unit().
class SeededRandom final : public RandomSource {
public:
    explicit SeededRandom(std::uint64_t seed) : engine_(seed) {}
    double unit() override { return std::uniform_real_distribution<double>(0.0, 1.0)(engine_); }
    std::mt19937_64& engine() { return engine_; }

private:
    std::mt19937_64 engine_;
};

struct Server {
    SimulatedLoop* loop = nullptr;
    // One counter for each second of the day, 86,400 in all; 9:00:00 is index 32,400. Requests
    // answered with 503 count as well, while those made with the network down never arrive.
    std::vector<std::uint32_t> perSecond = std::vector<std::uint32_t>(24 * 3600, 0);
    bool networkDown = false;
    const std::string etag = "\"summary-7\"";
    const std::string body = R"({"failing_policies_count":2,"failing_unhidden_policies_count":1})";

    // The end is exclusive: a request at exactly 10:00:00 is answered normally.
    bool inOutage() const { return loop->now >= outageStart && loop->now < outageEnd; }
};

// A client's HTTP: no route while the network is down, else the server's answer after a short latency.
class SimulatedHttp final : public HttpClient {
public:
    SimulatedHttp(Server& server, std::size_t client, std::vector<milliseconds>& firstSeenAfterOutage)
        : server_(server), client_(client), firstSeen_(firstSeenAfterOutage) {}

    // Decides the outcome from the state at the moment of sending and delivers it later through
    // the loop. A request at 9:59:59.950 therefore still gets its 503, at 10:00:00.030, and an
    // answer already on its way survives the loss of the network.
    void send(HttpRequest request, std::function<void(HttpResult)> completion) override {
        SimulatedLoop& loop = *server_.loop;
        if (server_.networkDown) {
            // Posted rather than called directly, so the completion does not run while its caller
            // is still inside send().
            loop.post(
                [completion = std::move(completion)] { completion(HttpTransportError{"Network is unreachable"}); });
            return;
        }
        auto second = static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(loop.now).count());
        if (second < server_.perSecond.size()) ++server_.perSecond[second];
        HttpResponse response;
        if (server_.inOutage()) {
            response.status = 503;
            response.body = "busy";
            response.retryAfter = std::to_string(outageRetryAfterSeconds);
        } else {
            // A negative entry means that this client has not been seen yet, so only its first
            // request after the outage is recorded. The time is that of the request, not of the
            // answer.
            if (loop.now >= outageEnd && firstSeen_[client_] < 0ms) firstSeen_[client_] = loop.now - outageEnd;
            bool unchanged = false;
            // A client that sends back the tag it was given gets 304 without a body; one without
            // it, as on a first poll, gets 200 and the summary. The tag never changes, so neither
            // does the content.
            for (const auto& [name, value] : request.headers)
                unchanged |= name == "If-None-Match" && value == server_.etag;
            response.status = unchanged ? 304 : 200;
            if (!unchanged) response.body = server_.body;
            response.etag = server_.etag;
        }
        loop.at(loop.now + latency,
                [completion = std::move(completion), response = std::move(response)] { completion(response); });
    }

private:
    Server& server_;
    std::size_t client_;
    std::vector<milliseconds>& firstSeen_;
};

class NoBadge final : public DockBadge {
public:
    void setBadgeCount(std::optional<std::int64_t>) override {}
};

// Thousands of simulated clients log through the same code as a real one; printing that would bury
// the report and slow the run.
class DiscardSink final : public torvane::log::Sink {
public:
    void write(const torvane::log::Record&) override {}
};

struct Window {
    const char* name;
    milliseconds from;
    milliseconds to;
};

// Requests per second within one window.
struct Stats {
    double peak = 0, p99 = 0, mean = 0;
};

// Covers whole seconds from from up to but not including to, so neighbouring windows share no
// second. The window must not be empty and must end within the day. The percentile is an element
// of the sorted counts: for ten minutes, 0.99 * 599 = 593.01 picks index 593, which leaves six
// seconds above it.
Stats statsOf(const Server& server, milliseconds from, milliseconds to) {
    auto a = static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(from).count());
    auto b = static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(to).count());
    std::vector<std::uint32_t> counts(server.perSecond.begin() + static_cast<long>(a),
                                      server.perSecond.begin() + static_cast<long>(b));
    Stats s;
    double total = 0;
    for (auto c : counts) total += c;
    s.mean = total / static_cast<double>(counts.size());
    std::sort(counts.begin(), counts.end());
    s.peak = counts.back();
    s.p99 = counts[static_cast<std::size_t>(0.99 * static_cast<double>(counts.size() - 1))];
    return s;
}

struct Result {
    double steady = 0;
    Stats boot, outage, afterOutage, afterFlap;
    double medianSeenAgain = 0;  // seconds after the server's return
    double p90SeenAgain = 0;
    long requests = 0;
};

// Plays one morning under one policy. Loop, server and random source are new for each call, so
// nothing carries over from the policy before, and the same seed gives each policy the same
// starting point.
Result simulate(std::size_t clients, const PollPolicy& policy) {
    SimulatedLoop loop;
    // The platform wants shared ownership, but the loop is a local variable, so the deleter does
    // nothing. The handle must not be used after this function returns.
    auto loopHandle = std::shared_ptr<SimulatedLoop>(&loop, [](SimulatedLoop*) {});
    Server server;
    server.loop = &loop;
    std::vector<milliseconds> firstSeen(clients, -1ms);
    auto random = std::make_shared<SeededRandom>(20260302);
    auto badge = std::make_shared<NoBadge>();

    std::vector<std::shared_ptr<BadgePoller>> pollers;
    std::vector<std::shared_ptr<StateQueue<ServiceState>>> states;
    pollers.reserve(clients);
    // The boot storm: most computers are switched on in the first minute after
    // nine, a tail over the next two (half-normal, 45 s).
    std::normal_distribution<double> bootSpread(0.0, 45.0);
    for (std::size_t i = 0; i < clients; ++i) {
        auto state = std::make_shared<StateQueue<ServiceState>>("fleet.state");
        state->sync([&](ServiceState& s) {
            s._baseURL = "https://torvane.example.com";
            s._currentToken = "device-" + std::to_string(i);
        });
        // The same loop stands for both the main loop and the background queue, so all of a
        // client's work runs on one thread and one clock.
        BadgePoller::Platform platform{
            loopHandle, loopHandle, std::make_shared<SimulatedHttp>(server, i, firstSeen), badge, random, {}, policy};
        auto poller = BadgePoller::create(std::move(platform), state);
        // The absolute value folds the normal distribution onto the time after nine, and the cap
        // cuts its long tail: a draw of -60.5 starts the client 60.5 s after nine, a draw of 170
        // after 150 s. Half of the clients start within about 30 s.
        double offset = std::min(150.0, std::fabs(bootSpread(random->engine())));
        loop.at(bootAt + milliseconds(static_cast<long>(offset * 1000)), [poller] { poller->start(); });
        pollers.push_back(poller);
        states.push_back(state);
    }
    loop.at(flapDown, [&] { server.networkDown = true; });
    // The network comes back before the pollers are told, so a poll made at once would get
    // through. All of them are called at the same instant; any spreading has to come from the
    // poller and its policy.
    loop.at(flapUp, [&] {
        server.networkDown = false;
        // What TorvaneService does on the network's return.
        for (auto& poller : pollers) poller->pollSoon();
    });
    loop.runUntil(dayEnd);

    Result r;
    r.steady = statsOf(server, steadyFrom, steadyTo).mean;
    r.boot = statsOf(server, bootAt, bootAt + 10min);
    r.outage = statsOf(server, outageStart, outageEnd);
    r.afterOutage = statsOf(server, outageEnd, outageEnd + 15min);
    r.afterFlap = statsOf(server, flapUp, flapUp + 15min);
    std::vector<double> seen;
    // A client that never reached the server again counts as 1e9 seconds, so it sorts last and
    // shows up as an absurd figure instead of dropping out of the percentiles.
    for (auto t : firstSeen) seen.push_back(t < 0ms ? 1e9 : std::chrono::duration<double>(t).count());
    std::sort(seen.begin(), seen.end());
    // Indexes into the sorted times: with 10,000 clients these are elements 5,000 and 9,000. At
    // least one client is needed.
    r.medianSeenAgain = seen[seen.size() / 2];
    r.p90SeenAgain = seen[seen.size() * 9 / 10];
    for (auto c : server.perSecond) r.requests += c;
    for (auto& poller : pollers) poller->stop();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t clients = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    torvane::log::setSink(std::make_shared<DiscardSink>());

    PollPolicy fixed = PollPolicy::fixedMinute();
    // A default PollPolicy is what the client itself uses; this one differs in the catch-up spread
    // alone, so a difference from the last column comes from that setting.
    PollPolicy shortCatchUp;
    shortCatchUp.catchUpSpread = 5s;
    PollPolicy current;
    struct Run {
        const char* name;
        PollPolicy policy;
        Result result;
    };
    std::vector<Run> runs = {
        {"fixed minute", fixed, {}}, {"catch-up 5 s", shortCatchUp, {}}, {"this client", current, {}}};
    auto started = std::chrono::steady_clock::now();
    for (auto& run : runs) run.result = simulate(clients, run.policy);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::printf("Fleet simulation: %zu clients, 9:00-11:00 simulated (%.1f s of real time for %zu runs)\n", clients,
                seconds, runs.size());
    std::printf("Requests per second at the server; ratios against the steady rate (9:10-9:30) of each run.\n\n");
    std::printf("%-34s", "");
    for (auto& run : runs) std::printf("%24s", run.name);
    std::printf("\n");
    // Prints a label and one 24-character cell for each policy; value turns a Result into the text
    // of its cell and must return a std::string.
    auto row = [&](const char* label, auto value) {
        std::printf("%-34s", label);
        for (auto& run : runs) std::printf("%24s", value(run.result).c_str());
        std::printf("\n");
    };
    // The second number is always passed on; a format with a single conversion ignores it, as
    // printf allows.
    auto fmt = [](const char* format, double a, double b = 0) {
        char text[64];
        std::snprintf(text, sizeof text, format, a, b);
        return std::string(text);
    };
    row("steady rate (mean)", [&](const Result& r) { return fmt("%.0f/s", r.steady); });
    // The member pointer picks the window within each Result. Ratios use the steady rate of the
    // same run: at 10,000 clients polling once a minute that is about 167/s, so a peak of 500/s
    // shows as 3.00x.
    auto window = [&](const char* label, Stats Result::*which) {
        std::printf("%s\n", label);
        row("  peak",
            [&](const Result& r) { return fmt("%.0f/s (%.2fx)", (r.*which).peak, (r.*which).peak / r.steady); });
        row("  99th percentile",
            [&](const Result& r) { return fmt("%.0f/s (%.2fx)", (r.*which).p99, (r.*which).p99 / r.steady); });
        row("  mean",
            [&](const Result& r) { return fmt("%.0f/s (%.2fx)", (r.*which).mean, (r.*which).mean / r.steady); });
    };
    window("boot storm, 9:00-9:10", &Result::boot);
    window("outage, 9:30-10:00 (503, Retry-After 120)", &Result::outage);
    // If each client waits the full 120 seconds between requests, 10,000 of them make 83.3
    // requests per second. A received / asked value of 1.00 matches that; polling every minute
    // regardless comes to about 2.
    const double asked = static_cast<double>(clients) / outageRetryAfterSeconds;
    row("  asked for by Retry-After", [&](const Result&) { return fmt("%.0f/s", asked); });
    row("  received / asked", [&](const Result& r) { return fmt("%.2f", r.outage.mean / asked); });
    window("after the outage, 10:00-10:15", &Result::afterOutage);
    row("  median client sees server after", [&](const Result& r) { return fmt("%.0f s", r.medianSeenAgain); });
    row("  90% of clients see server after", [&](const Result& r) { return fmt("%.0f s", r.p90SeenAgain); });
    window("after the network flap, 10:35-10:50", &Result::afterFlap);
    row("requests in the morning", [&](const Result& r) { return fmt("%.0f", static_cast<double>(r.requests)); });
    return 0;
}
