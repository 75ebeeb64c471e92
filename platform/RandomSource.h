#pragma once
// Randomness for spreading work out in time (poll times, back-off). Injected
// so that tests and simulations can repeat a run exactly; nothing here is fit
// for secrets.
#include <memory>

namespace torvane {

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // A number in [0, 1). Callable from any thread.
    virtual double unit() = 0;
};

// A generator seeded from the system's entropy source.
std::shared_ptr<RandomSource> makeSystemRandomSource();

}  // namespace torvane
