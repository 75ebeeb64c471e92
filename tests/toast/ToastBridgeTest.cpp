/*
 * Checks how the JSON text a toast page posts is turned into a typed command. One table holds
 * bodies that must give no command at all, the other pairs bodies with the exact variant
 * alternative and field value expected. Together they draw the line between the two kinds of bad
 * input: a broken envelope rejects the message, while a missing or mistyped payload field only
 * leaves that field empty.
 */
#include "toast/ToastBridge.h"

#include <gtest/gtest.h>

#include <variant>

namespace torvane {
namespace {

using namespace ToastBridge;

TEST(ToastBridgeTest, MalformedBodiesAreRejected) {
    struct Case {
        const char* name;
        const char* json;
    };
    // Valid JSON is not enough: the body has to be an object whose "action" is a string. A payload
    // without an action is rejected as well.
    const Case cases[] = {
        {"array", "[1,2,3]"},
        {"string", "\"ready\""},
        {"empty object", "{}"},
        {"null", "null"},
        {"action a number", "{\"v\":1,\"action\":5}"},
        {"no action", "{\"v\":1,\"payload\":{\"id\":\"x\"}}"},
        {"unserialisable value", ""},
        {"not JSON", "{action: ready}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse(c.json).has_value());
    }
}

TEST(ToastBridgeTest, ActionsAndPayloads) {
    struct Case {
        const char* name;
        const char* json;
        Command expected;
    };
    // Only the first row carries "v", so the version may be left out. A field of the wrong type
    // becomes nullopt and the command survives: {"id":7} still gives a Primary, and a height of
    // "400" is not converted to a number. An action that matches no known name exactly, such as
    // "Ready", comes back as Unknown with its text.
    const Case cases[] = {
        {"ready", R"({"v":1,"action":"ready"})", Ready{}},
        {"primary with id", R"({"action":"primary","payload":{"id":"open"}})", Primary{"open"}},
        {"primary with a numeric id", R"({"action":"primary","payload":{"id":7}})", Primary{std::nullopt}},
        {"dismiss with reason", R"({"action":"dismiss","payload":{"reason":"later"}})", Dismiss{"later"}},
        {"dismiss with a string payload", R"({"action":"dismiss","payload":"not an object"})", Dismiss{std::nullopt}},
        {"error with message", R"({"action":"error","payload":{"message":"boom"}})", Error{"boom"}},
        {"error without payload", R"({"action":"error"})", Error{std::nullopt}},
        {"resize", R"({"action":"resize","payload":{"height":412.5}})", Resize{412.5}},
        {"resize with a string height", R"({"action":"resize","payload":{"height":"400"}})", Resize{std::nullopt}},
        {"resize without payload", R"({"action":"resize"})", Resize{std::nullopt}},
        {"log", R"({"action":"log","payload":{"message":"hi"}})", Log{"hi"}},
        {"log without message", R"({"action":"log","payload":{}})", Log{std::nullopt}},
        {"case-sensitive action", R"({"action":"Ready"})", Unknown{"Ready"}},
        {"unknown", R"({"action":"bogus","payload":{}})", Unknown{"bogus"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto command = parse(c.json);
        ASSERT_TRUE(command.has_value());
        // The alternatives must match before the visit, because std::get<T> below throws when the
        // expected value holds another one.
        ASSERT_EQ(command->index(), c.expected.index());
        std::visit(
            [&](const auto& got) {
                using T = std::decay_t<decltype(got)>;
                const auto& want = std::get<T>(c.expected);
                // The lambda is instantiated for every alternative, so each field access needs if
                // constexpr; a plain if would not compile for types without that field. Ready has
                // nothing to compare beyond its index.
                if constexpr (std::is_same_v<T, Primary>) {
                    EXPECT_EQ(got.id, want.id);
                }
                if constexpr (std::is_same_v<T, Dismiss>) {
                    EXPECT_EQ(got.reason, want.reason);
                }
                if constexpr (std::is_same_v<T, Error>) {
                    EXPECT_EQ(got.message, want.message);
                }
                if constexpr (std::is_same_v<T, Resize>) {
                    EXPECT_EQ(got.height, want.height);
                }
                if constexpr (std::is_same_v<T, Log>) {
                    EXPECT_EQ(got.message, want.message);
                }
                if constexpr (std::is_same_v<T, Unknown>) {
                    EXPECT_EQ(got.action, want.action);
                }
            },
            *command);
    }
}

}  // namespace
}  // namespace torvane
