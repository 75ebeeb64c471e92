/*
 * Draws uniform doubles from one Mersenne Twister per source, seeded once at construction and
 * shared by its callers under a mutex.
 */
#include "platform/RandomSource.h"

#include <mutex>
#include <random>

namespace torvane {
namespace {

class SystemRandomSource final : public RandomSource {
public:
    SystemRandomSource() : engine_(std::random_device{}()) {}
    double unit() override {
        // Drawing advances the engine's state, so concurrent callers take turns.
        std::lock_guard lock(mutex_);
        return std::uniform_real_distribution<double>(0.0, 1.0)(engine_);
    }

private:
    std::mutex mutex_;
    std::mt19937_64 engine_;
};

}  // namespace

std::shared_ptr<RandomSource> makeSystemRandomSource() { return std::make_shared<SystemRandomSource>(); }

}  // namespace torvane
