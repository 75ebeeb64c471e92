#pragma once
// Where display tests keep the pictures they take of the screen: the build
// tree's test-artefacts/GROUP, or $TORVANE_SCREENSHOT_DIR/GROUP when that is
// set (scripts/update-screenshots.sh collects the README's pictures there).
// Includers define TORVANE_BINARY_DIR.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace torvane::testing {

inline std::string keptPicturesDirectory(const std::string& group) {
    const char* chosen = std::getenv("TORVANE_SCREENSHOT_DIR");
    std::filesystem::path dir = chosen && *chosen ? std::filesystem::path(chosen)
                                                  : std::filesystem::path(TORVANE_BINARY_DIR) / "test-artefacts";
    dir /= group;
    std::filesystem::create_directories(dir);
    return dir.string();
}

}  // namespace torvane::testing
