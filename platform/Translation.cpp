#include "platform/Translation.h"

#include <libintl.h>
#include <locale.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/UserDirectories.h"

namespace torvane {
namespace translation {
namespace {

std::once_flag started;
// The user's message locale, used only while our own texts are looked up: the
// process's locale stays as it is, so that a process without a toolkit (the
// dock's primary) keeps the system's and libraries' messages in its log
// (strerror, GLib's errors) English. GTK sets the whole locale in its processes.
std::atomic<locale_t> userMessages{nullptr};

void bind(const std::string& localeDirectory) {
    bindtextdomain(domain, localeDirectory.c_str());
    bind_textdomain_codeset(domain, "UTF-8");
    readLanguageFromEnvironment();
}

}  // namespace

std::string localeDirectoryBesideProgram() {
    std::filesystem::path program(ownExecutablePath());
    return (program.parent_path().parent_path() / "share" / "locale").string();
}

void start() {
    std::call_once(started, [] { bind(localeDirectoryBesideProgram()); });
}

void start(const std::string& localeDirectory) {
    std::call_once(started, [&] { bind(localeDirectory); });
}

void readLanguageFromEnvironment() {
    // Earlier locales are kept, not freed: another thread may be using one.
    // Programs read the environment once; tests a few times. The list itself
    // is never destroyed, so that they stay reachable to the very end.
    static std::mutex guard;
    static auto* earlier = new std::vector<locale_t>;
    std::lock_guard lock(guard);
    if (locale_t previous = userMessages.exchange(newlocale(LC_MESSAGES_MASK, "", nullptr)))
        earlier->push_back(previous);
}

}  // namespace translation

const char* tr(const char* english) {
    locale_t messages = translation::userMessages;
    // Without a usable message locale in the environment, the process's own.
    if (!messages) return dgettext(translation::domain, english);
    locale_t previous = uselocale(messages);
    const char* text = dgettext(translation::domain, english);
    uselocale(previous);
    return text;
}

std::string trFormat(const char* english, std::initializer_list<std::string_view> arguments) {
    return formatText(tr(english), arguments);
}

std::string formatText(std::string_view text, std::initializer_list<std::string_view> arguments) {
    std::string result;
    auto next = arguments.begin();
    for (std::size_t position = 0; position < text.size();) {
        auto placeholder = text.find("%s", position);
        if (placeholder == std::string_view::npos || next == arguments.end()) {
            result += text.substr(position);
            break;
        }
        result += text.substr(position, placeholder - position);
        result += *next++;
        position = placeholder + 2;
    }
    return result;
}

}  // namespace torvane
