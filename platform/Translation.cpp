#include "platform/Translation.h"

#include <libintl.h>

#include <clocale>
#include <filesystem>
#include <mutex>

#include "platform/UserDirectories.h"

namespace torvane {
namespace translation {
namespace {

std::once_flag started;

void bind(const std::string& localeDirectory) {
    // Messages only: a process without a toolkit (the dock's primary) keeps the
    // C rules for numbers and the like; GTK sets the rest for its processes.
    std::setlocale(LC_MESSAGES, "");
    bindtextdomain(domain, localeDirectory.c_str());
    bind_textdomain_codeset(domain, "UTF-8");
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

}  // namespace translation

const char* tr(const char* english) { return dgettext(translation::domain, english); }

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
