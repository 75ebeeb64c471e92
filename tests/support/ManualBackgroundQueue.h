#pragma once
// The global queues on a ManualMainLoop's clock: work runs on the test thread
// when the test drains or advances the loop.
#include <memory>

#include "platform/BackgroundQueue.h"
#include "tests/support/ManualMainLoop.h"

namespace torvane::testing {

class ManualBackgroundQueue final : public BackgroundQueue {
public:
    explicit ManualBackgroundQueue(std::shared_ptr<ManualMainLoop> loop) : loop_(std::move(loop)) {}

    void async(std::function<void()> work) override { loop_->post(std::move(work)); }
    std::unique_ptr<Timer> asyncAfter(std::chrono::milliseconds delay, std::function<void()> work) override {
        return loop_->schedule(delay, std::move(work));
    }

private:
    std::shared_ptr<ManualMainLoop> loop_;
};

}  // namespace torvane::testing
