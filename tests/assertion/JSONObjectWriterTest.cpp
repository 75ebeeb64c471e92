/*
 * Checks the JSON text the assertion code produces: the escaping of strings, the refusal of bytes
 * that are not valid UTF-8, and the layout of finished objects. Strings go through
 * appendJSONString directly, and refused ones also through JSONObjectWriter, whose add calls chain
 * and end in take(). nlohmann::json acts as an independent reader of the escaped strings.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "assertion/JSONObjectWriter.h"
#include "assertion/PSSOLoginRequestError.h"

namespace torvane::assertion {
namespace {

// The value for the other controls is given an explicit length of 4 because its first byte is NUL,
// where a plain C string would end. 0x7F is expected to pass through unescaped.
TEST(JSONObjectWriter, EscapesStrings) {
    struct Case {
        const char* name;
        std::string value;
        std::string json;
    } const cases[] = {
        {"plain", "alice", R"("alice")"},
        {"empty", "", R"("")"},
        {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
        {"solidus stays", "a/b", R"("a/b")"},
        {"named controls", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"other controls", std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"non-ASCII kept as UTF-8", "J\xC3\xB6rg \xE2\x82\xAC \xF0\x9F\x94\x91",
         "\"J\xC3\xB6rg \xE2\x82\xAC \xF0\x9F\x94\x91\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        ASSERT_TRUE(appendJSONString(out, c.value));
        EXPECT_EQ(out, c.json);
        // Reading the text back guards the table too: a wrong expected string that matched the
        // output would still fail here.
        EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), c.value);
    }
}

TEST(JSONObjectWriter, RefusesInvalidUTF8) {
    struct Case {
        const char* name;
        std::string value;
    } const cases[] = {
        {"lone continuation byte", "a\x80"}, {"truncated sequence", "a\xC3"},
        {"overlong slash", "\xC0\xAF"},      {"overlong three bytes", "\xE0\x80\xAF"},
        {"surrogate", "\xED\xA0\x80"},       {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"invalid lead byte", "\xFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The preset text shows that a refused value leaves no opening quote or half-written
        // escape behind.
        std::string out = "kept";
        EXPECT_FALSE(appendJSONString(out, c.value));
        EXPECT_EQ(out, "kept");
        try {
            JSONObjectWriter().addString("password", c.value);
            ADD_FAILURE() << "accepted";
        } catch (const PSSOLoginRequestError& error) {
            EXPECT_EQ(error.kind(), PSSOLoginRequestError::Kind::encoding);
            EXPECT_EQ(error.message().rfind("JSON serialization failed: ", 0), 0u) << error.message();
        }
    }
}

TEST(JSONObjectWriter, WritesCompactObjectsInOrder) {
    const std::string inner = JSONObjectWriter().addString("alg", "ECDH-ES").take();
    const std::string text = JSONObjectWriter()
                                 .addString("a", "x")
                                 .addInteger("n", -42)
                                 .addInteger("big", 1797405160)
                                 .addBase64URLString("jwe", "eyJh..-_8.x")
                                 .addObject("o", inner)
                                 .take();
    // The nested object goes in as raw JSON, not as a quoted string, and members keep the order of
    // the calls.
    EXPECT_EQ(text, R"({"a":"x","n":-42,"big":1797405160,"jwe":"eyJh..-_8.x","o":{"alg":"ECDH-ES"}})");
    EXPECT_EQ(JSONObjectWriter().take(), "{}");
}

}  // namespace
}  // namespace torvane::assertion
