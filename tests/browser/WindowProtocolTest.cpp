// The line protocol between the dock application's primary and its window
// process: every message survives its line, and anything else is refused.
#include "browser/WindowProtocol.h"

#include <gtest/gtest.h>

namespace torvane {
namespace {

using namespace WindowProtocol;

// Checks the text lines that carry commands and events between two processes. A message is
// formatted to a line, the line without its newline is parsed, and the result is formatted again,
// so equal lines stand for equal messages. The refusal test feeds each bad line to both parsers.
// LineReader sits in front of them: it joins bytes that arrive in pieces, hands out whole lines,
// and gives up for good once a line is too long. The URL helper here expects text that parses,
// since it uses the result without a check.
Url urlOf(const char* text) { return *Url::parse(text); }

TEST(WindowProtocol, EveryCommandReadsBackAsWritten) {
    const struct {
        const char* name;
        Command command;
    } cases[] = {
        {"preload", Preload{urlOf("https://mdm.example/device/tok%2Fen/self-service?x=1#top")}},
        {"show with a launch's ids", Show{"Torvane Desktop", "launcher-1_TIME42", "token with spaces\nand a line"}},
        {"show without them", Show{"Torvane Desktop", "", ""}},
        {"show with a dash and a percent", Show{"-", "%2D", "100%"}},
        {"reload", Reload{urlOf("https://mdm.example/device/t/policies")}},
        {"reload current", ReloadCurrent{}},
        {"a script of several lines",
         RunOnNextLoad{"(function () {\n\tdocument.querySelector('#a b').click();\r\n})();"}},
        {"a script with every control byte", RunOnNextLoad{std::string("\x01\x1f\x7f \xc3\xa9%", 7)}},
        {"retry", RetryUnreachablePage{}},
        {"quit", Quit{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line = format(c.command);
        ASSERT_EQ(line.back(), '\n');
        // The parser takes a line without its newline, as LineReader hands it out, so the last
        // byte is cut off here.
        std::string_view body(line.data(), line.size() - 1);
        EXPECT_EQ(body.find('\n'), std::string_view::npos) << "one line";
        auto parsed = parseCommand(body);
        ASSERT_TRUE(parsed);
        // Comparing the lines spares each command type an equality operator. It also shows that a
        // parsed message is written in the same form as before.
        EXPECT_EQ(format(*parsed), line);
        EXPECT_FALSE(parseEvent(body)) << "a command is no event";
    }
}

TEST(WindowProtocol, EveryEventReadsBackAsWritten) {
    const Event events[] = {WindowState{true, false, true, false},
                            WindowState{false, true, false, true},
                            WindowShown{},
                            WindowClosed{},
                            NavigationError{},
                            RetryRequested{},
                            ReloadRequested{},
                            QuitRequested{}};
    for (const auto& event : events) {
        std::string line = format(event);
        SCOPED_TRACE(line);
        auto parsed = parseEvent(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(format(*parsed), line);
    }
    // The round trip alone would pass if writer and reader both swapped two flags. This fixed line
    // ties each position to its field, with 1 for true and 0 for false.
    auto state = parseEvent("state 1 0 1 1");
    ASSERT_TRUE(state);
    EXPECT_EQ(std::get<WindowState>(*state), (WindowState{true, false, true, true}));
}

TEST(WindowProtocol, LinesThatAreNoMessageAreRefused) {
    const struct {
        const char* name;
        std::string_view line;
    } cases[] = {
        {"empty", ""},
        {"unknown verb", "open https://mdm.example/"},
        {"verb in another case", "QUIT"},
        {"extra field", "quit now"},
        {"trailing space", "quit "},
        {"missing field", "preload"},
        {"empty field", "show  a b"},
        {"two spaces", "reload  https://mdm.example/"},
        {"not a URL", "preload not%20a%20url"},
        {"dash for a URL", "preload -"},
        {"show with two fields", "show a b"},
        {"escape cut short", "run-on-next-load abc%2"},
        {"escape in lower case", "run-on-next-load a%0a"},
        {"escape of a plain byte", "run-on-next-load %41"},
        {"escaped dash inside a field", "run-on-next-load a%2Db"},
        {"raw tab", "run-on-next-load a\tb"},
        {"raw carriage return", "run-on-next-load a\r"},
        {"empty script", "run-on-next-load -"},
        {"state with a word", "state 1 0 yes 0"},
        {"state with three flags", "state 1 0 1"},
        {"state with a 2", "state 1 0 2 0"},
        {"event with a field", "closed 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parseCommand(c.line));
        EXPECT_FALSE(parseEvent(c.line));
    }
}

TEST(WindowProtocol, TheReaderHandsOutWholeLinesAndStopsAtAnOverlongOne) {
    // The second append completes the half line to a state message and adds an empty line. That
    // empty line comes back as an empty string, which differs from the missing value that means no
    // whole line is waiting.
    LineReader reader;
    EXPECT_TRUE(reader.append("shown\nsta"));
    EXPECT_EQ(reader.nextLine(), "shown");
    EXPECT_FALSE(reader.nextLine()) << "half a line waits";
    EXPECT_TRUE(reader.append("te 1 1 0 0\n\n"));
    EXPECT_EQ(reader.nextLine(), "state 1 1 0 0");
    EXPECT_EQ(reader.nextLine(), "");
    EXPECT_FALSE(reader.nextLine());

    const struct {
        const char* name;
        std::string bytes;
    } overlong[] = {
        {"a partial line over the bound", std::string(maxLineBytes + 1, 'a')},
        {"a whole line over the bound", std::string(maxLineBytes + 1, 'a') + "\n"},
        {"after a good line", "quit\n" + std::string(maxLineBytes + 1, 'a') + "\n"},
    };
    for (const auto& c : overlong) {
        SCOPED_TRACE(c.name);
        LineReader bounded;
        // The result of this append is not checked, since the rows differ in when the long line is
        // noticed. What counts is that the lines handed out stay within the bound and that the
        // reader ends up broken.
        bounded.append(c.bytes);
        while (auto line = bounded.nextLine()) EXPECT_LE(line->size(), maxLineBytes);
        EXPECT_TRUE(bounded.broken());
        // A broken reader stays broken. It takes no further bytes, even a good line, because after
        // an overlong line it could not tell where the next message begins.
        EXPECT_FALSE(bounded.append("shown\n"));
        EXPECT_FALSE(bounded.nextLine());
    }
    LineReader exact;
    // The bound counts the bytes before the newline: a line of exactly maxLineBytes passes,
    // although the reader was given one byte more.
    EXPECT_TRUE(exact.append(std::string(maxLineBytes, 'a') + "\n"));
    EXPECT_EQ(exact.nextLine()->size(), maxLineBytes) << "a line at the bound is whole";
    EXPECT_FALSE(exact.broken());
}

}  // namespace
}  // namespace torvane
