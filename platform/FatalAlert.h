#pragma once
// The one blocking alert of the program: a title, a message and a single "Quit" button.
#include <string>

namespace torvane {

class FatalAlert {
public:
    virtual ~FatalAlert() = default;
    // Shows the alert modally and returns once it is dismissed. Main thread.
    virtual void show(const std::string& title, const std::string& message) = 0;
};

}  // namespace torvane
