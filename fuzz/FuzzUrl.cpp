// URIs the web engine hands over and the policy decisions taken on them; hosts
// given on the command line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Url.h"
#include "toast/ToastNavigationPolicy.h"
#include "toast/ToastOrigin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    static const torvane::ToastOrigin origin(*torvane::Url::parse("https://mdm.example.com:8443/toast"));
    for (auto parsed : {torvane::Url::parse(text), torvane::Url::parseFromEngine(text)}) {
        torvane::ToastNavigationPolicy::decideAction(origin, parsed, text, size % 2 == 0);
        torvane::ToastNavigationPolicy::opensNewWindowExternally(parsed);
        if (!parsed) continue;
        parsed->queryItems();
        if (auto canonical = parsed->withCanonicalHost()) {
            // Canonical hosts are a fixed point.
            auto again = canonical->withCanonicalHost();
            if (!again || again->absoluteString() != canonical->absoluteString()) __builtin_trap();
        }
    }
    torvane::canonicalHost(text);
    return 0;
}
