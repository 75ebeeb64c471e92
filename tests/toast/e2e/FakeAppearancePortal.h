#pragma once
// The desktop portal's Settings interface, reduced to the colour scheme, on the
// test's private session bus: lets a test switch the desktop between light and
// dark while a toast is on screen.
#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace torvane::e2e {

class FakeAppearancePortal {
public:
    FakeAppearancePortal(const std::string& busAddress, std::uint32_t colorScheme);
    ~FakeAppearancePortal();

    // Changes the answer and announces it as the real portal does.
    void setColorScheme(std::uint32_t colorScheme);

private:
    static void methodCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);

    std::atomic<std::uint32_t> colorScheme_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
};

}  // namespace torvane::e2e
