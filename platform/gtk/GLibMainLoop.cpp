#include "platform/gtk/GLibMainLoop.h"

#include <glib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "platform/gtk/GRef.h"

namespace torvane::gtk {
namespace {

// Shared by the timer and every source it attaches, so whichever goes last
// frees it; the mutex guards the source in place against a cancel from
// another thread.
struct TimerState {
    std::function<void()> work;
    bool repeating = false;
    gint64 deadline = 0;  // monotonic microseconds; one-shots only
    std::mutex mutex;
    bool cancelled = false;
    GRefPtr<GSource> current;
};

using StatePtr = std::shared_ptr<TimerState>;

void attach(const StatePtr& state, GSource* source);

gboolean fire(gpointer data) {
    auto& state = *static_cast<StatePtr*>(data);
    if (!state->repeating) {
        // GLib's whole-second sources round their expiry to a common point in
        // the second, so a one-shot may come up to a quarter of a second
        // early. A one-shot's delay is a floor (a wait a server asked for):
        // an early one waits out the rest on a millisecond source.
        gint64 left = state->deadline - g_get_monotonic_time();
        if (left > 0) {
            std::lock_guard lock(state->mutex);
            if (!state->cancelled) attach(state, g_timeout_source_new(static_cast<guint>((left + 999) / 1000)));
            return G_SOURCE_REMOVE;
        }
    }
    state->work();
    return state->repeating ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// Called with the state's mutex held, or before anyone else can see the state.
void attach(const StatePtr& state, GSource* source) {
    state->current = adoptGRef(source);
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, fire, new StatePtr(state),
                          [](gpointer data) { delete static_cast<StatePtr*>(data); });
    g_source_attach(source, nullptr);
}

class GLibTimer final : public Timer {
public:
    GLibTimer(std::chrono::milliseconds delay, std::function<void()> work, bool repeating)
        : state_(std::make_shared<TimerState>()) {
        auto ms = static_cast<guint>(std::max<long long>(delay.count(), 0));
        state_->work = std::move(work);
        state_->repeating = repeating;
        state_->deadline = g_get_monotonic_time() + gint64{ms} * 1000;
        // Whole-second intervals are grouped with other wake-ups of the process.
        attach(state_,
               ms >= 1000 && ms % 1000 == 0 ? g_timeout_source_new_seconds(ms / 1000) : g_timeout_source_new(ms));
    }
    ~GLibTimer() override { cancel(); }
    void cancel() override {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        // A fired one-shot source is already destroyed; only a live one is removed.
        if (!g_source_is_destroyed(state_->current.get())) g_source_destroy(state_->current.get());
    }

private:
    StatePtr state_;
};

}  // namespace

// The idle sources of posted work not yet run, so that stop() can drop them.
struct GLibMainLoop::Posted {
    std::mutex mutex;
    bool stopped = false;
    std::map<GSource*, GRefPtr<GSource>> pending;
};

namespace {

struct PostedWork {
    std::function<void()> work;
    std::function<void(GSource*)> forget;
    GSource* source = nullptr;
};

}  // namespace

GLibMainLoop::GLibMainLoop() : posted_(std::make_shared<Posted>()) {}

GLibMainLoop::~GLibMainLoop() { stop(); }

void GLibMainLoop::post(std::function<void()> work) {
    std::weak_ptr<Posted> weakPosted = posted_;
    auto* item = new PostedWork{std::move(work), [weakPosted](GSource* source) {
                                    if (auto posted = weakPosted.lock()) {
                                        std::lock_guard lock(posted->mutex);
                                        posted->pending.erase(source);
                                    }
                                }};
    // An idle source, not g_main_context_invoke: the latter runs the work on the
    // calling thread while no loop is running yet.
    auto source = adoptGRef(g_idle_source_new());
    item->source = source.get();
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source.get(),
        [](gpointer data) -> gboolean {
            static_cast<PostedWork*>(data)->work();
            return G_SOURCE_REMOVE;
        },
        item,
        [](gpointer data) {
            auto* done = static_cast<PostedWork*>(data);
            done->forget(done->source);
            delete done;
        });
    {
        std::lock_guard lock(posted_->mutex);
        if (posted_->stopped) return;  // the source is never attached: its work goes unrun, now
        posted_->pending.emplace(source.get(), source);
        g_source_attach(source.get(), nullptr);
    }
}

void GLibMainLoop::stop() {
    std::map<GSource*, GRefPtr<GSource>> dropped;
    {
        std::lock_guard lock(posted_->mutex);
        posted_->stopped = true;
        dropped.swap(posted_->pending);
    }
    for (auto& [raw, source] : dropped) g_source_destroy(raw);
}

std::unique_ptr<Timer> GLibMainLoop::schedule(std::chrono::milliseconds delay, std::function<void()> work) {
    return std::make_unique<GLibTimer>(delay, std::move(work), false);
}

std::unique_ptr<Timer> GLibMainLoop::repeat(std::chrono::milliseconds interval, std::function<void()> work) {
    return std::make_unique<GLibTimer>(interval, std::move(work), true);
}

}  // namespace torvane::gtk
