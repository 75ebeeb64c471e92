#pragma once
// The two scripts the toast runs in its page.
#include <string>

namespace torvane::ToastScripts {

// Reports the body's height on the bridge as "resize" whenever it changes by 2
// or more; installed at document end in the main frame.
const std::string& autoSizeScript();

// Answers "empty", "error" (the server's error page) or "ok" for the loaded document.
std::string contentCheckScript();

}  // namespace torvane::ToastScripts
