#include "pages/TorvaneErrorPage.h"

#include <array>

namespace torvane::TorvaneErrorPage {
namespace {
// None of the phrases holds a quote or a backslash, so they go in unescaped.
constexpr std::array<const char*, 3> phrases = {"Something went wrong", "Error loading software",
                                                "Please contact your IT admin"};
constexpr int threshold = 2;
}  // namespace

std::string matchesExpression() {
    std::string joined;
    for (const char* phrase : phrases) {
        if (!joined.empty()) joined += " + ";
        joined += std::string("(text.indexOf(\"") + phrase + "\") !== -1 ? 1 : 0)";
    }
    return "(" + joined + ") >= " + std::to_string(threshold);
}

}  // namespace torvane::TorvaneErrorPage
