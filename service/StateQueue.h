#pragma once
// The service's serial state queue: the guarded state and the mutex that
// guards it, under the queue's label. Blocks are short and synchronous; the
// state is reachable only inside one, so the guard rule holds by construction.
#include <mutex>
#include <string>
#include <utility>

namespace torvane {

template <typename State>
class StateQueue {
public:
    explicit StateQueue(std::string label) : label_(std::move(label)) {}
    StateQueue(const StateQueue&) = delete;
    StateQueue& operator=(const StateQueue&) = delete;

    // Runs block(State&) under the lock and returns what it returns.
    template <typename Block>
    auto sync(Block&& block) {
        std::lock_guard lock(mutex_);
        return std::forward<Block>(block)(state_);
    }
    // A copy of the whole state, taken in one block.
    State snapshot() {
        std::lock_guard lock(mutex_);
        return state_;
    }
    const std::string& label() const { return label_; }

private:
    std::mutex mutex_;
    State state_;
    std::string label_;
};

}  // namespace torvane
