/*
 * Builds the page scripts by appending a call with its argument to each embedded function's
 * source.
 */
#include "toast/ToastScripts.h"

#include "pages/TorvaneErrorPage.h"
#include "toast/ToastBridge.h"
#include "toast/scripts/autoSize.js.h"
#include "toast/scripts/contentCheck.js.h"

namespace torvane::ToastScripts {

const std::string& autoSizeScript() {
    // The channel name goes between the quotes unescaped, so it must contain no quote or
    // backslash.
    static const std::string script =
        std::string(embedded::autoSize) + "(\"" + std::string(ToastBridge::bridgeChannel) + "\");";
    return script;
}

std::string contentCheckScript() {
    return std::string(embedded::contentCheck) + "(function (text) { return " + TorvaneErrorPage::matchesExpression() +
           "; });";
}

}  // namespace torvane::ToastScripts
