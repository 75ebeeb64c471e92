// A toast page's bridge message body (JSON text the page controls), and the
// origin string the web process reports with it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/Url.h"
#include "toast/ToastBridge.h"
#include "toast/ToastOrigin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    torvane::ToastBridge::parse(text);
    static const torvane::ToastOrigin origin(*torvane::Url::parse("https://mdm.example.com:8443/toast"));
    origin.acceptsSecurityOrigin(text);
    return 0;
}
