/*
 * Lets a test drive the service step by step and read back what it did. A test writes agent files,
 * calls create(), which hands the fakes to the service as its platform, then starts it with run()
 * or a link and moves the loop until the work settles. The fakes record calls or count them, and
 * HTTP requests wait until the test answers them. Test and service share the fakes through shared
 * pointers, so a test can change their state at any time. Paths must be final before create(), and
 * file contents must be there before the loop runs.
 */
#pragma once
// A TorvaneService on stand-ins for the window, HTTP, badge, alert and
// application, with real agent files in a private directory and a manual clock.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/PropertyList.h"
#include "service/DevicePages.h"
#include "service/TorvaneService.h"
#include "tests/support/ManualBackgroundQueue.h"
#include "tests/support/ManualMainLoop.h"
#include "tests/support/TempDir.h"

namespace torvane::testing {

// Records what the service asks of the window, as short readable lines.
class FakeWindow final : public BrowserWindowInterface {
public:
    std::vector<std::string> calls;
    bool available = false;
    bool visible = false;
    // Runs in the destructor. The harness also holds a reference in its windows list, so the
    // service letting go of a window isn't enough to trigger it.
    std::function<void()> onDestroy;

    ~FakeWindow() override {
        if (onDestroy) onDestroy();
    }

    void preload(const Url& url) override {
        calls.push_back("preload " + url.absoluteString());
        // The page counts as available at once; no load time or load failure is played out.
        available = true;
    }
    void show(std::string_view title) override {
        calls.push_back("show " + std::string(title));
        // The call is recorded in any case, but onWindowShow fires only when an available window
        // goes from hidden to visible. A second show() just adds a line.
        if (visible || !available) return;
        visible = true;
        if (onWindowShow) onWindowShow();
    }
    void reload(const Url& url) override { calls.push_back("reload " + url.absoluteString()); }
    void reloadCurrent() override { calls.push_back("reloadCurrent"); }
    void runOnNextLoad(const std::string& script) override {
        // Compares the full script text with the real ones, so that tests can expect a short name
        // and still notice a different script.
        if (script == DevicePages::updateAllScript()) {
            calls.push_back("runOnNextLoad update-all");
        } else if (script == DevicePages::installAllScript()) {
            calls.push_back("runOnNextLoad install-all");
        } else {
            calls.push_back("runOnNextLoad other");
        }
    }
    bool isAvailable() const override { return available; }
    bool isWindowVisible() const override { return visible; }
    bool isShowingUnreachablePage() const override { return unreachable; }
    bool retryUnreachablePage() override {
        calls.push_back("retryUnreachablePage");
        // Returns the flag without clearing it, so the page stays unreachable until the test
        // changes it.
        return unreachable;
    }

    // Only hides the window. It stays available, so the next show() fires onWindowShow again.
    void close() { visible = false; }
    bool unreachable = false;
};

class FakeHttp final : public HttpClient {
public:
    struct Sent {
        HttpRequest request;
        std::function<void(HttpResult)> completion;
    };
    std::deque<Sent> sent;  // not yet answered
    std::vector<HttpRequest> all;

    void send(HttpRequest request, std::function<void(HttpResult)> completion) override {
        // Copied here before the move below. This list keeps answered requests too, while sent
        // holds just the open ones. The completion is stored and not called, so an answer never
        // arrives inside send().
        all.push_back(request);
        sent.push_back(Sent{std::move(request), std::move(completion)});
    }
    // Answers the oldest request not yet answered.
    HttpRequest answer(HttpResult result) {
        // At least one request must be open, as front() on an empty deque is undefined. The entry
        // is taken out before its completion runs, so a completion that sends another request
        // simply adds it to the queue.
        auto next = std::move(sent.front());
        sent.pop_front();
        next.completion(std::move(result));
        return next.request;
    }
    static HttpResult ok(std::string body) { return HttpResponse{200, std::move(body)}; }
    // The body is a valid but empty JSON object, so it carries no policy count whatever the code
    // is.
    static HttpResult status(long code) { return HttpResponse{code, std::string("{}")}; }
    static HttpResult summary(int count) {
        return HttpResponse{200, "{\"failing_policies_count\":" + std::to_string(count) + "}"};
    }
    size_t count(HttpRequest::Method method, std::string_view pathEnd) const {
        size_t n = 0;
        // Matches the end of the URL, so a caller can pass "/refetch" without base URL and token.
        // Answered requests count as well.
        for (const auto& r : all) n += (r.method == method && r.url.ends_with(pathEnd)) ? 1 : 0;
        return n;
    }
};

// Randomness the test sets: each draw takes the next queued value, then `value`.
class SetRandom final : public RandomSource {
public:
    double value = 0.0;
    std::deque<double> queued;
    int draws = 0;
    double unit() override {
        // Counts draws that fall back to value too, not just those taken from the queue.
        ++draws;
        if (queued.empty()) return value;
        double next = queued.front();
        queued.pop_front();
        return next;
    }
};

// Lets a test raise the two events by hand. A handler that isn't set is skipped, so raising an
// event early does no harm.
class FakeConnectivity final : public ConnectivityEvents {
public:
    void networkUp() {
        if (onNetworkUp) onNetworkUp();
    }
    void resumed() {
        if (onResumed) onResumed();
    }
};

class FakeBadge final : public DockBadge {
public:
    // The history of badge changes in order. An empty entry is a call without a count, which
    // differs from a count of 0.
    std::vector<std::optional<std::int64_t>> counts;
    void setBadgeCount(std::optional<std::int64_t> count) override { counts.push_back(count); }
};

class FakeAlert final : public FatalAlert {
public:
    std::vector<std::pair<std::string, std::string>> shown;
    std::vector<std::string> logged;  // the English texts for the log
    void show(const std::string& title, const std::string& message, const std::string& englishMessage) override {
        shown.emplace_back(title, message);
        logged.push_back(englishMessage);
    }
};

class FakeApplication final : public ApplicationState {
public:
    bool active = true;
    int terminations = 0;
    int activitiesBegun = 0;
    // Goes up when an activity is created and down when its owner destroys it, whereas
    // activitiesBegun only rises. Comparing the two shows whether an activity was released.
    int activitiesLive = 0;

    bool isActive() override { return active; }
    // Just counts, so the test process lives on and can check what happened.
    void terminate() override { ++terminations; }
    std::unique_ptr<ProcessActivity> beginActivity(std::uint64_t, const std::string&) override {
        ++activitiesBegun;
        return std::make_unique<Activity>(this);
    }

private:
    struct Activity final : ProcessActivity {
        explicit Activity(FakeApplication* app) : app_(app) { ++app_->activitiesLive; }
        ~Activity() override { --app_->activitiesLive; }
        // A plain pointer, so the application must outlive its activities; the destructor writes
        // to it.
        FakeApplication* app_;
    };
};

// Reads the real files, counting reads per path.
class CountingFiles final : public ConfigFiles {
public:
    std::map<std::string, int> reads;
    std::optional<PropertyListValue> readPropertyList(const std::string& path) override {
        // Counted before the read, so attempts on missing or unreadable files are included.
        ++reads[path];
        return real_.readPropertyList(path);
    }
    std::optional<std::string> readFile(const std::string& path) override {
        ++reads[path];
        return real_.readFile(path);
    }

private:
    FileSystemConfigFiles real_;
};

inline PropertyListValue plistString(std::string text) { return PropertyListValue(std::move(text)); }
inline PropertyListValue plistDictionary(PropertyListValue::Dictionary entries) {
    return PropertyListValue(std::move(entries));
}

class ServiceHarness {
public:
    static constexpr std::string_view baseURL = "https://torvane.example.com";
    static constexpr std::string_view token = "device-Token_1";

    // Must stay ahead of the path members, which are initialised from it in order of declaration.
    TempDir dir;
    std::shared_ptr<ManualMainLoop> loop = std::make_shared<ManualMainLoop>();
    std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
    std::shared_ptr<FakeBadge> badge = std::make_shared<FakeBadge>();
    std::shared_ptr<FakeAlert> alert = std::make_shared<FakeAlert>();
    std::shared_ptr<FakeApplication> application = std::make_shared<FakeApplication>();
    std::shared_ptr<CountingFiles> files = std::make_shared<CountingFiles>();
    std::shared_ptr<SetRandom> random = std::make_shared<SetRandom>();
    std::shared_ptr<FakeConnectivity> connectivity = std::make_shared<FakeConnectivity>();
    // Keeps each window the service asked for, in order, even after the service has dropped it.
    // The size therefore shows whether a window was replaced.
    std::vector<std::shared_ptr<FakeWindow>> windows;
    std::shared_ptr<TorvaneService> service;

    // The writers below repeat these relative names, so both places have to change together.
    std::string preferencesPath = dir.file("agent/com.tarrow.agent.plist");
    std::string launchDaemonPath = dir.file("agent/com.tarrow.agent.daemon.plist");
    std::string tokenFile = dir.file("root/identifier");

    void writePreferences(const PropertyListValue& value, PropertyList::Format format = PropertyList::Format::Xml) {
        dir.write("agent/com.tarrow.agent.plist", PropertyList::serialize(value, format));
    }
    void writePreferencesURL(std::string url, PropertyList::Format format = PropertyList::Format::Xml) {
        writePreferences(plistDictionary({{"TorvaneURL", plistString(std::move(url))}}), format);
    }
    void writeLaunchDaemonURL(std::string url, PropertyList::Format format = PropertyList::Format::Xml) {
        // The URL sits one level down, as an entry of the EnvironmentVariables dictionary, and not
        // at the root as in the preferences.
        auto environment = plistDictionary({{"TARROW_TORVANE_URL", plistString(std::move(url))}});
        dir.write("agent/com.tarrow.agent.daemon.plist",
                  PropertyList::serialize(plistDictionary({{"Label", plistString("com.tarrow.agent")},
                                                           {"EnvironmentVariables", environment}}),
                                          format));
    }
    // Writes the bytes exactly as given, so a test can choose line ends or invalid UTF-8.
    void writeToken(std::string_view bytes) { dir.write("root/identifier", bytes); }

    // A configured agent: preferences with the base URL and a token file.
    void configure() {
        writePreferencesURL(std::string(baseURL));
        writeToken(std::string(token) + "\n");
    }

    std::shared_ptr<TorvaneService> create() {
        TorvaneService::Platform platform;
        platform.mainLoop = loop;
        // Background work is tied to the same manual loop, so a test controls its order by moving
        // that loop.
        platform.background = std::make_shared<ManualBackgroundQueue>(loop);
        platform.http = http;
        platform.badge = badge;
        platform.files = files;
        platform.alert = alert;
        platform.application = application;
        platform.random = random;
        platform.connectivity = connectivity;
        // The lambda keeps a pointer to the harness, so the harness must neither move nor go away
        // while the service can still ask for a window.
        platform.makeBrowserWindow = [this] {
            auto window = std::make_shared<FakeWindow>();
            windows.push_back(window);
            return window;
        };
        service = TorvaneService::create({preferencesPath, launchDaemonPath, tokenFile}, std::move(platform));
        return service;
    }

    // Runs the service through a whole setup and answers its first poll.
    void startReady(std::optional<int> firstCount = std::nullopt) {
        configure();
        create();
        service->run();
        loop->drain();
        // Needs the drain before it: the first poll is sent only once setup has run, and answer()
        // requires an open request. Without a count that poll stays open.
        if (firstCount) http->answer(FakeHttp::summary(*firstCount));
        loop->drain();
    }

    // Gives the newest window, and needs at least one to exist.
    FakeWindow& window() { return *windows.back(); }

    // The query is appended as is and must bring its own "?". The result fits only a service set
    // up with configure(), as it uses the fixed base URL and token.
    std::string pageURL(std::string_view page, std::string_view query = {}) const {
        return std::string(baseURL) + "/device/" + std::string(token) + "/" + std::string(page) + std::string(query);
    }
    std::string apiURL(std::string_view endpoint) const {
        return std::string(baseURL) + "/api/v1/torvane/device/" + std::string(token) + "/" + std::string(endpoint);
    }
};

}  // namespace torvane::testing
