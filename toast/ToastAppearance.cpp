/*
 * Picks the card's look from the desktop's settings, strongest preference first, and gives the
 * fill for that look.
 */
#include "toast/ToastAppearance.h"

#include "platform/Url.h"

namespace torvane::ToastAppearance {

Colour toastCardFill(Look look) {
    if (look == Look::dark) return Colour{0.16, 0.16, 0.16, 1};
    return Colour{1, 1, 1, 1};
}

Look lookFor(std::optional<std::uint32_t> portalColorScheme, bool gtkPrefersDark, std::string_view gtkThemeName) {
    if (portalColorScheme == 1u) return Look::dark;
    if (portalColorScheme == 2u) return Look::light;
    if (gtkPrefersDark) return Look::dark;
    std::string name = asciiLower(gtkThemeName);
    auto endsWith = [&](std::string_view suffix) {
        // The size check comes first because the subtraction is unsigned: "dark" (4) minus "-dark"
        // (5) would wrap around.
        return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return endsWith("-dark") || endsWith(":dark") ? Look::dark : Look::light;
}

}  // namespace torvane::ToastAppearance
