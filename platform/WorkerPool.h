#pragma once
// The global queues of the shipped program: a few threads sharing one list of
// work ordered by due time. Idle threads sleep on a condition variable, so a
// pool without due work causes no wake-ups.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/BackgroundQueue.h"

namespace torvane {

class WorkerPool final : public BackgroundQueue {
public:
    explicit WorkerPool(unsigned threads);
    ~WorkerPool() override;  // shutdown()

    // Drops work not yet started and joins the threads (after the work they are
    // running). Call it from a thread that is not one of the pool's; later work
    // is dropped.
    void shutdown();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void async(std::function<void()> work) override;
    std::unique_ptr<Timer> asyncAfter(std::chrono::milliseconds delay, std::function<void()> work) override;

private:
    using Clock = std::chrono::steady_clock;
    struct Item {
        std::function<void()> work;
        bool cancelled = false;
    };
    class Handle;

    std::shared_ptr<Item> enqueue(Clock::time_point due, std::function<void()> work);
    void loop();

    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::condition_variable wake_;
    std::multimap<Clock::time_point, std::shared_ptr<Item>> due_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace torvane
