#include <gtest/gtest.h>

#include "psso/UserRegistrationError.h"

namespace torvane::psso {
namespace {

TEST(UserRegistrationErrorTest, MessagesAndDescriptions) {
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
        EXPECT_STREQ(c.error.what(), c.description);
    }
}

}  // namespace
}  // namespace torvane::psso
