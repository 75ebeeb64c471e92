#pragma once
// The user's language for the texts the program draws itself (GNU gettext).
// The message ids are the English texts, so a session without a catalogue for
// its language (LANGUAGE=en, or LC_MESSAGES C/POSIX, where gettext ignores
// LANGUAGE) shows the English ones. The command line, its exit texts and the
// log lines are never marked: scripts and administrators read them in English.
//
// Marking: tr("text") and trFormat("text with %s", {value}); xgettext extracts
// both (po/CMakeLists.txt). A text marked where tr cannot run (a constant
// table) is marked with trNoop and looked up with tr where it is shown.
#include <initializer_list>
#include <string>
#include <string_view>

namespace torvane {

namespace translation {

// The catalogues' name: LOCALEDIR/LANG/LC_MESSAGES/torvane-desktop.mo.
inline constexpr const char* domain = "torvane-desktop";

// Takes the message language from the environment (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG) for our texts only (the process's locale is left as it
// is) and binds the domain, in UTF-8, to the share/locale
// beside the running program: PREFIX/share/locale for PREFIX/bin/TorvaneDesktop,
// BUILD/share/locale for the build tree's BUILD/app/TorvaneDesktop (the way the
// icons are found). Each process that draws texts calls it once at its start;
// later calls do nothing.
void start();
// The same with the catalogues in localeDirectory (tests of code that is not
// the program itself).
void start(const std::string& localeDirectory);

// Reads the message language from the environment again (start() does it
// once); for tests that change it. Call setlocale afterwards, which also makes
// gettext forget the texts it looked up before.
void readLanguageFromEnvironment();

// Where start() looks for the catalogues of the running program.
std::string localeDirectoryBesideProgram();

}  // namespace translation

// The English text in the user's language (the text itself when there is no
// translation or start() was not called).
const char* tr(const char* english);

// Marks a text for extraction without translating it (tables of constants).
constexpr const char* trNoop(const char* english) { return english; }

// The translated template with each "%s" replaced by the next argument, in
// order (translations keep the "%s" of their message; msgfmt --check sees to it).
std::string trFormat(const char* english, std::initializer_list<std::string_view> arguments);
// The same without translation: the English text (for the log).
std::string formatText(std::string_view text, std::initializer_list<std::string_view> arguments);

}  // namespace torvane
