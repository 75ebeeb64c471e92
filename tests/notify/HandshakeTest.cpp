/*
 * Checks the one-line protocol by which a notify child tells its parent how it fared: an exit
 * code, a space, a message and a line feed. Handshake::send writes such a line,
 * NotifyCommand::readLine takes it from the descriptor under a deadline, and Handshake::decode
 * splits it into code and message. The tests run each step over real pipes or plain strings, and
 * feed what send wrote back to readLine so that the size limits of both sides agree. The last
 * tests cover the parent's waiting time and the child's command line.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "notify/Handshake.h"
#include "notify/NotifyCommand.h"

using namespace torvane;
using namespace std::chrono_literals;

namespace {

// Owns both ends of a pipe and closes them when a case ends; -1 marks an end that is not open.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeWrite();
        if (read >= 0) ::close(read);
    }
    // Gives the reader its end of file. Resetting the number keeps the destructor from closing the
    // same descriptor again, which might by then belong to something else.
    void closeWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
    // Writes everything in one call from the test's own thread, so the bytes must fit in the
    // pipe's buffer while nobody is reading.
    void put(const std::string& bytes) const {
        ASSERT_EQ(::write(write, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Returns what is in the pipe now without waiting. Non-blocking mode ends the loop on an empty
    // pipe even though the write end is open, and the mode stays set on this pipe afterwards.
    std::string drain() const {
        ::fcntl(read, F_SETFL, O_NONBLOCK);
        std::string out;
        char buf[8192];
        ssize_t n;
        while ((n = ::read(read, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
        return out;
    }
};

// Turns a time span into the absolute deadline readLine expects; a negative span gives one that
// has already passed.
std::optional<std::string> readWithin(int fd, std::chrono::milliseconds bound) {
    return NotifyCommand::readLine(fd, std::chrono::steady_clock::now() + bound);
}

}  // namespace

// The number may carry a sign, but nothing else may stand before the first space. "7" parses and
// is refused because no ExitCode has that value; 2147483648 is one more than a 32-bit int holds.
TEST(HandshakeDecode, AcceptsOnlyKnownCodesBeforeTheFirstSpace) {
    struct Case {
        const char* name;
        std::string line;
        std::optional<ExitCode> code;
        std::string message;
    } cases[] = {
        {"displayed", "0 Notification displayed.", ExitCode::displayed, "Notification displayed."},
        {"only first space separates", "70 a  b c", ExitCode::internalError, "a  b c"},
        {"code alone", "41", ExitCode::screenLocked, ""},
        {"code and one space", "41 ", ExitCode::screenLocked, ""},
        {"plus sign", "+50 x", ExitCode::anotherDisplayed, "x"},
        {"negative zero", "-0 x", ExitCode::displayed, "x"},
        {"usage is a case", "2 some text", ExitCode::usage, "some text"},
        {"leading space", " 0 x", std::nullopt, ""},
        {"letter after digits", "0a x", std::nullopt, ""},
        {"letter before digits", "a0 x", std::nullopt, ""},
        {"unknown raw value", "7 x", std::nullopt, ""},
        {"overflow", "2147483648 x", std::nullopt, ""},
        {"empty line", "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = Handshake::decode(c.line);
        // Must stop the test on a mismatch: the comparisons below dereference c.code, which may be
        // empty.
        ASSERT_EQ(decoded.has_value(), c.code.has_value());
        if (decoded) {
            EXPECT_EQ(decoded->first, *c.code);
            EXPECT_EQ(decoded->second, c.message);
        }
    }
}

TEST(HandshakeSend, WritesOneLineWithLineFeedsReplaced) {
    Pipe pipe;
    Handshake(pipe.write).send(ExitCode::loadFailed, "first line\nsecond line");
    EXPECT_EQ(pipe.drain(), "30 first line second line\n");
    // A second send on the same descriptor works because Handshake leaves it open. An empty
    // message still keeps the separating space.
    Handshake(pipe.write).send(ExitCode::displayed, "");
    EXPECT_EQ(pipe.drain(), "0 \n");
}

// A page's error message reaches the caller's terminal through the parent: it
// can neither drive the terminal nor outgrow the parent's reader.
TEST(HandshakeSend, PageTextCannotDriveTheTerminalOrOutgrowTheLine) {
    // "31 " and 4090 letters make 4093 bytes, and one two-byte é makes 4095. A second would reach
    // 4097, past the 4096 bytes readLine accepts, so just one is kept.
    const std::string longMessage = std::string(4090, 'a') + "\u00e9\u00e9\u00e9";  // the cut falls inside a character
    struct Case {
        const char* name;
        std::string message;
        std::string line;
    };
    // Each control character becomes one space, including C1 controls that take two bytes in
    // UTF-8. The first case thus shows two spaces after 31: the separator and the replaced escape.
    const Case cases[] = {
        {"terminal title and bell", "\x1b]0;owned\x07Token expired", "31  ]0;owned Token expired\n"},
        {"carriage return, tab, NUL and DEL", std::string("a\rb\tc\0d\x7f", 8), "31 a b c d \n"},
        {"C1 controls (CSI, NEL)", "a\u009b31mb\u0085c", "31 a 31mb c\n"},
        {"other text untouched", "caf\u00e9 \u2603 [ok]", "31 caf\u00e9 \u2603 [ok]\n"},
        {"long message cut at a character boundary", longMessage, "31 " + std::string(4090, 'a') + "\u00e9\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        Handshake(pipe.write).send(ExitCode::httpError, c.message);
        auto written = pipe.drain();
        EXPECT_EQ(written, c.line);
        // The extra byte is the line feed, which the limit does not count.
        EXPECT_LE(written.size(), Handshake::maxLineBytes + 1);
        // The parent's reader takes it whole.
        Pipe again;
        again.put(written);
        auto line = readWithin(again.read, 1s);
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(*line + "\n", written);
    }
}

TEST(ReadLine, ReturnsOneLineAndNothingAfterIt) {
    struct Case {
        const char* name;
        std::string bytes;
        bool closeAfter;
        std::optional<std::string> expected;
        // Shows how far readLine consumed. It takes no byte past the line feed, and an overlong
        // line is given up at byte 4097, leaving its line feed behind.
        std::string leftInPipe;
    } cases[] = {
        {"plain line", "0 Notification displayed.\nrest", false, "0 Notification displayed.", "rest"},
        {"final line without feed", "41 The screen is locked.", true, "41 The screen is locked.", ""},
        {"line feed alone", "\nmore", false, std::nullopt, "more"},
        {"end of file at once", "", true, std::nullopt, ""},
        {"exactly 4096 bytes", std::string(4096, 'a') + "\n", false, std::string(4096, 'a'), ""},
        {"4097 bytes", std::string(4097, 'a') + "\n", false, std::nullopt, "\n"},
        {"not UTF-8", "0 \xFF\xFE\n", false, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        pipe.put(c.bytes);
        if (c.closeAfter) pipe.closeWrite();
        // The bound only limits a failing run; in each case the pipe already holds enough to
        // decide, or is at end of file.
        EXPECT_EQ(readWithin(pipe.read, 5s), c.expected);
        EXPECT_EQ(pipe.drain(), c.leftInPipe);
    }
}

TEST(ReadLine, GivesUpAtTheDeadlineWhileTheWriterStaysSilent) {
    Pipe pipe;
    EXPECT_EQ(readWithin(pipe.read, 50ms), std::nullopt);
    EXPECT_EQ(readWithin(pipe.read, -1ms), std::nullopt);
    pipe.put("0 x\n");
    EXPECT_EQ(NotifyCommand::readLine(pipe.read, std::chrono::steady_clock::now() - 1ms), std::nullopt)
        << "a passed deadline reads nothing";
    // The line was waiting when the passed deadline was tried, and it is still complete.
    EXPECT_EQ(pipe.drain(), "0 x\n");
}

// The first piece has no line feed, so readLine must keep it and go on waiting for the rest.
TEST(ReadLine, WaitsForALineWrittenInPieces) {
    Pipe pipe;
    std::thread writer([&] {
        pipe.put("50 Another ");
        std::this_thread::sleep_for(20ms);
        pipe.put("notification is already displayed.\n");
    });
    EXPECT_EQ(readWithin(pipe.read, 10s), "50 Another notification is already displayed.");
    // The thread uses the pipe by reference, so it has to end before the pipe is destroyed.
    writer.join();
}

TEST(NotifyCommand, HandshakeTimeoutIsTheLoadTimeoutPlusFifteenSeconds) {
    EXPECT_EQ(NotifyCommand::handshakeTimeout(), 45s);
}

// The descriptor number travels as text, and the URL with its query stays a single argument. 9
// need not be open, as only the argument list is built.
TEST(NotifyCommand, ChildCommandLineCarriesTheWriteEnd) {
    auto url = Url::parse("https://mdm.example.com/t?a=1");
    ASSERT_TRUE(url);
    NotifyOptions options{*url, false, std::nullopt};
    auto args = NotifyCommand::childArguments("/opt/x/TorvaneDesktop", options, 9);
    EXPECT_EQ(args,
              (std::vector<std::string>{"/opt/x/TorvaneDesktop", "notify", "--url", "https://mdm.example.com/t?a=1",
                                        "--detached-child", "--handshake-fd", "9"}));
}
