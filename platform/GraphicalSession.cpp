/*
 * Asks a loadable module for a login session and turns its C struct into C++ strings. find() loads
 * the function, calls it with a zeroed struct, then passes the text arrays through field() and the
 * object path through isSessionObjectPath(). A load failure, a negative answer and an unusable
 * session carry an error text; a zero answer leaves both members empty.
 */
#include "platform/GraphicalSession.h"

#include <algorithm>
#include <cstring>

#include "platform/UiModule.h"

namespace torvane::GraphicalSession {
namespace {

constexpr std::string_view sessionPrefix = "/org/freedesktop/login1/session/";

// A field the module filled: NUL-terminated within its size, or nothing.
template <std::size_t N>
std::optional<std::string> field(const char (&value)[N]) {
    const char* end = static_cast<const char*>(std::memchr(value, '\0', N));
    if (!end) return std::nullopt;
    return std::string(value, end);
}

}  // namespace

bool isSessionObjectPath(std::string_view path) {
    // At most 255 characters, so that the path and its NUL fit the 256 bytes of objectPath; the
    // bare prefix without a label is refused.
    if (!path.starts_with(sessionPrefix) || path.size() == sessionPrefix.size() || path.size() > 255) return false;
    std::string_view label = path.substr(sessionPrefix.size());
    // A label such as _32 passes, one with a further slash or a dot does not.
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

Found find(const std::optional<std::string>& userName) {
    std::string loadError;
    auto findFunction = reinterpret_cast<FindFunction>(UiModule::symbol(moduleName, findEntryPoint, &loadError));
    if (!findFunction) return {std::nullopt, "cannot load " + std::string(moduleName) + ": " + loadError};

    TorvaneLogindSession raw{};
    char error[512] = {};
    int rc = findFunction(userName ? userName->c_str() : nullptr, &raw, error, sizeof error);
    if (rc < 0) return {std::nullopt, field(error).value_or("logind did not answer")};
    if (rc == 0) return {};

    auto path = field(raw.objectPath);
    auto type = field(raw.type);
    auto display = field(raw.display);
    auto name = field(raw.userName);
    auto runtime = field(raw.runtimePath);
    // Display and runtime path may be empty, but not unterminated; the user name must hold text.
    if (!path || !isSessionObjectPath(*path) || !type || !display || !name || name->empty() || !runtime) {
        return {std::nullopt, "logind described a session we cannot use"};
    }
    Session session{
        *path, *type, *display, *name, *runtime, static_cast<uid_t>(raw.uid), static_cast<pid_t>(raw.leader)};
    return {std::move(session), {}};
}

}  // namespace torvane::GraphicalSession
