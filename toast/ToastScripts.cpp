#include "toast/ToastScripts.h"

#include "service/TorvaneErrorPage.h"
#include "toast/ToastBridge.h"

namespace torvane::ToastScripts {

const std::string& autoSizeScript() {
    static const std::string script = [] {
        std::string post = "window.webkit.messageHandlers." + std::string(ToastBridge::bridgeChannel) + ".postMessage";
        return "(function () {\n"
               "  var last = 0;\n"
               "  function report() {\n"
               "    if (!document.body) { return; }\n"
               "    var height = Math.ceil(document.body.scrollHeight);\n"
               "    if (!height || Math.abs(height - last) < 2) { return; }\n"
               "    last = height;\n"
               "    try { " + post + "({v: 1, action: \"resize\", payload: {height: height}}); } catch (e) {}\n"
               "  }\n"
               "  if (typeof ResizeObserver !== \"undefined\" && document.body) {\n"
               "    new ResizeObserver(report).observe(document.body);\n"
               "  }\n"
               "  window.addEventListener(\"load\", report);\n"
               "  report();\n"
               "})();";
    }();
    return script;
}

std::string contentCheckScript() {
    return "(function () {\n"
           "  if (!document.body || document.body.children.length === 0) { return \"empty\"; }\n"
           "  var text = document.body.innerText || \"\";\n"
           "  return " +
           TorvaneErrorPage::matchesExpression() + " ? \"error\" : \"ok\";\n})();";
}

}  // namespace torvane::ToastScripts
