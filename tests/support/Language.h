#pragma once
// The message language of the test process, for tests of texts the program
// draws in the user's language (platform/Translation.h). The catalogues are
// the build tree's (BUILD/share/locale, built by the torvane_translations
// target): the test program must define TORVANE_LOCALE_DIR.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "platform/Translation.h"

namespace torvane::testing {

// One environment of the user's: LC_ALL and LANGUAGE (nullptr: unset).
struct LanguageCase {
    const char* name;
    const char* lcAll;
    const char* language;
    bool german;  // the texts are expected in German, else in English
};

// C.UTF-8 is built into the C library (no generated locale needed); gettext
// follows LANGUAGE there, but ignores it under C/POSIX.
inline constexpr LanguageCase languageCases[] = {
    {"LANGUAGE=de", "C.UTF-8", "de", true},
    {"LANGUAGE=fr:de, no French catalogue", "C.UTF-8", "fr:de", true},
    {"LANGUAGE=en", "C.UTF-8", "en", false},
    {"LANGUAGE unset", "C.UTF-8", nullptr, false},
    {"LC_ALL=C, where gettext ignores LANGUAGE", "C", "de", false},
};

// Binds the catalogues once and sets the language for the texts looked up
// from now on.
inline void useLanguage(const LanguageCase& c) {
    translation::start(TORVANE_LOCALE_DIR);
    ::setenv("LC_ALL", c.lcAll, 1);
    if (c.language) {
        ::setenv("LANGUAGE", c.language, 1);
    } else {
        ::unsetenv("LANGUAGE");
    }
    translation::readLanguageFromEnvironment();
    // The whole locale too (GTK's own texts), which also makes gettext forget
    // the texts it looked up before.
    ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr) << c.lcAll;
}

// Back to the environment every other test expects.
inline void useEnglish() { useLanguage(languageCases[3]); }

}  // namespace torvane::testing
