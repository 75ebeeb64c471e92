/*
 * Checks the two texts that each registration error carries, a message for the user and a
 * description with the technical detail, and the message's translation. A message is worded in the
 * current language either from the error object or from its English text, and both ways must
 * agree. The language is state shared by the whole process, so the English texts are gathered
 * before any switch and English is restored at the end.
 */
#include <gtest/gtest.h>

#include "psso/UserRegistrationError.h"
#include "tests/support/Language.h"

namespace torvane::psso {
namespace {

TEST(UserRegistrationErrorTest, MessagesAndDescriptions) {
    // The detail of a network or internal failure, such as "jwks: undecodable response", appears
    // only in the description. The HTTP status is in both texts.
    struct Case {
        const char* name;
        UserRegistrationError error;
        const char* userMessage;
        const char* description;
    } cases[] = {
        {"server", UserRegistrationError::server(503),
         "Torvane couldn't verify your credentials (HTTP 503). Try again later.", "server(status: 503)"},
        {"network", UserRegistrationError::network("Could not resolve host: x"),
         "Couldn't connect to Torvane. Check your network connection and try again.",
         "network(Could not resolve host: x)"},
        {"internal failure", UserRegistrationError::internalFailure("jwks: undecodable response"),
         "Something went wrong. Try again later.", "internalFailure(\"jwks: undecodable response\")"},
        {"invalid credentials", UserRegistrationError::invalidCredentials(),
         "Incorrect username or password. Try again.", "invalidCredentials"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.userMessage(), c.userMessage);
        EXPECT_EQ(c.error.description(), c.description);
        // what() gives the same text as description(), so a handler that knows only std::exception
        // still gets the detail.
        EXPECT_STREQ(c.error.what(), c.description);
    }
}

// The form's messages in the user's language: worded here (a plug-in in the
// user's own process) or received in English from the daemon and looked up.
TEST(UserRegistrationErrorTest, MessagesInTheUsersLanguage) {
    struct Message {
        UserRegistrationError error;
        const char* german;
    };
    const Message messages[] = {
        {UserRegistrationError::server(503),
         "Torvane konnte Ihre Anmeldedaten nicht prüfen (HTTP 503). Versuchen Sie es später erneut."},
        {UserRegistrationError::network("Could not resolve host: x"),
         "Keine Verbindung zu Torvane. Prüfen Sie Ihre Netzwerkverbindung und versuchen Sie es erneut."},
        {UserRegistrationError::internalFailure("jwks"), "Etwas ist schiefgelaufen. Versuchen Sie es später erneut."},
        {UserRegistrationError::invalidCredentials(),
         "Benutzername oder Passwort ist falsch. Versuchen Sie es erneut."},
    };
    // What the daemon words in English, before the language changes.
    testing::useEnglish();
    std::vector<std::string> english;
    // Keeps the order of messages, so that one index finds an error and its English text.
    for (const auto& m : messages) english.push_back(m.error.userMessage());
    for (const auto& language : testing::languageCases) {
        SCOPED_TRACE(language.name);
        testing::useLanguage(language);
        for (size_t i = 0; i < std::size(messages); ++i) {
            SCOPED_TRACE(english[i]);
            // Languages without a translation fall back to English.
            const std::string expected = language.german ? messages[i].german : english[i];
            EXPECT_EQ(messages[i].error.userMessage(), expected);
            // For the server error the status has to be recovered from the English text: "(HTTP
            // 503)" must come back as 503 inside the German sentence.
            EXPECT_EQ(UserRegistrationError::localizedUserMessage(english[i]), expected);
        }
        // Texts that are no message of the form's pass unchanged.
        for (const char* other :
             {"", "Torvane couldn't verify your credentials (HTTP ). Try again later.",
              "Torvane couldn't verify your credentials (HTTP 50x). Try again later.",
              "Torvane couldn't verify your credentials (HTTP 5030). Try again later.",
              "Incorrect username or password. Try again. ", "daemon: state directory is read-only"}) {
            // Near misses count as foreign text: a status that is missing, not numeric or four
            // digits long, or a single space too many at the end.
            EXPECT_EQ(UserRegistrationError::localizedUserMessage(other), other);
        }
    }
    testing::useEnglish();
}

}  // namespace
}  // namespace torvane::psso
