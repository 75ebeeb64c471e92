#include "platform/UiModule.h"

#include <dlfcn.h>
#include <unistd.h>

#include "platform/UserDirectories.h"

namespace torvane::UiModule {
namespace {
constexpr const char* moduleName = "torvane-ui.so";
}

std::string path() {
    std::string exe = ownExecutablePath();
    std::string dir = exe.substr(0, exe.rfind('/') + 1);
    std::string beside = dir + moduleName;
    if (::access(beside.c_str(), R_OK) == 0) return beside;
    return dir + "../lib/torvane/" + moduleName;
}

void* symbol(const char* name, std::string* error) {
    static void* handle = nullptr;
    if (!handle) {
        handle = ::dlopen(path().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            if (error) *error = ::dlerror();
            return nullptr;
        }
    }
    void* sym = ::dlsym(handle, name);
    if (!sym && error) *error = std::string("missing entry point ") + name;
    return sym;
}

}  // namespace torvane::UiModule
