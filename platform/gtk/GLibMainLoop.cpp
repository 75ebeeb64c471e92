#include "platform/gtk/GLibMainLoop.h"

#include <glib.h>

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
        if (ms >= 1000 && ms % 1000 == 0) {
            id_ = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, ms / 1000, fire, state, destroy);
        } else {
            id_ = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, fire, state, destroy);
        }
        source_ = g_main_context_find_source_by_id(nullptr, id_);
        if (source_) g_source_ref(source_);
    }
    ~GLibTimer() override {
        cancel();
        if (source_) g_source_unref(source_);
    }
    void cancel() override {
        // A fired one-shot source is already destroyed; only live ones are removed.
        if (source_ && !g_source_is_destroyed(source_)) g_source_destroy(source_);
    }

private:
    guint id_ = 0;
    GSource* source_ = nullptr;
};

}  // namespace

void GLibMainLoop::post(std::function<void()> work) {
    // g_idle_add_full, not g_main_context_invoke: the latter runs the work on the
    // calling thread while no loop is running yet.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::unique_ptr<Timer> GLibMainLoop::schedule(std::chrono::milliseconds delay, std::function<void()> work) {
    return std::make_unique<GLibTimer>(delay, std::move(work), false);
}

std::unique_ptr<Timer> GLibMainLoop::repeat(std::chrono::milliseconds interval, std::function<void()> work) {
    return std::make_unique<GLibTimer>(interval, std::move(work), true);
}

}  // namespace torvane::gtk
