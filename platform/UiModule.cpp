/*
 * Finds the toolkit module on disk, loads it on first use and resolves entry points in it. The
 * handles are shared by all callers and guarded by one mutex.
 */
#include "platform/UiModule.h"

#include <dlfcn.h>
#include <unistd.h>

#include "platform/UserDirectories.h"

#include <map>
#include <mutex>

namespace torvane::UiModule {

std::string path(const char* moduleName) {
    std::string exe = ownExecutablePath();
    // Keeps the trailing slash: "/opt/bin/app" gives "/opt/bin/", so a name can be appended
    // directly.
    std::string dir = exe.substr(0, exe.rfind('/') + 1);
    std::string beside = dir + moduleName;
    if (::access(beside.c_str(), R_OK) == 0) return beside;
    return dir + "../lib/torvane/" + moduleName;
}

void* symbol(const char* name, std::string* error) { return symbol("torvane-ui.so", name, error); }

void* symbol(const char* module, const char* name, std::string* error) {
    static std::mutex mutex;
    static std::map<std::string, void*> handles;  // modules stay loaded for the process's life
    std::lock_guard lock(mutex);
    // A failed load leaves null in the map, so the next call tries dlopen again.
    void*& handle = handles[module];
    if (!handle) {
        handle = ::dlopen(path(module).c_str(), RTLD_NOW | RTLD_LOCAL);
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
