#pragma once
#include <string>

namespace torvane {

// The user's own temporary directory: $XDG_RUNTIME_DIR (per user, mode 0700),
// else $TMPDIR, else /tmp. Only absolute settings that name an existing
// directory count.
std::string userTemporaryDirectory();

// Full path of the running executable.
std::string ownExecutablePath();

}  // namespace torvane
