#pragma once
// What the service needs to know about, and ask of, the application as a whole.
#include <cstdint>
#include <memory>
#include <string>

namespace torvane {

// Held while background work must not be throttled; ending it is dropping it.
class ProcessActivity {
public:
    virtual ~ProcessActivity() = default;
};

class ApplicationState {
public:
    virtual ~ApplicationState() = default;
    // Whether the user is looking at the application (it is in front). Main thread.
    virtual bool isActive() = 0;
    // Asks the application to end after the current event. Main thread.
    virtual void terminate() = 0;
    virtual std::unique_ptr<ProcessActivity> beginActivity(std::uint64_t options, const std::string& reason) = 0;
};

}  // namespace torvane
