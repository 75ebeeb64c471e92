#pragma once
// The card's two looks and their colours, and how the desktop's settings pick one.
#include <cstdint>
#include <optional>
#include <string_view>

namespace torvane::ToastAppearance {

enum class Look { light, dark };

struct Colour {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    bool operator==(const Colour&) const = default;
};

// Fill of the card and of its shadow plate.
Colour toastCardFill(Look look);

// The card's 1-point border, per look.
namespace SolidCardView {
inline constexpr Colour lightBorder{0, 0, 0, 0.16};
inline constexpr Colour darkBorder{1, 1, 1, 0.24};
inline constexpr double borderWidth = 1;
inline constexpr double cornerRadius = 20;
}  // namespace SolidCardView

// The shadow the plate under the card casts (points; positive offset is downwards).
namespace ShadowBackingView {
inline constexpr double shadowAlpha = 0.45;
inline constexpr double shadowBlurRadius = 24;
inline constexpr double shadowDownwardOffset = 10;
}  // namespace ShadowBackingView

// The desktop portal's "color-scheme" (1 prefers dark, 2 prefers light, 0 or
// absent: no preference) decides when it has a preference; otherwise GTK's
// "prefer dark theme" setting or a theme whose name ends in "-dark" or ":dark".
Look lookFor(std::optional<std::uint32_t> portalColorScheme, bool gtkPrefersDark, std::string_view gtkThemeName);

}  // namespace torvane::ToastAppearance
