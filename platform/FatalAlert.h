#pragma once
// The one blocking alert of the program: a title, a message and a single "Quit" button.
// The message is in the user's language; the log gets the English text when
// the alert cannot be shown (no display).
#include <string>

namespace torvane {

class FatalAlert {
public:
    virtual ~FatalAlert() = default;
    // Shows the alert modally and returns once it is dismissed. Main thread.
    virtual void show(const std::string& title, const std::string& message, const std::string& englishMessage) = 0;
};

}  // namespace torvane
