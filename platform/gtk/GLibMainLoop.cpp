#include "platform/gtk/GLibMainLoop.h"

#include <glib.h>

#include <map>
#include <mutex>

#include "platform/gtk/GRef.h"

namespace torvane::gtk {
namespace {

struct TimerState {
    std::function<void()> work;
    bool repeating;
};

class GLibTimer final : public Timer {
public:
    GLibTimer(std::chrono::milliseconds delay, std::function<void()> work, bool repeating) {
        auto* state = new TimerState{std::move(work), repeating};
        auto ms = static_cast<guint>(std::max<long long>(delay.count(), 0));
        // Whole-second intervals are grouped with other wake-ups of the process.
        GSourceFunc fire = [](gpointer data) -> gboolean {
            auto* s = static_cast<TimerState*>(data);
            s->work();
            return s->repeating ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        };
        GDestroyNotify destroy = [](gpointer data) { delete static_cast<TimerState*>(data); };
        source_ = adoptGRef(ms >= 1000 && ms % 1000 == 0 ? g_timeout_source_new_seconds(ms / 1000)
                                                         : g_timeout_source_new(ms));
        g_source_set_priority(source_.get(), G_PRIORITY_DEFAULT);
        g_source_set_callback(source_.get(), fire, state, destroy);
        g_source_attach(source_.get(), nullptr);
    }
    ~GLibTimer() override { cancel(); }
    void cancel() override {
        // A fired one-shot source is already destroyed; only live ones are removed.
        if (!g_source_is_destroyed(source_.get())) g_source_destroy(source_.get());
    }

private:
    // Our own reference: the context drops its one when the source is destroyed.
    GRefPtr<GSource> source_;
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
